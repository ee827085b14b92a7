#include "nightwarden/installer/installer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "foundation/utils/fd.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/service_manager/reboot_service.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/fake_service_manager/fake_service_manager.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::nightwarden::installer {
namespace {

namespace fs = std::filesystem;
namespace sm = platform::service_manager;
namespace pl = platform::process_launcher;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::fake_clock::FakeClock;
using testing::fake_service_manager::FakeServiceManager;
using testing::fake_service_manager::FakeState;
using testing::fake_service_manager::Op;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;

constexpr std::string_view kName = "V48817.63.nightwarden";

Error NotInstalled() { return Error(std::string(sm::kErrNotInstalled), std::string(sm::kCodeNotInstalled)); }

// Debug lines reach the log capture only in debug mode.
class DebugLogging {
 public:
  DebugLogging() : was_(foundation::logger::DebugEnabled()) { foundation::logger::SetDebug(true); }
  ~DebugLogging() { foundation::logger::SetDebug(was_); }

 private:
  bool was_;
};

// An installer over a fake service manager, for a reboot service whose
// executable lies in a temporary directory.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() : manager_(std::make_shared<FakeServiceManager>()) {}

  Options MakeOptions() {
    Options options;
    options.newManager = [this]() -> Result<std::shared_ptr<sm::ServiceManager>> {
      ++handles_made_;
      if (!factory_error_.empty()) return Fail(factory_error_);
      return std::shared_ptr<sm::ServiceManager>(manager_);
    };
    options.definition = sm::ServiceConfig(dir_.str());
    options.timings = Timings{300ms, 20ms, 2000ms, 20ms};
    // The waits follow real processes.
    options.clock = foundation::clock::SystemClock();
    return options;
  }

  std::string Executable() const { return dir_.File("nightwarden"); }

  TempDir dir_;
  std::shared_ptr<FakeServiceManager> manager_;
  int handles_made_ = 0;
  std::string factory_error_;
  LogCapture log_;
  DebugLogging debug_;
  ScopedEnv env_{sm::kEnvIsDevelopment, nullptr};
};

