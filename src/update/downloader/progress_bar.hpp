#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lumora::update::downloader {

// What a download reports its progress to.
class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  // The count that fills the bar.
  virtual void ChangeMax64(std::int64_t max) = 0;
  virtual void Describe(std::string_view description) = 0;
  // Advances the bar by `n`.
  virtual void Add64(std::int64_t n) = 0;
};

struct ProgressBarOptions {
  std::int64_t max = 100;
  bool colors = true;
  bool show_bytes = true;
  // Width of the bar part; 0 fills the terminal.
  int width = 0;
  bool clear_on_finish = true;
  std::string start = "[";
  std::string end = "]";
  std::string saucer = "[green]=[reset]";
  std::string saucer_head = "[green]>[reset]";
  std::string saucer_padding = " ";
};

// Writes the bar's frames ("\r" and the line) to `sink`; the standard
// output's writer when `sink` is empty. Not safe for concurrent use.
std::shared_ptr<ProgressBar> NewTerminalProgressBar(ProgressBarOptions options,
                                                    std::function<void(std::string_view)> sink = {});

// The bar the downloader uses when its settings give none: the options'
// defaults on the standard output.
std::shared_ptr<ProgressBar> DefaultProgressBar();

}  // namespace lumora::update::downloader
