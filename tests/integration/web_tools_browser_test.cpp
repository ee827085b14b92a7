// The console, the terminal and the task manager as the web interface's
// page uses them: headless Chromium on a page of the device's own HTTPS
// origin, signed in with its real cookies, against the runtime's test build
// inside a private network namespace (needs root and Chromium; skipped
// otherwise).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_runtime.hpp"
#include "child_processes.hpp"
#include "foundation/parser/parser.hpp"
#include "local_access_harness.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::AwaitChild;
using ::lumora::integration::BrowserOnServingRuntime;
using ::lumora::integration::ReadAll;
using ::lumora::integration::SpawnInto;
using ::lumora::testing::test_support::Scaled;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;

// Installed into the device's page (evaluated as one expression): one
// terminal socket whose every message and close the page reports with
// lumoraEmit, stamped with the page's own clock.
constexpr const char* kTerminalScript = R"js((() => {
  window.terminal = {
    // Resolves true once open, false when it closes without opening.
    open: (query) => new Promise((resolve) => {
      const ws = new WebSocket(`wss://${location.host}/terminal${query}`);
      window.terminal.ws = ws;
      ws.onopen = () => resolve(true);
      ws.onmessage = (e) => {
        let data = null;
        try {
          data = JSON.parse(e.data);
        } catch (err) {
          data = null;
        }
        lumoraEmit({type: 'terminal', at: performance.now(), data});
      };
      ws.onclose = (e) => {
        lumoraEmit({type: 'terminal-close', code: e.code, at: performance.now()});
        resolve(false);
      };
    }),
    send: (message) => {
      window.terminal.ws.send(JSON.stringify(message));
      return true;
    },
  };
  return true;
})())js";

class WebToolsBrowser : public BrowserOnServingRuntime {
 protected:
  WebToolsBrowser() : BrowserOnServingRuntime(kExecutable, "web-tools-browser-") {}

  void PrepareData(const fs::path& data) override {
    ASSERT_TRUE(lumora::foundation::parser::writeEnvFileAtomic({{"REMOTE_CONSOLE_ENABLED", "true"}},
                                                               (data / ".preferences.env").string()));
  }

  // The device's page, signed in as the administrator.
  void SignIn() {
    ASSERT_TRUE(browser_->OpenUrl(Origin() + "/")) << "the device's page did not open over HTTPS";
    const std::string helpers = ReadAll(lumora::testing::browser::BrowserPagesDir() / "local_access.js");
    ASSERT_FALSE(helpers.empty());
    ASSERT_EQ(Eval(helpers), json(true));
    ASSERT_EQ(Eval(kTerminalScript), json(true));
    ASSERT_EQ(Eval("localAccess.call('GET', '/auth/config')")["status"], 200);
    const json login = Eval("localAccess.call('POST', '/auth/login', {body: " +
                            json({{"username", "admin"}, {"password", password_}}).dump() + "})");
    ASSERT_EQ(login["status"], 200) << login;
  }

  // A state-changing call with the page's cookies and CSRF token.
  json Submit(const std::string& method, const std::string& path, const json& body) {
    return Eval("localAccess.submit('" + method + "', '" + path + "', " + body.dump() + ")");
  }

  // The next terminal event that `match` accepts (null on time-out, with a
  // failure).
  json TerminalEvent(const std::function<bool(const json&)>& match) {
    auto e = browser_->WaitForEvent(
        [&](const json& event) {
          return event.is_object() && event.value("type", "") == "terminal" &&
                 match(event.value("data", json()));
        },
        Scaled(20s));
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : json();
  }
  // Types `input` and waits for `expected` in the output that follows.
  void Expect(const std::string& input, const std::string& expected) {
    ASSERT_EQ(Eval("terminal.send(" + json({{"type", "input"}, {"data", input}}).dump() + ")"), json(true));
    std::string out;
    const json found = TerminalEvent([&](const json& m) {
      if (!m.is_object() || m.value("type", "") != "output") return false;
      out += m.value("data", "");
      return out.find(expected) != std::string::npos;
    });
    EXPECT_TRUE(found.is_object()) << "no " << expected << " in: " << out;
  }
};

