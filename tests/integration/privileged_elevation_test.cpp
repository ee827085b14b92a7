// The on-demand privileged helper raised through the machine's real
// elevation tools: a starter process (elevation_starter_driver) calls the
// real starter with sudo or pkexec alone on its search path and a built
// zk-lumora-runtime as the helper; the helper then serves its port with the
// starter's token. As root both tools let it through without asking; a
// throwaway user without a terminal or an authentication agent is refused,
// and the tool's own words are the starter's error. pkexec asks polkitd on
// the system bus: the test brings its own (testing/system_bus) inside its
// private mount namespace. Needs root; skipped otherwise.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/io_threads/io_threads.hpp"
#include "foundation/utils/fd.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/token.hpp"
#include "runtime_harness.hpp"
#include "testing/stand_ins/mount_namespace.hpp"
#include "testing/system_bus/system_bus.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace rpc = lumora::privileged::rpc;
using ::lumora::testing::test_support::Scaled;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kRuntime = LUMORA_RUNTIME_EXE;
constexpr const char* kDriver = LUMORA_ELEVATION_STARTER_DRIVER;
constexpr const char* kSudo = "/usr/bin/sudo";
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kUser = "lumora-elev-test";
constexpr std::string_view kTokenDirPrefix = "zk-lumora-rpc-token-";

// What the tools say to a user they would have to ask for a password or an
// authorisation when there is no terminal to ask on and no agent (measured
// with sudo 1.9.13p3 and pkexec 122).
constexpr std::string_view kSudoWithoutTerminal =
    "sudo: a terminal is required to read the password; either use the -S option to read from standard input "
    "or configure an askpass helper\n"
    "sudo: a password is required";
constexpr std::string_view kPkexecWithoutAgent =
    "Error creating textual authentication agent: Error opening current controlling terminal for the process "
    "(`/dev/tty'): No such device or address";

