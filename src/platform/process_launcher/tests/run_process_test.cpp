#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/utils/process.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::platform::process_launcher {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFileWithParents;

std::vector<fs::path> ListDir(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

class BuiltinScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TMPDIR", "IS_DEVELOPMENT", "SECRET_KEY", "UTILS_TEST_VISIBLE"})
      env_.Unset(name);
    tmp_dir_ = root_.path() / "tmp";
    fs::create_directories(tmp_dir_);
    env_.Set("TMPDIR", tmp_dir_.string());
    auto scripts = std::make_shared<foundation::utils::EmbedFS>();
    scripts->Add("cmd/outputs", "echo to-out\necho to-err >&2\n");
    scripts->Add("cmd/fails", "echo partial\necho '  broken: bad rule  ' >&2\nexit 3\n");
    scripts->Add("cmd/silentFail", "exit 4\n");
    scripts->Add("cmd/args", "printf '%s\\n' \"$#\" \"$@\"\n");
    scripts->Add("cmd/env", "echo \"[${SECRET_KEY-unset}] [$UTILS_TEST_VISIBLE]\"\n");
    foundation::utils::SetEmbedFS(scripts);
  }
  void TearDown() override { foundation::utils::SetEmbedFS(nullptr); }

  ScopedEnv env_;
  TempDir root_;
  fs::path tmp_dir_;
};

TEST_F(BuiltinScriptTest, RunBuiltinScriptOutputsAndErrors) {
  auto out = RunBuiltinScript("outputs", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "to-out\nto-err\n");

  auto failed = RunBuiltinScript("fails", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "partial\n  broken: bad rule");

  auto silent = RunBuiltinScript("silentFail", {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "exit status 4");

  auto missing = RunBuiltinScript("noSuchScript", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open cmd/noSuchScript: file does not exist");

  EXPECT_TRUE(ListDir(tmp_dir_).empty()) << "script copies left behind";
}

TEST_F(BuiltinScriptTest, RunBuiltinScriptPassesArgumentsVerbatim) {
  const fs::path canary = root_.path() / "x";
  WriteFileWithParents(canary, "still here");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root_.path());
  auto out = RunBuiltinScript("args", {"a b", "; rm -rf x", "$(touch pwned)", "-c", ""});
  fs::current_path(old_cwd);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "5\na b\n; rm -rf x\n$(touch pwned)\n-c\n\n");
  EXPECT_TRUE(fs::exists(canary));
  EXPECT_FALSE(fs::exists(root_.path() / "pwned"));
  EXPECT_TRUE(ListDir(tmp_dir_).empty());
}

TEST_F(BuiltinScriptTest, RunBuiltinScriptKeepsTheSecretKeyFromScripts) {
  env_.Set("SECRET_KEY", "0123456789abcdef");
  env_.Set("UTILS_TEST_VISIBLE", "seen");
  auto out = RunBuiltinScript("env", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "[unset] [seen]\n");
}

TEST(RunProcessTest, RunProcessStatusesAndErrors) {
  auto ok = RunProcess({"/bin/sh", "-c", "echo one; echo two >&2; echo three"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->Success());
  EXPECT_EQ(ok->output, "one\ntwo\nthree\n");

  auto exit7 = RunProcess({"sh", "-c", "exit 7"});  // found through PATH
  ASSERT_TRUE(exit7);
  EXPECT_FALSE(exit7->Success());
  EXPECT_EQ(exit7->exit_code, 7);
  EXPECT_EQ(exit7->StatusText(), "exit status 7");

  auto killed = RunProcess({"/bin/sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->term_signal, SIGKILL);
  EXPECT_EQ(killed->StatusText(), "signal: killed");

  auto missing = RunProcess({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory)) << missing.error().message();
  EXPECT_EQ(missing.error().message(), "exec /nonexistent/program: no such file or directory");
  EXPECT_FALSE(RunProcess({}));
}

TEST(RunProcessTest, RunProcessOptionsAndHygiene) {
  TempDir dir;
  // A descriptor opened without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto fds = RunProcess({"/bin/sh", "-c", "if [ -e /proc/self/fd/$1 ]; then echo open; else echo closed; fi",
                         "sh", std::to_string(leaked)});
  ::close(leaked);
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->output, "closed\n");

  auto stdin_closed = RunProcess({"/bin/cat"});
  ASSERT_TRUE(stdin_closed);
  EXPECT_TRUE(stdin_closed->Success());
  EXPECT_EQ(stdin_closed->output, "");

  ProcessOptions options;
  options.environment = std::vector<std::string>{"ONLY=this"};
  options.working_directory = dir.path();
  auto env = RunProcess({"/bin/sh", "-c", "echo \"$ONLY:$HOME:$(pwd)\""}, options);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->output, "this::" + dir.path().string() + "\n");

  ProcessOptions limited;
  limited.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto slow = RunProcess({"/bin/sleep", "30"}, limited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(std::errc::timed_out)) << slow.error().message();
}

