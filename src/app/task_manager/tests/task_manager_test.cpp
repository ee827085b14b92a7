#include "app/task_manager/task_manager.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/preferences/preferences.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fakes.hpp"

namespace lumora::app::task_manager {
namespace {

using json = nlohmann::json;
using testing::app_fakes::FakeTunnel;

class TunnelTaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetEnabled(true); }

  void SetEnabled(bool on) {
    preferences_->Update([on](foundation::preferences::Values& v) { v.RemoteConsoleEnabled = on; });
  }

  std::shared_ptr<TunnelTaskManager> Make() {
    return New({.preferences = preferences_,
                .stopChan = &stop_,
                .reboot = [this]() -> Status {
                  ++reboots_;
                  if (rebootFails_) return Fail("reboot: exit status 1");
                  return Ok();
                },
                .clock = foundation::clock::SystemClock()});
  }

  static std::shared_ptr<FakeTunnel> Tunnel(std::optional<std::map<std::string, bool>> caps) {
    return std::make_shared<FakeTunnel>(
        TunnelRights{.permissionCodes = std::nullopt, .capabilities = std::move(caps)});
  }

  static json LastReply(FakeTunnel& tunnel) {
    auto sent = tunnel.Sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? json() : json::parse(sent.back());
  }

  std::shared_ptr<foundation::preferences::Preferences> preferences_ =
      std::make_shared<foundation::preferences::Preferences>();
  foundation::utils::StopSignal stop_;
  std::atomic<int> reboots_{0};
  bool rebootFails_ = false;
};

TEST_F(TunnelTaskManagerTest, RefusedWithoutThePreferenceOrTheCapability) {
  struct Case {
    bool enabled;
    std::optional<std::map<std::string, bool>> caps;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {true, std::map<std::string, bool>{{"task-manager", true}}, true},
      {true, std::nullopt, true},  // a tunnel without a configuration
      {true, std::map<std::string, bool>{{"task-manager", false}}, false},
      {false, std::map<std::string, bool>{{"task-manager", true}}, false},
  };
  auto tools = Make();
  for (const Case& c : cases) {
    SetEnabled(c.enabled);
    auto tunnel = Tunnel(c.caps);
    tools->KillProcess(tunnel, json{{"requestId", "k1"}, {"pid", 0}});
    json reply = LastReply(*tunnel);
    EXPECT_EQ(reply["type"], "task-manager-kill-result");
    EXPECT_EQ(reply["message"]["requestId"], "k1");
    EXPECT_EQ(reply["message"]["success"], false);
    // Allowed, the kill itself refuses pid 0.
    EXPECT_EQ(reply["message"]["error"], c.allowed ? "invalid pid" : "remote administrative tools disabled");
  }
  SetEnabled(false);
  auto tunnel = Tunnel(std::nullopt);
  tools->RebootMachine(tunnel, json{{"requestId", "b"}});
  EXPECT_EQ(
      LastReply(*tunnel).dump(),
      R"({"message":{"error":"remote administrative tools disabled","generated":"0001-01-01T00:00:00Z",)"
      R"("requestId":"b","success":false},"type":"task-manager-reboot-result"})");
  EXPECT_EQ(reboots_, 0);
}

TEST_F(TunnelTaskManagerTest, ListAnswersWithTheSnapshot) {
  auto tunnel = Tunnel(std::nullopt);
  Make()->ListProcesses(tunnel, json{{"requestId", "r1"}});
  auto sent = tunnel->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The members in their order.
  EXPECT_EQ(sent[0].rfind(
                R"({"type":"task-manager-list","message":{"requestId":"r1","success":true,"generated":")", 0),
            0u)
      << sent[0].substr(0, 200);
  json reply = json::parse(sent[0])["message"];
  EXPECT_EQ(reply["total"], reply["processes"].size());
  bool self = false;
  for (const auto& p : reply["processes"]) self = self || p["pid"] == ::getpid();
  EXPECT_TRUE(self);
}

// A tunnel whose channel refuses messages above a size, as a data channel
// does above its maximum message size.
class SmallChannelTunnel final : public TunnelHandle {
 public:
  explicit SmallChannelTunnel(std::size_t max) : max_(max) {}
  bool CapabilityAllowed(std::string_view) const override { return true; }
  Status Send(const nlohmann::ordered_json& envelope) override {
    std::string text = envelope.dump();
    if (text.size() > max_) return Fail("message too large");
    sent.push_back(std::move(text));
    return Ok();
  }
  std::vector<std::string> sent;

 private:
  std::size_t max_;
};

TEST_F(TunnelTaskManagerTest, ListTooLargeForTheChannelAnswersTheFailure) {
  auto tunnel = std::make_shared<SmallChannelTunnel>(512);
  Make()->ListProcesses(tunnel, json{{"requestId", "r2"}});
  ASSERT_EQ(tunnel->sent.size(), 1u);
  EXPECT_EQ(tunnel->sent[0], R"({"type":"task-manager-list","message":{"requestId":"r2","success":false,)"
                             R"("error":"task manager request failed","generated":"0001-01-01T00:00:00Z"}})");
}

TEST_F(TunnelTaskManagerTest, KillEndsAProcessAndReportsItsId) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  auto tools = Make();
  auto tunnel = Tunnel(std::nullopt);
  tools->KillProcess(tunnel, json{{"requestId", "k"}, {"pid", child}});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(
      LastReply(*tunnel).dump(),
      json::parse(R"({"type":"task-manager-kill-result","message":{"requestId":"k","success":true,"pid":)" +
                  std::to_string(child) + R"(,"generated":"0001-01-01T00:00:00Z"}})")
          .dump());

  // The child is gone now: the system's error stays in the log.
  auto again = Tunnel(std::nullopt);
  tools->KillProcess(again, json{{"requestId", "k2"}, {"pid", child}});
  EXPECT_EQ(LastReply(*again)["message"]["error"], "task manager request failed");

  // Without a message there is no pid.
  auto bare = Tunnel(std::nullopt);
  tools->KillProcess(bare, json());
  EXPECT_EQ(LastReply(*bare)["message"]["error"], "invalid pid");
}

TEST_F(TunnelTaskManagerTest, RebootRunsTheRebootThenStops) {
  auto tools = Make();
  rebootFails_ = true;
  auto failed = Tunnel(std::nullopt);
  tools->RebootMachine(failed, json{{"requestId", "x"}});
  EXPECT_EQ(LastReply(*failed)["message"]["error"], "task manager request failed");
  EXPECT_FALSE(stop_.Token().stop_requested());

  rebootFails_ = false;
  auto tunnel = Tunnel(std::nullopt);
  // The answer is out before the shutdown starts (it closes the tunnels).
  std::size_t sentAtStop = 0;
  std::stop_callback atStop(stop_.Token(), [&] { sentAtStop = tunnel->Sent().size(); });
  tools->RebootMachine(tunnel, json{{"requestId", "y"}});
  EXPECT_EQ(sentAtStop, 1u);
  EXPECT_EQ(LastReply(*tunnel)["message"].dump(),
            R"({"generated":"0001-01-01T00:00:00Z","requestId":"y","success":true})");
  EXPECT_EQ(reboots_, 2);
  EXPECT_TRUE(stop_.Token().stop_requested());
}

}  // namespace
}  // namespace lumora::app::task_manager
