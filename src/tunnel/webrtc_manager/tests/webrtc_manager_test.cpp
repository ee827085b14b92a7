#include "tunnel/webrtc_manager/webrtc_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lumora::tunnel::webrtc_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A tunnel whose signalling and peer the test sets by hand.
class FakeTunnel final : public ManagedTunnel {
 public:
  Result<std::string> Start(std::int64_t, const std::string& name, const std::string&) override {
    if (!start_error.empty()) return Fail(start_error);
    return "room-" + name;
  }
  void Cancel() override { ++cancels; }
  void Reset() override {
    ++resets;
    ws_open = false;
  }
  bool WsConnecting() override { return ws_open; }
  bool PeerConnected() override { return peer_connected; }
  void OnConnect(std::function<void()> l) override { connect.push_back(std::move(l)); }
  void OnClose(std::function<void()> l) override { close.push_back(std::move(l)); }
  void OnData(std::function<void(std::string_view)> l) override { data.push_back(std::move(l)); }
  bool CapabilityAllowed(std::string_view) const override { return false; }
  Status Send(const nlohmann::ordered_json&) override { return Ok(); }

  void Connect() {
    peer_connected = true;
    for (auto& l : connect) l();
  }
  void Close() {
    peer_connected = false;
    for (auto& l : close) l();
  }
  void Deliver(std::string_view m) {
    for (auto& l : data) l(m);
  }

  std::string start_error;
  bool ws_open = true;
  bool peer_connected = false;
  int cancels = 0;
  int resets = 0;
  std::vector<std::function<void()>> connect, close;
  std::vector<std::function<void(std::string_view)>> data;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : manager_(
            [this](const TunnelParams& p) {
              params_.push_back(p);
              auto t = std::make_shared<FakeTunnel>();
              t->start_error = next_error_;
              tunnels_.push_back(t);
              return t;
            },
            limits_) {}

  // Starts a session whose close reasons land in closes_[id].
  Result<std::string> StartSession(std::int64_t id) {
    StartParams p;
    p.id = id;
    p.name = "dev" + std::to_string(id);
    p.onCloseEvent = [this, id](const Status& err) {
      closes_[id].push_back(err ? "<none>" : err.error().message());
    };
    p.onDataEvent = [this](const std::shared_ptr<ManagedTunnel>&, std::string_view m) {
      messages_.emplace_back(m);
    };
    return manager_.Start(std::move(p));
  }

  std::vector<std::shared_ptr<FakeTunnel>> tunnels_;
  std::vector<TunnelParams> params_;
  std::map<std::int64_t, std::vector<std::string>> closes_;
  std::vector<std::string> messages_;
  std::string next_error_;
  std::optional<std::size_t> free_descriptors_ = std::size_t{1} << 20;
  std::shared_ptr<session_limits::SessionLimits> limits_ = std::make_shared<session_limits::SessionLimits>(
      session_limits::Limits{.free_descriptors = [this] { return free_descriptors_; }});
  WebrtcManager manager_;
};

TEST_F(ManagerTest, StartRegistersAndThePeerCloseRemovesOnce) {
  ASSERT_EQ(StartSession(5).value(), "room-dev5");
  EXPECT_TRUE(manager_.HasConnection(5));
  auto sessions = manager_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0].Connected);
  EXPECT_EQ(manager_.HeartBeatTime(5), sessions[0].StartedAt);

  auto tunnel = tunnels_[0];
  tunnel->Connect();
  EXPECT_TRUE(manager_.Sessions()[0].Connected);
  tunnel->Deliver("{\"type\":\"x\"}");
  EXPECT_THAT(messages_, ElementsAre("{\"type\":\"x\"}"));

  tunnel->Close();
  EXPECT_FALSE(manager_.HasConnection(5));
  EXPECT_EQ(tunnel->cancels, 1);
  EXPECT_EQ(tunnel->resets, 1);
  // The close that a reset may cause again finds nothing.
  tunnel->Close();
  EXPECT_THAT(closes_[5], ElementsAre("<none>"));
}

