// The system service through the test build: the service actions write and
// control the unit with a recording systemctl below a root directory of the
// test's own, and "-service=" runs the supervisor, which serves the
// privileged RPC, installs and starts the daily reboot service and ends on
// SIGTERM with status 0.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/io_threads/io_threads.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/token.hpp"
#include "runtime_harness.hpp"
#include "testing/stand_ins/systemctl.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

using lumora::integration::RuntimeProcess;
using lumora::integration::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
const std::string kToken(64, 'b');

class ServiceSupervisor : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.path() / "root"; }
  fs::path Unit(const std::string& name) const { return Root() / "etc/systemd/system" / (name + ".service"); }

  std::vector<std::string> Env() const {
    return {"LUMORA_TEST_SERVICE_ROOT=" + Root().string(),
            "LUMORA_TEST_SYSTEMCTL=" + systemctl_.path().string()};
  }

  // One service-control run to its end: the exit status and the output.
  std::pair<int, std::string> Control(std::vector<std::string> args) {
    RuntimeProcess run(kExecutable, dir_, "control-" + std::to_string(runs_++));
    EXPECT_TRUE(run.Spawn(std::move(args), Env()));
    const auto status = run.AwaitExit();
    return {status.value_or(-1), run.Output()};
  }

  // The recorded systemctl runs from `from` on, options left out.
  std::vector<std::string> Verbs(std::size_t from) const {
    std::vector<std::string> out;
    const auto calls = systemctl_.Calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      std::string line;
      for (const std::string& word : calls[i]) {
        if (!word.starts_with("--")) line += (line.empty() ? "" : " ") + word;
      }
      out.push_back(line);
    }
    return out;
  }

  ScratchDir dir_{"service-supervisor-"};
  lumora::testing::stand_ins::SystemctlStandIn systemctl_;
  int runs_ = 0;
};

TEST_F(ServiceSupervisor, ActionsInstallControlAndRemoveTheUnit) {
  auto [status, output] = Control({"-service", "install"});
  ASSERT_EQ(status, 0) << output;
  ASSERT_TRUE(fs::exists(Unit("V48817.63")));
  const std::string unit = lumora::testing::test_support::ReadFile(Unit("V48817.63"));
  EXPECT_THAT(unit, HasSubstr("\"" + std::string(kExecutable) + "\" \"-service=\"\n"));
  EXPECT_THAT(unit, HasSubstr("Restart=on-success\n"));
  EXPECT_THAT(unit, HasSubstr("SuccessExitStatus=1 2 8 SIGKILL\n"));

  std::size_t from = systemctl_.Calls().size();
  std::tie(status, output) = Control({"-service-actions", " stop,,start"});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(Verbs(from), (std::vector<std::string>{"stop V48817.63.service", "start V48817.63.service"}));

  // A failing start is tried three times and fails the list.
  systemctl_.FailVerb("start", "start refused", 1);
  from = systemctl_.Calls().size();
  std::tie(status, output) = Control({"-service-actions", "start,stop"});
  EXPECT_EQ(status, 1) << output;
  EXPECT_THAT(output, HasSubstr("start refused"));
  EXPECT_EQ(Verbs(from), std::vector<std::string>(3, "start V48817.63.service"));
  systemctl_.Succeed("start");

  std::tie(status, output) = Control({"-service", "uninstall"});
  ASSERT_EQ(status, 0) << output;
  EXPECT_FALSE(fs::exists(Unit("V48817.63")));
}

TEST_F(ServiceSupervisor, ServesTheRPCEnsuresTheRebootServiceAndEndsOnSigterm) {
  auto free = lumora::privileged::rpc::AvailableLoopbackPort();
  ASSERT_TRUE(free) << free.error().message();
  const std::string port = *free;
  RuntimeProcess supervisor(kExecutable, dir_, "supervisor");
  std::vector<std::string> env = Env();
  env.push_back("ZK_LUMORA_PRIVILEGED_RPC_PORT=" + port);
  env.push_back(std::string(lumora::privileged::rpc::kEnvToken) + "=" + kToken);
  ASSERT_TRUE(supervisor.Spawn({"-service="}, env));
  ASSERT_TRUE(supervisor.AwaitOutput(std::regex("Starting  ZK Lumora Runtime  from service")))
      << supervisor.Output();
  EXPECT_THAT(supervisor.Output(), HasSubstr("Runtime mode: service-supervisor"));

  // The reboot service is installed and started before the child task.
  EXPECT_TRUE(fs::exists(Unit("V48817.63.nightwarden")));
  EXPECT_EQ(systemctl_.State("V48817.63.nightwarden.service"), "active");

  lumora::foundation::io_threads::IoThreads io(1);
  ::setenv(std::string(lumora::privileged::rpc::kEnvToken).c_str(), kToken.c_str(), 1);
  nlohmann::json reply;
  const lumora::Status ping =
      lumora::privileged::rpc::callAtPort(io.io(), port, "Handler.Ping", true, &reply, 5s);
  EXPECT_TRUE(ping) << ping.error().message();
  // The agent launch is not part of this build: each try is logged.
  EXPECT_TRUE(supervisor.AwaitOutput(std::regex("the agent launch is not available in this build")));

  ASSERT_TRUE(supervisor.Signal(SIGTERM));
  const auto status = supervisor.AwaitExit();
  ASSERT_TRUE(status) << supervisor.Output();
  EXPECT_EQ(*status, 0) << supervisor.Output();
  EXPECT_THAT(supervisor.Output(), HasSubstr("Stopping  ZK Lumora Runtime"));
  EXPECT_THAT(supervisor.Output(), Not(HasSubstr(kToken))) << "the token is never logged";
  EXPECT_FALSE(lumora::privileged::rpc::callAtPort(io.io(), port, "Handler.Ping", true, &reply, 3s));
  ::unsetenv(std::string(lumora::privileged::rpc::kEnvToken).c_str());
}

}  // namespace