TEST_F(InstallerTest, InitLeavesAFreshInstallRunningWhateverTheStateBefore) {
  struct Case {
    std::string what;
    std::function<void(FakeServiceManager&)> setup;
    std::vector<std::string> calls;
    std::string error;                     // of Init, empty for success
    std::vector<std::string> info_lines;   // each must be logged at info level
    std::vector<std::string> debug_lines;  // each at debug level
    std::vector<std::string> absent;       // must not be logged at all
  };
  const std::string status = fmt::format("status {}", kName);
  const std::string stop = fmt::format("stop {}", kName);
  const std::string uninstall = fmt::format("uninstall {}", kName);
  const std::string install = fmt::format("install {}", kName);
  const std::string start = fmt::format("start {}", kName);
  const std::string restart = fmt::format("restart {}", kName);
  const sm::Definition old = sm::ServiceConfig(dir_.str());

  const std::vector<Case> cases = {
      {"absent",
       [](FakeServiceManager&) {},
       {status, install, status, start},
       "",
       {std::string(kLogInstalling), std::string(kLogNotRunningStart)},
       {},
       {std::string(kLogInstalledUninstalling)}},
      {"stopped",
       [&](FakeServiceManager& m) { m.SetInstalled(old); },
       {status, stop, uninstall, install, status, start},
       "",
       {std::string(kLogInstalledUninstalling), std::string(kLogInstalling),
        std::string(kLogNotRunningStart)},
       {},
       {std::string(kLogStopFailed)}},
      {"running",
       [&](FakeServiceManager& m) { m.SetInstalled(old, FakeState::kRunning); },
       {status, stop, uninstall, install, status, start},
       "",
       {std::string(kLogInstalledUninstalling)},
       {},
       {}},
      // The old process outlives its removal: the new install finds it
      // running and restarts it.
      {"running, stop refused",
       [&](FakeServiceManager& m) {
         m.SetInstalled(old, FakeState::kRunning);
         m.FailOn(Op::kStop, Error("stop refused"));
       },
       {status, stop, uninstall, install, status, restart},
       "",
       {std::string(kLogInstalledUninstalling), std::string(kLogStopFailed)},
       {std::string(kLogRunningRestart)},
       {std::string(kLogNotRunningStart)}},
      {"failed",
       [&](FakeServiceManager& m) { m.SetInstalled(old, FakeState::kFailed); },
       {status, stop, uninstall, install, status, start},
       "",
       {std::string(kLogFailedStateReinstall), std::string(kLogNotRunningStart)},
       {},
       {std::string(kLogInstalledUninstalling)}},
      // In the failed state a missing unit is no news.
      {"failed, unit already gone",
       [&](FakeServiceManager& m) {
         m.SetInstalled(old, FakeState::kFailed);
         m.FailOn(Op::kUninstall, NotInstalled());
       },
       {status, stop, uninstall, install, status, start},
       "",
       {std::string(kLogFailedStateReinstall)},
       {},
       {std::string(kLogUninstallFailed)}},
      // A stop that fails there is only a debug line; the manager still
      // reports the failed state after the new install, which ends the call.
      {"failed, stop refused",
       [&](FakeServiceManager& m) {
         m.SetInstalled(old, FakeState::kFailed);
         m.FailOn(Op::kStop, Error("no such process"));
       },
       {status, stop, uninstall, install, status},
       std::string(sm::kErrFailedState),
       {std::string(kLogFailedStateReinstall), std::string(kLogStatusAfterInstallFailed)},
       {"Error stopping nightwarden service in failed state: no such process"},
       {std::string(kLogStopFailed), std::string(kLogUninstallFailed)}},
      {"status error",
       [](FakeServiceManager& m) { m.FailOn(Op::kStatus, Error("dbus: connection refused")); },
       {status},
       "dbus: connection refused",
       {std::string(kLogStatusFailed)},
       {},
       {std::string(kLogInstalling)}},
      {"install error",
       [](FakeServiceManager& m) { m.FailOn(Op::kInstall, Error("read-only file system")); },
       {status, install},
       "read-only file system",
       {std::string(kLogInstallFailed)},
       {},
       {}},
      {"start error",
       [](FakeServiceManager& m) { m.FailOn(Op::kStart, Error("start refused")); },
       {status, install, status, start},
       "start refused",
       {std::string(kLogStartFailed)},
       {},
       {}},
      {"restart error",
       [&](FakeServiceManager& m) {
         m.SetInstalled(old, FakeState::kRunning);
         m.FailOn(Op::kStop, Error("stop refused"));
         m.FailOn(Op::kRestart, Error("restart refused"));
       },
       {status, stop, uninstall, install, status, restart},
       "restart refused",
       {std::string(kLogRestartFailed)},
       {},
       {}},
  };
  for (const Case& c : cases) {
    manager_ = std::make_shared<FakeServiceManager>();
    c.setup(*manager_);
    log_.Clear();
    Installer installer(MakeOptions());
    const Status result = installer.Init(false, false);
    EXPECT_THAT(manager_->CallLog(), ElementsAreArray(c.calls)) << c.what;
    EXPECT_EQ(result.has_value(), c.error.empty()) << c.what;
    if (!result) {
      EXPECT_EQ(result.error().message(), c.error) << c.what;
      EXPECT_TRUE(log_.HasLine("error", c.error)) << c.what << "\n" << log_.Text();
    } else {
      EXPECT_EQ(manager_->StateOf(kName), FakeState::kRunning) << c.what;
      EXPECT_TRUE(manager_->Installed(kName).has_value()) << c.what;
    }
    for (const std::string& line : c.info_lines)
      EXPECT_TRUE(log_.HasLine("info", line)) << c.what << ": " << line;
    for (const std::string& line : c.debug_lines)
      EXPECT_TRUE(log_.HasLine("debug", line)) << c.what << ": " << line;
    for (const std::string& line : c.absent) {
      EXPECT_FALSE(log_.HasLine("info", line) || log_.HasLine("debug", line)) << c.what << ": " << line;
    }
  }
}

