#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "privileged/helper/helper.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/rpc.hpp"
#include "privileged/rpc/token.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::privileged::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::test_support::Eventually;
using testing::test_support::ReadFile;
using testing::test_support::Scaled;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;

const std::string kToken(64, '7');
const std::string kDeviceSecret = "device-secret-4711";
const std::string kStandIn = LUMORA_ELEVATION_STAND_IN;

// One run of the stand-in as its record file shows it.
struct ToolRun {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int uid = -1;
  int pid = -1;
  int sid = -1;
};

std::vector<ToolRun> ReadRuns(const fs::path& file) {
  std::vector<ToolRun> runs;
  std::string text = ReadFile(file);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line == "tool") {
      runs.emplace_back();
    } else if (!runs.empty() && line.starts_with("argv ")) {
      runs.back().argv.push_back(line.substr(5));
    } else if (!runs.empty() && line.starts_with("env ")) {
      runs.back().env.push_back(line.substr(4));
    } else if (!runs.empty() && line.starts_with("uid ")) {
      runs.back().uid = std::stoi(line.substr(4));
    } else if (!runs.empty() && line.starts_with("pid ")) {
      runs.back().pid = std::stoi(line.substr(4));
    } else if (!runs.empty() && line.starts_with("sid ")) {
      runs.back().sid = std::stoi(line.substr(4));
    }
  }
  return runs;
}

// The token directories left under `dir`.
std::vector<std::string> TokenDirs(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kTokenDirPrefix)) found.push_back(name);
  }
  return found;
}

// A directory of stand-in tools, a temporary directory for the token and a
// record of every run.
class HelperStart : public ::testing::Test {
 protected:
  void Tools(const std::vector<std::string>& names) {
    fs::create_directories(bin_);
    for (const std::string& name : names) fs::create_symlink(kStandIn, bin_ / name);
  }

  StartConfig Config(std::vector<std::string> extraEnv = {}) {
    StartConfig config = NewStartConfig({WithPort(" 4242 ")});
    config.searchPath = bin_.string();
    config.executable = kStandIn;
    config.tempDir = tmp_;
    // The caller's environment holds every privileged RPC variable; none
    // may reach the tool.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "LUMORA_STAND_IN_RECORD=" + record_.string(),
                                    "ZK_LUMORA_PRIVILEGED_RPC_TOKEN=" + kToken,
                                    "ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE=/tmp/elsewhere",
                                    "ZK_LUMORA_PRIVILEGED_RPC_PORT=1",
                                    "ZK_LUMORA_PRIVILEGED_RPC_SCOPE=system",
                                    "ZK_LUMORA_PRIVILEGED_RPC_HELPER=1",
                                    "ZK_LUMORA_PRIVILEGED_RPC=1",
                                    "SECRET_KEY=" + kDeviceSecret,
                                    "TURN_PASSWORD=" + kDeviceSecret,
                                    "KEEP=me"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    config.environment = env;
    return config;
  }

  TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path tmp_ = [this] {
    fs::create_directories(dir_.path() / "tmp");
    return dir_.path() / "tmp";
  }();
  fs::path record_ = dir_.path() / "record";
  ScopedEnv token_{rpc::kEnvToken, kToken.c_str()};
};

TEST_F(HelperStart, TheTokenFileIsPrivateAndGoesWithItsHolder) {
  {
    ScopedEnv none(rpc::kEnvToken, nullptr);
    auto made = createRPCTokenFile(tmp_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), rpc::kErrTokenNotAvailable);
    EXPECT_THAT(TokenDirs(tmp_), IsEmpty()) << "nothing is made without a token";
  }
  auto made = createRPCTokenFile(tmp_);
  ASSERT_TRUE(made) << made.error().message();
  TokenFile file = std::move(made).value();
  struct stat dirStat {};
  struct stat fileStat {};
  ASSERT_EQ(::lstat(file.dir().c_str(), &dirStat), 0);
  ASSERT_EQ(::lstat(file.path().c_str(), &fileStat), 0);
  EXPECT_EQ(file.dir().parent_path(), tmp_);
  EXPECT_THAT(file.dir().filename().string(), StartsWith(std::string(kTokenDirPrefix)));
  EXPECT_TRUE(S_ISDIR(dirStat.st_mode));
  EXPECT_EQ(dirStat.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(fileStat.st_mode));
  EXPECT_EQ(fileStat.st_mode & 07777, 0600u);
  EXPECT_EQ(fileStat.st_uid, ::geteuid());
  EXPECT_EQ(ReadFile(file.path()), kToken) << "exactly the token, no newline";

  TokenFile moved = std::move(file);
  EXPECT_TRUE(file.path().empty());
  EXPECT_TRUE(fs::exists(moved.path()));
  const fs::path dir = moved.dir();
  {
    // A helper that adopted the token has deleted the file already.
    TokenFile adopted = std::move(moved);
    fs::remove(adopted.path());
  }
  EXPECT_FALSE(fs::exists(dir)) << "the private directory goes too";
  {
    auto unused = createRPCTokenFile(tmp_);
    ASSERT_TRUE(unused);
  }
  EXPECT_THAT(TokenDirs(tmp_), IsEmpty()) << "a token no helper adopted does not stay on disk";
}

