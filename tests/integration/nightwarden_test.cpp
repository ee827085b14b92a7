// Runs the built nightwarden as a real process: a copy of it with a setup
// file beside it naming temporary data and logs directories, in a private
// mount namespace of the test program where recording stand-ins are
// bind-mounted over "/sbin/reboot" and the unit directory, so that the
// machine is never rebooted nor its services changed. The reboot minute
// comes through libfaketime (what the faketime tool preloads): the program
// starts two seconds before it, with the clock ticking. Needs root for the
// namespace; those cases are skipped otherwise.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/parser/parser.hpp"
#include "runtime_harness.hpp"
#include "testing/stand_ins/mount_namespace.hpp"
#include "testing/stand_ins/stand_ins.hpp"
#include "testing/stand_ins/systemctl.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/updateguard/updateguard.hpp"

extern char** environ;

namespace lumora::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::stand_ins::BindMount;
using testing::stand_ins::Call;
using testing::stand_ins::StandIns;
using testing::stand_ins::SystemctlStandIn;
using testing::test_support::Eventually;
using testing::test_support::Scaled;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

constexpr const char* kExecutable = LUMORA_NIGHTWARDEN_EXE;
constexpr std::string_view kReboot = "/sbin/reboot";
constexpr std::string_view kUnitDirectory = "/etc/systemd/system";
constexpr std::string_view kUnitFile = "V48817.63.nightwarden.service";
// What the faketime tool preloads; the dynamic linker fills in $LIB.
constexpr std::string_view kFakeTimeLibrary = "/usr/$LIB/faketime/libfaketime.so.1";
constexpr std::string_view kFakeTimeTool = "/usr/bin/faketime";

// One installed-looking copy of the program: <dir>/bin/nightwarden with its
// .setup.env, <dir>/data and <dir>/logs.
class Installation {
 public:
  Installation() {
    fs::create_directories(Bin());
    fs::create_directories(Data());
    fs::create_directories(Logs());
    fs::copy_file(kExecutable, Executable(), fs::copy_options::overwrite_existing);
    WriteFile(Bin() / ".setup.env",
              "DATA_PATH=\"" + Data().string() + "\"\nLOGS_PATH=\"" + Logs().string() + "\"\n");
  }

  fs::path Bin() const { return dir_.path() / "bin"; }
  fs::path Data() const { return dir_.path() / "data"; }
  fs::path Logs() const { return dir_.path() / "logs"; }
  fs::path Executable() const { return Bin() / "nightwarden"; }
  fs::path Preferences() const { return Data() / ".preferences.env"; }

  // The runtime's way of saving the preferences.
  void SavePreferences(std::string_view enabled, std::string_view time) const {
    ASSERT_TRUE(foundation::parser::writeEnvFileAtomic(
        {{"AUTO_REBOOT_ENABLED", std::string(enabled)}, {"AUTO_REBOOT_TIME", std::string(time)}},
        Preferences().string()));
  }

 private:
  TempDir dir_{"nightwarden-test-"};
};

// The copy running, with its standard output and standard error in files of
// their own. A process still running at the end is killed.
class Process {
 public:
  explicit Process(const Installation& at) : at_(at) {}
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Spawn(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (DroppedVariable(entry) || entry.starts_with("TZ=") || entry.starts_with("PATH=")) continue;
      environment.emplace_back(entry);
    }
    environment.push_back("TZ=UTC0");
    environment.insert(environment.end(), env.begin(), env.end());
    bool path_given = false;
    for (const auto& e : env) path_given = path_given || e.starts_with("PATH=");
    if (!path_given) environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    args.insert(args.begin(), at_.Executable().string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = StdoutPath().string();
    const std::string err = StderrPath().string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string exe = at_.Executable().string();
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
      pid_ = -1;
      exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return false;
  }

  std::string Stdout() const { return ReadAll(StdoutPath()); }
  std::string Stderr() const { return ReadAll(StderrPath()); }
  std::string Both() const { return "--- stdout\n" + Stdout() + "--- stderr\n" + Stderr(); }