TEST_F(InstallerTest, QueryAfterInstallFailingIsReportedAsSuch) {
  // A manager that fails only the query after the install.
  class FailingAfterInstall final : public sm::ServiceManager {
   public:
    lumora::Status Install(const sm::Definition&) override {
      installed = true;
      return Ok();
    }
    lumora::Status Uninstall(std::string_view) override { return Ok(); }
    lumora::Status Start(std::string_view) override { return Ok(); }
    lumora::Status Stop(std::string_view) override { return Ok(); }
    lumora::Status Restart(std::string_view) override { return Ok(); }
    Result<sm::State> Status(std::string_view) override {
      if (installed) return Fail("unexpected output");
      return Fail(NotInstalled());
    }
    bool installed = false;
  };
  auto failing = std::make_shared<FailingAfterInstall>();
  Installer installer(failing, sm::ServiceConfig(dir_.str()), foundation::clock::SystemClock());
  const Status result = installer.Init(false, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unexpected output");
  EXPECT_TRUE(log_.HasLine("info", kLogStatusAfterInstallFailed)) << log_.Text();
  EXPECT_EQ(log_.Count(kLogStatusFailed), 0);
}

TEST_F(InstallerTest, InitPassesTheSwitchesAndTheDevelopmentMark) {
  struct Case {
    bool debug;
    bool quiet;
    const char* is_development;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  const std::vector<Case> cases = {
      {false, false, nullptr, {}, {}},
      {true, false, nullptr, {"-d"}, {}},
      {false, true, nullptr, {"-q"}, {}},
      {true, true, nullptr, {"-d", "-q"}, {}},
      {true, true, "true", {"-d", "-q"}, {"IS_DEVELOPMENT=true"}},
      {false, false, "1", {}, {}},
  };
  Installer installer(MakeOptions());
  for (const Case& c : cases) {
    env_.Set(sm::kEnvIsDevelopment, c.is_development);
    // Called again and again on one installer: nothing piles up.
    ASSERT_TRUE(installer.Init(c.debug, c.quiet));
    const std::optional<sm::Definition> installed = manager_->Installed(kName);
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->Arguments, c.arguments) << c.debug << c.quiet;
    EXPECT_EQ(installed->Environment, c.environment) << (c.is_development ? c.is_development : "unset");
    EXPECT_EQ(installed->Executable, Executable());
    EXPECT_EQ(installed->Options.at("Restart"), "on-failure");
  }
}

TEST_F(InstallerTest, AHandleThatCannotBeMadeIsLoggedAndReturned) {
  factory_error_ = "no service manager here";
  Installer installer(MakeOptions());
  for (const auto& call : std::vector<std::function<Status()>>{
           [&] { return installer.Init(true, false); }, [&] { return installer.stopAndUninstall(); }}) {
    log_.Clear();
    const Status result = call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), factory_error_);
    EXPECT_TRUE(log_.HasLine("info", kLogCreateFailed));
    EXPECT_TRUE(log_.HasLine("error", factory_error_));
  }
  EXPECT_TRUE(manager_->Calls().empty());
}

