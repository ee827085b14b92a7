// Installing the runtime's system service from a runtime that runs as an
// unprivileged user: the App finds no privileged endpoint, starts an
// on-demand "service" helper through the elevation tool (a pkexec stand-in
// installed set-user-ID root in the test's own directory), the real helper
// role of the test build runs as root and performs the installation with the
// recording service stand-in, and is told to stop afterwards. Needs root (to
// make the user and the set-user-ID tool); skipped otherwise.

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_processes.hpp"
#include "privileged/rpc/port.hpp"
#include "runtime_harness.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::ThrowawayUser;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kHelperExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr const char* kDriver = LUMORA_SERVICE_COMMAND_DRIVER;
constexpr const char* kStandIn = LUMORA_ELEVATION_STAND_IN;
constexpr const char* kUser = "lumora-svc-test";

class PrivilegedServiceHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user and a set-user-ID elevation tool";
    if (std::string missing = ThrowawayUser::MissingTool(); !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
    // Descendants whose parent ends come here, so that the helper's exit
    // status can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string problem = user_.Make();
    ASSERT_EQ(problem, "");
  }

  void TearDown() override {
    lumora::integration::EndChildren();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  lumora::testing::test_support::TempDir dir_{"lumora-service-helper-"};
  ThrowawayUser user_{kUser, dir_.path()};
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
  ASSERT_EQ(::chown(pkexec.c_str(), 0, user_.gid()), 0);
  ASSERT_EQ(::chmod(pkexec.c_str(), 04750), 0);
  for (const fs::path& p : {work, work / "tmp"}) ASSERT_TRUE(user_.Own(p)) << p;

  auto port = lumora::privileged::rpc::AvailableLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  const fs::path output = dir_.path() / "driver-output.txt";
  std::vector<std::string> args = user_.AsUser();
  args.insert(args.end(), {kDriver, *port, kHelperExecutable, bin.string(), work.string()});
  const pid_t driver = lumora::integration::SpawnInto(
      args,
      {"PATH=/usr/bin:/bin", "HOME=" + work.string(), "TMPDIR=" + (work / "tmp").string(),
       "LUMORA_TEST_SERVICE_RECORD=" + (work / "record").string(), "LUMORA_STAND_IN_EXEC=1",
       "LUMORA_STAND_IN_RECORD=" + (work / "tools").string(), "DATA_PATH=" + (work / "helper-data").string(),
       "LOGS_PATH=" + (work / "helper-logs").string()},
      output);
  ASSERT_GT(driver, 0);
  const std::optional<int> status =
      lumora::integration::AwaitChild(driver, lumora::testing::test_support::Scaled(60s));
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
  EXPECT_THAT(tools, HasSubstr("uid " + std::to_string(user_.uid()) + "\n"))
      << "the tool was run by the test user";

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
  const std::string helperLog = lumora::integration::ReadTree(work / "helper-logs");
  EXPECT_THAT(helperLog, HasSubstr("Privileged RPC operation: service:install scope=service"));
  EXPECT_THAT(helperLog, HasSubstr("Privileged RPC operation: helper:shutdown scope=service"));

  for (const auto& entry : fs::directory_iterator(work / "tmp")) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("zk-lumora-rpc-token-")))
        << "the token file and its directory are gone";
  }
}

}  // namespace
