// "/ws" of a serving runtime App over the real local access control, the
// real web server and the process executors, driven by WebSocket clients.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/executors/executors.hpp"
#include "app/local_access/local_access.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/log_capture/log_capture.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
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

class LogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_support::InitLogger();
    auto setup = std::make_shared<foundation::setup::Setup>(dir_.File(".setup.env"), dir_.str());
    setup->DataPath = dir_.str();
    setup->SslEnabled = false;
    auto preferences = std::make_shared<foundation::preferences::Preferences>();
    preferences->fileName = dir_.File(".preferences.env");
    preferences->WebServerPort = webserver::websocket::test_client::FreePort();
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
    // The test writes the captured lines itself.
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

  SignedIn Viewer() { return SignIn({"runtime-logs.view"}); }

  // A socket on "/ws" of the main server, from a browser on the device.
  std::unique_ptr<Client> Open(const std::string& token) {
    return std::make_unique<Client>(app_->WebServer()->RealPort(), "/ws", [token](bws::request_type& req) {
      if (!token.empty()) req.set(boost::beast::http::field::cookie, "x-local-access-token=" + token);
    });
  }

  // The next message that is not a clock broadcast. The deadline covers
  // the whole wait: the clock alone never lets a read time out.
  static nlohmann::json NextMessage(Client& client) {
    const auto end = std::chrono::steady_clock::now() + Scaled(10s);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        ADD_FAILURE() << "no message but the clock's within the deadline";
        return nullptr;
      }
      const ReadResult r = client.Read(left);
      if (!r.completed || r.ec) {
        ADD_FAILURE() << "read failed: " << r.ec.message();
        return nullptr;
      }
      auto message = nlohmann::json::parse(r.data, nullptr, false);
      if (message.is_object() && message.value("type", "") == "time") continue;
      return message;
    }
  }

  // Reads (and drops) messages until the connection ends; false when it is
  // still open after `timeout`.
  static bool EndsWithin(Client& client, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      const ReadResult r = client.Read(left);
      if (!r.completed) return false;
      if (r.ec) return true;
    }
  }

  bool RegistryHolds(std::size_t n) const {
    return Eventually([&] { return app_->webClientsSnapshot().size() == n; }, Scaled(10s));
  }

  void Log(const std::string& line) { app_->loggerWriter()->Write(line + "\n"); }

  testing::test_support::TempDir dir_;
  executors::Executors executors_{{.ioThreads = 2, .blockingThreads = 4, .blockingQueue = 64}};
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  std::shared_ptr<LocalAccessControl> access_;
  std::shared_ptr<App> app_;
  int users_ = 0;
};

TEST_F(LogStreamTest, SendsTheSnapshotFirstThenEveryNewLine) {
  // Nothing captured yet: an empty array, then the lines as they come.
  auto first = Open(Viewer().token);
  ASSERT_TRUE(first->ok()) << first->error().message();
  EXPECT_EQ(NextMessage(*first), nlohmann::json::array());
  ASSERT_TRUE(RegistryHolds(1));
  Log("live 1");
  Log("live 2");
  for (const char* expected : {"live 1\n", "live 2\n"}) {
    const nlohmann::json m = NextMessage(*first);
    EXPECT_EQ(m.value("type", ""), "console") << m.dump();
    ASSERT_TRUE(m.contains("logs") && m["logs"].is_array() && m["logs"].size() == 1) << m.dump();
    EXPECT_EQ(m["logs"][0].value("message", ""), expected);
  }

  // More lines than the capture keeps: the last 512, oldest first.
  for (int i = 0; i < 600; ++i) Log("line " + std::to_string(i));
  auto second = Open(Viewer().token);
  ASSERT_TRUE(second->ok()) << second->error().message();
  const nlohmann::json snapshot = NextMessage(*second);
  ASSERT_TRUE(snapshot.is_array()) << snapshot.dump().substr(0, 200);
  ASSERT_EQ(snapshot.size(), foundation::log_capture::kMaxSize);
  EXPECT_EQ(snapshot.front().value("message", ""), "line 88\n");
  EXPECT_EQ(snapshot.back().value("message", ""), "line 599\n");
  ASSERT_TRUE(RegistryHolds(2));
  Log("after");
  EXPECT_EQ(NextMessage(*second)["logs"][0].value("message", ""), "after\n");

  // Messages from the browser are read and dropped; the stream goes on.
  ASSERT_TRUE(second->Write("ignored"));
  Log("still streaming");
  EXPECT_EQ(NextMessage(*second)["logs"][0].value("message", ""), "still streaming\n");

  // A closed page leaves the registry.
  first.reset();
  EXPECT_TRUE(RegistryHolds(1));
}