TEST(HelperEnvironment, ThePrivilegedRpcVariablesAndTheDeviceSecretsNeverReachTheElevationTool) {
  const std::vector<std::string> env = {
      "ZK_LUMORA_PRIVILEGED_RPC_TOKEN=t",
      "HOME=/root",
      "ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE=f",
      "ZK_LUMORA_PRIVILEGED_RPC_PORT=1",
      "NOEQUALS",
      "ZK_LUMORA_PRIVILEGED_RPC_SCOPE=s",
      "ZK_LUMORA_PRIVILEGED_RPC_HELPER=1",
      "ZK_LUMORA_PRIVILEGED_RPC=1",
      // Any other variable of the privileged RPC's family is one of the
      // process launcher's secrets too.
      "ZK_LUMORA_PRIVILEGED_RPC_TOKENX=x",
      "SECRET_KEY=device-key",
      "PASSWORD=p",
      "SETTINGS_PASSWORD=p",
      "CONNECTIONS_PASSWORD=p",
      "TURN_USERNAME=u",
      "TURN_PASSWORD=p",
      "DISPLAY=:0",
      // Names are compared exactly: look-alikes stay.
      "MY_PASSWORD=kept",
      "SECRET_KEYS=kept",
      "PASSWORD",
  };
  EXPECT_THAT(sanitizedElevationEnv(env),
              ElementsAreArray({"HOME=/root", "NOEQUALS", "DISPLAY=:0", "MY_PASSWORD=kept",
                                "SECRET_KEYS=kept", "PASSWORD"}));
}

TEST_F(HelperStart, TheFirstToolFoundRunsTheHelperCommandAndTheTokenWaitsForTheHelper) {
  struct Case {
    std::vector<std::string> tools;
    const char* used;
    const char* scope;
    const char* helperScope;
  };
  const Case cases[] = {
      {{"sudo", "gksudo", "pkexec"}, "pkexec", " service ", "service"},
      {{"sudo", "gksudo"}, "gksudo", "vpn-driver", "vpn-driver"},
      {{"sudo"}, "sudo", "anything", "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    fs::remove_all(bin_);
    fs::remove(record_);
    Tools(c.tools);
    auto started = Start(platform::process_launcher::SystemLauncher(), c.scope, Config());
    ASSERT_TRUE(started) << started.error().message();
    const std::vector<ToolRun> runs = ReadRuns(record_);
    ASSERT_EQ(runs.size(), 1u);
    const ToolRun& run = runs.front();

    std::vector<std::string> want = {(bin_ / c.used).string()};
    if (std::string_view(c.used) == "gksudo") want.emplace_back("--");
    const std::vector<std::string> rest = {
        "--fork",
        std::string(kEnvProgram),
        "ZK_LUMORA_PRIVILEGED_RPC_HELPER=1",
        "ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE=" + started->path().string(),
        "ZK_LUMORA_PRIVILEGED_RPC_PORT=4242",
        std::string("ZK_LUMORA_PRIVILEGED_RPC_SCOPE=") + c.helperScope,
        kStandIn,
        "-privilegedRpcServer",
    };
    ASSERT_GE(run.argv.size(), want.size() + 1 + rest.size());
    EXPECT_EQ(std::vector<std::string>(run.argv.begin(), run.argv.begin() + want.size()), want);
    EXPECT_EQ(fs::path(run.argv[want.size()]).filename(), "setsid");
    EXPECT_EQ(std::vector<std::string>(run.argv.begin() + want.size() + 1, run.argv.end()), rest);

    for (const std::string& entry : run.env) {
      EXPECT_THAT(entry, Not(StartsWith("ZK_LUMORA_PRIVILEGED_RPC"))) << "handed to the tool";
      EXPECT_THAT(entry, Not(HasSubstr(kToken)));
      EXPECT_THAT(entry, Not(HasSubstr(kDeviceSecret)));
    }
    EXPECT_THAT(run.env, Contains("KEEP=me"));
    EXPECT_EQ(ReadFile(started->path()), kToken) << "left for the helper";
    struct stat fileStat {};
    ASSERT_EQ(::lstat(started->path().c_str(), &fileStat), 0);
    EXPECT_EQ(fileStat.st_mode & 07777, 0600u);
  }
}

TEST_F(HelperStart, AFailingOrMissingToolLeavesNoTokenFile) {
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    std::vector<std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {"dismissed dialog",
       {"pkexec"},
       {"LUMORA_STAND_IN_MESSAGE=  Request dismissed  "},
       "Request dismissed"},
      {"no tool", {}, {}, std::string(kErrNoElevationTool)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin_);
    Tools(c.tools);
    auto started = Start(platform::process_launcher::SystemLauncher(), "service", Config(c.env));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_THAT(TokenDirs(tmp_), IsEmpty());
  }

  Tools({"pkexec"});
  fs::remove(record_);
  StartConfig badPort = Config();
  badPort.Port = "42588 --x";
  EXPECT_FALSE(Start(platform::process_launcher::SystemLauncher(), "service", badPort));
  StartConfig withAssignment = Config();
  withAssignment.executable = "/opt/a=b/zk-lumora-runtime";
  EXPECT_FALSE(Start(platform::process_launcher::SystemLauncher(), "service", withAssignment))
      << "env would take the path for an assignment";
  EXPECT_THAT(TokenDirs(tmp_), IsEmpty());
  EXPECT_THAT(ReadRuns(record_), IsEmpty()) << "no tool ran for a refused start";
}