  // Waits until standard output or error holds `part`.
  bool AwaitText(std::string_view part, bool onStderr) const {
    // Another process writes the file: nothing to wait on but its content.
    return Eventually([&] { return (onStderr ? Stderr() : Stdout()).find(part) != std::string::npos; },
                      Scaled(10s));
  }

  // The exit status (128 + signal), nothing after the deadline.
  std::optional<int> AwaitExit() {
    if (!Eventually([&] { return !Running(); }, Scaled(kProcessDeadline))) return std::nullopt;
    return exited_;
  }

 private:
  fs::path StdoutPath() const { return at_.Bin().parent_path() / "stdout.txt"; }
  fs::path StderrPath() const { return at_.Bin().parent_path() / "stderr.txt"; }

  const Installation& at_;
  pid_t pid_ = -1;
  std::optional<int> exited_;
};

// The variables that preload libfaketime and start its clock at `start`
// ("2024-05-01 07:29:58", UTC), ticking. The monotonic clock stays real:
// the program's monotonic waits go to the kernel as they are.
std::vector<std::string> FakeTimeAt(std::string_view start) {
  return {"LD_PRELOAD=" + std::string(kFakeTimeLibrary), "FAKETIME=@" + std::string(start),
          "FAKETIME_DONT_FAKE_MONOTONIC=1"};
}

class NightwardenTest : public ::testing::Test {
 protected:
  // The reboot stand-in over the real program, checked in place before
  // anything could run it.
  [[nodiscard]] bool PutRebootStandIn(std::string_view body) {
    if (!testing::stand_ins::InPrivateMounts()) return false;
    const fs::path path = tools_.Add("reboot", body);
    reboot_ = std::make_unique<BindMount>(path, std::string(kReboot));
    if (!reboot_->status()) {
      ADD_FAILURE() << reboot_->status().error().message();
      return false;
    }
    const std::string seen = testing::test_support::ReadFile(std::string(kReboot));
    EXPECT_EQ(seen, testing::test_support::ReadFile(path));
    return !seen.empty() && seen == testing::test_support::ReadFile(path);
  }

  std::vector<Call> Reboots() const { return tools_.Calls("reboot"); }

  Installation at_;
  StandIns tools_;
  std::unique_ptr<BindMount> reboot_;
};

#define SKIP_WITHOUT_FAKETIME()                                                                            \
  do {                                                                                                     \
    if (!fs::exists(kFakeTimeTool)) GTEST_SKIP() << "faketime is not installed (Debian package faketime)"; \
  } while (0)

TEST_F(NightwardenTest, RebootsOnceAtTheSetMinuteAndStopsCleanly) {
  LUMORA_SKIP_WITHOUT_PRIVATE_MOUNTS();
  SKIP_WITHOUT_FAKETIME();
  ASSERT_TRUE(PutRebootStandIn("exit 0\n"));
  at_.SavePreferences("true", "07:30");
  Process p(at_);
  ASSERT_TRUE(p.Spawn({}, FakeTimeAt("2024-05-01 07:29:58")));
  ASSERT_TRUE(Eventually([&] { return !Reboots().empty(); }, Scaled(10s))) << p.Both();
  // Once, without arguments.
  EXPECT_EQ(Reboots(), (std::vector<Call>{Call{}}));
  const std::string err = p.Stderr();
  EXPECT_THAT(err, HasSubstr("2024/05/01 07:29:5"));
  EXPECT_THAT(err, HasSubstr(" Automatic reboot enabled. Executing every day at 07:30\n"));
  EXPECT_THAT(err, HasSubstr("2024/05/01 07:30:0"));
  EXPECT_THAT(err, HasSubstr(" Event fired. Rebooting\n"));
  EXPECT_THAT(err, Not(HasSubstr("error during reboot")));
  EXPECT_TRUE(p.Running());

  ASSERT_TRUE(p.Signal(SIGTERM));
  const auto status = p.AwaitExit();
  ASSERT_TRUE(status) << "no exit within the deadline\n" << p.Both();
  EXPECT_EQ(*status, 0) << p.Both();
  const auto missing = NotInOrder(p.Stdout(), {"Starting service", "Running service", "Stopping service"});
  EXPECT_FALSE(missing) << *missing << "\n" << p.Both();
  EXPECT_THAT(p.Stdout(), HasSubstr("External request to quit"));
  EXPECT_EQ(Reboots().size(), 1u);
  // The shared logger's files.
  EXPECT_THAT(ReadAll(at_.Logs() / "combine-nightwarden.log"), HasSubstr("Stopping service"));
}

