#include "entry/dispatch/dispatch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entry/dispatch/role.hpp"
#include "entry/dispatch/rpc_port.hpp"
#include "entry/dispatch/signal_watch.hpp"
#include "entry/dispatch/watchdog.hpp"
#include "foundation/logger/logger.hpp"
#include "privileged/rpc/rpc.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::entry::dispatch {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Args = std::vector<std::string>;
using lumora::testing::test_support::TempDir;
using namespace std::chrono_literals;

// ---- helpers ---------------------------------------------------------------

// Collects the lines the shared logger writes to standard output.
class RecordingWriter final : public foundation::logger::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The shared logger of this test program, set up once with its own logs
// directory, its lines recorded.
RecordingWriter& Log() {
  static RecordingWriter* const writer = [] {
    static TempDir logs;
    foundation::logger::Init(foundation::logger::Config{.LogsPath = logs.path().string()});
    auto w = std::make_shared<RecordingWriter>();
    foundation::logger::SetWriter(w);
    return w.get();
  }();
  return *writer;
}

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void UnsetEnv(const char* name) { ::unsetenv(name); }

constexpr const char* kClearedEnv[] = {
    "ZK_LUMORA_FROM_SERVICE",
    "ZK_LUMORA_PRIVILEGED_RPC_HELPER",
    "ZK_LUMORA_PRIVILEGED_RPC",
    "ZK_LUMORA_PRIVILEGED_RPC_PORT",
    "ZK_LUMORA_PRIVILEGED_RPC_SCOPE",
    "ZK_LUMORA_PRIVILEGED_RPC_TOKEN",
    "ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD",
    "ZK_LUMORA_RUNTIME_MODE",
    "ZK_LUMORA_HEADLESS_SERVICE",
    "ZK_LUMORA_UPDATE_HELPER",
    "IS_DEVELOPMENT",
    "RPC_PORT",
    "DATA_PATH",
    "LOGS_PATH",
};

// Waits for the child up to the deadline; its status, or -1 after killing
// it at the deadline.
int WaitChild(pid_t pid, std::chrono::milliseconds deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    const int rc = ::poll(&p, 1, static_cast<int>(deadline.count()));
    ::close(pidfd);
    if (rc == 0) ::kill(pid, SIGKILL);
  } else {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(5ms);  // only without pidfd support
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
  return status;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- role order ------------------------------------------------------------

struct RoleCase {
  const char* name;
  Args args;
  Environment env;
  Role role;
  bool control;       // service-control mode
  bool from_service;  // from-service
};
void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }

class RoleTable : public ::testing::TestWithParam<RoleCase> {};

TEST_P(RoleTable, PicksTheFirstRoleInOrder) {
  const RoleCase& c = GetParam();
  command_line::CommandLine cl(true, true);
  ASSERT_TRUE(cl.flags.Parse(c.args));
  EXPECT_EQ(RoleName(ChooseRole(cl.values, c.env)), RoleName(c.role));
  EXPECT_EQ(ServiceControlMode(cl.values), c.control);
  EXPECT_EQ(FromService(cl.values, c.env), c.from_service);
}

const Environment kNoEnv{};

