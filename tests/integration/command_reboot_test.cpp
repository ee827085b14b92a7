// "reboot" through POST "/command" and POST "/task-manager/reboot" of a
// serving App (the API fixture of app/local_access). The program runs in a private mount namespace of its
// own, where a recording stand-in is bind-mounted over "/sbin/reboot" (and
// the file it links to), so that the machine is never rebooted. Needs root;
// skipped otherwise.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/local_access/tests/api_fixture.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/stand_ins/mount_namespace.hpp"
#include "testing/stand_ins/stand_ins.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app::local_access::api_test {
namespace {

using testing::stand_ins::BindMount;
using testing::stand_ins::Call;
using testing::stand_ins::StandIns;
using testing::test_support::ReadFile;
using testing::test_support::Scaled;

class CommandRebootTest : public ApiTest {
 protected:
  void SetUp() override { LUMORA_SKIP_WITHOUT_PRIVATE_MOUNTS(); }

  // The stand-in over the real program, checked in place before anything
  // could run the program. A test goes on only when this is true.
  [[nodiscard]] bool PutStandIn(std::string_view body) {
    const auto path = tools_.Add("reboot", body);
    bind_ = std::make_unique<BindMount>(path, std::string(platform::process_launcher::kRebootCommand));
    if (!bind_->status()) {
      ADD_FAILURE() << bind_->status().error().message();
      return false;
    }
    const std::string seen = ReadFile(std::string(platform::process_launcher::kRebootCommand));
    EXPECT_EQ(seen, ReadFile(path));
    return !seen.empty() && seen == ReadFile(path);
  }

  std::vector<std::string> AcceptedCommands() {
    std::vector<std::string> out;
    auto page = store().AuditPage(1, 100);
    if (!page) return out;
    for (const auto& e : page->events) {
      if (e.Action == "command.execute" && e.Result == "accepted") out.push_back(e.Resource);
    }
    return out;
  }

  StandIns tools_;
  std::unique_ptr<BindMount> bind_;
};

TEST_F(CommandRebootTest, RebootRunsTheProgramThenShutsTheRuntimeDown) {
  ASSERT_TRUE(PutStandIn("exit 0\n"));
  Start();
  const Reply reply = Http("POST", "/command", R"({"type":"reboot"})", SignIn({"system.reboot"}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  // Once, without arguments.
  EXPECT_EQ(tools_.Calls("reboot"), (std::vector<Call>{Call{}}));
  // The stop signal is closed after the program ran: the orderly shutdown
  // runs to its end (and closes the store, so the audit is read in the
  // other test).
  EXPECT_TRUE(stop_.Closed());
  EXPECT_TRUE(wg_.WaitFor(Scaled(30s)));
  EXPECT_TRUE(app_->Stopping());
}

TEST_F(CommandRebootTest, AFailedRebootKeepsTheRuntimeRunning) {
  ASSERT_TRUE(PutStandIn("echo 'Failed to talk to init daemon' >&2\nexit 1\n"));
  Start();
  const Caller caller = SignIn({"system.reboot", "network-discovery.view"});
  const Reply reply = Http("POST", "/command", R"({"type":"reboot"})", caller);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Error rebooting system\n");
  EXPECT_EQ(tools_.Calls("reboot").size(), 1u);
  // Accepted before it ran, whatever came of it.
  EXPECT_EQ(AcceptedCommands(), (std::vector<std::string>{"reboot"}));
  EXPECT_FALSE(stop_.Closed());
  EXPECT_FALSE(app_->Stopping());
  EXPECT_EQ(Http("POST", "/command", R"({"type":"stopSearchNearRuntimes"})", caller).status, 200);
}

// The task manager's reboot: the same program, answered with its JSON reply.
class TaskManagerRebootTest : public CommandRebootTest {
 protected:
  void StartEnabled() {
    Start({.preferences = [](foundation::preferences::Preferences& p) {
      p.RemoteConsoleEnabled = true;
      p.SettingsRequireAuth = true;
    }});
  }
};

TEST_F(TaskManagerRebootTest, RebootAnswersSuccessThenShutsTheRuntimeDown) {
  ASSERT_TRUE(PutStandIn("exit 0\n"));
  StartEnabled();
  EXPECT_EQ(Http("POST", "/task-manager/reboot", "", SignIn({"task-manager.control"})).status, 403);
  EXPECT_TRUE(tools_.Calls("reboot").empty());
  const Reply reply = Http("POST", "/task-manager/reboot", "", SignIn({"system.reboot"}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"success\":true,\"generated\":\"0001-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(tools_.Calls("reboot"), (std::vector<Call>{Call{}}));
  EXPECT_TRUE(stop_.Closed());
  EXPECT_TRUE(wg_.WaitFor(Scaled(30s)));
  EXPECT_TRUE(app_->Stopping());
}

TEST_F(TaskManagerRebootTest, AFailedRebootAnswersTheGenericTextAndKeepsRunning) {
  ASSERT_TRUE(PutStandIn("exit 1\n"));
  StartEnabled();
  const Reply reply = Http("POST", "/task-manager/reboot", "", SignIn({"system.reboot"}));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "task manager request failed\n");
  EXPECT_EQ(tools_.Calls("reboot").size(), 1u);
  EXPECT_FALSE(stop_.Closed());
  EXPECT_FALSE(app_->Stopping());
}

}  // namespace
}  // namespace lumora::app::local_access::api_test
