// "/terminal" of a serving runtime App over the real local access control
// and the real web server: real shells on real pseudo-terminals, driven by
// WebSocket clients.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/executors/executors.hpp"
#include "app/local_access/local_access.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/webserver/webserver.hpp"
#include "webserver/websocket/tests/client.hpp"

namespace lumora::app::local_access {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_support::Scaled;
using webserver::websocket::test_client::Client;
using webserver::websocket::test_client::ReadResult;
namespace bws = boost::beast::websocket;

constexpr std::string_view kPassword = "Correct-horse-9";

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The messages of one terminal, read as they come; clock broadcasts are
// not sent on this socket.
struct Terminal {
  std::unique_ptr<Client> client;
  std::vector<json> messages;
  bool ended = false;

  // Reads until `match` accepts a message (its index) or the deadline
  // passes or the connection ends (-1).
  int Until(const std::function<bool(const json&)>& match, std::size_t from = 0) {
    for (std::size_t i = from; i < messages.size(); ++i)
      if (match(messages[i])) return static_cast<int>(i);
    const auto end = std::chrono::steady_clock::now() + Scaled(10s);
    while (!ended) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return -1;
      const ReadResult r = client->Read(left);
      if (!r.completed) return -1;
      if (r.ec) {
        ended = true;
        return -1;
      }
      messages.push_back(json::parse(r.data, nullptr, false));
      if (match(messages.back())) return static_cast<int>(messages.size() - 1);
    }
    return -1;
  }
  int UntilType(const std::string& type, std::size_t from = 0) {
    return Until([&](const json& m) { return m.value("type", "") == type; }, from);
  }
  // Types `command` and waits for `pattern` in the output that follows.
  bool Expect(const std::string& command, const std::string& pattern) {
    const std::size_t from = messages.size();
    if (!Send({{"type", "input"}, {"data", command + "\n"}})) return false;
    const std::regex re(pattern);
    std::string out;
    const bool found = Until(
                           [&](const json& m) {
                             if (m.value("type", "") == "output") out += m.value("data", "");
                             return std::regex_search(out, re);
                           },
                           from) >= 0;
    if (!found) ADD_FAILURE() << "no " << pattern << " in: " << json(messages).dump();
    return found;
  }
  bool Send(const json& m) { return client->Write(m.dump()); }
  // Reads until the connection ends; false when it is still open then.
  bool EndsWithin(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ended) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      const ReadResult r = client->Read(left);
      if (!r.completed) return false;
      if (r.ec) ended = true;
    }
    return true;
  }
};

class TerminalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_support::InitLogger();
    // The shells read their start-up files from a home of their own.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", dir_.str().c_str(), 1);
    auto setup = std::make_shared<foundation::setup::Setup>(dir_.File(".setup.env"), dir_.str());
    setup->DataPath = dir_.str();
    setup->SslEnabled = false;
    auto preferences = std::make_shared<foundation::preferences::Preferences>();
    preferences_ = preferences;
    preferences->fileName = dir_.File(".preferences.env");
    preferences->WebServerPort = webserver::websocket::test_client::FreePort();
    preferences->RemoteConsoleEnabled = true;
    preferences->SettingsRequireAuth = true;
    auto device = std::make_shared<foundation::device::Device>(dir_.File(".device.env"));
    auto features = std::make_shared<foundation::features::Features>(dir_.File(".features.env"));

    Components c;
    context_.UseExecutors(&executors_);
    auto factory = Factory({.lock_wait = 50ms, .durable = false});
    c.accessControl = [this, factory](const AccessControlConfig& config) {
      auto made = factory(config);
      access_ = std::static_pointer_cast<LocalAccessControl>(made);
      return made;
    };
    Options options;
    options.installLogCapture = false;
    context_.records = {
        .application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
        .setup = setup,
        .preferences = preferences,
        .device = device,
        .features = features,
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = false, .serving = true};
    auto made = lumora::testing::app_fakes::NewApp(context_, std::move(c), options);
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::move(made).value();
    ASSERT_NE(access_, nullptr);
    app_->WebServer()->Start();
    ASSERT_TRUE(Eventually([&] { return app_->WebServer()->RealPort() != 0; }, Scaled(10s)));
  }

  void TearDown() override {
    if (app_) app_->Destroy();
    app_.reset();
    executors_.Stop();
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  struct SignedIn {
    std::string token;
    std::string session_id;
  };

  SignedIn SignIn(const std::vector<std::string>& codes) {
    auto& store = *access_->access()->store();
    access_control::store::PermissionSet perms;
    for (const auto& code : codes) perms[code] = true;
    auto user = store.CreateUserWithGroup("user" + std::to_string(++users_), "", kPassword, perms, "");
    EXPECT_TRUE(user) << user.error().message();
    if (!user) return {};
    auto tokens = store.CreateSession(user->ID, false, store.Clock().WallNow());
    EXPECT_TRUE(tokens) << tokens.error().message();
    auto sessions = store.Sessions(user->ID);
    EXPECT_TRUE(sessions && sessions->size() == 1);
    if (!tokens || !sessions || sessions->empty()) return {};
    return {tokens->AccessToken, sessions->front().ID};
  }

  SignedIn Operator() { return SignIn({"remote-console.use"}); }

  // A terminal on the main server, from a browser on the device.
  std::unique_ptr<Client> Open(const std::string& token, const std::string& target = "/terminal") {
    return std::make_unique<Client>(app_->WebServer()->RealPort(), target, [token](bws::request_type& req) {
      if (!token.empty()) req.set(boost::beast::http::field::cookie, "x-local-access-token=" + token);
    });
  }

  testing::test_support::TempDir dir_;
  executors::Executors executors_{{.ioThreads = 2, .blockingThreads = 4, .blockingQueue = 64}};
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  WaitGroup& wg_ = context_.waitGroup;
  std::shared_ptr<foundation::preferences::Preferences> preferences_;
  std::shared_ptr<LocalAccessControl> access_;
  std::shared_ptr<App> app_;
  int users_ = 0;
  std::optional<std::string> savedHome_;

  // An open terminal, its "ready" read.
  Terminal Start(const std::string& token, const std::string& target = "/terminal") {
    Terminal t{Open(token, target)};
    EXPECT_TRUE(t.client->ok()) << t.client->error().message() << " " << t.client->response().body();
    if (t.client->ok()) {
      EXPECT_EQ(t.UntilType("ready"), 0);
    }
    return t;
  }
};

TEST_F(TerminalSocketTest, TheShellRunsSizedResizedAndEndsWithItsExitCode) {
  const SignedIn op = Operator();
  Terminal t = Start(op.token, "/terminal?cols=0&rows=0");
  ASSERT_FALSE(HasFailure());
  const json ready = t.messages[0];
  EXPECT_FALSE(ready.value("shell", "").empty()) << ready;
  EXPECT_FALSE(ready.value("cwd", "").empty()) << ready;
  EXPECT_TRUE(t.Expect("stty size", "30 100"));
  ASSERT_TRUE(t.Send({{"type", "resize"}, {"cols", 10}, {"rows", 500}}));
  EXPECT_TRUE(t.Expect("stty size", "120 20"));

  // The largest input goes in; one byte more is refused and the terminal
  // stays.
  ASSERT_TRUE(t.Send({{"type", "input"}, {"data", std::string(8192, 'a')}}));
  std::size_t from = t.messages.size();
  ASSERT_TRUE(t.Send({{"type", "input"}, {"data", std::string(8193, 'a')}}));
  const int refused = t.UntilType("error", from);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(t.messages[refused], (json{{"type", "error"}, {"error", "terminal input chunk too large"}}));
  for (std::size_t i = 0; i < t.messages.size(); ++i) {
    if (static_cast<int>(i) != refused) {
      EXPECT_NE(t.messages[i].value("type", ""), "error") << t.messages[i];
    }
  }
  // Ctrl-U drops the typed line.
  ASSERT_TRUE(t.Send({{"type", "input"}, {"data", "\x15"}}));
  EXPECT_TRUE(t.Expect("echo still$((1+1))", "still2"));

  from = t.messages.size();
  ASSERT_TRUE(t.Send({{"type", "input"}, {"data", "exit 3\n"}}));
  const int exited = t.UntilType("exit", from);
  ASSERT_GE(exited, 0);
  const auto at = std::chrono::steady_clock::now();
  EXPECT_EQ(t.messages[exited], (json{{"type", "exit"}, {"code", 3}}));
  EXPECT_TRUE(t.EndsWithin(Scaled(5s)));
  EXPECT_GE(std::chrono::steady_clock::now() - at, 100ms);
}