TEST(RunProcessTest, RunProcessesSideBySide) {
  // Each child waits for the one before it to have started, so they can
  // only finish when they run at the same time; the last ends first.
  TempDir dir;
  const std::string a = (dir.path() / "a").string();
  const std::string b = (dir.path() / "b").string();
  const std::vector<std::vector<std::string>> argvs = {
      {"/bin/sh", "-c", "touch \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done; sleep 0.2; echo first",
       "sh", a, b},
      {"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; touch \"$2\"; echo second >&2; exit 3",
       "sh", a, b},
      {},
      {"/nonexistent/program"},
  };
  std::vector<std::size_t> order;
  std::vector<std::optional<Result<ProcessOutput>>> results(argvs.size());
  ProcessOptions options;
  options.timeout = 20s;
  RunProcesses(SystemLauncher(), argvs, options, [&](std::size_t i, Result<ProcessOutput> r) {
    order.push_back(i);
    results[i] = std::move(r);
  });
  // The two that cannot start are reported at once, then the children as
  // they end.
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 3, 1, 0}));
  ASSERT_TRUE(results[0] && *results[0]) << results[0]->error().message();
  EXPECT_EQ((*results[0])->output, "first\n");
  EXPECT_TRUE((*results[0])->Success());
  ASSERT_TRUE(results[1] && *results[1]);
  EXPECT_EQ((*results[1])->output, "second\n");
  EXPECT_EQ((*results[1])->exit_code, 3);
  ASSERT_TRUE(results[2] && !*results[2]);
  EXPECT_EQ(results[2]->error().message(), "exec: no command");
  ASSERT_TRUE(results[3] && !*results[3]);
  EXPECT_TRUE(results[3]->error().Is(std::errc::no_such_file_or_directory));
}

TEST(RunProcessTest, AStopKillsEveryChildStillRunning) {
  std::stop_source stop;
  ProcessOptions options;
  options.stop = stop.get_token();
  std::vector<std::string> outcomes(3);
  const auto start = std::chrono::steady_clock::now();
  RunProcesses(SystemLauncher(),
               {{"/bin/sh", "-c", "echo quick"}, {"/bin/sleep", "30"}, {"/bin/sleep", "30"}}, options,
               [&](std::size_t i, Result<ProcessOutput> r) {
                 outcomes[i] = r ? "output:" + r->output
                                 : (r.error().Is(std::errc::operation_canceled) ? "canceled:" : "error:") +
                                       r.error().message();
                 // The first to end stops the others.
                 stop.request_stop();
               });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"output:quick\n", "canceled:/bin/sleep: canceled",
                                                "canceled:/bin/sleep: canceled"}));

  // Stopped before the call: nothing starts.
  TempDir dir;
  const std::string marker = (dir.path() / "ran").string();
  auto never = RunProcess({"/bin/sh", "-c", "touch \"$1\"", "sh", marker}, options);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(std::errc::operation_canceled));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProcessTest, SecretVariablesStayOutOfChildren) {
  const std::pair<const char*, bool> names[] = {
      {"ZK_LUMORA_PRIVILEGED_RPC", true},
      {"ZK_LUMORA_PRIVILEGED_RPC_TOKEN", true},
      {"ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE", true},
      {"ZK_LUMORA_PRIVILEGED_RPC_PORT", true},
      {"SECRET_KEY", true},
      {"PASSWORD", true},
      {"SETTINGS_PASSWORD", true},
      {"CONNECTIONS_PASSWORD", true},
      {"TURN_PASSWORD", true},
      {"ZK_LUMORA_FROM_SERVICE", false},
      {"secret_key", false},
      {"SECRET_KEYS", false},
      {"HOME", false},
  };
  ScopedEnv env;
  for (const auto& [name, secret] : names) {
    EXPECT_EQ(IsSecretEnvironmentName(name), secret) << name;
    env.Set(name, "value-of-" + std::string(name));
  }
  env.Set("UTILS_TEST_VISIBLE", "shown");

  const std::vector<std::string> kept = EnvironmentWithoutSecrets();
  EXPECT_NE(std::find(kept.begin(), kept.end(), "UTILS_TEST_VISIBLE=shown"), kept.end());
  for (const std::string& entry : kept) {
    EXPECT_FALSE(IsSecretEnvironmentName(entry.substr(0, entry.find('=')))) << entry;
  }

  // A child that prints its environment: the secrets are left out without
  // being asked for.
  auto run = RunProcess({"/usr/bin/env"});
  ASSERT_TRUE(run) << run.error().message();
  for (const auto& [name, secret] : names) {
    EXPECT_EQ(run->output.find("value-of-" + std::string(name) + "\n") == std::string::npos, secret) << name;
  }
  EXPECT_NE(run->output.find("UTILS_TEST_VISIBLE=shown\n"), std::string::npos);

  // A secret reaches a child only when named, also from an explicit
  // environment.
  auto named = RunProcess({"/usr/bin/env"}, {.keep_secrets = {"SECRET_KEY"}});
  ASSERT_TRUE(named);
  EXPECT_NE(named->output.find("SECRET_KEY=value-of-SECRET_KEY\n"), std::string::npos);
  EXPECT_EQ(named->output.find("value-of-PASSWORD"), std::string::npos);
  auto given =
      RunProcess({"/usr/bin/env"}, {.environment = std::vector<std::string>{"PASSWORD=given", "SHOWN=1"}});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->output, "SHOWN=1\n");
}

}  // namespace
}  // namespace lumora::platform::process_launcher
