#include "app/tunnel_sessions/tunnel_sessions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/io_threads/io_threads.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app::tunnel_sessions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(TunnelSessions, StartsTunnelsOnTheSharedSignallingServiceAndClosesThem) {
  testing::test_support::LogCapture log;
  auto service = testing::test_cloud::TestSignalling::Start();
  ASSERT_TRUE(service) << service.error().message();
  foundation::io_threads::IoThreads io(2);
  auto sessions = Factory(
      io.io(), lumora::testing::test_executors::TestExecutors::Get().media(),
      foundation::clock::SystemClock())(app::WebrtcManagerConfig{.SignalServerUrl = (*service)->Url()});
  ASSERT_TRUE(sessions);

  std::atomic<int> closes{0};
  Status reason = Error("close hook not called");
  app::WebrtcStartParams p;
  p.connectionID = 21;
  p.name = "panel-7";
  p.password = "abc1234";
  p.closeHook = [&](const Status& err) {
    reason = err;
    ++closes;
  };
  Result<std::string> room = sessions->Start(std::move(p));
  ASSERT_TRUE(room) << room.error().message();
  EXPECT_EQ(*room, "room-1");
  auto creates = (*service)->Received("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].json, json({{"type", "create"}, {"name", "panel-7"}, {"password", "abc1234"}}));
  EXPECT_TRUE(sessions->HasConnection(21));
  EXPECT_TRUE(sessions->VerifyConnection(21)) << "the signalling socket is open";

  // A signalling service that refuses: nothing is registered.
  (*service)->SetScript({.create = testing::test_cloud::CreateAnswer::kError});
  app::WebrtcStartParams refused;
  refused.connectionID = 22;
  Result<std::string> failed = sessions->Start(std::move(refused));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "room refused");
  EXPECT_FALSE(sessions->HasConnection(22));

  sessions->RemoveAllConnections(Ok());
  EXPECT_FALSE(sessions->HasConnection(21));
  EXPECT_EQ(closes.load(), 1);
  EXPECT_TRUE(reason.has_value()) << "a shutdown closes without an error";
  EXPECT_TRUE((*service)->WaitForOpen(0, 10s)) << "the tunnels' sockets are closed";
}

}  // namespace
}  // namespace lumora::app::tunnel_sessions
