#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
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
// results of expressions evaluated in it, and screenshots. It can also use
// the page as a person would (click, fill, read texts), follow the page's
// address through client-side navigation, read the log of every request the
// page made, and run the page's timers on a fake clock.
//
// Pages may come over HTTPS from a server whose key the test names in
// LUMORA_BROWSER_TRUSTED_SPKI at launch (no other certificate is accepted)
// or over plain HTTP (e.g. http://127.0.0.1:<port>), never upgraded.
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
  // The network namespace the browser runs in ("/proc/<pid>/ns/net"); the
  // test's own when empty.
  std::string network_namespace;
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

// One request the page made, once answered or failed.
struct Request {
  std::string method;
  std::string url;
  // As sent, names in lower case (cookies and X-CSRF-Token included).
  std::map<std::string, std::string> headers;
  int status = 0;       // 0 when no answer came
  std::string failure;  // the browser's reason when no answer came

  // The header's value, "" when it was not sent.
  std::string Header(std::string_view lower_name) const;
};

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

  // Clicks the first element matching `selector` (a Playwright selector,
  // e.g. CSS "[data-action=login]"), waiting for it to be visible, stable
  // and enabled.
  Status Click(std::string_view selector, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Replaces the value of the first matching input as typing would (the
  // page's input events fire).
  Status Fill(std::string_view selector, std::string_view text,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The innerText of the first matching element, once there is one.
  Result<std::string> Text(std::string_view selector,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until the first element matching `selector` is in `state`:
  // "attached", "detached", "visible" or "hidden".
  Status WaitForSelector(std::string_view selector, std::string_view state,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The page's address as last reported (client-side navigation included).
  std::string Url() const;
  // Waits until the page's address matches; the address. An error on
  // time-out (naming the last address) or when the browser ended.
  Result<std::string> WaitForUrl(const std::function<bool(const std::string&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // ... the address holds `part`;
  Result<std::string> WaitForUrl(std::string_view part,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // ... the regular expression matches part of the address.
  Result<std::string> WaitForUrl(const std::regex& pattern,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Every request the page made since launch or the last ClearRequests, in
  // the order they ended.
  std::vector<Request> Requests() const;
  void ClearRequests();
  // The first logged request matching `match`, waiting for one; an error on
  // time-out or when the browser ended.
  Result<Request> WaitForRequest(const std::function<bool(const Request&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The page's clock (Date, timers, animation frames) becomes a fake one,
  // starting at `epoch_ms` when given, else now; it keeps pages opened
  // later. Install before opening the page whose timers the test drives.
  Status InstallClock(std::optional<std::int64_t> epoch_ms = std::nullopt);
  // Jumps the fake clock ahead: timers due in between fire once at most.
  Status FastForward(std::chrono::milliseconds by);
  // Runs the fake clock ahead, firing every timer due in between in order
  // (repeating timers as often as they fall due).
  Status RunFor(std::chrono::milliseconds by);
  // Stops the fake time where it is: from now on timers fire only through
  // FastForward and RunFor.
  Status PauseClock();

  // Sets the page's viewport to `width` × `height` CSS pixels (a phone's
  // 390 × 844, a laptop's 1366 × 768); the page lays itself out anew.
  Status SetViewport(int width, int height);

  // Whether the page's alert, confirm and prompt dialogs are accepted
  // (true) or dismissed (false, the default). Each dialog is also a
  // console line "dialog: <type>: <message>".
  Status AcceptDialogs(bool accept);

  // The page's WebSockets come as events {"type":"websocket", "url",
  // "state":"open"|"closed"}.
  //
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
  std::string url_;
  std::vector<Request> requests_;
};

}  // namespace lumora::testing::browser