TEST_F(NightwardenTest, AFailedRebootIsLoggedAndTheServiceGoesOn) {
  LUMORA_SKIP_WITHOUT_PRIVATE_MOUNTS();
  SKIP_WITHOUT_FAKETIME();
  ASSERT_TRUE(PutRebootStandIn("echo 'Failed to talk to init daemon' >&2\nexit 1\n"));
  at_.SavePreferences("true", "07:30");
  Process p(at_);
  ASSERT_TRUE(p.Spawn({"-q"}, FakeTimeAt("2024-05-01 07:29:58")));
  ASSERT_TRUE(p.AwaitText(" error during reboot: exit status 1\n", true)) << p.Both();
  EXPECT_EQ(Reboots().size(), 1u);
  EXPECT_TRUE(p.Running());
  // Quiet: nothing on standard output.
  EXPECT_EQ(p.Stdout(), "");
  ASSERT_TRUE(p.Signal(SIGTERM));
  const auto status = p.AwaitExit();
  ASSERT_TRUE(status) << p.Both();
  EXPECT_EQ(*status, 0) << p.Both();
}

TEST_F(NightwardenTest, APendingConfigurationErrorMakesTheStopFail) {
  WriteFile(at_.Preferences(), "AUTO_REBOOT_ENABLED=\"true\"\nAUTO_REBOOT_TIME=\"25:00\"\n");
  Process p(at_);
  ASSERT_TRUE(p.Spawn({}));
  ASSERT_TRUE(p.AwaitText("invalid time: invalid hours: 25", false)) << p.Both();
  ASSERT_TRUE(p.Signal(SIGTERM));
  const auto status = p.AwaitExit();
  ASSERT_TRUE(status) << p.Both();
  EXPECT_EQ(*status, 1) << p.Both();
  const auto missing = NotInOrder(
      p.Stdout(), {"Error loading configuration: %", "invalid time: invalid hours: 25", "Stopping service",
                   "Error executing nightwarden service", "invalid time: invalid hours: 25"});
  EXPECT_FALSE(missing) << *missing << "\n" << p.Both();
  EXPECT_THAT(ReadAll(at_.Logs() / "error-nightwarden.log"), HasSubstr("invalid time: invalid hours: 25"));
}

TEST_F(NightwardenTest, AFirstBootPicksUpThePreferencesOnceSaved) {
  Process p(at_);
  // SIGINT stops it as SIGTERM does.
  ASSERT_TRUE(p.Spawn({"-d"}));
  ASSERT_TRUE(p.AwaitText("Watching " + at_.Preferences().string(), false)) << p.Both();
  at_.SavePreferences("true", "03:15");
  ASSERT_TRUE(p.AwaitText(" Automatic reboot enabled. Executing every day at 03:15\n", true)) << p.Both();
  EXPECT_THAT(p.Stderr(), HasSubstr(" File changed, reloading configuration\n"));
  ASSERT_TRUE(p.Signal(SIGINT));
  const auto status = p.AwaitExit();
  ASSERT_TRUE(status) << p.Both();
  // The missing file at the start is still reported.
  EXPECT_EQ(*status, 1) << p.Both();
  EXPECT_THAT(p.Stdout(), HasSubstr("error reading configuration file: "));
}

TEST_F(NightwardenTest, HangUpEndsOnlyTheWatch) {
  at_.SavePreferences("false", "03:15");
  Process p(at_);
  ASSERT_TRUE(p.Spawn({"-d"}));
  ASSERT_TRUE(p.AwaitText("Watching " + at_.Preferences().string(), false)) << p.Both();
  ASSERT_TRUE(p.Signal(SIGHUP));
  ASSERT_TRUE(p.AwaitText("External request to quit", false)) << p.Both();
  ASSERT_TRUE(p.Signal(SIGQUIT));
  EXPECT_TRUE(p.Running());
  ASSERT_TRUE(p.Signal(SIGTERM));
  const auto status = p.AwaitExit();
  ASSERT_TRUE(status) << p.Both();
  EXPECT_EQ(*status, 0) << p.Both();
}