// Starts the program in a session of its own, so that no terminal of the
// test's is there for a tool to ask on; output into `output`.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& output) {
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of the child (128 + signal), waited for at most
// `deadline`; nothing when it had not ended by then.
std::optional<int> Wait(pid_t pid, std::chrono::milliseconds deadline) {
  lumora::foundation::utils::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return std::nullopt;
  pollfd p{pidfd.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(deadline.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunToEnd(const std::vector<std::string>& args, const fs::path& output) {
  const pid_t pid = Spawn(args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, output);
  if (pid < 0) return -1;
  return Wait(pid, Scaled(60s)).value_or(-1);
}

// The children of this process in the helper role (a helper is reparented
// here once the tool that started it has ended).
std::vector<pid_t> Helpers() {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = lumora::integration::ReadAll(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    const std::string cmdline = lumora::integration::ReadAll(entry.path() / "cmdline");
    if (cmdline.find(std::string("-privilegedRpcServer") + '\0') != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

std::vector<std::string> TokenDirs(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kTokenDirPrefix)) found.push_back(name);
  }
  return found;
}

// One run of the driver as its output shows it.
struct DriverRun {
  std::optional<int> status;
  std::string output;
  // Between "result: " and "\nend of result".
  std::string result() const {
    const std::size_t begin = output.find("result: ");
    const std::size_t end = output.find("\nend of result");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    return output.substr(begin + 8, end - begin - 8);
  }
};

class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to run the elevation tools for root and for a test user";
    for (const char* program : {kSetpriv, kUseradd, kUserdel}) {
      if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    }
    // Helpers whose starters end come here, so that they can be reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto token = rpc::EnsureAuthToken();
    ASSERT_TRUE(token) << token.error().message();
    token_ = *token;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);

    // The built program under a name of the test's own, with a setup file
    // beside it: the tools hand the helper a fresh environment, so its data
    // and logs directories come from there.
    const fs::path helperDir = dir_.path() / "helper";
    fs::create_directories(helperDir);
    helper_ = helperDir / "zk-lumora-runtime";
    std::error_code ec;
    fs::create_hard_link(kRuntime, helper_, ec);
    if (ec) fs::copy_file(kRuntime, helper_);
    ASSERT_TRUE(lumora::integration::WriteAll(
        helperDir / ".setup.env",
        "DATA_PATH=" + HelperData().string() + "\nLOGS_PATH=" + HelperLogs().string() + "\n"));
    fs::create_directories(dir_.path() / "root-tmp");
  }

  void TearDown() override {
    for (pid_t helper : Helpers()) {
      ::kill(helper, SIGKILL);
      ::waitpid(helper, nullptr, 0);
    }
    if (createdUser_) (void)RunToEnd({kUserdel, kUser}, dir_.path() / "userdel.txt");
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  fs::path HelperData() const { return dir_.path() / "helper-data"; }
  fs::path HelperLogs() const { return dir_.path() / "helper-logs"; }

  // A directory holding only `tool`, a link to the real one, so that the
  // starter's search finds that tool and no other.
  fs::path ToolDir(const char* tool) {
    const fs::path bin = dir_.path() / ("bin-" + fs::path(tool).filename().string());
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0755);
    fs::create_symlink(tool, bin / fs::path(tool).filename());
    return bin;
  }

  // The throwaway user, made on first use and removed after the test.
  void MakeUser() {
    if (::getpwnam(kUser) == nullptr) {
      ASSERT_EQ(RunToEnd({kUseradd, "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                          "/usr/sbin/nologin", kUser},
                         dir_.path() / "useradd.txt"),
                0)
          << lumora::integration::ReadAll(dir_.path() / "useradd.txt");
      createdUser_ = true;
    }
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    userWork_ = dir_.path() / "user-work";
    fs::create_directories(userWork_ / "tmp");
    for (const fs::path& p : {userWork_, userWork_ / "tmp"}) {
      ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
      ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    }
  }

  // The driver's temporary directory (where the token file is made).
  fs::path DriverTmp(bool asUser) const { return asUser ? userWork_ / "tmp" : dir_.path() / "root-tmp"; }

  // Runs the driver to its end, as root or (after MakeUser) as the test
  // user, without a terminal.
  DriverRun RunDriver(const std::string& scope, const std::string& port, const fs::path& tools, bool asUser) {
    std::vector<std::string> args;
    if (asUser) {
      args = {kSetpriv, "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
              "--clear-groups", "--"};
    }
    args.insert(args.end(), {kDriver, scope, port, helper_.string(), tools.string()});
    const fs::path home = asUser ? userWork_ : dir_.path();
    const fs::path output = dir_.path() / "driver-output.txt";
    const pid_t pid =
        Spawn(args,
              {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "TMPDIR=" + DriverTmp(asUser).string(),
               std::string(rpc::kEnvToken) + "=" + token_},
              output);
    DriverRun run;
    if (pid > 0) run.status = Wait(pid, Scaled(60s));
    run.output = lumora::integration::ReadAll(output);
    return run;
  }

  // The started helper answers with this process's token, tells its scope,
  // and ends when asked to.
  void ExpectServingHelper(const std::string& port, const std::string& scope) {
    const std::vector<pid_t> helpers = Helpers();
    ASSERT_EQ(helpers.size(), 1u) << "one helper runs on after its starter ended";
    nlohmann::json reply;
    const lumora::Status ping = rpc::callAtPort(io_.io(), port, "Handler.Ping", true, &reply, 5s);
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(reply, true);
    const lumora::Status asked = rpc::callAtPort(io_.io(), port, "Handler.HelperScope", true, &reply, 5s);
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_EQ(reply, scope);
    struct stat st {};
    ASSERT_EQ(::stat((fs::path("/proc") / std::to_string(helpers[0])).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the helper runs as root";

    const lumora::Status shutdown =
        rpc::callAtPort(io_.io(), port, "Handler.ShutdownPrivilegedHelper", true, &reply, 5s);
    ASSERT_TRUE(shutdown) << shutdown.error().message();
    const std::optional<int> status = Wait(helpers[0], Scaled(10s));
    ASSERT_TRUE(status) << "the helper did not end when asked to";
    EXPECT_EQ(*status, 0);
    const std::string log = ReadTree(HelperLogs());
    EXPECT_THAT(log, HasSubstr("Privileged RPC helper listening on 127.0.0.1:" + port));
    EXPECT_THAT(log, Not(HasSubstr(token_))) << "the token is never logged";
  }

  // The started helper's log files, joined.
  static std::string ReadTree(const fs::path& dir) {
    std::string text;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) text += lumora::integration::ReadAll(it->path());
    }
    return text;
  }

  // Start succeeded, the helper took the token file away before it
  // answered, and nothing of the token stays behind.
  void ExpectStarted(const DriverRun& run, bool asUser) {
    ASSERT_TRUE(run.status) << run.output;
    EXPECT_EQ(*run.status, 0) << run.output;
    EXPECT_EQ(run.result(), "ok") << run.output;
    EXPECT_THAT(run.output, HasSubstr("answered: yes"));
    EXPECT_THAT(run.output, HasSubstr("token file after the answer: gone")) << "the helper deletes it";
    EXPECT_THAT(TokenDirs(DriverTmp(asUser)), IsEmpty());
  }

  // Start failed with the tool's own words, no helper runs and no token
  // file is left.
  void ExpectRefused(const DriverRun& run, std::string_view words, bool asUser) {
    ASSERT_TRUE(run.status) << run.output;
    EXPECT_EQ(*run.status, 1) << run.output;
    EXPECT_EQ(run.result(), words) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("token file: ")));
    EXPECT_THAT(TokenDirs(DriverTmp(asUser)), IsEmpty()) << "the token file goes with the failed start";
    EXPECT_THAT(Helpers(), IsEmpty());
  }

  lumora::testing::test_support::TempDir dir_{"lumora-elevation-"};
  lumora::foundation::io_threads::IoThreads io_{1};
  fs::path helper_;
  std::string token_;
  bool createdUser_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path userWork_;
};