TEST_F(ManagerTest, FailedStartRegistersNothing) {
  next_error_ = "timeout starting webrtc";
  const auto room = StartSession(9);
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error().message(), "timeout starting webrtc");
  EXPECT_FALSE(manager_.HasConnection(9));
  EXPECT_EQ(tunnels_[0]->cancels, 1);
  EXPECT_EQ(tunnels_[0]->resets, 1);
  EXPECT_TRUE(closes_[9].empty());
}

// The cloud's sessions hold a place of the limits from before their tunnel
// is made until their close: over the cap or under the descriptor reserve
// no tunnel is made, and every way out gives the place back.
TEST_F(ManagerTest, SessionsOverTheCapsAreRefusedBeforeAnyTunnel) {
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(session_limits::kMaxSessions); ++id)
    ASSERT_TRUE(StartSession(id)) << id;
  const auto refused = StartSession(100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), session_limits::kErrTooMany);
  EXPECT_EQ(refused.error().code(), session_limits::kCodeSessionLimit);
  EXPECT_EQ(tunnels_.size(), session_limits::kMaxSessions);
  EXPECT_FALSE(manager_.HasConnection(100));

  // A new request under a known id replaces its session within the cap.
  ASSERT_TRUE(StartSession(1));
  EXPECT_EQ(limits_->Count(), session_limits::kMaxSessions);

  // A closed session and a removed one give their places back; a failed
  // start keeps none.
  tunnels_[1]->Close();
  manager_.RemoveConnection(3, Ok());
  EXPECT_EQ(limits_->Count(), session_limits::kMaxSessions - 2);
  next_error_ = "room refused";
  ASSERT_FALSE(StartSession(101));
  EXPECT_EQ(limits_->Count(), session_limits::kMaxSessions - 2);
  next_error_.clear();
  ASSERT_TRUE(StartSession(101));

  // Under the descriptor reserve nothing is made.
  free_descriptors_ = session_limits::kDescriptorReserve - 1;
  const std::size_t made = tunnels_.size();
  const auto starved = StartSession(102);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().message(), session_limits::kErrDescriptorReserve);
  EXPECT_EQ(tunnels_.size(), made);

  manager_.RemoveAllConnections(Ok());
  EXPECT_EQ(limits_->Count(), 0u);
}

TEST_F(ManagerTest, PollsConfirmOrRemove) {
  ASSERT_TRUE(StartSession(1));
  ASSERT_TRUE(StartSession(2));
  ASSERT_TRUE(StartSession(3));
  tunnels_[1]->ws_open = false;  // closed before a browser joined
  tunnels_[2]->ws_open = false;
  tunnels_[2]->Connect();  // but its peer is up

  manager_.ResetConnections();
  EXPECT_TRUE(manager_.VerifyConnection(1));
  EXPECT_FALSE(manager_.VerifyConnection(2));
  EXPECT_TRUE(manager_.VerifyConnection(3));
  EXPECT_FALSE(manager_.VerifyConnection(4));
  manager_.RemoveUnverifiedConnections();
  EXPECT_THAT(manager_.ConnectionIDs(), ElementsAre(1, 3));
  EXPECT_THAT(closes_[2], ElementsAre("Connection 2 is not verified\n"));

  // Two polls that do not list session 1: the first removes it.
  manager_.ResetConnections();
  manager_.VerifyConnection(3);
  manager_.RemoveUnverifiedConnections();
  manager_.ResetConnections();
  manager_.VerifyConnection(3);
  manager_.RemoveUnverifiedConnections();
  EXPECT_THAT(manager_.ConnectionIDs(), ElementsAre(3));
  EXPECT_THAT(closes_[1], ElementsAre("Connection 1 is not verified\n"));
}

