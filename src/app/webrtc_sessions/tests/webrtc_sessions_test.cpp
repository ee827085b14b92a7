#include "app/webrtc_sessions/webrtc_sessions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>

#include <nlohmann/json.hpp>

#include "foundation/request/request.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "tunnel/session_limits/session_limits.hpp"

namespace lumora::app::webrtc_sessions {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class FakeTunnel final : public tunnel::webrtc_manager::ManagedTunnel {
 public:
  Result<std::string> Start(std::int64_t, const std::string& name, const std::string&) override {
    return name;
  }
  void Cancel() override {}
  void Reset() override {}
  bool WsConnecting() override { return true; }
  bool PeerConnected() override { return false; }
  void OnConnect(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnData(std::function<void(std::string_view)> l) override { data = std::move(l); }
  bool CapabilityAllowed(std::string_view code) const override { return code == "runtime-logs"; }
  Status Send(const nlohmann::ordered_json& envelope) override {
    sent.push_back(envelope.dump());
    return Ok();
  }
  std::stop_token Done() const override { return done.get_token(); }
  std::function<void(std::string_view)> data;
  std::vector<std::string> sent;
  std::stop_source done;
};

struct Made {
  tunnel::webrtc_manager::TunnelParams params;
  Shared shared;
  std::shared_ptr<FakeTunnel> tunnel;
};

// The core's start parameters reach the tunnel; its data hook sees the
// tunnel through the core's handle; its close hook runs on removal.
TEST(WebrtcSessions, StartHandsTheRequestToTheTunnel) {
  std::vector<Made> made;
  auto sessions = New({.SignalServerUrl = "wss://signal.test/ws", .StunServerUrl = "stun:setup:3478"},
                      [&](const tunnel::webrtc_manager::TunnelParams& p, const Shared& s) {
                        made.push_back({p, s, std::make_shared<FakeTunnel>()});
                        return made.back().tunnel;
                      });
  std::vector<std::string> closes;
  app::WebrtcStartParams p;
  p.connectionID = 12;
  p.name = "room-12";
  p.vncGateways = "vnc";
  p.remoteConsoleEnabled = true;
  p.rights.capabilities = std::map<std::string, bool>{{"runtime-logs", true}};
  std::vector<std::shared_ptr<app::TunnelHandle>> handles;
  p.dataHook = [&handles](const std::shared_ptr<app::TunnelHandle>& tunnel, std::string_view message) {
    handles.push_back(tunnel);
    if (tunnel->CapabilityAllowed("runtime-logs"))
      (void)tunnel->Send(nlohmann::ordered_json{{"type", "echo"}, {"message", message}});
  };
  p.closeHook = [&](const Status& err) { closes.push_back(err ? "none" : err.error().message()); };
  ASSERT_EQ(sessions->Start(std::move(p)).value(), "room-12");

  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].params.vncGatewaysList, "vnc");
  EXPECT_TRUE(made[0].params.remoteConsoleEnabled);
  EXPECT_FALSE(made[0].params.userPermissionCodes.has_value());
  ASSERT_TRUE(made[0].params.userCapabilities.has_value());
  EXPECT_EQ(made[0].shared.SignalServerUrl, "wss://signal.test/ws");
  ASSERT_TRUE(made[0].shared.Streams);
  ASSERT_EQ(made[0].shared.Configuration->Get().ice_servers.size(), 1u);
  EXPECT_THAT(made[0].shared.Configuration->Get().ice_servers[0].urls, ElementsAre("stun:setup:3478"));

  made[0].tunnel->data("hi");
  made[0].tunnel->data("again");
  EXPECT_THAT(made[0].tunnel->sent,
              ElementsAre(R"({"type":"echo","message":"hi"})", R"({"type":"echo","message":"again"})"));
  // One handle for every message of the session.
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0], handles[1]);
  EXPECT_TRUE(sessions->HasConnection(12));
  ASSERT_EQ(sessions->Sessions().size(), 1u);

  sessions->RemoveAllConnections(Ok());
  EXPECT_FALSE(sessions->HasConnection(12));
  EXPECT_THAT(closes, ElementsAre("none"));

  // A handle kept after its tunnel has gone allows nothing and cannot send.
  std::function<void(std::string_view)> data = std::move(made[0].tunnel->data);
  std::stop_source done = made[0].tunnel->done;
  made.clear();
  // It still tells when the tunnel's context ends.
  EXPECT_FALSE(handles[0]->Done().stop_requested());
  done.request_stop();
  EXPECT_TRUE(handles[0]->Done().stop_requested());
  EXPECT_FALSE(handles[0]->CapabilityAllowed("runtime-logs"));
  Status sent = handles[0]->Send(nlohmann::ordered_json{{"type", "late"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), app::kErrTunnelClosed);
  // A message that arrives meanwhile reaches nothing.
  data("too late");
  EXPECT_EQ(handles.size(), 2u);
}

