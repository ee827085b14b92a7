#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"

// Test-only: the system Chromium, headless, driven through the node script
// tests/browser/driver.js (playwright-core; no browser is ever downloaded).
// A test opens a page (HTML of its own or a URL), passes it parameters, and
// reads back what the page reports with window.lumoraEmit(value), the
// results of expressions evaluated in it, and screenshots.
//
// The browser gets a fresh profile in a temporary directory, removed
// afterwards. Everything has a deadline: each call its own, and the whole
// session the one given at launch, after which node and the browser are
// killed (only the processes of this session: node's process group and the
// browser processes that use this session's profile).
namespace lumora::testing::browser {

struct BrowserOptions {
  // The whole session's limit.
  std::chrono::milliseconds deadline{std::chrono::minutes(2)};
  // Limit of the browser's start.
  std::chrono::milliseconds launch_timeout{std::chrono::seconds(30)};
};

// The folder of the pages the tests open (tests/browser/pages).
std::filesystem::path BrowserPagesDir();

// The page with each script element that names a script of `dir` by a
// plain file name, exactly `<script src="name.js"></script>` (letters,
// digits and "_" before ".js"), replaced by an inline script element with
// that file's text. A page is handed to the browser as text, with no folder
// to load from, so the scripts the pages share travel inside it. An error
// names the script that is missing, unreadable or holds "</script" (it
// would end the inline element early). Other script elements stay as they
// are.
Result<std::string> InlinePageScripts(std::string_view html, const std::filesystem::path& dir);

// Why the browser tests cannot run here (empty when they can): node, the
// Chromium executable or the driver's packages missing.
std::string BrowserUnavailable();

class Browser {
 public:
  static Result<std::unique_ptr<Browser>> Launch(BrowserOptions options = {});
  // Closes the browser (waits a little for it), else kills it.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads the page, with the shared scripts of BrowserPagesDir() inlined
  // (InlinePageScripts), then calls its window.lumoraStart(params) if it
  // has one.
  Status OpenHtml(std::string_view html, const nlohmann::json& params = nlohmann::json::object(),
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Status OpenUrl(std::string_view url, const nlohmann::json& params = nlohmann::json::object(),
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Evaluates a JavaScript expression in the page (a promise is awaited)
  // and returns its value as JSON.
  Result<nlohmann::json> Evaluate(std::string_view expression,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Writes a PNG of the first element matching `selector` (the whole page
  // when empty).
  Status Screenshot(std::string_view selector, const std::filesystem::path& png,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The first event (in order) matching `match` that no earlier wait took;
  // an error on time-out or when the browser ended.
  Result<nlohmann::json> WaitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                                      std::chrono::milliseconds timeout);
  // The same for events that are objects whose "type" is `type`.
  Result<nlohmann::json> WaitForEvent(std::string_view type, std::chrono::milliseconds timeout);

  // Every event so far, and every console line of the page.
  std::vector<nlohmann::json> Events() const;
  std::vector<std::string> ConsoleLines() const;

  // Ends the session; later calls fail.
  void Close();

 private:
  Browser() = default;
  Status Start(const BrowserOptions& options);
  Result<nlohmann::json> Call(nlohmann::json command, std::chrono::milliseconds timeout);
  void ReadLoop();
  void Kill();
  void Reap(std::chrono::milliseconds wait);

  std::filesystem::path profile_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::thread watchdog_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  std::string fatal_;
  int next_id_ = 0;
  std::map<int, nlohmann::json> replies_;
  std::vector<nlohmann::json> events_;
  std::vector<bool> taken_;
  std::vector<std::string> console_;
};

}  // namespace lumora::testing::browser
