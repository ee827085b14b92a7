#include "testing/browser/browser.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#ifndef LUMORA_BROWSER_DRIVER_DIR
#error "LUMORA_BROWSER_DRIVER_DIR must be defined by the build"
#endif

namespace lumora::testing::browser {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChromium = "/usr/bin/chromium";
const fs::path kDriverDir = LUMORA_BROWSER_DRIVER_DIR;

std::optional<std::string> FindNode() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Kills every process whose command line names `profile` (the browser and
// its helpers of this session only).
void KillProfileUsers(const fs::path& profile) {
  const std::string needle = profile.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(needle) == std::string::npos) continue;
    ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

bool IsScriptNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The HTML parser ends a script element at "</script" in any letter case.
bool HoldsScriptEnd(std::string_view text) {
  constexpr std::string_view kEnd = "</script";
  for (std::size_t i = 0; i + kEnd.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < kEnd.size() && same; ++j) {
      const char c = text[i + j];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kEnd[j];
    }
    if (same) return true;
  }
  return false;
}

Request ParseRequest(const nlohmann::json& j) {
  Request r;
  r.method = j.value("method", "");
  r.url = j.value("url", "");
  r.status = j.contains("status") && j["status"].is_number_integer() ? j["status"].get<int>() : 0;
  r.failure = j.contains("failure") && j["failure"].is_string() ? j["failure"].get<std::string>() : "";
  if (j.contains("headers") && j["headers"].is_object()) {
    for (const auto& [name, value] : j["headers"].items()) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[lower] = value.is_string() ? value.get<std::string>() : value.dump();
    }
  }
  return r;
}

// A page action's own limit in the driver, and a little more for the reply
// to come back, so that the driver's reason (which element, what state) is
// what the test sees.
constexpr auto kReplyMargin = std::chrono::seconds(5);

}  // namespace

std::string Request::Header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? "" : it->second;
}

fs::path BrowserPagesDir() { return kDriverDir / "pages"; }

Result<std::string> InlinePageScripts(std::string_view html, const fs::path& dir) {
  constexpr std::string_view kOpen = "<script src=\"";
  constexpr std::string_view kClose = ".js\"></script>";
  std::string out;
  out.reserve(html.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = html.find(kOpen, at);
    if (open == std::string_view::npos) break;
    std::size_t end = open + kOpen.size();
    while (end < html.size() && IsScriptNameChar(html[end])) ++end;
    const bool named = end > open + kOpen.size();
    if (!named || html.substr(end, kClose.size()) != kClose) {
      // Not a shared script of the pages' folder: kept as written.
      out.append(html.substr(at, end - at));
      at = end;
      continue;
    }
    const std::string name = std::string(html.substr(open + kOpen.size(), end - open - kOpen.size())) + ".js";
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) return Fail("the page's script " + name + " is missing from " + dir.string());
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("the page's script " + name + " cannot be read");
    if (HoldsScriptEnd(script)) return Fail("the page's script " + name + " holds \"</script\"");
    out.append(html.substr(at, open - at));
    out += "<script>\n";
    out += script;
    if (!script.empty() && script.back() != '\n') out += '\n';
    out += "</script>";
    at = end + kClose.size();
  }
  out.append(html.substr(at));
  return out;
}

std::string BrowserUnavailable() {
  if (!FindNode()) return "node is not installed";
  if (::access(std::string(kChromium).c_str(), X_OK) != 0) return "the system Chromium is not installed";
  if (!fs::exists(kDriverDir / "node_modules" / "playwright-core" / "package.json"))
    return "the browser-driver packages are missing (run scripts/setup)";
  return {};
}

Result<std::unique_ptr<Browser>> Browser::Launch(BrowserOptions options) {
  if (std::string why = BrowserUnavailable(); !why.empty()) return Fail(why);
  std::unique_ptr<Browser> b(new Browser());
  if (Status started = b->Start(options); !started) return std::move(started).error();
  return b;
}

Status Browser::Start(const BrowserOptions& options) {
  std::string pattern = (fs::temp_directory_path() / "lumora-browser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::FromErrno("make the browser profile", errno));
  profile_ = pattern;

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Fail(Error::FromErrno("pipe", errno));
  }
  int netns = -1;
  if (!options.network_namespace.empty()) {
    netns = ::open(options.network_namespace.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) {
      const int err = errno;
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      return Fail(Error::FromErrno("open the browser's network namespace", err));
    }
  }
  const std::string node = *FindNode();
  const std::string script = (kDriverDir / "driver.js").string();
  const std::string profile = profile_.string();
  const std::string modules = "NODE_PATH=" + (kDriverDir / "node_modules").string();
  std::vector<std::string> env_strings = {modules};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NODE_PATH=", 10) != 0) env_strings.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()),
                             const_cast<char*>(profile.c_str()), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    if (netns >= 0) ::close(netns);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return Fail(Error::FromErrno("fork", err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (netns >= 0) ::close(netns);
  pid_ = pid;
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  reader_ = std::thread([this] { ReadLoop(); });
  watchdog_ = std::thread([this, deadline = options.deadline] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, deadline, [&] { return stopping_; })) {
      lock.unlock();
      Kill();
    }
  });
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, options.launch_timeout, [&] { return ready_ || ended_; }))
    return Fail("the browser did not start in time");
  if (!ready_) return Fail("the browser did not start: " + (fatal_.empty() ? "the driver ended" : fatal_));
  return Ok();
}