TEST_F(InstallerTest, StopAndUninstallByState) {
  struct Case {
    std::string what;
    std::function<void(FakeServiceManager&)> setup;
    std::vector<std::string> calls;
    std::vector<std::string> info_lines;
    bool removed = true;
  };
  const std::string status = fmt::format("status {}", kName);
  const std::string stop = fmt::format("stop {}", kName);
  const std::string uninstall = fmt::format("uninstall {}", kName);
  const sm::Definition d = sm::ServiceConfig(dir_.str());
  const std::vector<Case> cases = {
      {"absent", [](FakeServiceManager&) {}, {status}, {std::string(kLogInstalledUninstalling)}},
      {"stopped", [&](FakeServiceManager& m) { m.SetInstalled(d); }, {status, uninstall}, {}},
      {"running",
       [&](FakeServiceManager& m) { m.SetInstalled(d, FakeState::kRunning); },
       {status, stop, uninstall},
       {}},
      {"failed",
       [&](FakeServiceManager& m) { m.SetInstalled(d, FakeState::kFailed); },
       {status, stop, uninstall},
       {std::string(kLogFailedStateContinue)}},
      {"status error",
       [&](FakeServiceManager& m) {
         m.SetInstalled(d);
         m.FailOn(Op::kStatus, Error("bus closed"));
       },
       {status, stop, uninstall},
       {std::string(kLogStatusFailedContinue)}},
      // Stop and uninstall failures are only logged.
      {"stop and uninstall refused",
       [&](FakeServiceManager& m) {
         m.SetInstalled(d, FakeState::kRunning);
         m.FailOn(Op::kStop, Error("stop refused"));
         m.FailOn(Op::kUninstall, Error("uninstall refused"));
       },
       {status, stop, uninstall},
       {std::string(kLogStopFailed), std::string(kLogUninstallFailed)},
       false},
  };
  for (const Case& c : cases) {
    manager_ = std::make_shared<FakeServiceManager>();
    c.setup(*manager_);
    log_.Clear();
    Installer installer(MakeOptions());
    EXPECT_TRUE(installer.stopAndUninstall()) << c.what;
    EXPECT_THAT(manager_->CallLog(), ElementsAreArray(c.calls)) << c.what;
    EXPECT_EQ(!manager_->Installed(kName).has_value(), c.removed) << c.what;
    for (const std::string& line : c.info_lines)
      EXPECT_TRUE(log_.HasLine("info", line)) << c.what << ": " << line;
  }
}

TEST_F(InstallerTest, TheHandleOfInitIsKeptUntilARemoval) {
  Installer installer(MakeOptions());
  ASSERT_TRUE(installer.Init(false, false));
  EXPECT_EQ(handles_made_, 1);
  ASSERT_TRUE(installer.stopAndUninstall());
  EXPECT_EQ(handles_made_, 1);
  // Forgotten after the removal: the next one makes its own, and one that
  // finds nothing installed forgets it too.
  ASSERT_TRUE(installer.stopAndUninstall());
  EXPECT_EQ(handles_made_, 2);
  ASSERT_TRUE(installer.stopAndUninstall());
  EXPECT_EQ(handles_made_, 3);
  // Init always makes a new one.
  ASSERT_TRUE(installer.Init(false, false));
  ASSERT_TRUE(installer.Init(false, false));
  EXPECT_EQ(handles_made_, 5);
}

TEST(InstallerHelpersTest, FailedStateErrors) {
  EXPECT_TRUE(isServiceFailedStateError(Error(std::string(sm::kErrFailedState))));
  EXPECT_TRUE(isServiceFailedStateError(Error("Unit is in FAILED STATE")));
  EXPECT_TRUE(isServiceFailedStateError(Status(Fail("service in failed state"))));
  EXPECT_FALSE(isServiceFailedStateError(Error("failed to start")));
  EXPECT_FALSE(isServiceFailedStateError(NotInstalled()));
  EXPECT_FALSE(isServiceFailedStateError(Ok()));
}

TEST(InstallerHelpersTest, PathsOfTheExecutable) {
  struct SameCase {
    std::string a, b;
    bool same;
  };
  for (const SameCase& c : std::vector<SameCase>{
           {"/opt/x/nightwarden", "/opt/x/nightwarden", true},
           {" /opt/x/../x//nightwarden/ ", "/opt/x/nightwarden", true},
           {"/opt/x/nightwarden", "/opt/y/nightwarden", false},
           {"", "", false},
           {"  ", ".", false},
           {"nightwarden", "./nightwarden", true},
       }) {
    EXPECT_EQ(sameFilePath(c.a, c.b), c.same) << "'" << c.a << "' '" << c.b << "'";
  }

  struct PathCase {
    std::string executable, working_directory, path;
  };
  for (const PathCase& c : std::vector<PathCase>{
           {"", "/opt/x", ""},
           {"   ", "/opt/x", ""},
           {" /opt/x/nightwarden ", "/elsewhere", "/opt/x/nightwarden"},
           {"nightwarden/nightwarden", "/opt/x", "/opt/x/nightwarden/nightwarden"},
           {"nightwarden", "", "nightwarden"},
       }) {
    sm::Definition d;
    d.Executable = c.executable;
    d.WorkingDirectory = c.working_directory;
    EXPECT_EQ(nightWardenExecutablePath(d), c.path) << "'" << c.executable << "'";
  }
}