TEST_F(ManagerTest, RestartOfAnIdClosesTheOldSessionAndItsLateCloseSparesTheNew) {
  ASSERT_TRUE(StartSession(7));
  const TimePoint old_start = manager_.Sessions()[0].StartedAt;
  auto old_tunnel = tunnels_[0];
  ASSERT_TRUE(StartSession(7));
  EXPECT_THAT(closes_[7], ElementsAre("<none>"));
  EXPECT_EQ(old_tunnel->resets, 1);
  ASSERT_TRUE(manager_.HasConnection(7));

  old_tunnel->Close();  // a late close of the old session
  EXPECT_TRUE(manager_.HasConnection(7));
  EXPECT_EQ(tunnels_[1]->resets, 0);
  // A removal by the old start time leaves the new session alone.
  if (manager_.Sessions()[0].StartedAt != old_start) {
    EXPECT_FALSE(manager_.RemoveSession(7, old_start));
    EXPECT_TRUE(manager_.HasConnection(7));
  }
  EXPECT_TRUE(manager_.RemoveSession(7, manager_.Sessions()[0].StartedAt));
  EXPECT_FALSE(manager_.HasConnection(7));
}

TEST_F(ManagerTest, RemoveAllCallsEveryCallbackAndCallbacksMayCallBack) {
  for (int id : {1, 2, 3}) ASSERT_TRUE(StartSession(id));
  // A callback that asks the manager again must not deadlock.
  StartParams p;
  p.id = 4;
  p.onCloseEvent = [this](const Status&) { closes_[4].push_back(std::to_string(manager_.HasConnection(4))); };
  ASSERT_TRUE(manager_.Start(std::move(p)));

  manager_.RemoveAllConnections(Error("shutting down"));
  EXPECT_TRUE(manager_.ConnectionIDs().empty());
  for (int id : {1, 2, 3}) EXPECT_THAT(closes_[id], ElementsAre("shutting down")) << id;
  EXPECT_THAT(closes_[4], ElementsAre("0"));
  EXPECT_FALSE(manager_.SetHeartBeatTime(1, Clock::now()));
  EXPECT_FALSE(manager_.HeartBeatTime(1).has_value());
}

// A tunnel's own close (on its thread) has taken its session out and runs
// the callback when the owner removes everything before it goes: the
// removal waits for that callback, so the owner outlives it. One made from
// inside a close callback does not wait for itself.
TEST_F(ManagerTest, RemoveAllWaitsForACloseUnderWayOnAnotherThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  bool returned = false;
  StartParams p;
  p.id = 1;
  p.onCloseEvent = [&](const Status&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    // The owner is still there: its removal has not returned.
    EXPECT_FALSE(returned);
  };
  ASSERT_TRUE(manager_.Start(std::move(p)));
  std::thread peer([t = tunnels_[0]] { t->Close(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  ASSERT_FALSE(manager_.HasConnection(1));

  std::thread owner([&] {
    manager_.RemoveAllConnections(Error("shutting down"));
    std::lock_guard lock(mu);
    returned = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return returned; }));
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return returned; }));
  }
  peer.join();
  owner.join();

  // From inside a close callback.
  StartParams q;
  q.id = 2;
  q.onCloseEvent = [this](const Status&) { manager_.RemoveAllConnections(Error("again")); };
  ASSERT_TRUE(manager_.Start(std::move(q)));
  ASSERT_TRUE(StartSession(3));
  tunnels_[1]->Close();
  EXPECT_TRUE(manager_.ConnectionIDs().empty());
  EXPECT_THAT(closes_[3], ElementsAre("again"));
}

TEST_F(ManagerTest, ForEachAndHeartBeats) {
  ASSERT_TRUE(StartSession(10));
  ASSERT_TRUE(StartSession(11));
  std::vector<std::int64_t> seen;
  manager_.ForEach([&](std::int64_t id) {
    seen.push_back(id);
    manager_.SetHeartBeatTime(id, TimePoint{} + std::chrono::seconds(id));  // may call back in
  });
  EXPECT_THAT(seen, UnorderedElementsAre(10, 11));
  EXPECT_EQ(manager_.HeartBeatTime(11), TimePoint{} + std::chrono::seconds(11));
}

}  // namespace
}  // namespace lumora::tunnel::webrtc_manager