INSTANTIATE_TEST_SUITE_P(
    Dispatch, RoleTable,
    ::testing::Values(
        RoleCase{"Plain", {}, kNoEnv, Role::kRuntime, false, false},
        RoleCase{"UpdateGuardFirst",
                 {"-update-guard", " /tmp/tx.json ", "-update-compatibility-probe", "-service="},
                 kNoEnv,
                 Role::kUpdateGuard,
                 true,
                 false},
        RoleCase{
            "BlankUpdateGuardCountsAsAbsent", {"-update-guard", "   "}, kNoEnv, Role::kRuntime, false, false},
        RoleCase{"ProbeBeforeOverlay",
                 {"-update-compatibility-probe", "-remoteDesktopOverlayHelper"},
                 kNoEnv,
                 Role::kCompatibilityProbe,
                 false,
                 false},
        RoleCase{"OverlayBeforeService",
                 {"-remoteDesktopOverlayHelper", "-service="},
                 kNoEnv,
                 Role::kOverlayHelper,
                 true,
                 false},
        RoleCase{"ShowPasswordBeforeReset",
                 {"-show-initial-admin-password", "-reset-local-admin"},
                 kNoEnv,
                 Role::kShowInitialAdminPassword,
                 false,
                 false},
        RoleCase{"ResetBeforeHelper",
                 {"-reset-local-admin", "-privilegedRpcServer"},
                 kNoEnv,
                 Role::kResetLocalAdmin,
                 false,
                 false},
        RoleCase{"HelperBeforeService",
                 {"-privilegedRpcServer", "-service", "stop"},
                 kNoEnv,
                 Role::kPrivilegedHelper,
                 true,
                 false},
        RoleCase{"HelperFromEnvironment",
                 {},
                 Environment{.privilegedRpcHelper = "1"},
                 Role::kPrivilegedHelper,
                 false,
                 false},
        RoleCase{"HelperSwitchOnlyCountsAsOne",
                 {},
                 Environment{.privilegedRpcHelper = "true"},
                 Role::kRuntime,
                 false,
                 false},
        RoleCase{"ActionsBeforeService",
                 {"-service-actions", "install,start", "-service", "stop"},
                 kNoEnv,
                 Role::kServiceActions,
                 true,
                 false},
        RoleCase{"BlankActionsCountAsAbsent",
                 {"-service-actions", "   ", "-service", "stop"},
                 kNoEnv,
                 Role::kServiceAction,
                 true,
                 false},
        RoleCase{
            "CommasAreNotBlank", {"-service-actions", " , ,"}, kNoEnv, Role::kServiceActions, true, false},
        RoleCase{"EmptyActionsAbsent", {"-service-actions="}, kNoEnv, Role::kRuntime, false, false},
        RoleCase{"EmptyServiceIsTheSupervisor", {"-service="}, kNoEnv, Role::kServiceSupervisor, true, false},
        RoleCase{"EmptyNextArgumentIsTheSupervisor",
                 {"-service", ""},
                 kNoEnv,
                 Role::kServiceSupervisor,
                 true,
                 false},
        RoleCase{"ServiceAction", {"--service=install"}, kNoEnv, Role::kServiceAction, true, false},
        RoleCase{"FromServiceOption", {"-fromService"}, kNoEnv, Role::kRuntime, false, true},
        RoleCase{"FromServiceEnvironment", {}, Environment{.fromService = "1"}, Role::kRuntime, false, true},
        RoleCase{
            "FromServiceTrueIsNotOne", {}, Environment{.fromService = "true"}, Role::kRuntime, false, false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

struct HandOverCase {
  const char* name;
  Args args;
  Environment env;
  bool installed;
  bool hand_over;
};
void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class HandOverTable : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(HandOverTable, HandsOverOnlyAPlainStartWithTheServiceInstalled) {
  const HandOverCase& c = GetParam();
  command_line::CommandLine cl(true, true);
  ASSERT_TRUE(cl.flags.Parse(c.args));
  EXPECT_EQ(ShouldHandOver(cl.values, c.env, c.installed), c.hand_over);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, HandOverTable,
    ::testing::Values(
        HandOverCase{"Installed", {}, kNoEnv, true, true},
        HandOverCase{"NotInstalled", {}, kNoEnv, false, false},
        HandOverCase{"Standalone", {"-standalone"}, kNoEnv, true, false},
        HandOverCase{"FromService", {"-fromService"}, kNoEnv, true, false},
        HandOverCase{"FromServiceEnvironment", {}, Environment{.fromService = "1"}, true, false},
        HandOverCase{"FromServiceTrueDoesNotCount", {}, Environment{.fromService = "true"}, true, true},
        HandOverCase{"ThroughPrivilegedRpc", {}, Environment{.privilegedRpc = "1"}, true, false},
        HandOverCase{"Development", {}, Environment{.development = true}, true, false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Dispatch, ServiceActionListAndHelperScope) {
  EXPECT_THAT(ServiceActionList("install,start"), ElementsAre("install", "start"));
  EXPECT_THAT(ServiceActionList(" stop ,, uninstall , "), ElementsAre("stop", "uninstall"));
  EXPECT_THAT(ServiceActionList(" , ,"), IsEmpty());
  EXPECT_THAT(ServiceActionList(""), IsEmpty());

  EXPECT_EQ(PrivilegedHelperScope("service"), "service");
  EXPECT_EQ(PrivilegedHelperScope(" vpn-driver\n"), "vpn-driver");
  EXPECT_EQ(PrivilegedHelperScope("VPN-DRIVER"), "system");
  EXPECT_EQ(PrivilegedHelperScope("other"), "system");
  EXPECT_EQ(PrivilegedHelperScope(""), "system");
}

// ---- privileged RPC port ---------------------------------------------------

struct PortCase {
  const char* name;
  const char* env_port;     // nullptr: unset
  const char* preferences;  // contents of .preferences.env; nullptr: no file
  bool blank_data_path;
  std::string want;
};
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortTable : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortTable, ChoosesThePort) {
  const PortCase& c = GetParam();
  TempDir dir;
  for (const char* name : kClearedEnv) UnsetEnv(name);
  foundation::setup::Setup s((dir.path() / ".setup.env").string(), dir.path().string());
  s.DataPath = c.blank_data_path ? "  " : dir.path().string();
  s.RpcPort = "41000";
  if (c.preferences != nullptr) std::ofstream(dir.path() / ".preferences.env") << c.preferences;
  if (c.env_port != nullptr) SetEnv("ZK_LUMORA_PRIVILEGED_RPC_PORT", c.env_port);
  EXPECT_EQ(configuredRPCPort(s), c.want);
  UnsetEnv("ZK_LUMORA_PRIVILEGED_RPC_PORT");
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, PortTable,
    ::testing::Values(PortCase{"EnvironmentFirst", " 43000 ", "RPC_PORT=45000\n", false, "43000"},
                      PortCase{"BlankEnvironmentIgnored", "   ", "RPC_PORT=45000\n", false, "45000"},
                      PortCase{"PreferenceAboveZero", nullptr, "RPC_PORT=45000\n", false, "45000"},
                      PortCase{"PreferenceZeroUsesSetup", nullptr, "RPC_PORT=0\n", false, "41000"},
                      PortCase{"NoPreferencesFile", nullptr, nullptr, false, "41000"},
                      PortCase{"BlankDataPathUsesSetup", nullptr, "RPC_PORT=45000\n", true, "41000"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Dispatch, SetupDefaultPortIs42588) {
  TempDir dir;
  for (const char* name : kClearedEnv) UnsetEnv(name);
  foundation::setup::Setup s((dir.path() / ".setup.env").string(), dir.path().string());
  s.DataPath = dir.path().string();
  EXPECT_EQ(configuredRPCPort(s), "42588");
  s.RpcPort = " 41001 ";
  EXPECT_EQ(configuredRPCPort(s), "41001");
  s.RpcPort = "  ";
  EXPECT_EQ(configuredRPCPort(s), "42588") << "a blank setup port means the default";
}

// ---- shutdown watchdog -----------------------------------------------------

TEST(Watchdog, FinishedFirstIsNotExceeded) {
  foundation::utils::StopSignal stop, finished;
  finished.Close();
  EXPECT_FALSE(shutdownDeadlineExceeded(stop, finished, 10ms));
  stop.Close();
  EXPECT_FALSE(shutdownDeadlineExceeded(stop, finished, 10ms));
}

TEST(Watchdog, FinishedWithinTheLimitIsNotExceeded) {
  foundation::utils::StopSignal stop, finished;
  std::jthread closer([&] {
    stop.Close();
    finished.Close();
  });
  EXPECT_FALSE(shutdownDeadlineExceeded(stop, finished, 30s));
}

TEST(Watchdog, LimitPassedAfterTheStopSignalIsExceeded) {
  foundation::utils::StopSignal stop, finished;
  std::jthread closer([&] { stop.Close(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdownDeadlineExceeded(stop, finished, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(Watchdog, DurationText) {
  EXPECT_EQ(FormatDuration(kShutdownLimit), "10s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(0ms), "0s");
}

TEST(Watchdog, HangingShutdownEndsTheProcessWithStatusZero) {
  TempDir dir;
  const fs::path out = dir.path() / "out.txt";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    foundation::logger::Init(foundation::logger::Config{.LogsPath = dir.path().string()});
    foundation::logger::SetWriter(nullptr);  // the process's standard output
    foundation::utils::StopSignal stop, finished;
    stop.Close();
    forceExitIfShutdownHangs(stop, finished, 200ms);
    ::_exit(3);  // not reached when the watchdog works
  }
  const int status = WaitChild(pid, 10s);
  ASSERT_NE(status, -1) << "the watchdog did not end the process in time";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = ReadFile(out);
  EXPECT_THAT(text, HasSubstr("Shutdown did not finish within 200ms, forcing process exit"));
  EXPECT_EQ(text.find("forcing process exit"), text.rfind("forcing process exit")) << "logged once";
}

// ---- signal watch ----------------------------------------------------------

TEST(SignalWatch, HandsOutACaughtSignal) {
  auto watch = SignalWatch::Start({SIGUSR1});
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ((*watch)->Wait(5s), SIGUSR1);
  EXPECT_EQ((*watch)->Wait(10ms), std::nullopt);
}

TEST(SignalWatch, OneAtATimeAndHandlersRestored) {
  {
    auto watch = SignalWatch::Start({SIGUSR2});
    ASSERT_TRUE(watch);
    auto second = SignalWatch::Start({SIGUSR1});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "a signal watch is already active");
  }
  struct sigaction now = {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  auto again = SignalWatch::Start({SIGUSR1});
  EXPECT_TRUE(again);
}

TEST(SignalWatch, CancelEndsAWait) {
  auto watch = SignalWatch::Start({SIGUSR1});
  ASSERT_TRUE(watch);
  SignalWatch* w = watch->get();
  std::jthread canceller([w] { w->Cancel(); });
  EXPECT_EQ(w->Wait(30s), std::nullopt);
  EXPECT_EQ(w->Wait(), std::nullopt);
}

TEST(SignalWatch, QuitSignalsLeaveOutSigkill) {
  EXPECT_THAT(QuitSignals(), ElementsAre(SIGINT, SIGTERM, SIGQUIT, SIGHUP));
  EXPECT_THAT(HelperSignals(), ElementsAre(SIGINT, SIGTERM, SIGQUIT));
}

// ---- application record ----------------------------------------------------

TEST(Dispatch, ApplicationDataTakesTheDevelopmentVersion) {
  TempDir dir;
  Log();
  const auto plain = BuildApplicationData(dir.path().string(), true);
  EXPECT_EQ(plain.version.String(), "2.2.174") << "no build.config keeps the build's version";
  EXPECT_THAT(Log().Text(), HasSubstr("Error getting build.config info"));
  EXPECT_EQ(plain.config.Code, "V48817.63");
  EXPECT_EQ(plain.config.Name, "ZK Lumora Runtime");
  EXPECT_EQ(plain.config.Description, "");

  std::ofstream(dir.path() / "build.config") << "version='3.4\\.5.6.7'\n";
  const auto dev = BuildApplicationData(dir.path().string(), true);
  EXPECT_EQ(dev.version.Major, "3");
  EXPECT_EQ(dev.version.Minor, "4\\.5");
  EXPECT_EQ(dev.version.Patch, "6");
  EXPECT_EQ(BuildApplicationData(dir.path().string(), false).version.String(), "2.2.174");

  std::ofstream(dir.path() / "build.config") << "version=1.2\n";
  EXPECT_EQ(BuildApplicationData(dir.path().string(), true).version.String(), "2.2.174");
}

TEST(Dispatch, ExitClosesTheProcessStopSignalOnce) {
  EXPECT_FALSE(Process().stopChan.Closed());
  exit();
  EXPECT_TRUE(Process().stopChan.Closed());
  exit();
  EXPECT_TRUE(Process().stopChan.Closed());
}

// ---- the dispatch sequence -------------------------------------------------

// A prepared set of values over temporary data and logs directories, and
// records of the hooks that ran.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log();
    for (const char* name : kClearedEnv) UnsetEnv(name);
    SetEnv("DATA_PATH", (dir_.path() / "data").string());
    SetEnv("LOGS_PATH", (dir_.path() / "logs").string());
    Fresh();
  }
  // New process values, as a new process would have them.
  void Fresh() {
    values_ = std::make_unique<ProcessValues>();
    Prepare(*values_, StartupConfig{.executable = (dir_.path() / "bin" / "zk-lumora-runtime").string()});
  }
  void TearDown() override {
    for (const char* name : kClearedEnv) UnsetEnv(name);
  }

  int RunWith(const Args& args, const RunLimits& limits = {}) {
    Args argv = {"zk-lumora-runtime"};
    argv.insert(argv.end(), args.begin(), args.end());
    return dispatch::Run(*values_, hooks_, argv, out_, err_, limits);
  }

  // A token file for a privileged helper, named in the environment.
  void GiveTokenFile() {
    const fs::path file = dir_.path() / "token";
    std::ofstream(file) << std::string(64, 'a') << "\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    SetEnv("ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE", file.string());
  }

  // Hooks that record their calls and succeed.
  void RecordEverything() {
    hooks_.manageServiceActions = [this](const std::vector<std::string>& a) {
      calls_.push_back("actions:" + ::testing::PrintToString(a));
      return Ok();
    };
    hooks_.manageService = [this](const std::string& a) {
      calls_.push_back("service:" + a);
      return Ok();
    };
    hooks_.runSupervisor = [this] {
      calls_.push_back("supervisor");
      return Ok();
    };
    hooks_.initService = [this] {
      calls_.push_back("init");
      return Ok();
    };
    hooks_.startService = [this] {
      calls_.push_back("start");
      return Ok();
    };
    hooks_.isServiceInstalled = [this] { return installed_; };
    hooks_.runtimeBody = [this] {
      calls_.push_back("body");
      return 0;
    };
  }

  TempDir dir_;
  std::unique_ptr<ProcessValues> values_;
  Hooks hooks_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::vector<std::string> calls_;
  bool installed_ = false;
};

TEST_F(RunTest, UnknownOptionGivesStatusTwo) {
  EXPECT_EQ(RunWith({"-zz"}), 2);
  EXPECT_THAT(err_.str(), HasSubstr("unknown option: -zz"));
  EXPECT_THAT(err_.str(), HasSubstr("Usage of zk-lumora-runtime:"));
}

TEST_F(RunTest, UnsetRolesFailWithAClearError) {
  struct Case {
    Args args;
    const char* message;
  };
  const Case cases[] = {
      {{"-update-guard", "tx.json"}, "update guard is not available in this build\n"},
      {{"-update-compatibility-probe"}, "compatibility probe is not available in this build\n"},
      {{"-remoteDesktopOverlayHelper"}, "annotation overlay helper is not available in this build\n"},
      {{}, "runtime body is not available in this build\n"},
  };
  for (const Case& c : cases) {
    Fresh();
    err_.str("");
    EXPECT_EQ(RunWith(c.args), 1) << c.message;
    EXPECT_EQ(err_.str(), c.message);
  }
}

TEST_F(RunTest, UpdateGuardGetsTheTrimmedFileAndReportsItsError) {
  std::string got;
  hooks_.updateGuard = [&](const std::string& file) {
    got = file;
    return Status(Error("refusing to run an update guard from another boot"));
  };
  EXPECT_EQ(RunWith({"-update-guard", "  /var/tx.json "}), 1);
  EXPECT_EQ(got, "/var/tx.json");
  EXPECT_EQ(err_.str(), "refusing to run an update guard from another boot\n");
}

TEST_F(RunTest, OverlayHelperFailsWithoutAMessage) {
  hooks_.overlayHelper = [] { return Status(Error("presenter failed")); };
  EXPECT_EQ(RunWith({"-remoteDesktopOverlayHelper"}), 1);
  EXPECT_EQ(err_.str(), "");
  hooks_.overlayHelper = [] { return Ok(); };
  EXPECT_EQ(RunWith({"-remoteDesktopOverlayHelper"}), 0);
}

TEST_F(RunTest, ServiceActionsRunInsteadOfTheServiceAction) {
  RecordEverything();
  EXPECT_EQ(RunWith({"-service", "stop", "-service-actions", " install , start "}), 0);
  EXPECT_THAT(calls_, ElementsAre("init", "actions:{ \"install\", \"start\" }"));
}

TEST_F(RunTest, OnlyCommasRunAnEmptyActionList) {
  RecordEverything();
  EXPECT_EQ(RunWith({"-service-actions", " , ,"}), 0);
  EXPECT_THAT(calls_, ElementsAre("init", "actions:{}"));
}

TEST_F(RunTest, ServiceValueChoosesActionOrSupervisor) {
  RecordEverything();
  EXPECT_EQ(RunWith({"-service", "install"}), 0);
  EXPECT_THAT(calls_, ElementsAre("init", "service:install"));
}

TEST_F(RunTest, EmptyServiceValueRunsTheSupervisor) {
  RecordEverything();
  hooks_.runSupervisor = [this] {
    calls_.push_back("supervisor");
    return Status(Error("service manager went away"));
  };
  EXPECT_EQ(RunWith({"-service="}), 1);
  EXPECT_THAT(calls_, ElementsAre("init", "supervisor"));
  EXPECT_THAT(Log().Text(), HasSubstr("service manager went away"));
}

TEST_F(RunTest, ServiceDefinitionFailureEndsWithStatusOne) {
  RecordEverything();
  hooks_.initService = [] { return Status(Error("no service manager")); };
  EXPECT_EQ(RunWith({"-service", "start"}), 1);
  EXPECT_THAT(calls_, IsEmpty());
}

TEST_F(RunTest, InstalledServiceTakesOverAPlainStart) {
  RecordEverything();
  installed_ = true;
  hooks_.startService = [this] {
    calls_.push_back("start");
    return Status(Error("start refused"));
  };
  EXPECT_EQ(RunWith({}), 0);
  EXPECT_THAT(calls_, ElementsAre("init", "start"));
  EXPECT_TRUE(values_->stopChan.Closed());
  EXPECT_TRUE(values_->serviceInstalled);
}

TEST_F(RunTest, StandaloneRunsTheBodyEvenWithTheServiceInstalled) {
  RecordEverything();
  installed_ = true;
  EXPECT_EQ(RunWith({"-standalone"}), 0);
  EXPECT_THAT(calls_, ElementsAre("init", "body"));
  EXPECT_FALSE(values_->stopChan.Closed());
}

TEST_F(RunTest, FromServiceIsExportedToChildren) {
  RecordEverything();
  EXPECT_EQ(RunWith({"-fromService"}), 0);
  ASSERT_NE(std::getenv("ZK_LUMORA_FROM_SERVICE"), nullptr);
  EXPECT_STREQ(std::getenv("ZK_LUMORA_FROM_SERVICE"), "1");
  EXPECT_TRUE(values_->serviceInstalled) << "a process from the service counts it as installed";
  EXPECT_THAT(calls_, ElementsAre("init", "body"));
}

TEST_F(RunTest, AgentAdoptsItsTokenFromADescriptorAndCannotBeDumped) {
  RecordEverything();
  const std::string token(64, 'b');
  const int fd = ::memfd_create("token", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, token.data(), token.size()), 64);
  SetEnv("ZK_LUMORA_PRIVILEGED_RPC", "1");
  SetEnv("ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD", std::to_string(fd));
  std::string seen;
  int dumpable = -1;
  hooks_.initService = [&] {
    seen = privileged::rpc::CurrentAuthToken();
    dumpable = ::prctl(PR_GET_DUMPABLE);
    return Ok();
  };
  EXPECT_EQ(RunWith({"-fromService"}), 0);
  ::prctl(PR_SET_DUMPABLE, 1);
  EXPECT_EQ(seen, token);
  EXPECT_EQ(dumpable, 0);
  EXPECT_EQ(std::getenv("ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD"), nullptr);
  // Closed once read (the number may be in use again since, by the logs).
  std::error_code ec;
  EXPECT_THAT(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string(), Not(HasSubstr("memfd:")));

  // A descriptor that holds no token ends the agent; without one nothing
  // changes.
  const int empty = ::memfd_create("token", MFD_CLOEXEC);
  SetEnv("ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD", std::to_string(empty));
  Fresh();
  EXPECT_EQ(RunWith({"-fromService"}), 1);
  EXPECT_THAT(Log().Text(),
              HasSubstr("privileged RPC token descriptor does not hold a 64-digit hexadecimal token"));
  UnsetEnv("ZK_LUMORA_PRIVILEGED_RPC_TOKEN");
  Fresh();
  RecordEverything();
  EXPECT_EQ(RunWith({"-fromService"}), 0);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
}

TEST_F(RunTest, FromServiceTrueIsRemovedFromTheEnvironment) {
  RecordEverything();
  SetEnv("ZK_LUMORA_FROM_SERVICE", "true");
  EXPECT_EQ(RunWith({}), 0);
  EXPECT_EQ(std::getenv("ZK_LUMORA_FROM_SERVICE"), nullptr);
  EXPECT_FALSE(values_->fromService);
}

TEST_F(RunTest, QuitSignalClosesTheStopSignal) {
  RecordEverything();
  bool closed = false;
  hooks_.runtimeBody = [&] {
    ::raise(SIGHUP);
    closed = values_->stopChan.WaitFor(10s);
    return 0;
  };
  EXPECT_EQ(RunWith({}), 0);
  EXPECT_TRUE(closed);
  EXPECT_THAT(Log().Text(), HasSubstr("External request to quit"));
}

TEST_F(RunTest, PrivilegedHelperWithVpnDriverScopeEndsAfterItsLifetime) {
  SetEnv("ZK_LUMORA_PRIVILEGED_RPC_SCOPE", " vpn-driver ");
  SetEnv("ZK_LUMORA_PRIVILEGED_RPC_PORT", " 43123 ");
  GiveTokenFile();
  std::vector<std::string> calls;
  hooks_.startRPCServer = [&](boost::asio::io_context&, const std::string& port) {
    calls.push_back("listen:" + port + " token:" + privileged::rpc::CurrentAuthToken().substr(0, 4) +
                    " instance:" + privileged::rpc::CurrentPort());
    return Ok();
  };
  hooks_.stopRPCServer = [&] { calls.push_back("stop"); };
  EXPECT_EQ(RunWith({"-privilegedRpcServer"}, RunLimits{.vpnDriverHelperLifetime = 50ms}), 0);
  EXPECT_THAT(calls, ElementsAre("listen:43123 token:aaaa instance:43123", "stop"));
  EXPECT_FALSE(fs::exists(dir_.path() / "token")) << "the token file is adopted";
  EXPECT_EQ(values_->currentRuntimeMode, foundation::utils::kPrivilegedHelper);
  EXPECT_THAT(Log().Text(), HasSubstr("Privileged RPC helper listening on 127.0.0.1:43123"));
}

TEST_F(RunTest, PrivilegedHelperWithOtherScopeWaitsForASignal) {
  SetEnv("ZK_LUMORA_PRIVILEGED_RPC_HELPER", "1");
  SetEnv("ZK_LUMORA_PRIVILEGED_RPC_SCOPE", "unknown");
  GiveTokenFile();
  bool stopped = false;
  std::string port;
  hooks_.startRPCServer = [&](boost::asio::io_context&, const std::string& p) {
    port = p;
    ::raise(SIGTERM);  // caught: the watch is in place before the server starts
    return Ok();
  };
  hooks_.stopRPCServer = [&] { stopped = true; };
  EXPECT_EQ(RunWith({}, RunLimits{.vpnDriverHelperLifetime = 1ms}), 0);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(port, "42588");
}

TEST_F(RunTest, PrivilegedHelperFailures) {
  GiveTokenFile();
  EXPECT_EQ(RunWith({"-privilegedRpcServer"}), 1);
  EXPECT_EQ(err_.str(), "privileged RPC helper is not available in this build\n");
  EXPECT_TRUE(fs::exists(dir_.path() / "token")) << "left alone by a helper that cannot serve";

  bool started = false;
  hooks_.startRPCServer = [&](boost::asio::io_context&, const std::string&) {
    started = true;
    return Ok();
  };
  UnsetEnv("ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE");
  Fresh();
  EXPECT_EQ(RunWith({"-privilegedRpcServer"}), 1);
  EXPECT_FALSE(started);
  EXPECT_THAT(Log().Text(), HasSubstr("privileged RPC token file is required"));

  GiveTokenFile();
  hooks_.startRPCServer = [](boost::asio::io_context&, const std::string&) {
    return Status(Error("address already in use"));
  };
  Fresh();
  EXPECT_EQ(RunWith({"-privilegedRpcServer"}), 1);
  EXPECT_THAT(Log().Text(), HasSubstr("address already in use"));
}

TEST_F(RunTest, ResetLocalAdminPrintsItsSuccess) {
  RecordEverything();
  hooks_.resetLocalAdministratorPassword = [] { return Ok(); };
  EXPECT_EQ(RunWith({"-reset-local-admin"}), 0);
  EXPECT_EQ(out_.str(), "Local administrator password reset successfully.\n");
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data")) << "runs after the data directory is prepared";
}

TEST_F(RunTest, UpdateRewritesTheArgumentList) {
  RecordEverything();
  EXPECT_EQ(RunWith({"-u", "-update-channel", "beta", "-d", "x"}), 0);
  EXPECT_THAT(values_->arguments, ElementsAre("zk-lumora-runtime", "-d", "x"));
}

}  // namespace
}  // namespace lumora::entry::dispatch
