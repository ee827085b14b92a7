// Runs the built zk-lumora-runtime: option errors, the version output and the
// single-instance lock, each run with its own data and logs directories.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/single_instance/single_instance.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/test_support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_EXE;

// Variables of this process that would change what the program does.
bool Dropped(std::string_view entry) {
  constexpr std::string_view kPrefixes[] = {"DATA_PATH=", "LOGS_PATH=", "ZK_LUMORA_",
                                            "IS_DEVELOPMENT=", "RPC_PORT="};
  for (std::string_view p : kPrefixes) {
    if (entry.starts_with(p)) return true;
  }
  return false;
}

class RuntimeCli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  fs::path DataDir() const { return dir_.path() / "data"; }
  fs::path LogsDir() const { return dir_.path() / "logs"; }

  lumora::platform::process_launcher::ProcessOutput Start(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!Dropped(*e)) env.emplace_back(*e);
    }
    env.push_back("DATA_PATH=" + DataDir().string());
    env.push_back("LOGS_PATH=" + LogsDir().string());
    args.insert(args.begin(), kExecutable);
    auto out = lumora::platform::process_launcher::RunProcess(args, {.environment = env, .timeout = 30s});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : lumora::platform::process_launcher::ProcessOutput{};
  }

  lumora::testing::test_support::TempDir dir_{"runtime-cli-"};
};

TEST_F(RuntimeCli, UnknownOptionGivesUsageAndStatusTwo) {
  const auto out = Start({"-zz"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_THAT(out.output, HasSubstr("unknown option: -zz"));
  EXPECT_THAT(out.output, HasSubstr("Usage of zk-lumora-runtime:"));
  EXPECT_THAT(out.output, HasSubstr("Print the software version and quit"));
  EXPECT_FALSE(fs::exists(DataDir())) << "nothing is prepared before the options parse";
}

TEST_F(RuntimeCli, HelpGivesStatusZero) {
  const auto out = Start({"-help"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_THAT(out.output, HasSubstr("Usage of zk-lumora-runtime:"));
}

TEST_F(RuntimeCli, VersionAfterTheLock) {
  const auto out = Start({"-v"});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  // Printed once the App is built; its teardown may log after it.
  const std::size_t version = out.output.find("\n2.2.174\n");
  ASSERT_NE(version, std::string::npos) << out.output;
  EXPECT_LT(out.output.find("zk-lumora-runtime V2.2.174"), version) << out.output;
  EXPECT_THAT(out.output, HasSubstr("Runtime mode: "));
  EXPECT_TRUE(fs::exists(DataDir() / "app.lock"));
  EXPECT_TRUE(fs::exists(LogsDir() / "combine.log"));
}

TEST_F(RuntimeCli, QuietVersionPrintsOnlyTheVersion) {
  const auto out = Start({"-q", "-v"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "2.2.174\n");
}

TEST_F(RuntimeCli, SecondInstanceWhileTheLockIsHeld) {
  fs::create_directories(DataDir());
  const std::string lock_path = (DataDir() / "app.lock").string();
  auto held = lumora::foundation::single_instance::CreateLockFile(lock_path);
  ASSERT_TRUE(held) << held.error().message();

  const auto out = Start({"-v"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.output, HasSubstr("App is already running (" + lock_path + "): "));
  EXPECT_THAT(out.output, Not(HasSubstr("2.2.174\n")));

  held->Close();
  EXPECT_EQ(Start({"-v"}).exit_code, 0) << "the lock is free again";
}

TEST_F(RuntimeCli, RolesNotBuiltFailClearly) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-update-guard", "tx.json"}, "update guard is not available in this build"},
      {{"-service", "install"}, "service control is not available in this build"},
  };
  for (const Case& c : cases) {
    const auto out = Start(c.args);
    EXPECT_EQ(out.exit_code, 1) << c.message;
    EXPECT_THAT(out.output, HasSubstr(c.message));
  }
}

TEST_F(RuntimeCli, ServiceControlLogsToTheServiceFiles) {
  const auto out = Start({"-service-actions", "install"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(fs::exists(LogsDir() / "combine-service.log"));
  EXPECT_FALSE(fs::exists(LogsDir() / "combine.log"));
}

}  // namespace
