#include "platform/service_manager/service_manager.hpp"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/service_manager/reboot_service.hpp"
#include "testing/fake_service_manager/fake_service_manager.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::platform::service_manager {
namespace {

using ::testing::ElementsAre;
using testing::fake_service_manager::FakeServiceManager;
using testing::fake_service_manager::FakeState;
using testing::fake_service_manager::Op;

Definition Sample() {
  Definition d;
  d.Name = "sample";
  d.Executable = "/bin/true";
  return d;
}

TEST(ControlTest, EachActionReachesItsOperationAndOthersAreRefused) {
  FakeServiceManager manager;
  const Definition d = Sample();
  for (const std::string_view action :
       {kActionInstall, kActionStart, kActionRestart, kActionStop, kActionUninstall}) {
    EXPECT_TRUE(Control(manager, d, action)) << action;
  }
  EXPECT_THAT(manager.CallLog(), ElementsAre("install sample", "start sample", "restart sample",
                                             "stop sample", "uninstall sample"));
  ASSERT_TRUE(manager.Calls().front().definition.has_value());
  EXPECT_EQ(manager.Calls().front().definition->Executable, "/bin/true");

  for (const std::string_view action : {"status", "Start", "", "run"}) {
    const Status refused = Control(manager, d, action);
    ASSERT_FALSE(refused) << action;
    EXPECT_EQ(refused.error().message(), "unknown service action \"" + std::string(action) + "\"");
  }
  EXPECT_EQ(manager.Calls().size(), 5u);
}

TEST(ControlTest, ErrorsOfTheManagerComeBackAsTheyWere) {
  FakeServiceManager manager;
  const Status missing = Control(manager, Sample(), kActionStart);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotInstalled(missing.error()));
  EXPECT_EQ(missing.error().message(), kErrNotInstalled);

  manager.SetInstalled(Sample());
  manager.FailOn(Op::kStop, Error("stop refused"), 1);
  const Status stop = Control(manager, Sample(), kActionStop);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "stop refused");
  EXPECT_TRUE(Control(manager, Sample(), kActionStop));
}

TEST(FakeServiceManagerTest, KeepsStatesAsAManagerWould) {
  FakeServiceManager manager;
  Result<State> none = manager.Status("sample");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotInstalled(none.error()));

  ASSERT_TRUE(manager.Install(Sample()));
  EXPECT_EQ(manager.Status("sample").value_or(State::kRunning), State::kStopped);
  ASSERT_TRUE(manager.Start("sample"));
  EXPECT_EQ(manager.Status("sample").value_or(State::kStopped), State::kRunning);

  manager.SetState("sample", FakeState::kFailed);
  Result<State> failed = manager.Status("sample");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsFailedState(failed.error()));
  EXPECT_FALSE(IsNotInstalled(failed.error()));

  // A scripted failure changes nothing.
  manager.FailOn(Op::kUninstall, Error("busy"));
  EXPECT_FALSE(manager.Uninstall("sample"));
  EXPECT_FALSE(manager.Uninstall("sample"));
  EXPECT_TRUE(manager.Installed("sample").has_value());
  manager.ClearFailures();
  ASSERT_TRUE(manager.Uninstall("sample"));
  EXPECT_FALSE(manager.Installed("sample").has_value());
  EXPECT_FALSE(manager.Uninstall("sample"));
}

// A program whose Start asks the calling thread to stop, as the service
// manager would with SIGTERM, and which records what was called.
class SelfStoppingProgram final : public Program {
 public:
  SelfStoppingProgram(int signal, Status start, Status stop)
      : signal_(signal), start_(std::move(start)), stop_(std::move(stop)) {}

  Status Start() override {
    calls.push_back("start");
    if (start_) ::pthread_kill(::pthread_self(), signal_);
    return start_;
  }
  Status Stop() override {
    calls.push_back("stop");
    return stop_;
  }

  std::vector<std::string> calls;

 private:
  int signal_;
  Status start_;
  Status stop_;
};

bool Blocked(int signal) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

TEST(RunServiceTest, StartWaitsForAStopSignalThenStops) {
  struct Case {
    int signal;
    Status start;
    Status stop;
    std::vector<std::string> calls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {SIGTERM, Ok(), Ok(), {"start", "stop"}, ""},
      {SIGINT, Ok(), Ok(), {"start", "stop"}, ""},
      {SIGTERM, Ok(), Fail("stop failed"), {"start", "stop"}, "stop failed"},
      {SIGTERM, Fail("start failed"), Ok(), {"start"}, "start failed"},
  };
  for (const Case& c : cases) {
    SelfStoppingProgram program(c.signal, c.start, c.stop);
    const Status result = RunService(program);
    EXPECT_EQ(program.calls, c.calls) << c.error;
    EXPECT_EQ(result.has_value(), c.error.empty()) << c.error;
    if (!result) {
      EXPECT_EQ(result.error().message(), c.error);
    }
    // The mask is given back afterwards, with nothing left pending.
    EXPECT_FALSE(Blocked(SIGTERM));
    EXPECT_FALSE(Blocked(SIGINT));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGTERM), 0);
  }
}

TEST(RebootServiceTest, DefinitionFollowsTheExecutableDirectory) {
  testing::test_support::ScopedEnv env;
  struct Case {
    const char* is_development;
    std::string executable;
  };
  const std::vector<Case> cases = {
      {nullptr, "/opt/lumora/nightwarden"},
      {"false", "/opt/lumora/nightwarden"},
      {"TRUE", "/opt/lumora/nightwarden"},
      {"true", "/opt/lumora/nightwarden/nightwarden"},
  };
  for (const Case& c : cases) {
    env.Set(kEnvIsDevelopment, c.is_development);
    const Definition d = ServiceConfig("/opt/lumora");
    EXPECT_EQ(d.Executable, c.executable) << (c.is_development ? c.is_development : "unset");
    EXPECT_EQ(d.Name, "V48817.63.nightwarden");
    EXPECT_EQ(d.DisplayName, "ZK Lumora Runtime Nightwarden");
    EXPECT_EQ(d.Description, "ZK Lumora Runtime Nightwarden");
    EXPECT_EQ(d.WorkingDirectory, "/opt/lumora");
    EXPECT_TRUE(d.Arguments.empty());
    EXPECT_TRUE(d.Dependencies.empty());
    EXPECT_TRUE(d.Environment.empty());
    EXPECT_THAT(d.Options, ElementsAre(std::pair<const std::string, std::string>("Restart", "on-failure")));
  }

  env.Unset(kEnvIsDevelopment);
  const Definition own = ServiceConfig();
  EXPECT_EQ(own.Executable.substr(0, own.Executable.rfind('/')), own.WorkingDirectory);
  EXPECT_TRUE(own.WorkingDirectory.starts_with('/')) << own.WorkingDirectory;
}

}  // namespace
}  // namespace lumora::platform::service_manager