TEST_F(WebToolsBrowser, ConsoleCommandAnswersItsThreeEvents) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const json reply = Submit("POST", "/console", {{"command", "echo hi"}});
  ASSERT_EQ(reply["status"], 200) << reply;
  const json& body = reply["json"];
  ASSERT_TRUE(body.is_object()) << reply;
  EXPECT_FALSE(body.contains("error")) << body;
  ASSERT_TRUE(body["events"].is_array()) << body;
  ASSERT_EQ(body["events"].size(), 3u) << body;
  const json& events = body["events"];
  EXPECT_EQ(events[0].value("type", ""), "started");
  EXPECT_EQ(events[1].value("type", ""), "output");
  EXPECT_EQ(events[1].value("stream", ""), "stdout");
  EXPECT_EQ(events[1].value("data", ""), "hi\n");
  EXPECT_EQ(events[2].value("type", ""), "done");
  for (const json& e : events) EXPECT_FALSE(e.contains("error")) << e;
}

TEST_F(WebToolsBrowser, TerminalIsSizedResizedAndClosedByTheShellsExit) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  // No size asked: 100 by 30.
  ASSERT_EQ(Eval("terminal.open('?cols=0&rows=0')"), json(true));
  const json ready = TerminalEvent([](const json& m) { return m.value("type", "") == "ready"; });
  EXPECT_FALSE(ready["data"].value("shell", "").empty()) << ready;
  ASSERT_NO_FATAL_FAILURE(Expect("stty size\n", "30 100"));
  // 10 columns by 500 rows is clamped to 20 by 120.
  ASSERT_EQ(Eval(R"(terminal.send({type: 'resize', cols: 10, rows: 500}))"), json(true));
  ASSERT_NO_FATAL_FAILURE(Expect("stty size\n", "120 20"));

  // The shell's exit: its code, then the socket closes after a pause of
  // about 200 ms (that the close comes at all is waited for).
  ASSERT_EQ(Eval(R"(terminal.send({type: 'input', data: 'exit 3\n'}))"), json(true));
  const json exited = TerminalEvent([](const json& m) { return m.value("type", "") == "exit"; });
  ASSERT_TRUE(exited.is_object());
  EXPECT_EQ(exited["data"], json({{"type", "exit"}, {"code", 3}}));
  auto closed = browser_->WaitForEvent("terminal-close", Scaled(10s));
  ASSERT_TRUE(closed) << closed.error().message();
  const double after_ms = closed->value("at", 0.0) - exited.value("at", 0.0);
  std::printf("the terminal closed %.0f ms after its exit message\n", after_ms);
  EXPECT_GE(after_ms, 150.0);
}

TEST_F(WebToolsBrowser, TaskManagerListsAndKillsATestChild) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const pid_t child = SpawnInto({"/bin/sleep", "300"}, {}, runtime_->dir().path() / "sleep-output");
  ASSERT_GT(child, 0);

  const json list = Eval("localAccess.call('GET', '/task-manager')");
  ASSERT_EQ(list["status"], 200) << list.dump().substr(0, 300);
  const json& snapshot = list["json"];
  EXPECT_EQ(snapshot.value("success", false), true);
  ASSERT_TRUE(snapshot["processes"].is_array());
  EXPECT_EQ(snapshot.value("total", 0u), snapshot["processes"].size());
  bool child_listed = false;
  for (const json& p : snapshot["processes"]) {
    if (p.value("pid", 0) != child) continue;
    child_listed = true;
    EXPECT_EQ(p.value("name", ""), "sleep") << p;
    EXPECT_EQ(p.value("cmdline", ""), "/bin/sleep 300") << p;
    EXPECT_EQ(p.value("ppid", 0), ::getpid()) << p;
  }
  EXPECT_TRUE(child_listed) << "pid " << child;

  const json killed = Submit("POST", "/task-manager/kill", {{"pid", child}});
  EXPECT_EQ(killed["status"], 200) << killed;
  EXPECT_EQ(killed["json"], json({{"success", true}, {"pid", child}, {"generated", "0001-01-01T00:00:00Z"}}));
  const auto status = AwaitChild(child, Scaled(10s));
  if (!status) ::kill(child, SIGKILL);
  EXPECT_EQ(status, 128 + SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
