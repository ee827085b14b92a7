#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "access_control/web/tests/shared_fixture.hpp"
#include "access_control/web/web_access_control.hpp"
#include "access_control/web/websocket.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/webserver/webserver.hpp"
#include "webserver/websocket/tests/client.hpp"

namespace lumora::access_control::web {
namespace {

using namespace std::chrono_literals;
using testing::test_support::Scaled;
using webserver::websocket::Connection;
using webserver::websocket::Message;
using webserver::websocket::test_client::Client;
namespace bws = boost::beast::websocket;

using web_test::kUserPassword;
// The watch tests every 250 ms; a closed session reaches the socket within
// one interval, plus what a loaded machine adds to a timer and a hand-off.
constexpr auto kWatchInterval = 250ms;

using testing::test_support::Eventually;
using webserver::websocket::test_client::EchoLoop;

struct SignedIn {
  std::string token;
  std::string user_id;
  std::string session_id;
};

class SessionWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_support::InitLogger();
    io_thread_ = std::jthread([this] { io_.run(); });
  }

  void TearDown() override {
    server_.reset();
    access_.reset();
    EXPECT_TRUE(Eventually([] { return RunningSessionWatches() == 0; }, Scaled(5s)));
    work_.reset();
    io_.stop();
  }

  // The access control over the temporary directory; legacy mode when the
  // key file's place is taken by a directory and there is no database.
  // Each instance gets a data directory of its own.
  void Make(bool legacy = false) {
    const auto& dir = *dirs_.emplace_back(std::make_unique<testing::test_support::TempDir>());
    if (legacy) std::filesystem::create_directories(dir.path() / "access-control.key");
    auto prefs = std::make_shared<foundation::preferences::Preferences>();
    prefs->fileName = dir.File("preferences.conf");
    WebAccessControlConfig config;
    config.DataPath = dir.str();
    config.Preferences = prefs;
    config.Clock = clock_;
    config.Io = &io_;
    config.StoreOptions.durable = false;
    config.StoreOptions.lock_wait = 50ms;
    config.SavePreferences = [] { return Ok(); };
    access_ = WebAccessControl::Initialize(std::move(config));
    ASSERT_EQ(access_->mode(), legacy ? WebAccessControl::Mode::kLegacy : WebAccessControl::Mode::kActive);
  }

  // An echo endpoint behind what the authorisation wrapper does: the
  // caller's principal in the request context ("?guest" makes a guest).
  void Serve() {
    webserver::Config c;
    c.Host = "127.0.0.1";
    c.Port = webserver::websocket::test_client::FreePort();
    c.RetryFirstAvailable = true;
    webserver::Options o;
    o.handler_threads = 2;
    o.colour_console = false;
    o.certificate_options.clock = foundation::clock::SystemClock();
    o.interfaces = [] {
      return Result<std::vector<foundation::network_records::NetworkInterface>>(
          std::vector<foundation::network_records::NetworkInterface>{});
    };
    server_ =
        std::make_unique<webserver::WebServer>(c, testing::test_executors::TestExecutors::Get().io(),
                                               testing::test_executors::TestExecutors::Get().blocking(), o);
    server_->AddHandlerFunc("/ws", [this](http::ResponseWriter& w, http::Request& r) {
      if (r.QueryValue("guest") == "1") {
        auto guest = std::make_shared<accessPrincipal>();
        guest->Guest = true;
        Access::setContextPrincipal(r, guest);
      } else if (auto p = access_->access().authenticatePrincipal(r)) {
        Access::setContextPrincipal(r, *p);
      }
      (void)upgradeWebSocket(
          *access_, w, r,
          [](const http::Request& req) { return req.headers.Get("Origin") != "http://evil.example"; },
          [](Result<std::shared_ptr<Connection>> conn) {
            if (conn) EchoLoop(*conn);
          });
    });
    server_->Start();
    ASSERT_TRUE(Eventually([&] { return server_->RealPort() != 0; }, Scaled(10s)));
  }

  SignedIn SignIn(std::string_view name) {
    auto user = access_->store()->CreateUserWithGroup(name, "", kUserPassword, {}, "");
    EXPECT_TRUE(user) << user.error().message();
    if (!user) return {};
    auto tokens = access_->store()->CreateSession(user->ID, false, clock_->WallNow());
    EXPECT_TRUE(tokens) << tokens.error().message();
    if (!tokens) return {};
    auto sessions = access_->store()->Sessions(user->ID);
    EXPECT_TRUE(sessions && sessions->size() == 1);
    if (!sessions || sessions->empty()) return {};
    return {tokens->AccessToken, user->ID, sessions->front().ID};
  }

  // A socket opened with the local profile's access cookie.
  std::unique_ptr<Client> Open(const std::string& token, std::string target = "/ws") {
    return std::make_unique<Client>(server_->RealPort(), std::move(target), [token](bws::request_type& req) {
      if (!token.empty()) req.set(boost::beast::http::field::cookie, "x-local-access-token=" + token);
    });
  }

