// POST "/console" of a serving App over the real local access control: real
// commands of /bin/sh in the App's console session, the two switches that
// refuse it, bad bodies, the client-safe texts and one command at a time.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/local_access/tests/api_fixture.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app::console_endpoint {
namespace {

using namespace local_access::api_test;

using nlohmann::json;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using testing::test_support::Scaled;

constexpr std::string_view kUse = "remote-console.use";

ApiOptions ConsolePreferences(bool enabled, bool requireAuth) {
  ApiOptions options;
  options.preferences = [enabled, requireAuth](foundation::preferences::Preferences& p) {
    p.RemoteConsoleEnabled = enabled;
    p.SettingsRequireAuth = requireAuth;
  };
  return options;
}

std::vector<std::string> Types(const json& reply) {
  std::vector<std::string> types;
  for (const json& e : reply["events"]) types.push_back(e.value("type", ""));
  return types;
}

// A process that has not ended (a zombie has).
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ConsoleRouteTest : public ApiTest {};

TEST_F(ConsoleRouteTest, CommandsAnswerTheirEventsWithClientSafeErrors) {
  Start(ConsolePreferences(true, true));
  const Caller caller = SignIn({std::string(kUse)});
  const std::string missing = (dir_.path() / "gone").string();
  struct Case {
    json request;
    std::vector<std::string> types;
    const char* error;  // the reply's "error"; nullptr: no such key
  };
  const Case cases[] = {
      {{{"id", "1"}, {"command", "echo hi"}, {"cwd", dir_.str()}}, {"started", "output", "done"}, nullptr},
      {{{"command", "exit 2"}, {"cwd", dir_.str()}}, {"started", "done"}, "exit status 2"},
      {{{"command", "  "}}, {"error"}, "console command is empty"},
      // Worded by the operating system: never passed on.
      {{{"command", "pwd"}, {"cwd", missing}}, {"error"}, "console request failed"},
      {{{"command", "kill -9 $$"}, {"cwd", dir_.str()}}, {"started", "done"}, "console request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const Reply reply = Http("POST", "/console", c.request.dump(), caller);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_FALSE(reply.body.empty());
    EXPECT_EQ(reply.body.back(), '\n');
    const json body = reply.json();
    EXPECT_EQ(Types(body), c.types);
    if (c.error == nullptr) {
      EXPECT_FALSE(body.contains("error"));
    } else {
      EXPECT_EQ(body.value("error", ""), c.error);
      // The last event carries the same text.
      EXPECT_EQ(body["events"].back().value("error", ""), c.error);
    }
  }
  // The output of "echo hi", and the id in every event.
  const json echo = Http("POST", "/console", cases[0].request.dump(), caller).json();
  ASSERT_EQ(echo["events"].size(), 3u);
  EXPECT_EQ(echo["events"][1]["stream"], "stdout");
  EXPECT_EQ(echo["events"][1]["data"], "hi\n");
  for (const json& e : echo["events"]) EXPECT_EQ(e["id"], "1");
  EXPECT_EQ(Http("POST", "/console", R"({"command":"exit 2"})", caller).json()["events"].back()["exitCode"],
            2);
}

TEST_F(ConsoleRouteTest, BadBodiesAndMissingRightsRunNothing) {
  Start(ConsolePreferences(true, true));
  const Caller caller = SignIn({std::string(kUse)});
  const std::string marker = (dir_.path() / "ran").string();
  const std::string touch = "touch '" + marker + "'";
  const std::string deep =
      R"({"command":")" + touch + R"(","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  for (const std::string& body :
       {std::string("{"), std::string("[1,2]"), std::string("\"touch\""),
        json{{"command", touch}, {"timeoutSeconds", "1"}}.dump(), json{{"command", 5}}.dump(), deep}) {
    const Reply reply = Http("POST", "/console", body, caller);
    EXPECT_EQ(reply.status, 500) << body;
    EXPECT_EQ(reply.body, "Error parsing the data\n") << body;
  }
  // A body over the route's limit is refused unread.
  const Reply large =
      Http("POST", "/console", json{{"command", touch}, {"x", std::string(70000, 'x')}}.dump(), caller);
  EXPECT_EQ(large.status, 413);
  // Every capability but the console's is not enough.
  std::vector<std::string> others;
  for (const char* code : {"runtime.status.view", "task-manager.view", "device.manage"})
    others.push_back(code);
  const Reply refused = Http("POST", "/console", json{{"command", touch}}.dump(), SignIn(others));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json().value("code", ""), "ERR_PERMISSION_DENIED");
  EXPECT_EQ(Http("POST", "/console", json{{"command", touch}}.dump()).status, 401) << "no login";
  EXPECT_EQ(Http("GET", "/console", "", caller).status, 405);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

struct SwitchCase {
  bool enabled;
  bool requireAuth;
  const char* body;
};

class ConsoleSwitchTest : public ApiTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ConsoleSwitchTest, RefusesWhateverTheCallerHolds) {
  const SwitchCase& c = GetParam();
  Start(ConsolePreferences(c.enabled, c.requireAuth));
  const Caller caller = SignIn({std::string(kUse), "access-control.manage", "device.manage"});
  // The switches as they are now, whatever the start made of them.
  preferences_->Update([&c](foundation::preferences::Values& v) {
    v.RemoteConsoleEnabled = c.enabled;
    v.SettingsRequireAuth = c.requireAuth;
  });
  const std::string marker = (dir_.path() / "ran").string();
  const Reply reply = Http("POST", "/console", json{{"command", "touch '" + marker + "'"}}.dump(), caller);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Switches, ConsoleSwitchTest,
                         ::testing::Values(SwitchCase{false, true, "Remote console disabled\n"},
                                           SwitchCase{false, false, "Remote console disabled\n"},
                                           SwitchCase{true, false,
                                                      "Remote console requires settings authentication\n"}));

TEST_F(ConsoleRouteTest, ASecondCommandWhileOneRunsIsRefused) {
  Start(ConsolePreferences(true, true));
  const Caller caller = SignIn({std::string(kUse)});
  const std::filesystem::path started = dir_.path() / "started";
  const std::filesystem::path release = dir_.path() / "release";
  const std::string first = "touch '" + started.string() + "'; while [ ! -e '" + release.string() +
                            "' ]; do sleep 0.05; done; echo first";
  auto running = std::async(std::launch::async, [&] {
    return Http("POST", "/console", json{{"command", first}}.dump(), caller);
  });
  ASSERT_TRUE(
      testing::test_support::Eventually([&] { return std::filesystem::exists(started); }, Scaled(20s)));
  const Reply second = Http("POST", "/console", json{{"id", "2"}, {"command", "echo second"}}.dump(), caller);
  std::ofstream(release.string()).put('\n');
  EXPECT_EQ(second.status, 200);
  const json body = second.json();
  EXPECT_EQ(Types(body), std::vector<std::string>{"error"});
  EXPECT_EQ(body["events"][0]["id"], "2");
  EXPECT_EQ(body.value("error", ""), "console command already running");

  ASSERT_EQ(running.wait_for(Scaled(30s)), std::future_status::ready);
  const json done = running.get().json();
  EXPECT_EQ(Types(done), (std::vector<std::string>{"started", "output", "done"}));
  EXPECT_FALSE(done.contains("error"));
}

TEST_F(ConsoleRouteTest, AClientThatGoesAwayEndsItsCommand) {
  Start(ConsolePreferences(true, true));
  const Caller caller = SignIn({std::string(kUse)});
  const std::filesystem::path pidFile = dir_.path() / "sleep.pid";
  const std::string command = "sleep 60 & echo $! > '" + pidFile.string() + ".new'; mv '" + pidFile.string() +
                              ".new' '" + pidFile.string() + "'; wait";

  // The request goes out whole; the client then closes its connection
  // without reading the reply.
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  const int port = app_->WebServer()->RealPort();
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(port)));
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/console", 11);
  req.set(bhttp::field::host, "localhost:" + std::to_string(port));
  req.set(bhttp::field::cookie,
          "x-local-access-token=" + caller.token + "; x-local-csrf-token=" + caller.csrf);
  req.set("X-CSRF-Token", caller.csrf);
  req.set(bhttp::field::content_type, "application/json");
  req.body() = json{{"id", "gone"}, {"command", command}, {"cwd", dir_.str()}}.dump();
  req.prepare_payload();
  bhttp::write(stream, req);

  ASSERT_TRUE(
      testing::test_support::Eventually([&] { return std::filesystem::exists(pidFile); }, Scaled(20s)));
  pid_t sleeper = 0;
  std::ifstream(pidFile) >> sleeper;
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(Running(sleeper));

  stream.close();
  EXPECT_TRUE(testing::test_support::Eventually([&] { return !Running(sleeper); }, Scaled(10s)))
      << "the command outlived its client";
  // The session is free again.
  EXPECT_TRUE(testing::test_support::Eventually(
      [&] {
        const json reply = Http("POST", "/console", R"({"command":"echo back"})", caller).json();
        return !reply.contains("error");
      },
      Scaled(10s)));
}

}  // namespace
}  // namespace lumora::app::console_endpoint
