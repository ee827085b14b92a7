#include "entry/service/service.hpp"

#include "entry/service/own_service.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nightwarden/installer/installer.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "platform/service_manager/reboot_service.hpp"
#include "testing/fake_service_manager/fake_service_manager.hpp"
#include "testing/stand_ins/systemctl.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::entry::service {
namespace {

namespace fs = std::filesystem;
namespace sm = platform::service_manager;
using testing::fake_service_manager::FakeServiceManager;
using testing::fake_service_manager::FakeState;
using testing::fake_service_manager::Op;
using testing::test_support::LogCapture;
using testing::test_support::ReadFile;
using testing::test_support::TempDir;

ServiceFacts Facts(const std::string& dir) {
  return ServiceFacts{.Name = "V48817.63",
                      .DisplayName = "ZK Lumora Runtime",
                      .Description = "",
                      .Executable = dir + "/zk-lumora-runtime",
                      .ExecutableDir = dir,
                      .Debug = true,
                      .Quiet = true};
}

Limits ShortLimits() {
  Limits l;
  l.startRetryInterval = std::chrono::milliseconds(30);
  return l;
}

TEST(SplitServiceActionsTest, TrimsDropsEmptyPiecesAndKeepsOrderAndCase) {
  const struct {
    std::string text;
    std::vector<std::string> actions;
  } cases[] = {
      {" stop,,start", {"stop", "start"}},
      {" stop , , start ", {"stop", "start"}},
      {"install,start", {"install", "start"}},
      {"Install,START", {"Install", "START"}},
      {"", {}},
      {" , ,, ", {}},
      {"uninstall", {"uninstall"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitServiceActions(c.text), c.actions) << "\"" << c.text << "\"";
}

TEST(IsServiceAlreadyRunningErrorTest, RecognisesTheTextsInAnyCase) {
  EXPECT_FALSE(isServiceAlreadyRunningError(Ok()));
  const struct {
    std::string text;
    bool running;
  } cases[] = {
      {"service is already running", true},
      {"Already Running", true},
      {"An instance of the service is already running.", true},
      {"systemctl start V48817.63.service: exit status 1", false},
      {"already started", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isServiceAlreadyRunningError(Error(c.text)), c.running) << c.text;
    EXPECT_EQ(isServiceAlreadyRunningError(Status(Fail(c.text))), c.running) << c.text;
  }
}

TEST(ServiceDefinitionTest, UnitCarriesTheServiceRunAndItsRestartPolicy) {
  TempDir dir;
  const ServiceFacts facts = Facts(dir.str());
  const sm::Definition d = ServiceDefinition(facts);
  EXPECT_EQ(d.Name, "V48817.63");
  EXPECT_EQ(d.DisplayName, "ZK Lumora Runtime");
  EXPECT_EQ(d.WorkingDirectory, dir.str());
  EXPECT_EQ(d.Arguments, std::vector<std::string>{"-service="});
  EXPECT_TRUE(d.Dependencies.empty());

  const std::string unit = sm::UnitFile(d);
  for (const std::string& line :
       std::vector<std::string>{"Restart=on-success", "SuccessExitStatus=1 2 8 SIGKILL", "RestartSec=120",
                                "WantedBy=multi-user.target", "WorkingDirectory=" + dir.str()}) {
    EXPECT_NE(unit.find(line + "\n"), std::string::npos) << line << " in\n" << unit;
  }
  EXPECT_NE(unit.find("\"-service=\""), std::string::npos) << unit;

  const Config c = ChildConfig(facts);
  EXPECT_EQ(c.Args, (std::vector<std::string>{"-d", "-q"}));
  EXPECT_EQ(c.Env, std::vector<std::string>{"ZK_LUMORA_FROM_SERVICE=1"});
  EXPECT_EQ(c.Exec, facts.Executable);
  EXPECT_EQ(c.Dir, dir.str());
  ServiceFacts plain = facts;
  plain.Debug = false;
  plain.Quiet = false;
  EXPECT_TRUE(ChildConfig(plain).Args.empty());
}

// systemd's own check of the unit written for the service.
TEST(ServiceDefinitionTest, WrittenUnitPassesSystemdVerify) {
  Result<std::string> analyze = lookPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir root;
  testing::stand_ins::SystemctlStandIn systemctl;
  const fs::path bin = root.path() / "opt" / "lumora";
  fs::create_directories(bin);
  fs::copy_file("/bin/true", bin / "zk-lumora-runtime");
  auto manager = sm::NewSystemdServiceManager({"/units", systemctl.path().string(), root.str()});
  ASSERT_TRUE(manager->Install(ServiceDefinition(Facts(bin.string()))));
  const std::string unit = root.str() + "/units/V48817.63.service";
  auto verify =
      platform::process_launcher::RunProcess({*analyze, "verify", "--recursive-errors=no", "--man=no", unit});
  ASSERT_TRUE(verify) << verify.error().message();
  EXPECT_EQ(verify->StatusText(), "exit status 0") << verify->output;
  EXPECT_EQ(verify->output, "") << ReadFile(unit);
}

// The install and uninstall actions with the real systemctl on a root
// directory: the unit is enabled for multi-user.target and removed again.
TEST(ServiceControlTest, InstallEnablesTheUnitWithTheRealSystemctl) {
  Result<std::string> real = lookPath("systemctl");
  if (!real) GTEST_SKIP() << "systemctl is not installed";
  TempDir root;
  const fs::path bin = root.path() / "opt" / "lumora";
  fs::create_directories(bin);
  ControlOptions options;
  options.manager = sm::NewSystemdServiceManager({"/etc/systemd/system", *real, root.str()});
  options.definition = ServiceDefinition(Facts(bin.string()));
  ServiceControl control(std::move(options));
  const fs::path wants = root.path() / "etc/systemd/system/multi-user.target.wants/V48817.63.service";
  ASSERT_TRUE(control.ManageService("install"));
  EXPECT_TRUE(fs::is_symlink(wants));
  ASSERT_TRUE(control.ManageService("uninstall"));
  EXPECT_FALSE(fs::is_symlink(wants));
  EXPECT_FALSE(fs::exists(root.path() / "etc/systemd/system/V48817.63.service"));
}

// One action list against the fake manager: the calls it makes, in order,
// and its outcome.
TEST(ManageServiceActionsTest, RunsInOrderRetriesStartAndStopsAtTheFirstFailure) {
  const struct {
    std::string name;
    std::string actions;
    // Failures scripted before the run.
    Op failOp = Op::kStatus;
    std::string failText;
    int failTimes = 0;
    bool rebootUninstallFails = false;
    std::vector<std::string> calls;
    std::string error;   // empty: success
    int minRetries = 0;  // start retry pauses the run has at least
  } cases[] = {
      {"stop then start, blank piece ignored",
       " stop,,start",
       Op::kStatus,
       "",
       0,
       false,
       {"stop V48817.63", "start V48817.63"},
       "",
       0},
      {"start retried until it works",
       "stop,start",
       Op::kStart,
       "systemctl start: exit status 1",
       2,
       false,
       {"stop V48817.63", "start V48817.63", "start V48817.63", "start V48817.63"},
       "",
       2},
      {"start that keeps failing ends after three tries",
       "start,stop",
       Op::kStart,
       "start refused",
       -1,
       false,
       {"start V48817.63", "start V48817.63", "start V48817.63"},
       "start refused",
       2},
      {"start of a running service succeeds",
       "start,stop",
       Op::kStart,
       "service is already running",
       -1,
       false,
       {"start V48817.63", "stop V48817.63"},
       "",
       0},
      {"a failing install ends the list",
       "install,start",
       Op::kInstall,
       "unit directory is read-only",
       -1,
       false,
       {"install V48817.63"},
       "unit directory is read-only",
       0},
      {"other actions are tried once",
       "stop,start",
       Op::kStop,
       "stop refused",
       -1,
       false,
       {"stop V48817.63"},
       "stop refused",
       0},
      {"uninstall removes the reboot service first",
       "uninstall",
       Op::kStatus,
       "",
       0,
       false,
       {"reboot-uninstall", "uninstall V48817.63"},
       "",
       0},
      {"uninstall goes on when the reboot service cannot be removed",
       "uninstall",
       Op::kStatus,
       "",
       0,
       true,
       {"reboot-uninstall", "uninstall V48817.63"},
       "",
       0},
      {"unknown action", "reload", Op::kStatus, "", 0, false, {}, "unknown service action \"reload\"", 0},
      {"empty list", " , ", Op::kStatus, "", 0, false, {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto manager = std::make_shared<FakeServiceManager>();
    ControlOptions options;
    options.manager = manager;
    options.definition = ServiceDefinition(Facts(dir.str()));
    options.limits = ShortLimits();
    std::vector<std::string> rebootCalls;
    options.stopAndUninstallRebootService = [&] {
      rebootCalls.push_back("reboot-uninstall");
      if (c.rebootUninstallFails) return Status(Fail("nightwarden is still in use by another process"));
      return Ok();
    };
    manager->SetInstalled(options.definition, FakeState::kRunning);
    if (c.failTimes != 0) manager->FailOn(c.failOp, Error(c.failText), c.failTimes);
    ServiceControl control(std::move(options));
    LogCapture logs;

    const auto began = std::chrono::steady_clock::now();
    Status st = control.ManageServiceActions(splitServiceActions(c.actions));
    const auto took = std::chrono::steady_clock::now() - began;

    std::vector<std::string> calls = manager->CallLog();
    if (!rebootCalls.empty()) calls.insert(calls.begin(), rebootCalls.begin(), rebootCalls.end());
    EXPECT_EQ(calls, c.calls);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_GE(took, c.minRetries * ShortLimits().startRetryInterval);
    if (c.rebootUninstallFails) {
      EXPECT_TRUE(logs.HasLine("info", "Error uninstalling nightwarden service")) << logs.Text();
      EXPECT_TRUE(logs.HasLine("error", "nightwarden is still in use by another process")) << logs.Text();
    }
  }
}

TEST(IsServiceInstalledTest, AnswersByTheStatusQuery) {
  const struct {
    std::string name;
    bool installed;
    std::optional<Error> statusError;
    bool answer;
    std::string logLevel;  // the level of the line logged, if any
    std::string logText;
  } cases[] = {
      {"not installed", false, std::nullopt, false, "", ""},
      {"installed", true, std::nullopt, true, "", ""},
      {"permission denied by the system", true, Error::FromErrno("stat /etc/systemd/system", EACCES), true,
       "debug", "Service status query requires elevation: stat /etc/systemd/system: permission denied"},
      {"permission refused in words", true, Error("Access is denied."), true, "debug",
       "Service status query requires elevation: Access is denied."},
      {"other error", true, Error("Failed to connect to bus"), false, "error", "Failed to connect to bus"},
  };
  testing::test_support::InitLogger();
  foundation::logger::SetDebug(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto manager = std::make_shared<FakeServiceManager>();
    ControlOptions options;
    options.manager = manager;
    options.definition = ServiceDefinition(Facts(dir.str()));
    if (c.installed) manager->SetInstalled(options.definition);
    if (c.statusError) manager->FailOn(Op::kStatus, *c.statusError);
    ServiceControl control(std::move(options));
    LogCapture logs;
    EXPECT_EQ(control.IsServiceInstalled(), c.answer);
    if (!c.logText.empty()) {
      EXPECT_TRUE(logs.HasLine(c.logLevel, c.logText)) << logs.Text();
    }
  }
  foundation::logger::SetDebug(false);
}

// The whole path through the systemd back-end, with the recording systemctl
// and the daily reboot service's own installer on the same unit directory.
TEST(ServiceControlTest, ControlsTheUnitsThroughSystemctl) {
  TempDir root;
  testing::stand_ins::SystemctlStandIn systemctl;
  const fs::path bin = root.path() / "opt" / "lumora";
  fs::create_directories(bin);
  std::shared_ptr<sm::ServiceManager> manager =
      sm::NewSystemdServiceManager({"/units", systemctl.path().string(), root.str()});
  nightwarden::installer::Installer reboot(manager, sm::ServiceConfig(bin.string()),
                                           foundation::clock::SystemClock());

  ControlOptions options;
  options.manager = manager;
  options.definition = ServiceDefinition(Facts(bin.string()));
  options.limits = ShortLimits();
  options.stopAndUninstallRebootService = [&reboot] { return reboot.stopAndUninstall(); };
  ServiceControl control(std::move(options));

  const fs::path unit = root.path() / "units" / "V48817.63.service";
  const fs::path rebootUnit = root.path() / "units" / "V48817.63.nightwarden.service";
  EXPECT_FALSE(control.IsServiceInstalled());
  ASSERT_TRUE(control.ManageServiceActions({"install", "start"}));
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_TRUE(control.IsServiceInstalled());
  EXPECT_EQ(systemctl.State("V48817.63.service"), "active");

  // The supervisor would have installed the reboot service.
  ASSERT_TRUE(reboot.Init(false, false));
  ASSERT_TRUE(fs::exists(rebootUnit));

  const std::size_t before = systemctl.Calls().size();
  ASSERT_TRUE(control.ManageService("uninstall"));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(rebootUnit));
  std::vector<std::string> verbs;
  const auto calls = systemctl.Calls();
  for (std::size_t i = before; i < calls.size(); ++i) {
    std::string line;
    for (const std::string& word : calls[i]) {
      if (!word.starts_with("--")) line += (line.empty() ? "" : " ") + word;
    }
    verbs.push_back(line);
  }
  const std::vector<std::string> expected = {
      "is-active V48817.63.nightwarden.service", "stop V48817.63.nightwarden.service",
      "disable V48817.63.nightwarden.service", "disable V48817.63.service"};
  EXPECT_EQ(verbs, expected);
  EXPECT_FALSE(control.IsServiceInstalled());
}

// The service commands run this executable with "-service <action>"; as
// root without any elevation.
TEST(OwnServiceManagerTest, EachCommandRunsTheExecutableWithItsAction) {
  testing::stand_ins::StandIns programs;
  const std::string exe =
      programs.Add("zk-lumora-runtime", "[ \"$2\" = stop ] && { echo refused; exit 3; }\nexit 0\n");
  platform::service_control::Host host;
  host.isRoot = [] { return true; };
  host.executable = [exe]() -> Result<std::string> { return exe; };
  OwnServiceManager services(host);
  EXPECT_TRUE(services.Install());
  EXPECT_TRUE(services.Start());
  EXPECT_TRUE(services.Uninstall());
  Status stopped = services.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("exit status 3: refused"), std::string::npos)
      << stopped.error().message();
  const std::vector<testing::stand_ins::Call> expected = {
      {"-service", "install"}, {"-service", "start"}, {"-service", "uninstall"}, {"-service", "stop"}};
  EXPECT_EQ(programs.Calls("zk-lumora-runtime"), expected);
}

}  // namespace
}  // namespace lumora::entry::service
