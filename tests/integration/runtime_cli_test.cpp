// Runs the built zk-lumora-runtime: option errors, the version output, the
// single-instance lock and the administrator's password reset, each run with
// its own data and logs directories.

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access_control/store/store.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/single_instance/single_instance.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/test_support/test_support.hpp"

extern char** environ;

namespace {

// Whether another user can reach `path`: every folder above it searchable by
// others (a checkout below a private 0700 folder is not).
bool OthersCanReach(const std::filesystem::path& path) {
  for (std::filesystem::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_EXE;

// Variables of this process that would change what the program does, or
// lead it to the real home directory.
bool Dropped(std::string_view entry) {
  constexpr std::string_view kPrefixes[] = {"DATA_PATH=", "LOGS_PATH=", "ZK_LUMORA_",     "IS_DEVELOPMENT=",
                                            "RPC_PORT=",  "HOME=",      "XDG_DATA_HOME=", "XDG_CONFIG_HOME="};
  for (std::string_view p : kPrefixes) {
    if (entry.starts_with(p)) return true;
  }
  return false;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class RuntimeCli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  fs::path DataDir() const { return dir_.path() / "data"; }
  fs::path LogsDir() const { return dir_.path() / "logs"; }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!Dropped(*e)) env.emplace_back(*e);
    }
    env.push_back("DATA_PATH=" + DataDir().string());
    env.push_back("LOGS_PATH=" + LogsDir().string());
    env.push_back("HOME=" + (dir_.path() / "home").string());
    env.push_back("XDG_DATA_HOME=" + (dir_.path() / "home" / ".local" / "share").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_.path() / "home" / ".config").string());
    return env;
  }

  lumora::platform::process_launcher::ProcessOutput Start(std::vector<std::string> args) {
    args.insert(args.begin(), kExecutable);
    auto out =
        lumora::platform::process_launcher::RunProcess(args, {.environment = Environment(), .timeout = 30s});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : lumora::platform::process_launcher::ProcessOutput{};
  }

  // Runs the program with `input` on a pipe as its standard input; its
  // standard output and error are collected together (30 s at most).
  lumora::platform::process_launcher::ProcessOutput StartWithInput(std::vector<std::string> args,
                                                                   std::string_view input) {
    namespace pl = lumora::platform::process_launcher;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      ADD_FAILURE() << "pipe";
      return {};
    }
    // Small enough for the pipe's buffer: written and closed before the start.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
    ::close(in[1]);
    args.insert(args.begin(), kExecutable);
    auto pid = pl::SystemLauncher().Launch(pl::LaunchOptions{
        .argv = args,
        .environment = Environment(),
        .stdin_target = pl::StdioTarget::Descriptor(in[0]),
        .stdout_target = pl::StdioTarget::Descriptor(out[1]),
        .stderr_target = pl::StdioTarget::Descriptor(out[1]),
    });
    ::close(in[0]);
    ::close(out[1]);
    pl::ProcessOutput result;
    if (!pid) {
      ADD_FAILURE() << pid.error().message();
      ::close(out[0]);
      return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no end of output within 30 s";
        ::kill(*pid, SIGKILL);
        break;
      }
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    auto status = pl::WaitForExit(*pid);
    EXPECT_TRUE(status) << status.error().message();
    if (status) static_cast<pl::ExitStatus&>(result) = *status;
    return result;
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

// A desktop user's runtime makes itself the handler of its URL scheme at
// start, inside its own home; a root runtime leaves every home alone.
TEST_F(RuntimeCli, DesktopUserRegistersTheUrlScheme) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the program as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv";
  if (!OthersCanReach(kExecutable)) GTEST_SKIP() << "another user cannot reach " << kExecutable;
  EXPECT_EQ(Start({"-v"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "home")) << "a root runtime registers nothing";

  constexpr uid_t kNobody = 65534;
  const fs::path user = dir_.path() / "user";
  fs::create_directories(user);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chown(user.c_str(), kNobody, kNobody), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Dropped(*e)) env.emplace_back(*e);
  }
  const fs::path data = user / "home" / ".local" / "share";
  for (const std::string& v :
       {"DATA_PATH=" + (user / "data").string(), "LOGS_PATH=" + (user / "logs").string(),
        "HOME=" + (user / "home").string(), "XDG_DATA_HOME=" + data.string(),
        "XDG_CONFIG_HOME=" + (user / "home" / ".config").string()})
    env.push_back(v);
  auto out = lumora::platform::process_launcher::RunProcess(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", kExecutable, "-v"},
      {.environment = env, .timeout = 30s});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0) << out->output;
  EXPECT_THAT(out->output, HasSubstr("Registered zklumora:// protocol handler"));
  const std::string entry = ReadAll(data / "applications" / "zk-lumora-runtime.desktop");
  EXPECT_THAT(entry, HasSubstr("\nExec=\"" + fs::canonical(kExecutable).string() + "\" %u\n")) << entry;
  EXPECT_TRUE(fs::is_regular_file(data / "icons" / "hicolor" / "32x32" / "apps" / "zk-lumora-runtime.png"));
  EXPECT_TRUE(fs::is_regular_file(data / "pixmaps" / "zk-lumora-runtime.png"));
  EXPECT_THAT(ReadAll(user / "home" / ".config" / "mimeapps.list"),
              HasSubstr("x-scheme-handler/zklumora=zk-lumora-runtime.desktop"));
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

