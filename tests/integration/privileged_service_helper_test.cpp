// Installing the runtime's system service from a runtime that runs as an
// unprivileged user: the App finds no privileged endpoint, starts an
// on-demand "service" helper through the elevation tool (a pkexec stand-in
// installed set-user-ID root in the test's own directory), the real helper
// role of the test build runs as root and performs the installation with the
// recording service stand-in, and is told to stop afterwards. Needs root (to
// make the user and the set-user-ID tool); skipped otherwise.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "privileged/rpc/port.hpp"
#include "runtime_harness.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kHelperExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr const char* kDriver = LUMORA_SERVICE_COMMAND_DRIVER;
constexpr const char* kStandIn = LUMORA_ELEVATION_STAND_IN;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kUser = "lumora-svc-test";

// Starts the program with the environment, its output into `output`.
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
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of the child, waited for at most `deadline`.
std::optional<int> Wait(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

int RunToEnd(const std::vector<std::string>& args, const fs::path& output) {
  const pid_t pid = Spawn(args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, output);
  if (pid < 0) return -1;
  return Wait(pid, 60s).value_or(-1);
}

// The children of this process that are still there (the helper is
// reparented here when the process that started it ends).
std::vector<pid_t> Children() {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

std::string ReadTree(const fs::path& dir) {
  std::string text;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) text += lumora::integration::ReadAll(it->path());
  }
  return text;
}

class PrivilegedServiceHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user and a set-user-ID elevation tool";
    for (const char* tool : {kSetpriv, kUseradd, kUserdel}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    // Descendants whose parent ends come here, so that the helper's exit
    // status can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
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
  }

  void TearDown() override {
    for (pid_t child : Children()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    if (createdUser_) (void)RunToEnd({kUserdel, kUser}, dir_.path() / "userdel.txt");
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  lumora::testing::test_support::TempDir dir_{"lumora-service-helper-"};
  bool createdUser_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(PrivilegedServiceHelper, AnUnprivilegedRuntimeInstallsTheServiceThroughAServiceHelperRunningAsRoot) {
  const fs::path bin = dir_.path() / "bin";
  const fs::path work = dir_.path() / "work";
  fs::create_directories(bin);
  fs::create_directories(work / "tmp");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  struct statvfs fsInfo {};
  ASSERT_EQ(::statvfs(bin.c_str(), &fsInfo), 0);
  if ((fsInfo.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << "the temporary directory does not honour set-user-ID";
  // The elevation tool: runnable by the test user's group only.
  const fs::path pkexec = bin / "pkexec";
  fs::copy_file(kStandIn, pkexec);
  ASSERT_EQ(::chown(pkexec.c_str(), 0, gid_), 0);
  ASSERT_EQ(::chmod(pkexec.c_str(), 04750), 0);
  for (const fs::path& p : {work, work / "tmp"}) {
    ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
  }

  auto port = lumora::privileged::rpc::AvailableLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  const fs::path output = dir_.path() / "driver-output.txt";
  const pid_t driver =
      Spawn({kSetpriv, "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
             "--", kDriver, *port, kHelperExecutable, bin.string(), work.string()},
            {"PATH=/usr/bin:/bin", "HOME=" + work.string(), "TMPDIR=" + (work / "tmp").string(),
             "LUMORA_TEST_SERVICE_RECORD=" + (work / "record").string(), "LUMORA_STAND_IN_EXEC=1",
             "LUMORA_STAND_IN_RECORD=" + (work / "tools").string(),
             "DATA_PATH=" + (work / "helper-data").string(), "LOGS_PATH=" + (work / "helper-logs").string()},
            output);
  ASSERT_GT(driver, 0);
  const std::optional<int> status = Wait(driver, lumora::testing::test_support::Scaled(60s));
  const std::string said = lumora::integration::ReadAll(output);
  ASSERT_TRUE(status) << said;
  EXPECT_EQ(*status, 0) << said;
  EXPECT_THAT(said, HasSubstr("result: ok"));
  EXPECT_THAT(said, Not(HasSubstr("falling back")));

  EXPECT_EQ(lumora::integration::ReadAll(work / "record"), "install uid=0\n")
      << "installed by the root helper";
  EXPECT_FALSE(fs::exists(work / "fallback")) << "the in-process fallback never ran";
  const std::string tools = lumora::integration::ReadAll(work / "tools");
  EXPECT_THAT(tools, HasSubstr("argv " + pkexec.string() + "\n"));
  EXPECT_THAT(tools, HasSubstr("uid " + std::to_string(uid_) + "\n")) << "the tool was run by the test user";

  // The helper was told to stop once the command was done, and ended.
  std::optional<int> helperStatus;
  ASSERT_TRUE(lumora::testing::test_support::Eventually(
      [&] {
        int st = 0;
        const pid_t done = ::waitpid(-1, &st, WNOHANG);
        if (done > 0 && WIFEXITED(st)) helperStatus = WEXITSTATUS(st);
        return helperStatus.has_value();
      },
      lumora::testing::test_support::Scaled(10s)))
      << "the helper is still running";
  EXPECT_EQ(*helperStatus, 0);
  const std::string helperLog = ReadTree(work / "helper-logs");
  EXPECT_THAT(helperLog, HasSubstr("Privileged RPC operation: service:install scope=service"));
  EXPECT_THAT(helperLog, HasSubstr("Privileged RPC operation: helper:shutdown scope=service"));

  for (const auto& entry : fs::directory_iterator(work / "tmp")) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("zk-lumora-rpc-token-")))
        << "the token file and its directory are gone";
  }
}

}  // namespace