TEST_F(LogStreamTest, BurstsAfterIdleSpellsArriveWholeInOrderAndOnce) {
  // The forwarder sleeps between bursts until the capture wakes it; a lost
  // wake-up leaves lines behind, a doubled one repeats them. No burst is
  // larger than the page's queue, so none may be missed.
  auto client = Open(Viewer().token);
  ASSERT_TRUE(client->ok()) << client->error().message();
  EXPECT_EQ(NextMessage(*client), nlohmann::json::array());
  ASSERT_TRUE(RegistryHolds(1));
  std::int64_t last_id = 0;
  int round = 0;
  for (const int burst : {1, 5, 100, 1, 128, 2}) {
    ++round;
    for (int i = 0; i < burst; ++i) Log("round " + std::to_string(round) + " line " + std::to_string(i));
    for (int i = 0; i < burst; ++i) {
      const nlohmann::json m = NextMessage(*client);
      ASSERT_EQ(m.value("type", ""), "console") << m.dump();
      const nlohmann::json& line = m["logs"][0];
      ASSERT_EQ(line.value("message", ""),
                "round " + std::to_string(round) + " line " + std::to_string(i) + "\n");
      const auto id = line.value("id", std::int64_t{0});
      if (last_id != 0) {
        ASSERT_EQ(id, last_id + 1);
      }
      last_id = id;
    }
  }
  // Nothing more was queued for the page.
  Log("the end");
  EXPECT_EQ(NextMessage(*client)["logs"][0].value("message", ""), "the end\n");
}

TEST_F(LogStreamTest, RefusesCallersWithoutTheCapability) {
  struct Case {
    const char* who;
    std::string token;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"anonymous", "", 401},
      {"signed in without runtime-logs.view", SignIn({"runtime.status.view"}).token, 403},
  };
  for (const auto& c : cases) {
    auto client = Open(c.token);
    EXPECT_FALSE(client->ok()) << c.who;
    EXPECT_EQ(client->response().result_int(), c.status) << c.who;
  }
  EXPECT_TRUE(app_->webClientsSnapshot().empty());
}

TEST_F(LogStreamTest, AReaderThatStopsReadingIsCutAndLeavesTheRegistry) {
  auto client = Open(Viewer().token);
  ASSERT_TRUE(client->ok()) << client->error().message();
  EXPECT_EQ(NextMessage(*client), nlohmann::json::array());
  ASSERT_TRUE(RegistryHolds(1));
  const auto socket = app_->webClientsSnapshot().front();
  // The client reads nothing more: large broadcasts fill the socket's
  // buffers until one write blocks for the whole write time-out.
  const nlohmann::json big = {{"type", "filler"}, {"data", std::string(1 << 20, 'x')}};
  struct Outcome {
    std::mutex mu;
    int done = 0;
    int failed = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  constexpr int kWrites = 64;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) {
    socket->AsyncWriteJSON(big, [outcome](Status st) {
      std::lock_guard lock(outcome->mu);
      ++outcome->done;
      if (!st) ++outcome->failed;
    });
  }
  EXPECT_TRUE(Eventually([&] { return app_->webClientsSnapshot().empty(); }, Scaled(30s)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  // Every later write fails at once.
  EXPECT_FALSE(socket->WriteJSON({{"type", "late"}}));
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(outcome->mu);
        return outcome->done == kWrites;
      },
      Scaled(10s)));
  std::lock_guard lock(outcome->mu);
  EXPECT_GT(outcome->failed, 0);
}

TEST_F(LogStreamTest, LogoutClosesTheSocket) {
  const SignedIn viewer = Viewer();
  auto client = Open(viewer.token);
  ASSERT_TRUE(client->ok()) << client->error().message();
  EXPECT_EQ(NextMessage(*client), nlohmann::json::array());
  ASSERT_TRUE(RegistryHolds(1));
  ASSERT_TRUE(access_->access()->store()->RevokeSession(viewer.session_id));
  EXPECT_TRUE(EndsWithin(*client, Scaled(5s)));
  EXPECT_TRUE(RegistryHolds(0));
}

TEST_F(LogStreamTest, AMessageOverTheReadLimitGetsClose1009) {
  auto client = Open(Viewer().token);
  ASSERT_TRUE(client->ok()) << client->error().message();
  EXPECT_EQ(NextMessage(*client), nlohmann::json::array());
  // Exactly the limit is read (and dropped).
  ASSERT_TRUE(client->Write(std::string(webserver::websocket::kDefaultReadLimit, 'a')));
  Log("after the largest message");
  EXPECT_EQ(NextMessage(*client)["logs"][0].value("message", ""), "after the largest message\n");
  ASSERT_TRUE(client->Write(std::string(webserver::websocket::kDefaultReadLimit + 1, 'a')));
  ReadResult r;
  do {
    r = client->Read(Scaled(10s));
  } while (r.completed && !r.ec);
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.ec, bws::error::closed) << r.ec.message();
  EXPECT_EQ(client->reason().code, webserver::websocket::kCloseTooBig);
  EXPECT_TRUE(RegistryHolds(0));
}

TEST_F(LogStreamTest, ShutdownClosesEverySocket) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Open(Viewer().token));
    ASSERT_TRUE(clients.back()->ok()) << clients.back()->error().message();
    EXPECT_EQ(NextMessage(*clients.back()), nlohmann::json::array());
  }
  ASSERT_TRUE(RegistryHolds(3));
  // The shutdown waits for every stream's clean-up, so it returns only
  // once none is registered.
  std::jthread destroy([&] { app_->Destroy(); });
  for (auto& client : clients) EXPECT_TRUE(EndsWithin(*client, Scaled(10s)));
  destroy.join();
  EXPECT_TRUE(app_->webClientsSnapshot().empty());
}

}  // namespace
}  // namespace lumora::app::local_access
