#include "foundation/setup/setup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::foundation::setup {
namespace {
namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::StartsWith;

using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

// A directory on a file system mounted apart from "/" (a tmpfs), or
// nullopt when this machine has none.
std::optional<std::string> SeparateMount() {
  struct stat root {};
  struct stat shm {};
  struct stat dev {};
  if (::stat("/", &root) != 0 || ::stat("/dev/shm", &shm) != 0 || ::stat("/dev", &dev) != 0)
    return std::nullopt;
  if (shm.st_dev == root.st_dev || shm.st_dev == dev.st_dev) return std::nullopt;
  return "/dev/shm";
}

// Every setup key and the user-directory variables are cleared for a test.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_support::InitLogger({.Silent = true});
    for (const char* name :
         {"TAP_DEVICE", "DATA_PATH", "LOGS_PATH", "RPC_PORT", "UDP_BROADCAST_PORT", "SSL_ENABLED",
          "SIGNAL_SERVER_URL", "STUN_SERVER_URL", "TURN_SERVER_URL", "TURN_USERNAME", "TURN_PASSWORD"}) {
      env_.Unset(name);
    }
  }
  void Set(const char* name, const char* value) { env_.Set(name, value); }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(SetupTest, DefaultsWithoutFileOrEnvironment) {
  setup::Setup s(dir_.File(".setup.env"), "/");
  EXPECT_EQ(s.TapDevice, "zkl0");
  EXPECT_EQ(s.RpcPort, "42588");
  EXPECT_EQ(s.UdpBroadcastPort, "8830");
  EXPECT_TRUE(s.SslEnabled);
  EXPECT_EQ(s.DataPath, "/var/lib/zk-lumora");
  EXPECT_EQ(s.LogsPath, "/var/log/zk-lumora");
  EXPECT_FALSE(s.DataPathConfigured());
  EXPECT_FALSE(s.LogsPathConfigured());
  EXPECT_EQ(s.TurnUsername, "");
  EXPECT_EQ(s.TurnPassword, "");
  // The deployment's endpoints keep their fixed schemes and ports.
  EXPECT_THAT(s.SignalServerUrl, StartsWith("wss://"));
  EXPECT_THAT(s.StunServerUrl, StartsWith("stun:"));
  EXPECT_THAT(s.StunServerUrl, EndsWith(":5349"));
  EXPECT_THAT(s.TurnServerUrl, StartsWith("turn:"));
  EXPECT_THAT(s.TurnServerUrl, EndsWith(":5349"));
  EXPECT_THAT(s.RestfulApiUrl, StartsWith("https://"));
  EXPECT_THAT(s.RestfulApiUrl, EndsWith("/"));
  EXPECT_EQ(s.CheckRequestsInterval, 3000);
  EXPECT_EQ(s.StatusInterval, 50000);
  EXPECT_EQ(s.SecretKey.size(), 9u);
  EXPECT_FALSE(s.MqttBrokerName.empty());
}

TEST_F(SetupTest, FileAndEnvironmentFillTheFileSectionOnly) {
  const std::string file = dir_.File(".setup.env");
  WriteFile(file,
            "TAP_DEVICE=tap9\nDATA_PATH=/srv/data\nRPC_PORT=1234\nSSL_ENABLED=maybe\n"
            "TURN_USERNAME=\"from-file\"\n");
  Set("TURN_USERNAME", "from-env");
  Set("LOGS_PATH", "/srv/logs");
  setup::Setup s(file, "/");
  EXPECT_EQ(s.TapDevice, "tap9");
  EXPECT_EQ(s.DataPath, "/srv/data");
  EXPECT_EQ(s.LogsPath, "/srv/logs");
  EXPECT_TRUE(s.DataPathConfigured());
  EXPECT_TRUE(s.LogsPathConfigured());
  EXPECT_EQ(s.RpcPort, "1234");
  EXPECT_TRUE(s.SslEnabled);  // a bad value falls back to the default
  EXPECT_EQ(s.TurnUsername, "from-env");

  // The fixed section cannot be changed from outside, and reloading keeps it.
  const std::string secret = s.SecretKey;
  s.SecretKey = "changed";
  s.CheckRequestsInterval = 1;
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(s.SecretKey, secret);
  EXPECT_EQ(s.CheckRequestsInterval, 3000);
}

TEST_F(SetupTest, EmptyDataPathCountsAsConfiguredButTakesTheDefault) {
  Set("DATA_PATH", "");
  setup::Setup s(dir_.File(".setup.env"), "/");
  EXPECT_TRUE(s.DataPathConfigured());
  EXPECT_FALSE(s.LogsPathConfigured());
  EXPECT_EQ(s.DataPath, "/var/lib/zk-lumora");
}

TEST_F(SetupTest, UnreadableFileKeepsEnvironmentAndDefaults) {
  const std::string file = dir_.File(".setup.env");
  WriteFile(file, "RPC_PORT=1\nnot a setting\n");
  Set("TAP_DEVICE", "envtap");
  setup::Setup s(file, "/");
  EXPECT_EQ(s.TapDevice, "envtap");
  EXPECT_EQ(s.RpcPort, "42588");
  EXPECT_TRUE(s.SslEnabled);
  EXPECT_EQ(s.DataPath, "/var/lib/zk-lumora");
}

