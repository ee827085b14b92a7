// The on-demand privileged helper raised through the machine's real
// elevation tools: a starter process (elevation_starter_driver) calls the
// real starter with sudo or pkexec alone on its search path and a built
// zk-lumora-runtime as the helper; the helper then serves its port with the
// starter's token. As root both tools let it through without asking; a
// throwaway user without a terminal or an authentication agent is refused,
// and the tool's own words are the starter's error. pkexec asks polkitd on
// the system bus: the test brings its own (testing/system_bus) inside its
// private mount namespace. Needs root; skipped otherwise.

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "child_processes.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/token.hpp"
#include "runtime_harness.hpp"
#include "testing/system_bus/system_bus.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace rpc = lumora::privileged::rpc;
using ::lumora::integration::ThrowawayUser;
using ::lumora::testing::test_support::Scaled;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kRuntime = LUMORA_RUNTIME_EXE;
constexpr const char* kDriver = LUMORA_ELEVATION_STARTER_DRIVER;
constexpr const char* kSudo = "/usr/bin/sudo";
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kUser = "lumora-elev-test";
constexpr std::string_view kTokenDirPrefix = "zk-lumora-rpc-token-";
// The argument that starts the helper role.
constexpr std::string_view kHelperSwitch = "-privilegedRpcServer";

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

// The children of this process in the helper role (a helper is reparented
// here once the tool that started it has ended).
std::vector<pid_t> Helpers() { return lumora::integration::Children(kHelperSwitch); }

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
    if (std::string missing = ThrowawayUser::MissingTool(); !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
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
    lumora::integration::EndChildren(kHelperSwitch);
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
    const std::string problem = user_.Make();
    ASSERT_EQ(problem, "");
    userWork_ = dir_.path() / "user-work";
    fs::create_directories(userWork_ / "tmp");
    for (const fs::path& p : {userWork_, userWork_ / "tmp"}) ASSERT_TRUE(user_.Own(p)) << p;
  }

  // The driver's temporary directory (where the token file is made).
  fs::path DriverTmp(bool asUser) const { return asUser ? userWork_ / "tmp" : dir_.path() / "root-tmp"; }

  // Runs the driver to its end, as root or (after MakeUser) as the test
  // user, without a terminal.
  DriverRun RunDriver(const std::string& scope, const std::string& port, const fs::path& tools, bool asUser) {
    std::vector<std::string> args;
    if (asUser) args = user_.AsUser();
    args.insert(args.end(), {kDriver, scope, port, helper_.string(), tools.string()});
    const fs::path home = asUser ? userWork_ : dir_.path();
    const fs::path output = dir_.path() / "driver-output.txt";
    // In a session of its own: no terminal of the test's is there for a
    // tool to ask on.
    const pid_t pid = lumora::integration::SpawnInto(
        args,
        {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "TMPDIR=" + DriverTmp(asUser).string(),
         std::string(rpc::kEnvToken) + "=" + token_},
        output, lumora::platform::process_launcher::Grouping::kNewSession);
    DriverRun run;
    if (pid > 0) run.status = lumora::integration::AwaitChild(pid, Scaled(60s));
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
    const std::optional<int> status = lumora::integration::AwaitChild(helpers[0], Scaled(10s));
    ASSERT_TRUE(status) << "the helper did not end when asked to";
    EXPECT_EQ(*status, 0);
    const std::string log = lumora::integration::ReadTree(HelperLogs());
    EXPECT_THAT(log, HasSubstr("Privileged RPC helper listening on 127.0.0.1:" + port));
    EXPECT_THAT(log, Not(HasSubstr(token_))) << "the token is never logged";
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
  ThrowawayUser user_{kUser, dir_.path()};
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