// ---- The process checks, with real processes ----

// A copy of the sleeper program running, with its standard output read
// until it said it is ready. Killed and reaped at the end of its life when
// the test has not reaped it.
class Sleeper {
 public:
  explicit Sleeper(const std::string& program, bool ignore_term = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    foundation::utils::UniqueFd read_end(fds[0]);
    foundation::utils::UniqueFd write_end(fds[1]);
    pl::LaunchOptions options;
    options.argv = {program};
    if (ignore_term) options.argv.emplace_back("ignore-term");
    options.stdout_target = pl::StdioTarget::Descriptor(write_end.get());
    Result<int> pid = pl::SystemLauncher().Launch(options);
    write_end.Close();
    if (!pid) {
      problem_ = pid.error().message();
      return;
    }
    pid_ = *pid;
    pollfd p{read_end.get(), POLLIN, 0};
    char buffer[16] = {};
    if (::poll(&p, 1, static_cast<int>(Scaled(10s).count())) != 1 || ::read(read_end.get(), buffer, 6) != 6) {
      problem_ = "the sleeper did not get ready";
    }
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)pl::WaitForExit(pid_);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // Empty when it runs and is ready.
  const std::string& problem() const { return problem_; }
  int pid() const { return pid_; }
  // Still running (not even a zombie)?
  bool Running() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // Reaps it; the signal that ended it (0 for an exit), or -1.
  int Reap() {
    if (pid_ <= 0) return -1;
    Result<pl::ExitStatus> status = pl::WaitForExit(pid_);
    pid_ = -1;
    return status ? status->term_signal : -1;
  }

 private:
  int pid_ = -1;
  std::string problem_;
};

class ProcessTest : public InstallerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::error_code ec;
    fs::copy_file(LUMORA_SLEEPER, Executable(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
};

TEST_F(ProcessTest, NothingIsSignalledWhenTheServiceIsNotInstalled) {
  Sleeper sleeper(Executable());
  ASSERT_EQ(sleeper.problem(), "");
  Options options = MakeOptions();
  auto clock = std::make_shared<FakeClock>();
  options.clock = clock;
  Installer installer(options);
  ASSERT_TRUE(installer.stopAndUninstall());
  EXPECT_TRUE(clock->Sleeps().empty()) << "waited for a process it did not signal";
  EXPECT_TRUE(sleeper.Running());
  EXPECT_EQ(isExecutableReleased(Executable()).value_or(true), false);
}

TEST_F(ProcessTest, RemovalEndsEveryProcessOfTheExecutable) {
  const std::string link = dir_.File("link-to-nightwarden");
  fs::create_symlink(Executable(), link);
  const std::string other = dir_.File("other");
  fs::copy_file(Executable(), other);

  Sleeper plain(Executable());
  Sleeper through_link(link);
  Sleeper stubborn(Executable(), /*ignore_term=*/true);
  Sleeper unrelated(other);
  for (const Sleeper* s : {&plain, &through_link, &stubborn, &unrelated}) ASSERT_EQ(s->problem(), "");

  manager_->SetInstalled(sm::ServiceConfig(dir_.str()), FakeState::kRunning);
  Installer installer(MakeOptions());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(installer.stopAndUninstall());
  // The one that ignores SIGTERM held the file until SIGKILL, after the
  // grace time.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(plain.Reap(), SIGTERM);
  EXPECT_EQ(through_link.Reap(), SIGTERM);
  EXPECT_EQ(stubborn.Reap(), SIGKILL);
  EXPECT_TRUE(unrelated.Running());
  EXPECT_TRUE(isExecutableReleased(Executable()).value_or(false));
}

TEST_F(ProcessTest, TheExecutableNamedThroughALinkFindsItsProcesses) {
  const std::string link = dir_.File("link-to-nightwarden");
  fs::create_symlink(Executable(), link);
  Sleeper sleeper(Executable());
  ASSERT_EQ(sleeper.problem(), "");
  Installer installer(MakeOptions());
  ASSERT_TRUE(installer.signalExecutableProcesses(link, SIGTERM));
  EXPECT_EQ(sleeper.Reap(), SIGTERM);
}

TEST_F(ProcessTest, AnExecutableThatStaysBusyFailsTheRemoval) {
  Sleeper sleeper(Executable());
  ASSERT_EQ(sleeper.problem(), "");
  // A process table in which the sleeper cannot be found: nothing ends it.
  TempDir empty_proc;
  manager_->SetInstalled(sm::ServiceConfig(dir_.str()), FakeState::kRunning);
  Options options = MakeOptions();
  options.procRoot = empty_proc.str();
  options.timings = Timings{100ms, 20ms, 300ms, 20ms};
  Installer installer(options);
  const auto began = std::chrono::steady_clock::now();
  const Status result = installer.stopAndUninstall();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), Executable() + " is still in use by another process");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  // The service itself was removed all the same.
  EXPECT_FALSE(manager_->Installed(kName).has_value());
  EXPECT_TRUE(sleeper.Running());

  // A process table that cannot be read is an error of the scan.
  options.procRoot = dir_.File("no-such-proc");
  Installer broken(options);
  EXPECT_FALSE(broken.signalExecutableProcesses(Executable(), SIGTERM));
}