TEST_F(TerminalSocketTest, OneTerminalAtATime) {
  const SignedIn op = Operator();
  Terminal first = Start(op.token);
  ASSERT_FALSE(HasFailure());
  auto second = Open(op.token);
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->response().result_int(), 409);
  EXPECT_EQ(second->response().body(), "Another terminal session is already active\n");
  EXPECT_TRUE(first.Expect("echo fir''st", "first"));

  // `exit 0` has no code; then the slot is free again.
  const std::size_t from = first.messages.size();
  ASSERT_TRUE(first.Send({{"type", "input"}, {"data", "exit 0\n"}}));
  const int exited = first.UntilType("exit", from);
  ASSERT_GE(exited, 0);
  EXPECT_EQ(first.messages[exited], (json{{"type", "exit"}}));
  ASSERT_TRUE(first.EndsWithin(Scaled(5s)));
  Terminal third;
  ASSERT_TRUE(Eventually(
      [&] {
        third.client = Open(op.token);
        return third.client->ok();
      },
      Scaled(5s)));
  EXPECT_EQ(third.UntilType("ready"), 0);
  // The browser's "close" ends it.
  ASSERT_TRUE(third.Send({{"type", "close"}}));
  EXPECT_TRUE(third.EndsWithin(Scaled(5s)));
}

TEST_F(TerminalSocketTest, SizesThatAreNotDecimalUpTo65535CountAsZero) {
  const SignedIn op = Operator();
  for (const std::string query : {"?cols=abc&rows=0", "?cols=70000&rows=-1", "?cols=1e2&rows=30x"}) {
    Terminal t = Start(op.token, "/terminal" + query);
    ASSERT_FALSE(HasFailure()) << query;
    EXPECT_TRUE(t.Expect("stty size", "30 100")) << query;
    ASSERT_TRUE(t.Send({{"type", "close"}}));
    ASSERT_TRUE(t.EndsWithin(Scaled(5s))) << query;
    // The slot is released once the handler's end has run.
    ASSERT_TRUE(Eventually([&] { return app_->beginTerminalSession(); }, Scaled(5s)));
    app_->endTerminalSession();
  }
}

TEST_F(TerminalSocketTest, AnOversizedMessageOrTheEndOfTheLoginEndsTheTerminal) {
  const SignedIn op = Operator();
  {
    Terminal t = Start(op.token);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(t.client->Write(std::string(32769, ' ')));
    EXPECT_TRUE(t.EndsWithin(Scaled(5s)));
  }
  Terminal t;
  ASSERT_TRUE(Eventually(
      [&] {
        t.client = Open(op.token);
        return t.client->ok();
      },
      Scaled(5s)));
  ASSERT_EQ(t.UntilType("ready"), 0);
  ASSERT_TRUE(access_->access()->store()->RevokeSession(op.session_id));
  EXPECT_TRUE(t.EndsWithin(Scaled(5s)));
}

TEST_F(TerminalSocketTest, TheShutdownEndsALiveTerminalAndWaitsForItsTasks) {
  const SignedIn op = Operator();
  Terminal t = Start(op.token);
  ASSERT_FALSE(HasFailure());
  const std::size_t from = t.messages.size();
  ASSERT_TRUE(t.Expect("echo pid:$$", "pid:[0-9]+"));
  std::string out;
  for (std::size_t i = from; i < t.messages.size(); ++i) out += t.messages[i].value("data", "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("pid:([0-9]+)")));
  const pid_t shell = std::stoi(m[1]);
  ASSERT_EQ(::kill(shell, 0), 0);

  // The shutdown returns once the terminal's tasks have ended: the shell
  // is gone by then, and the browser's connection ends.
  app_->Destroy();
  EXPECT_EQ(wg_.Count(), 0);
  EXPECT_NE(::kill(shell, 0), 0);
  EXPECT_TRUE(t.EndsWithin(Scaled(5s)));
}

TEST_F(TerminalSocketTest, WithoutSettingsAuthenticationTheTerminalIsRefused) {
  preferences_->Update([](foundation::preferences::Values& v) { v.SettingsRequireAuth = false; });
  auto client = Open(Operator().token);
  ASSERT_FALSE(client->ok());
  EXPECT_EQ(client->response().result_int(), 403);
  EXPECT_EQ(client->response().body(), "Remote terminal requires settings authentication\n");
}

}  // namespace
}  // namespace lumora::app::local_access