// The guard role comes before every other: its error is one line and the
// exit status 1.
TEST_F(RuntimeCli, TheUpdateGuardRoleReportsAMissingTransaction) {
  const auto out = Start({"-update-guard", "/nonexistent/update-guard/.update-guard.json"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.output,
              HasSubstr("open /nonexistent/update-guard/.update-guard.json: no such file or directory"));
}

// -u runs one update and ends: a channel the catalogue cannot have is the
// update's error and status 1.
TEST_F(RuntimeCli, AnUpdateOnAnUnknownChannelFailsWithStatusOne) {
  const auto out = Start({"-u", "-update-channel", "nightly"});
  EXPECT_EQ(out.exit_code, 1) << out.output;
  const std::size_t failed = out.output.find("Error updating device");
  ASSERT_NE(failed, std::string::npos) << out.output;
  EXPECT_NE(out.output.find("invalid update channel \"nightly\"", failed), std::string::npos) << out.output;
  EXPECT_THAT(out.output, Not(HasSubstr("self-update is not available")));
}

// An action the service manager does not know fails before anything on the
// machine changes.
TEST_F(RuntimeCli, ServiceControlLogsToTheServiceFiles) {
  const auto out = Start({"-service-actions", "reinstall"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.output, HasSubstr("unknown service action \"reinstall\""));
  EXPECT_TRUE(fs::exists(LogsDir() / "combine-service.log"));
  EXPECT_FALSE(fs::exists(LogsDir() / "combine.log"));
}

TEST_F(RuntimeCli, ResetLocalAdminFromPipedInput) {
  constexpr std::string_view kPassword = "Quiet-Harbour-42";
  const std::string twice = std::string(kPassword) + "\r\n" + std::string(kPassword) + "\r\n";
  namespace store = lumora::access_control::store;

  // Refused input: nothing is written.
  auto out = StartWithInput({"-reset-local-admin"}, std::string(kPassword) + "\n");
  EXPECT_EQ(out.exit_code, 1) << out.output;
  EXPECT_THAT(out.output, HasSubstr("provide the password twice on standard input"));

  // A runtime holding the store.
  {
    auto held = store::Store::Open(DataDir().string(), {},
                                   {.clock = lumora::foundation::clock::SystemClock(), .durable = false});
    ASSERT_TRUE(held) << held.error().message();
    out = StartWithInput({"-reset-local-admin"}, twice);
    EXPECT_EQ(out.exit_code, 1) << out.output;
    EXPECT_THAT(out.output,
                HasSubstr("open local access-control database (stop the runtime service before retrying): "));
    ASSERT_TRUE((*held)->Close());
  }

  out = StartWithInput({"-reset-local-admin"}, twice);
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("Local administrator password reset successfully.\n"));
  EXPECT_THAT(out.output, Not(HasSubstr(kPassword))) << "the password is never logged";

  auto opened = store::Store::Open(DataDir().string(), {},
                                   {.clock = lumora::foundation::clock::SystemClock(), .durable = false});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE((*opened)->Authenticate("admin", kPassword));
  auto audit = (*opened)->AuditPage(1, 100);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->events.size(), 1u);
  EXPECT_EQ(audit->events[0].Action, "user.password.reset");
  ASSERT_TRUE((*opened)->Close());
  const auto prefs =
      lumora::foundation::preferences::Preferences::New((DataDir() / ".preferences.env").string());
  EXPECT_TRUE(prefs.SettingsRequireAuth);
  EXPECT_TRUE(lumora::foundation::crypto::CheckPasswordHash(kPassword, prefs.SettingsPassword));
}

}  // namespace
