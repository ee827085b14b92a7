// The runtime log stream "/ws" as the web interface's page uses it: headless
// Chromium on a page of the device's own HTTPS origin, against the runtime's
// test build inside a private network namespace. The page signs in with its
// real cookies, opens the socket, gets the recent lines as a bare array
// first, then each new line as it is written and the clock every 0.9 s, and
// loses the socket soon after it logs out.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_runtime.hpp"
#include "local_access_harness.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::BrowserOnServingRuntime;
using ::lumora::integration::kDeviceAddress;
using ::lumora::integration::ReadAll;
using ::lumora::integration::ServingRuntime;
using ::lumora::testing::browser::Browser;
using ::lumora::testing::test_support::Scaled;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;

// Installed into the device's page (evaluated as one expression): sockets
// on "/ws" whose every message and close the page reports with lumoraEmit,
// stamped with the page's own clock.
constexpr const char* kLogStreamScript = R"js((() => {
  const sockets = [];
  window.logStream = {
    // Resolves with the socket's number once it is open, with -1 when it
    // closes without opening.
    open: () => new Promise((resolve) => {
      const socket = sockets.length;
      const ws = new WebSocket(`wss://${location.host}/ws`);
      sockets.push(ws);
      let seq = 0;
      ws.onopen = () => resolve(socket);
      ws.onmessage = (e) => {
        let data = null;
        try {
          data = JSON.parse(e.data);
        } catch (err) {
          data = null;
        }
        lumoraEmit({type: 'message', socket, seq: seq++, at: performance.now(), data});
      };
      ws.onclose = (e) => {
        lumoraEmit({type: 'close', socket, code: e.code, at: performance.now()});
        resolve(-1);
      };
    }),
    // Logs out as the page does; {status, at} with the moment it asked.
    logout: async () => {
      const at = performance.now();
      const reply = await fetch('/auth/logout', {credentials: 'same-origin'});
      return {status: reply.status, at};
    },
  };
  return true;
})())js";

// base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo: the form
// in which the browser is told which key to accept.
bool IsLogMessage(const json& m) {
  return m.is_object() && m.size() == 4 && m.contains("id") && m["id"].is_number_integer() &&
         m.contains("timestamp") && m["timestamp"].is_string() && m.contains("message") &&
         m["message"].is_string() && m.contains("replace") && m["replace"].is_boolean();
}

class LogStreamBrowser : public BrowserOnServingRuntime {
 protected:
  LogStreamBrowser() : BrowserOnServingRuntime(kExecutable, "log-stream-browser-") {}

  // The next message of the socket that `match` accepts.
  json AwaitMessage(int socket, const std::function<bool(const json&)>& match,
                    std::chrono::milliseconds timeout = Scaled(20s)) {
    auto event = browser_->WaitForEvent(
        [&](const json& e) {
          return e.is_object() && e.value("type", "") == "message" && e.value("socket", -1) == socket &&
                 match(e["data"]);
        },
        timeout);
    EXPECT_TRUE(event) << event.error().message();
    return event ? *event : json();
  }
};