// The guard of a directory install runs without setup file, logger or
// service: a transaction that is not there is its error on one line; a
// cancelled one ends it at once and its state is removed.
TEST_F(NightwardenTest, TheUpdateGuardRunsOnItsTransaction) {
  const fs::path state = at_.Data() / "update-guard";
  const fs::path transaction = state / ".update-guard.json";
  {
    Process p(at_);
    ASSERT_TRUE(p.Spawn({"update-guard", transaction.string()}));
    const auto status = p.AwaitExit();
    ASSERT_TRUE(status) << p.Both();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(p.Stderr(), "open " + transaction.string() + ": no such file or directory\n");
    EXPECT_EQ(p.Stdout(), "");
  }

  const std::string token(32, 'c');
  update::updateguard::Transaction t;
  t.schema = 1;
  t.token = token;
  t.mode = "directory";
  t.installPath = at_.Executable().string();
  t.backupPath = (at_.Bin() / ".old").string();
  t.healthPath = (state / ".update-guard-healthy").string();
  t.cancelPath = (state / ".update-guard-cancelled").string();
  t.timeoutSeconds = 30;
  ASSERT_TRUE(update::updateguard::WriteTransaction(transaction, t));
  WriteFile(t.cancelPath, token + "\n");
  Process p(at_);
  ASSERT_TRUE(p.Spawn({"update-guard", transaction.string()}));
  const auto status = p.AwaitExit();
  ASSERT_TRUE(status) << p.Both();
  EXPECT_EQ(*status, 0) << p.Both();
  EXPECT_FALSE(fs::exists(transaction));
  EXPECT_FALSE(fs::exists(t.cancelPath));
  // No logger was set up.
  EXPECT_FALSE(fs::exists(at_.Logs() / "combine-nightwarden.log"));
}

TEST_F(NightwardenTest, ControlWordsGoToTheServiceManager) {
  LUMORA_SKIP_WITHOUT_PRIVATE_MOUNTS();
  TempDir units("nightwarden-units-");
  BindMount unitDir(units.path(), std::string(kUnitDirectory));
  ASSERT_TRUE(unitDir.status()) << unitDir.status().error().message();
  SystemctlStandIn systemctl;
  const std::string path =
      "PATH=" + systemctl.path().parent_path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  const auto run = [&](std::vector<std::string> args) -> std::optional<int> {
    Process p(at_);
    if (!p.Spawn(std::move(args), {path})) return std::nullopt;
    return p.AwaitExit();
  };

  EXPECT_EQ(run({"install", "-d"}), 0);
  const std::string unit = ReadAll(units.path() / kUnitFile);
  EXPECT_THAT(unit, HasSubstr(at_.Executable().string()));
  EXPECT_THAT(unit, HasSubstr("Restart=on-failure"));
  EXPECT_EQ(run({"start"}), 0);
  EXPECT_EQ(systemctl.State(kUnitFile), "active");
  // A refused action still exits with 0.
  systemctl.FailVerb("restart", "Access denied\n", 4);
  EXPECT_EQ(run({"restart", "-q"}), 0);
  EXPECT_EQ(run({"stop"}), 0);
  EXPECT_EQ(systemctl.State(kUnitFile), "inactive");
  EXPECT_EQ(run({"uninstall"}), 0);
  EXPECT_FALSE(fs::exists(units.path() / kUnitFile));

  std::vector<std::string> verbs;
  for (const Call& call : systemctl.Calls()) {
    if (!call.empty()) verbs.push_back(call.front());
  }
  EXPECT_EQ(verbs, (std::vector<std::string>{"daemon-reload", "enable", "start", "restart", "stop", "disable",
                                             "daemon-reload"}));
}

}  // namespace
}  // namespace lumora::integration