TEST_F(ProcessTest, TheWaitsKeepTheirPacesOnAFakeClock) {
  Sleeper sleeper(Executable());
  ASSERT_EQ(sleeper.problem(), "");
  TempDir empty_proc;
  auto clock = std::make_shared<FakeClock>();
  Options options = MakeOptions();
  options.procRoot = empty_proc.str();
  options.timings = Timings{};
  options.clock = clock;
  manager_->SetInstalled(sm::ServiceConfig(dir_.str()));
  Installer installer(options);
  const Status result = installer.stopAndUninstall();
  ASSERT_FALSE(result);
  // SIGTERM, then a check every 150 ms for 2 s, SIGKILL, then a check every
  // 250 ms for 8 s.
  std::vector<std::chrono::nanoseconds> expected(14, 150ms);
  expected.insert(expected.end(), 32, 250ms);
  EXPECT_THAT(clock->Sleeps(), ElementsAreArray(expected));
}

TEST_F(ProcessTest, ReleaseChecks) {
  Sleeper sleeper(Executable());
  ASSERT_EQ(sleeper.problem(), "");
  const std::string plain = dir_.File("plain");
  testing::test_support::WriteFile(plain, "content");
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::optional<bool> released;  // none: an error
  };
  for (const Case& c : std::vector<Case>{
           {Executable(), false},
           {plain, true},
           {dir_.File("missing"), true},
           {dir_.str(), std::nullopt},
           // Opening a FIFO for writing would wait for a reader.
           {fifo, std::nullopt},
       }) {
    const Result<bool> released = isExecutableReleased(c.path);
    if (c.released) {
      ASSERT_TRUE(released) << c.path << ": " << released.error().message();
      EXPECT_EQ(*released, *c.released) << c.path;
    } else {
      EXPECT_FALSE(released) << c.path;
    }
  }
  // Checking neither creates nor changes a file.
  EXPECT_FALSE(fs::exists(dir_.File("missing")));
  EXPECT_EQ(testing::test_support::ReadFile(plain), "content");

  Installer installer(MakeOptions());
  EXPECT_TRUE(installer.waitForExecutableRelease("  ", 0ms));
  EXPECT_TRUE(installer.waitForExecutableRelease(plain, 0ms));
  const Status busy = installer.waitForExecutableRelease(Executable(), 50ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), Executable() + " is still in use by another process");
  EXPECT_FALSE(installer.waitForExecutableRelease(dir_.str(), 50ms));
}

}  // namespace
}  // namespace lumora::nightwarden::installer