std::string FreePort() {
  auto port = rpc::AvailableLoopbackPort();
  return port ? *port : std::string();
}

TEST_F(Elevation, RootRaisesAHelperThroughSudoWithoutBeingAsked) {
  if (::access(kSudo, X_OK) != 0) GTEST_SKIP() << kSudo << " is not installed";
  const fs::path tools = ToolDir(kSudo);
  struct Case {
    const char* scope;
    const char* served;
  };
  for (const Case& c : {Case{" service ", "service"}, Case{"bogus", "system"}}) {
    SCOPED_TRACE(c.scope);
    const std::string port = FreePort();
    ASSERT_FALSE(port.empty());
    const DriverRun run = RunDriver(c.scope, port, tools, false);
    ASSERT_NO_FATAL_FAILURE(ExpectStarted(run, false));
    ASSERT_NO_FATAL_FAILURE(ExpectServingHelper(port, c.served));
  }
}

TEST_F(Elevation, SudoRefusesAUserWithoutATerminalAndStartReportsItsWords) {
  if (::access(kSudo, X_OK) != 0) GTEST_SKIP() << kSudo << " is not installed";
  ASSERT_NO_FATAL_FAILURE(MakeUser());
  const DriverRun run = RunDriver("service", FreePort(), ToolDir(kSudo), true);
  ExpectRefused(run, kSudoWithoutTerminal, true);
}

// pkexec, with polkitd on a system bus of the test's own.
class ElevationThroughPkexec : public Elevation {
 protected:
  void SetUp() override {
    Elevation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(kPkexec, X_OK) != 0) GTEST_SKIP() << kPkexec << " is not installed";
    if (std::string problem = lumora::testing::system_bus::SystemBusProblem(); !problem.empty()) {
      GTEST_SKIP() << problem;
    }
    auto bus = lumora::testing::system_bus::SystemBus::Start(Scaled(10s));
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(bus).value();
    const lumora::Status polkit = bus_->StartPolkit(Scaled(20s));
    ASSERT_TRUE(polkit) << polkit.error().message();
  }
  void TearDown() override {
    Elevation::TearDown();
    if (bus_) bus_->Stop();
  }

  std::unique_ptr<lumora::testing::system_bus::SystemBus> bus_;
};

TEST_F(ElevationThroughPkexec, RootRaisesAHelperWithoutAnAgent) {
  const std::string port = FreePort();
  ASSERT_FALSE(port.empty());
  const DriverRun run = RunDriver("vpn-driver", port, ToolDir(kPkexec), false);
  ASSERT_NO_FATAL_FAILURE(ExpectStarted(run, false)) << bus_->Log();
  ASSERT_NO_FATAL_FAILURE(ExpectServingHelper(port, "vpn-driver"));
}

TEST_F(ElevationThroughPkexec, AUserWithoutAnAgentOrATerminalIsRefusedAndStartReportsItsWords) {
  ASSERT_NO_FATAL_FAILURE(MakeUser());
  const DriverRun run = RunDriver("service", FreePort(), ToolDir(kPkexec), true);
  ExpectRefused(run, kPkexecWithoutAgent, true);
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  // Before any thread exists: the system bus of the pkexec tests is
  // mounted in this namespace only, and every thread and child shares it.
  if (!listing && ::geteuid() == 0) lumora::testing::stand_ins::EnterPrivateMounts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
