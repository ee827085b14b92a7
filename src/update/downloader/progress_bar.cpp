#include "update/downloader/progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace lumora::update::downloader {
namespace {

// "[green]" and "[reset]" become terminal colour codes, or nothing.
std::string Colour(std::string_view text, bool colors) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("[green]")) {
      if (colors) out += "\x1b[32m";
      i += 7;
    } else if (text.substr(i).starts_with("[reset]")) {
      if (colors) out += "\x1b[0m";
      i += 7;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string Bytes(std::int64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1000 && u < 3) {
    v /= 1000;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

int TerminalWidth() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

class TerminalProgressBar final : public ProgressBar {
 public:
  TerminalProgressBar(ProgressBarOptions options, std::function<void(std::string_view)> sink)
      : options_(std::move(options)), sink_(std::move(sink)), max_(options_.max) {
    if (!sink_) {
      sink_ = [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
      };
    }
  }

  void ChangeMax64(std::int64_t max) override {
    max_ = max;
    Render();
  }
  void Describe(std::string_view description) override {
    description_ = std::string(description);
    Render();
  }
  void Add64(std::int64_t n) override {
    if (finished_) return;
    current_ += n;
    Render();
  }

 private:
  void Render() {
    if (finished_) return;
    const std::int64_t shown = std::min(current_, max_);
    const int percent = max_ > 0 ? static_cast<int>(shown * 100 / max_) : 0;
    std::string counts = options_.show_bytes ? fmt::format(" ({}/{})", Bytes(current_), Bytes(max_)) : "";
    std::string head = description_.empty() ? "" : description_ + " ";
    head += fmt::format("{:3d}% ", percent);
    int width = options_.width;
    if (width <= 0) {
      width = TerminalWidth() -
              static_cast<int>(head.size() + counts.size() + options_.start.size() + options_.end.size());
      width = std::max(width, 10);
    }
    const int filled = max_ > 0 ? static_cast<int>(shown * width / max_) : 0;
    std::string bar;
    for (int i = 0; i < width; ++i) {
      if (i < filled) {
        bar += options_.saucer;
      } else if (i == filled && filled < width) {
        bar += options_.saucer_head;
      } else {
        bar += options_.saucer_padding;
      }
    }
    std::string line = "\r" + head + options_.start + bar + options_.end + counts;
    sink_(Colour(line, options_.colors));
    if (max_ > 0 && current_ >= max_) {
      finished_ = true;
      if (options_.clear_on_finish) sink_("\r\x1b[K");
    }
  }

  ProgressBarOptions options_;
  std::function<void(std::string_view)> sink_;
  std::int64_t max_;
  std::int64_t current_ = 0;
  std::string description_;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<ProgressBar> NewTerminalProgressBar(ProgressBarOptions options,
                                                    std::function<void(std::string_view)> sink) {
  return std::make_shared<TerminalProgressBar>(std::move(options), std::move(sink));
}

std::shared_ptr<ProgressBar> DefaultProgressBar() { return NewTerminalProgressBar(ProgressBarOptions{}); }

}  // namespace lumora::update::downloader