TEST_F(LogStreamBrowser, ThePageGetsTheRecentLinesThenLiveLinesAndTheClockUntilItLogsOut) {
  ASSERT_TRUE(browser_->OpenUrl(Origin() + "/")) << "the device's page did not open over HTTPS";
  const std::string helpers = ReadAll(lumora::testing::browser::BrowserPagesDir() / "local_access.js");
  ASSERT_FALSE(helpers.empty());
  ASSERT_EQ(Eval(helpers), json(true));
  ASSERT_EQ(Eval(kLogStreamScript), json(true));

  // Without a login the handshake is refused: the socket never opens.
  ASSERT_EQ(Eval("logStream.open()"), json(-1));

  ASSERT_EQ(Eval("localAccess.call('GET', '/auth/config')")["status"], 200);
  const json login = Eval("localAccess.call('POST', '/auth/login', {body: " +
                          json({{"username", "admin"}, {"password", password_}}).dump() + "})");
  ASSERT_EQ(login["status"], 200) << login;

  // First a bare array: the lines the runtime has logged so far, oldest
  // first, among them the start of its web server.
  ASSERT_EQ(Eval("logStream.open()"), json(1));
  const json first = AwaitMessage(1, [](const json&) { return true; });
  ASSERT_EQ(first.value("seq", -1), 0);
  const json& snapshot = first["data"];
  ASSERT_TRUE(snapshot.is_array()) << first.dump().substr(0, 300);
  ASSERT_FALSE(snapshot.empty());
  EXPECT_LE(snapshot.size(), 512u);
  bool saw_web_server = false;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    ASSERT_TRUE(IsLogMessage(snapshot[i])) << snapshot[i].dump();
    // A redrawn line shares its predecessor's id.
    if (i > 0) {
      ASSERT_GE(snapshot[i]["id"].get<long long>(), snapshot[i - 1]["id"].get<long long>());
    }
    saw_web_server = saw_web_server || snapshot[i]["message"].get<std::string>().find(
                                           "Starting web server") != std::string::npos;
  }
  EXPECT_TRUE(saw_web_server) << snapshot.dump().substr(0, 1000);
  const long long last_snapshot_id = snapshot.back()["id"].get<long long>();

  // A new line: a second page registers, which the runtime logs; the first
  // page gets that line alone in a console message.
  ASSERT_EQ(Eval("logStream.open()"), json(2));
  const json live = AwaitMessage(1, [](const json& d) {
    return d.is_object() && d.value("type", "") == "console" && d.contains("logs") && d["logs"].is_array() &&
           !d["logs"].empty() && d["logs"][0].is_object() &&
           d["logs"][0].value("message", "").find("Adding web client #2") != std::string::npos;
  });
  ASSERT_TRUE(live.is_object());
  const json& command = live["data"];
  EXPECT_EQ(command.size(), 2u) << command;
  ASSERT_EQ(command["logs"].size(), 1u) << command;
  EXPECT_TRUE(IsLogMessage(command["logs"][0])) << command;
  EXPECT_GT(command["logs"][0]["id"].get<long long>(), last_snapshot_id);

  // The clock, about every 0.9 s: the local time to the second.
  auto is_time = [](const json& d) { return d.is_object() && d.value("type", "") == "time"; };
  const std::regex clock_form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");
  constexpr int kTicks = 5;
  double first_at = 0;
  double last_at = 0;
  for (int i = 0; i < kTicks; ++i) {
    const json tick = AwaitMessage(1, is_time, Scaled(5s));
    ASSERT_TRUE(tick.is_object());
    const json& d = tick["data"];
    EXPECT_EQ(d.size(), 2u) << d;
    EXPECT_TRUE(std::regex_match(d.value("dateAndTime", ""), clock_form)) << d;
    (i == 0 ? first_at : last_at) = tick.value("at", 0.0);
  }
  // Each tick came within its deadline; and they do not flood (a late one
  // may come close behind the one before).
  const double period_ms = (last_at - first_at) / (kTicks - 1);
  std::printf("clock period %.0f ms\n", period_ms);
  EXPECT_GT(period_ms, 450) << "clock period " << period_ms << " ms";

  // Logging out ends the login session, and with it both sockets.
  const json logout = Eval("logStream.logout()");
  ASSERT_EQ(logout["status"], 204) << logout;
  const double asked = logout.value("at", 0.0);
  for (int socket : {1, 2}) {
    auto closed = browser_->WaitForEvent(
        [socket](const json& e) {
          return e.is_object() && e.value("type", "") == "close" && e.value("socket", -1) == socket;
        },
        Scaled(10s));
    ASSERT_TRUE(closed) << "socket " << socket << ": " << closed.error().message();
    const double after_ms = closed->value("at", 0.0) - asked;
    std::printf("socket %d closed %.0f ms after the logout\n", socket, after_ms);
  }
  // The runtime let both pages go.
  EXPECT_TRUE(lumora::testing::test_support::Eventually(
      [&] { return runtime_->process().Output().find("Removing web client #0") != std::string::npos; },
      Scaled(10s)))
      << runtime_->process().Output();
  EXPECT_THAT(runtime_->process().Output(), HasSubstr("Adding web client #2"));
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