void Browser::ReadLoop() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      std::lock_guard lock(mu_);
      if (j.contains("ready")) {
        ready_ = true;
      } else if (j.contains("fatal")) {
        fatal_ = j["fatal"].is_string() ? j["fatal"].get<std::string>() : j["fatal"].dump();
      } else if (j.contains("event")) {
        events_.push_back(j["event"]);
        taken_.push_back(false);
      } else if (j.contains("url") && j["url"].is_string()) {
        url_ = j["url"].get<std::string>();
      } else if (j.contains("request") && j["request"].is_object()) {
        requests_.push_back(ParseRequest(j["request"]));
      } else if (j.contains("console")) {
        console_.push_back(j["console"].is_string() ? j["console"].get<std::string>() : j["console"].dump());
      } else if (j.contains("id") && j["id"].is_number_integer()) {
        replies_[j["id"].get<int>()] = j;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

Result<nlohmann::json> Browser::Call(nlohmann::json command, std::chrono::milliseconds timeout) {
  int id = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_ || stdin_fd_ < 0) return Fail("the browser has ended");
    id = ++next_id_;
  }
  command["id"] = id;
  if (!WriteAll(stdin_fd_, command.dump() + "\n")) return Fail("cannot write to the browser driver");
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.contains(id) || ended_; }))
    return Fail(fmt::format("browser command \"{}\" timed out", command.value("cmd", "")));
  auto it = replies_.find(id);
  if (it == replies_.end()) return Fail("the browser has ended");
  nlohmann::json reply = std::move(it->second);
  replies_.erase(it);
  if (reply.contains("error")) return Fail("browser: " + reply["error"].get<std::string>());
  return reply.value("result", nlohmann::json());
}

Status Browser::OpenHtml(std::string_view html, const nlohmann::json& params,
                         std::chrono::milliseconds timeout) {
  Result<std::string> page = InlinePageScripts(html, BrowserPagesDir());
  if (!page) return std::move(page).error();
  Result<nlohmann::json> r = Call({{"cmd", "open"}, {"html", *page}, {"params", params}}, timeout);
  if (!r) return std::move(r).error();
  return Ok();
}

Status Browser::OpenUrl(std::string_view url, const nlohmann::json& params,
                        std::chrono::milliseconds timeout) {
  Result<nlohmann::json> r = Call({{"cmd", "open"}, {"url", url}, {"params", params}}, timeout);
  if (!r) return std::move(r).error();
  return Ok();
}

Result<nlohmann::json> Browser::Evaluate(std::string_view expression, std::chrono::milliseconds timeout) {
  return Call({{"cmd", "evaluate"}, {"expression", expression}}, timeout);
}

Status Browser::Screenshot(std::string_view selector, const std::filesystem::path& png,
                           std::chrono::milliseconds timeout) {
  nlohmann::json command = {{"cmd", "screenshot"}, {"path", png.string()}};
  if (!selector.empty()) command["selector"] = selector;
  Result<nlohmann::json> r = Call(std::move(command), timeout);
  if (!r) return std::move(r).error();
  return Ok();
}

Status Browser::Click(std::string_view selector, std::chrono::milliseconds timeout) {
  Result<nlohmann::json> r =
      Call({{"cmd", "click"}, {"selector", selector}, {"timeout", timeout.count()}}, timeout + kReplyMargin);
  if (!r) return std::move(r).error();
  return Ok();
}

Status Browser::Fill(std::string_view selector, std::string_view text, std::chrono::milliseconds timeout) {
  Result<nlohmann::json> r =
      Call({{"cmd", "fill"}, {"selector", selector}, {"text", text}, {"timeout", timeout.count()}},
           timeout + kReplyMargin);
  if (!r) return std::move(r).error();
  return Ok();
}

Result<std::string> Browser::Text(std::string_view selector, std::chrono::milliseconds timeout) {
  Result<nlohmann::json> r =
      Call({{"cmd", "text"}, {"selector", selector}, {"timeout", timeout.count()}}, timeout + kReplyMargin);
  if (!r) return std::move(r).error();
  if (!r->is_string()) return Fail("browser: the text of " + std::string(selector) + " is not a string");
  return r->get<std::string>();
}