  // A request carrying the token the way a browser on the device sends it.
  http::Request Request(const std::string& token) {
    http::Request r;
    r.method = "GET";
    r.path = "/ws";
    r.remote_addr = "127.0.0.1:5000";
    r.local_addr = "127.0.0.1:8080";
    r.host = "localhost:8080";
    r.headers.Add("Cookie", "x-local-access-token=" + token);
    return r;
  }

  std::vector<std::unique_ptr<testing::test_support::TempDir>> dirs_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ =
      std::make_shared<testing::fake_clock::FakeClock>(testing::fake_clock::FakeClock::Mode::kManual);
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::jthread io_thread_;
  std::shared_ptr<WebAccessControl> access_;
  std::unique_ptr<webserver::WebServer> server_;
};

TEST_F(SessionWatchTest, SignedInSocketClosesWithinAnIntervalOfTheSessionsEnd) {
  Make();
  Serve();
  struct Case {
    const char* what;
    std::function<void(WebAccessControl&, const SignedIn&)> end;
  };
  const std::vector<Case> cases = {
      {"logout",
       [](WebAccessControl& a, const SignedIn& s) { ASSERT_TRUE(a.store()->RevokeSession(s.session_id)); }},
      {"revocation of every session of the user",
       [](WebAccessControl& a, const SignedIn& s) { ASSERT_TRUE(a.store()->RevokeUserSessions(s.user_id)); }},
      {"user disabled",
       [](WebAccessControl& a, const SignedIn& s) {
         ASSERT_TRUE(a.store()->UpdateUserWithGroup(s.user_id, "", false, std::nullopt, std::nullopt,
                                                    store::kModeKeep));
       }},
      {"user deleted",
       [](WebAccessControl& a, const SignedIn& s) { ASSERT_TRUE(a.store()->DeleteUser(s.user_id)); }},
      {"absolute expiry",
       [this](WebAccessControl& a, const SignedIn& s) {
         auto sessions = a.store()->Sessions(s.user_id);
         ASSERT_TRUE(sessions && !sessions->empty());
         clock_->SetWallNow(sessions->front().ExpiresAt);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SignedIn s = SignIn("user" + std::to_string(n++));
    auto client = Open(s.token);
    ASSERT_TRUE(client->ok()) << client->error().message();
    EXPECT_EQ(RunningSessionWatches(), 1u);
    // Several ticks pass with the session alive: the socket stays open.
    ASSERT_TRUE(client->Echo("before"));
    std::this_thread::sleep_for(2 * kWatchInterval);
    ASSERT_TRUE(client->Echo("still open"));

    // Ended, the watch closes the socket (within the deadline: nothing else
    // would close it).
    c.end(*access_, s);
    auto r = client->Read(Scaled(5s));
    ASSERT_TRUE(r.completed);
    EXPECT_TRUE(r.ec);
    // Only the network connection is closed: no close message.
    EXPECT_NE(r.ec, bws::error::closed);
    EXPECT_TRUE(Eventually([] { return RunningSessionWatches() == 0; }, Scaled(5s)));
  }
}

TEST_F(SessionWatchTest, GuestAndLegacySocketsAreNeverWatched) {
  struct Case {
    const char* what;
    bool legacy;
    bool guest;
  };
  const std::vector<Case> cases = {
      {"guest", false, true}, {"no login", false, false}, {"legacy", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.reset();
    access_.reset();
    Make(c.legacy);
    Serve();
    auto client = Open("", c.guest ? "/ws?guest=1" : "/ws");
    ASSERT_TRUE(client->ok()) << client->error().message();
    EXPECT_EQ(RunningSessionWatches(), 0u);
    std::this_thread::sleep_for(3 * kWatchInterval);
    EXPECT_TRUE(client->Echo("open"));
    // The stop function of a watch never started does nothing.
    auto stop = access_->watchLocalSession(http::Request{}, [] { ADD_FAILURE() << "closed"; });
    ASSERT_TRUE(stop);
    stop();
    EXPECT_EQ(RunningSessionWatches(), 0u);
  }
}

TEST_F(SessionWatchTest, ReadLimitIsOneMebibyte) {
  Make();
  Serve();
  auto client = Open("");
  ASSERT_TRUE(client->ok()) << client->error().message();
  const std::string exact(1'048'576, 'a');
  ASSERT_TRUE(client->Write(exact, true));
  auto echoed = client->Read(Scaled(10s));
  ASSERT_TRUE(echoed.completed && !echoed.ec) << echoed.ec.message();
  EXPECT_EQ(echoed.data.size(), exact.size());

  // The same message and one byte more, the last byte in a frame of its
  // own: the whole mebibyte is taken, the byte after it is refused.
  ASSERT_TRUE(client->WriteFrames({exact, "b"}));
  auto refused = client->Read(Scaled(10s));
  ASSERT_TRUE(refused.completed);
  EXPECT_EQ(refused.ec, bws::error::closed);
  EXPECT_EQ(client->reason().code, bws::close_code::too_big);
}

TEST_F(SessionWatchTest, WatchEndsWithTheSocketOrARefusedUpgrade) {
  Make();
  Serve();
  const SignedIn s = SignIn("operator");
  // A refused upgrade starts nothing.
  auto refused = std::make_unique<Client>(server_->RealPort(), "/ws", [&](bws::request_type& req) {
    req.set(boost::beast::http::field::cookie, "x-local-access-token=" + s.token);
    req.set(boost::beast::http::field::origin, "http://evil.example");
  });
  EXPECT_FALSE(refused->ok());
  EXPECT_EQ(refused->response().result_int(), 403u);
  EXPECT_EQ(RunningSessionWatches(), 0u);

  // The client ends the socket: its watch goes with it.
  auto client = Open(s.token);
  ASSERT_TRUE(client->ok());
  EXPECT_EQ(RunningSessionWatches(), 1u);
  boost::system::error_code ignored;
  client->stream().next_layer().close(ignored);
  EXPECT_TRUE(Eventually([] { return RunningSessionWatches() == 0; }, Scaled(5s)));
}

TEST_F(SessionWatchTest, StopLeavesTheConnectionOpenAndIsIdempotentFromAnyThread) {
  Make();
  const SignedIn s = SignIn("operator");
  std::atomic<int> closes{0};
  auto stop = access_->watchLocalSession(Request(s.token), [&] { ++closes; });
  EXPECT_EQ(RunningSessionWatches(), 1u);
  {
    std::vector<std::jthread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { stop(); });
  }
  stop();
  ASSERT_TRUE(access_->store()->RevokeSession(s.session_id));
  EXPECT_TRUE(Eventually([] { return RunningSessionWatches() == 0; }, Scaled(5s)));
  std::this_thread::sleep_for(2 * kWatchInterval);
  EXPECT_EQ(closes.load(), 0);

  // The watch that closed the connection itself: a later stop is harmless.
  const SignedIn t = SignIn("other");
  auto stop2 = access_->watchLocalSession(Request(t.token), [&] { ++closes; });
  ASSERT_TRUE(access_->store()->RevokeSession(t.session_id));
  EXPECT_TRUE(Eventually([&] { return closes.load() == 1; }, Scaled(5s)));
  stop2();
  stop2();
  EXPECT_EQ(closes.load(), 1);
}

// Only the session's absolute end counts: a connection outlives the access
// token it was opened with, which the browser renews meanwhile.
TEST_F(SessionWatchTest, AccessTokenExpiryDoesNotEndTheWatch) {
  Make();
  const SignedIn s = SignIn("operator");
  std::atomic<int> closes{0};
  auto stop = access_->watchLocalSession(Request(s.token), [&] { ++closes; });
  clock_->Advance(store::AccessTokenTTL + 5min);
  std::this_thread::sleep_for(3 * kWatchInterval);
  EXPECT_EQ(closes.load(), 0);
  EXPECT_EQ(RunningSessionWatches(), 1u);
  stop();
}

// The stored session must belong to the watched user: a principal whose
// session is another user's is closed at the first tick.
TEST_F(SessionWatchTest, SessionOfAnotherUserIsNotMatched) {
  Make();
  const SignedIn a = SignIn("alice");
  const SignedIn b = SignIn("bob");
  auto alice = access_->access().authenticatePrincipal(Request(a.token));
  auto bob = access_->access().authenticatePrincipal(Request(b.token));
  ASSERT_TRUE(alice && bob);
  auto mixed = std::make_shared<accessPrincipal>();
  mixed->User = (*bob)->User;
  mixed->Session = (*alice)->Session;
  http::Request r = Request(a.token);
  Access::setContextPrincipal(r, mixed);
  std::atomic<int> closes{0};
  auto stop = access_->watchLocalSession(r, [&] { ++closes; });
  EXPECT_TRUE(Eventually([&] { return closes.load() == 1; }, Scaled(5s)));
  stop();
}

TEST_F(SessionWatchTest, CloseAndDestructionStopEveryWatch) {
  Make();
  const SignedIn a = SignIn("alice");
  const SignedIn b = SignIn("bob");
  std::atomic<int> closes{0};
  auto stopA = access_->watchLocalSession(Request(a.token), [&] { ++closes; });
  auto stopB = access_->watchLocalSession(Request(b.token), [&] { ++closes; });
  EXPECT_EQ(RunningSessionWatches(), 2u);
  ASSERT_TRUE(access_->Close());
  EXPECT_TRUE(Eventually([] { return RunningSessionWatches() == 0; }, Scaled(5s)));
  EXPECT_EQ(closes.load(), 0);
  stopA();

  // A fresh instance: its destruction stops the watch it runs, and the
  // stop function outliving it does nothing.
  access_.reset();
  Make();
  const SignedIn c = SignIn("carol");
  auto stopC = access_->watchLocalSession(Request(c.token), [&] { ++closes; });
  EXPECT_EQ(RunningSessionWatches(), 1u);
  access_.reset();
  EXPECT_TRUE(Eventually([] { return RunningSessionWatches() == 0; }, Scaled(5s)));
  stopC();
  EXPECT_EQ(closes.load(), 0);
}

}  // namespace
}  // namespace lumora::access_control::web