TEST_F(SetupTest, SaveWritesExactlyTheElevenFileKeysSorted) {
  const std::string file = dir_.File(".setup.env");
  setup::Setup s(file, "/");
  s.TurnPassword = "pa$$";
  ASSERT_TRUE(s.Save());
  std::vector<std::string> keys;
  std::stringstream ss(ReadFile(file));
  for (std::string line; std::getline(ss, line);) keys.push_back(line.substr(0, line.find('=')));
  EXPECT_EQ(keys, (std::vector<std::string>{"DATA_PATH", "LOGS_PATH", "RPC_PORT", "SIGNAL_SERVER_URL",
                                            "SSL_ENABLED", "STUN_SERVER_URL", "TAP_DEVICE", "TURN_PASSWORD",
                                            "TURN_SERVER_URL", "TURN_USERNAME", "UDP_BROADCAST_PORT"}));
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("RPC_PORT=42588\n"), std::string::npos);
  EXPECT_NE(text.find("UDP_BROADCAST_PORT=8830\n"), std::string::npos);
  EXPECT_EQ(text.find(s.SecretKey), std::string::npos);

  setup::Setup back(file, "/");
  EXPECT_EQ(back.TurnPassword, "pa$$");
  EXPECT_TRUE(back.DataPathConfigured());
}

TEST_F(SetupTest, HasConfigValue) {
  const std::string file = dir_.File(".setup.env");
  WriteFile(file, "IN_FILE=1\nEMPTY_IN_FILE=\n");
  const std::string bad = dir_.File("bad.env");
  WriteFile(bad, "IN_FILE=1\n'broken\n");
  Set("SETUP_TEST_IN_ENV", "");
  struct Case {
    std::string file;
    std::string key;
    bool expected;
  };
  const std::vector<Case> cases = {
      {file, "IN_FILE", true},
      {file, "  IN_FILE ", true},
      {file, "EMPTY_IN_FILE", true},
      {file, "ABSENT", false},
      {file, "   ", false},
      {"", "SETUP_TEST_IN_ENV", true},
      {file, " SETUP_TEST_IN_ENV", true},
      {"  ", "IN_FILE", false},
      {dir_.File("missing.env"), "IN_FILE", false},
      {bad, "IN_FILE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasConfigValue(c.file, c.key), c.expected) << "'" << c.file << "' '" << c.key << "'";
  }
}

TEST_F(SetupTest, LeaseFilePathFollowsTheDataPath) {
  const std::string file = dir_.File(".setup.env");
  WriteFile(file, "DATA_PATH=/srv/data/\n");
  EXPECT_EQ(LeaseFilePath(file, "/"), "/srv/data/dnsmasq.leases");
  EXPECT_EQ(LeaseFilePath(dir_.File("none.env"), "/"), "/var/lib/zk-lumora/dnsmasq.leases");
}

TEST(MountPoint, BlankMissingAndRoot) {
  for (const std::string blank : {"", "   ", "\t\n"}) {
    auto r = mountPointForPath(blank);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
  }
  auto missing = mountPointForPath("/nonexistent-setup-test/dir");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));

  auto root = mountPointForPath("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "/");

  EXPECT_EQ(defaultLinuxRuntimeBaseDir("/"), "/var");
  EXPECT_EQ(defaultLinuxRuntimeBaseDir(""), "/var");
  EXPECT_EQ(defaultLinuxRuntimeBaseDir("/nonexistent-setup-test"), "/var");
  EXPECT_EQ(DefaultSystemDataPath("/"), "/var/lib/zk-lumora");
  EXPECT_EQ(DefaultSystemLogsPath("/"), "/var/log/zk-lumora");
}

TEST_F(SetupTest, SeparateFileSystemKeepsDataOnIt) {
  auto mount = SeparateMount();
  if (!mount) GTEST_SKIP() << "no separately mounted file system (tmpfs on /dev/shm) here";
  TempDir install("setup-test-", *mount);
  ASSERT_TRUE(install.ok());
  fs::create_directories(install.File("bin"));
  const std::string exe_dir = install.File("bin");
  for (const std::string& path : {exe_dir, "  " + exe_dir + "/./../bin/ ", exe_dir + "//"}) {
    auto r = mountPointForPath(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(*r, *mount) << path;
  }
  EXPECT_EQ(defaultLinuxRuntimeBaseDir(exe_dir), *mount + "/var");
  setup::Setup s(dir_.File(".setup.env"), exe_dir);
  EXPECT_EQ(s.DataPath, *mount + "/var/lib/zk-lumora");
  EXPECT_EQ(s.LogsPath, *mount + "/var/log/zk-lumora");
}

TEST(UserRuntimeBaseDir, FallsBackFromStateHomeToHomeToTmp) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* tmpdir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/state", "/home/u", "/t", "/state/zk-lumora"},
      {"  /state/ ", "/home/u", "/t", "/state/zk-lumora"},
      {"   ", "/home/u", "/t", "/home/u/.local/state/zk-lumora"},
      {nullptr, "/home/u/", "/t", "/home/u/.local/state/zk-lumora"},
      {nullptr, "  ", "/t", "/t/zk-lumora"},
      {nullptr, nullptr, "/t", "/t/zk-lumora"},
      {nullptr, nullptr, "", "/tmp/zk-lumora"},
      {nullptr, nullptr, nullptr, "/tmp/zk-lumora"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(defaultUserRuntimeBaseDir(), c.expected) << c.expected;
    EXPECT_EQ(DefaultUserDataPath(), c.expected + "/data");
    EXPECT_EQ(DefaultUserLogsPath(), c.expected + "/logs");
  }
}

}  // namespace
}  // namespace lumora::foundation::setup