// Every form detaches the helper the same way: the tool runs setsid, which
// puts the helper in a session of its own and ends at once, so the tool
// returns while the helper runs on. gksudo, which has no launch script of
// its own here, gets "--" first so that it never reads the command as its
// options.
TEST_F(HelperStart, TheStarterReturnsWhileTheHelperRunsOnInASessionOfItsOwn) {
  for (const char* tool : {"pkexec", "gksudo", "sudo"}) {
    SCOPED_TRACE(tool);
    fs::remove_all(bin_);
    fs::remove(record_);
    Tools({tool});
    const auto begin = std::chrono::steady_clock::now();
    auto started =
        Start(platform::process_launcher::SystemLauncher(), "service", Config({"LUMORA_STAND_IN_EXEC=1"}));
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, Scaled(20s)) << "the helper stays up for 60 s";

    std::vector<ToolRun> runs;
    ASSERT_TRUE(Eventually(
        [&] {
          runs = ReadRuns(record_);
          return runs.size() == 2 && runs[1].pid > 0;
        },
        Scaled(10s)));
    const ToolRun& run = runs[0];
    ASSERT_GE(run.argv.size(), 3u);
    if (std::string_view(tool) == "gksudo") {
      EXPECT_EQ(run.argv[1], "--") << "the first argument gksudo sees";
      EXPECT_EQ(fs::path(run.argv[2]).filename(), "setsid");
    } else {
      EXPECT_EQ(fs::path(run.argv[1]).filename(), "setsid");
    }
    const ToolRun& helper = runs[1];
    ASSERT_GE(helper.argv.size(), 2u);
    EXPECT_EQ(helper.argv[1], "-privilegedRpcServer");
    EXPECT_EQ(::kill(helper.pid, 0), 0) << "still running after Start returned";
    EXPECT_EQ(helper.sid, helper.pid) << "setsid made it a session leader";
    EXPECT_NE(helper.sid, ::getsid(0));
    EXPECT_THAT(helper.env, Contains("ZK_LUMORA_PRIVILEGED_RPC_HELPER=1"));
    EXPECT_THAT(helper.env, Contains("ZK_LUMORA_PRIVILEGED_RPC_SCOPE=service"));
    EXPECT_THAT(helper.env, Contains("ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE=" + started->path().string()));
    EXPECT_THAT(helper.env, Not(Contains("ZK_LUMORA_PRIVILEGED_RPC_TOKEN=" + kToken)));
    EXPECT_EQ(::kill(helper.pid, SIGKILL), 0);
  }
}

}  // namespace
}  // namespace lumora::privileged::helper