// The cloud's ICE servers replace the setup's for every later tunnel.
TEST(WebrtcSessions, IceRefreshReachesLaterTunnels) {
  auto cloud = testing::test_cloud::TestCloud::Start();
  ASSERT_TRUE(cloud) << cloud.error().message();
  (*cloud)->On("GET", "/devices/3/webrtc/ice-servers",
               testing::test_cloud::Reply{.body = R"({"iceServers":[{"urls":["stun:cloud:3478"]}]})"});
  foundation::request::Config rc;
  rc.BaseURL = (*cloud)->HttpUrl() + "/";
  rc.Timeout = 10s;
  rc.Clock = std::make_shared<testing::fake_clock::FakeClock>();
  foundation::request::Request rest(rc);

  std::vector<Made> made;
  auto sessions = New({.StunServerUrl = "stun:setup:3478"},
                      [&](const tunnel::webrtc_manager::TunnelParams& p, const Shared& s) {
                        made.push_back({p, s, std::make_shared<FakeTunnel>()});
                        return made.back().tunnel;
                      });
  ASSERT_TRUE(sessions->RefreshIceConfiguration(rest, 3));
  app::WebrtcStartParams p;
  p.connectionID = 1;
  ASSERT_TRUE(sessions->Start(std::move(p)));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_THAT(made[0].shared.Configuration->Get().ice_servers[0].urls, ElementsAre("stun:cloud:3478"));
}

// Only the session that started at the given instant is removed: a later
// session under the same id is left alone.
TEST(WebrtcSessions, RemoveSessionMatchesTheStart) {
  auto sessions = New({}, [](const tunnel::webrtc_manager::TunnelParams&, const Shared&) {
    return std::make_shared<FakeTunnel>();
  });
  std::vector<std::string> closes;
  app::WebrtcStartParams p;
  p.connectionID = 4;
  p.closeHook = [&](const Status& err) { closes.push_back(err ? "none" : err.error().message()); };
  ASSERT_TRUE(sessions->Start(std::move(p)));
  const auto listed = sessions->Sessions();
  ASSERT_EQ(listed.size(), 1u);
  const app::TimePoint started = listed[0].StartedAt;

  EXPECT_FALSE(sessions->removeSession(4, started + 1ms));
  EXPECT_FALSE(sessions->removeSession(5, started));
  EXPECT_TRUE(sessions->HasConnection(4));
  EXPECT_THAT(closes, ::testing::IsEmpty());

  EXPECT_TRUE(sessions->removeSession(4, started));
  EXPECT_FALSE(sessions->HasConnection(4));
  EXPECT_THAT(closes, ElementsAre("none"));
  EXPECT_FALSE(sessions->removeSession(4, started));
}

// The cloud's requests are held to the runtime's cap in all: one over it is
// refused with the cap's text, which the core sends back to the cloud, and
// a session that ends makes room.
TEST(WebrtcSessions, TheCloudsSessionsAreCapped) {
  std::size_t made = 0;
  auto sessions = New({}, [&](const tunnel::webrtc_manager::TunnelParams&, const Shared&) {
    ++made;
    return std::make_shared<FakeTunnel>();
  });
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(tunnel::session_limits::kMaxSessions); ++id) {
    app::WebrtcStartParams p;
    p.connectionID = id;
    ASSERT_TRUE(sessions->Start(std::move(p))) << id;
  }
  app::WebrtcStartParams over;
  over.connectionID = 100;
  Result<std::string> refused = sessions->Start(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), tunnel::session_limits::kErrTooMany);
  EXPECT_EQ(made, tunnel::session_limits::kMaxSessions);
  EXPECT_FALSE(sessions->HasConnection(100));

  const auto listed = sessions->Sessions();
  ASSERT_TRUE(sessions->removeSession(listed[0].ID, listed[0].StartedAt));
  EXPECT_TRUE(sessions->Start(over));
  sessions->RemoveAllConnections(Ok());
}

}  // namespace
}  // namespace lumora::app::webrtc_sessions