Status Browser::WaitForSelector(std::string_view selector, std::string_view state,
                                std::chrono::milliseconds timeout) {
  Result<nlohmann::json> r =
      Call({{"cmd", "waitFor"}, {"selector", selector}, {"state", state}, {"timeout", timeout.count()}},
           timeout + kReplyMargin);
  if (!r) return std::move(r).error();
  return Ok();
}

std::string Browser::Url() const {
  std::lock_guard lock(mu_);
  return url_;
}

Result<std::string> Browser::WaitForUrl(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const bool matched = cv_.wait_for(lock, timeout, [&] { return match(url_) || ended_; }) && match(url_);
  if (matched) return url_;
  if (ended_) return Fail("the browser has ended");
  return Fail("the page's address did not change as awaited in time; it is " + url_);
}

Result<std::string> Browser::WaitForUrl(std::string_view part, std::chrono::milliseconds timeout) {
  return WaitForUrl(
      [part = std::string(part)](const std::string& url) { return url.find(part) != std::string::npos; },
      timeout);
}

Result<std::string> Browser::WaitForUrl(const std::regex& pattern, std::chrono::milliseconds timeout) {
  return WaitForUrl([&pattern](const std::string& url) { return std::regex_search(url, pattern); }, timeout);
}

std::vector<Request> Browser::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Browser::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

Result<Request> Browser::WaitForRequest(const std::function<bool(const Request&)>& match,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Request> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const Request& r : requests_) {
      if (match(r)) {
        found = r;
        return true;
      }
    }
    return ended_;
  });
  if (!found) return Fail(ended_ ? "the browser has ended" : "no such request of the page in time");
  return std::move(*found);
}

Status Browser::InstallClock(std::optional<std::int64_t> epoch_ms) {
  nlohmann::json command = {{"cmd", "clockInstall"}};
  if (epoch_ms) command["time"] = *epoch_ms;
  Result<nlohmann::json> r = Call(std::move(command), std::chrono::seconds(20));
  if (!r) return std::move(r).error();
  return Ok();
}

Status Browser::FastForward(std::chrono::milliseconds by) {
  Result<nlohmann::json> r =
      Call({{"cmd", "clockFastForward"}, {"ms", by.count()}}, std::chrono::seconds(20));
  if (!r) return std::move(r).error();
  return Ok();
}

Status Browser::RunFor(std::chrono::milliseconds by) {
  Result<nlohmann::json> r = Call({{"cmd", "clockRunFor"}, {"ms", by.count()}}, std::chrono::seconds(20));
  if (!r) return std::move(r).error();
  return Ok();
}

Status Browser::PauseClock() {
  Result<nlohmann::json> r = Call({{"cmd", "clockPause"}}, std::chrono::seconds(20));
  if (!r) return std::move(r).error();
  return Ok();
}

Status Browser::SetViewport(int width, int height) {
  Result<nlohmann::json> r =
      Call({{"cmd", "viewport"}, {"width", width}, {"height", height}}, std::chrono::seconds(20));
  if (!r) return std::move(r).error();
  return Ok();
}

Status Browser::AcceptDialogs(bool accept) {
  Result<nlohmann::json> r = Call({{"cmd", "dialogs"}, {"accept", accept}}, std::chrono::seconds(20));
  if (!r) return std::move(r).error();
  return Ok();
}

Result<nlohmann::json> Browser::WaitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::size_t> found;
  auto look = [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && match(events_[i])) {
        found = i;
        return true;
      }
    }
    return ended_;
  };
  cv_.wait_for(lock, timeout, look);
  if (!found) return Fail(ended_ ? "the browser has ended" : "no such browser event in time");
  taken_[*found] = true;
  return events_[*found];
}

Result<nlohmann::json> Browser::WaitForEvent(std::string_view type, std::chrono::milliseconds timeout) {
  return WaitForEvent(
      [type](const nlohmann::json& e) {
        return e.is_object() && e.contains("type") && e["type"].is_string() &&
               e["type"].get<std::string>() == type;
      },
      timeout);
}

std::vector<nlohmann::json> Browser::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> Browser::ConsoleLines() const {
  std::lock_guard lock(mu_);
  return console_;
}

void Browser::Kill() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
  }
  Reap(std::chrono::seconds(3));
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  if (!profile_.empty()) KillProfileUsers(profile_);
}

// Waits up to `wait` for node to end; true results are kept in pid_ = -1.
void Browser::Reap(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Browser::Close() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  if (stdin_fd_ >= 0) {
    (void)Call({{"cmd", "close"}}, std::chrono::seconds(10));
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  Reap(std::chrono::seconds(10));
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  Kill();
  Reap(std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  std::error_code ec;
  if (!profile_.empty()) fs::remove_all(profile_, ec);
}

Browser::~Browser() { Close(); }

}  // namespace lumora::testing::browser
