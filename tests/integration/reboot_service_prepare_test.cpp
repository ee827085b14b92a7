// Before an update replaces files, the supervisor takes the daily reboot
// service out of the way when the agent asks it over the privileged RPC:
// the service is stopped and removed and every process of its executable
// ends, the one started through a link included. Two processes: this test
// (the client, and the parent of the reboot program's copies) and a
// supervisor-scope server whose installer works on an in-memory service
// manager and the real process table.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/io_threads/io_threads.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/token.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace launcher = lumora::platform::process_launcher;
namespace rpc = lumora::privileged::rpc;
using lumora::testing::test_support::Eventually;
using lumora::testing::test_support::ReadFile;
using lumora::testing::test_support::Scaled;
using lumora::testing::test_support::SplitLines;
using lumora::testing::test_support::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "5f1d8a0c3b2e4f6a7c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d";
constexpr std::string_view kService = "V48817.63.nightwarden";

// A child of this test, killed and reaped at the end unless it ended.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, std::vector<std::string> env = {},
        std::vector<std::string> keep = {}) {
    launcher::LaunchOptions options;
    options.argv = std::move(argv);
    if (!env.empty()) options.environment = std::move(env);
    options.keep_secrets = std::move(keep);
    options.stdout_target = launcher::StdioTarget::OpenPath(out.string(), O_WRONLY | O_CREAT | O_TRUNC);
    options.stderr_target =
        launcher::StdioTarget::OpenPath(out.string() + ".err", O_WRONLY | O_CREAT | O_TRUNC);
    auto pid = launcher::SystemLauncher().Launch(options);
    if (pid) pid_ = *pid;
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      (void)launcher::WaitForExit(pid_);
    }
  }
  bool started() const { return pid_ > 0; }
  // True once the child ended, within `deadline`.
  bool Ended(std::chrono::milliseconds deadline) {
    if (ended_) return true;
    ended_ = Eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, deadline);
    return ended_;
  }

 private:
  int pid_ = -1;
  bool ended_ = false;
};

std::string Lines(const fs::path& file) {
  std::string out;
  for (const std::string& line : SplitLines(ReadFile(file))) out += line + "\n";
  return out;
}

TEST(RebootServicePrepare, TheSupervisorRemovesTheServiceAndEndsItsProcessesForAnUpdate) {
  TempDir work("lumora-reboot-prepare-");
  ASSERT_TRUE(work.ok());
  const fs::path exe = work.path() / "nightwarden";
  fs::copy_file(LUMORA_SLEEPER, exe);
  fs::create_symlink(exe, work.path() / "through-link");

  Child direct({exe.string()}, work.path() / "direct.out");
  Child linked({(work.path() / "through-link").string()}, work.path() / "linked.out");
  ASSERT_TRUE(direct.started() && linked.started());
  ASSERT_TRUE(Eventually(
      [&] {
        return ReadFile(work.path() / "direct.out") == "ready\n" &&
               ReadFile(work.path() / "linked.out") == "ready\n";
      },
      Scaled(10s)));

  std::vector<std::string> env = launcher::EnvironmentWithoutSecrets();
  env.push_back(std::string(rpc::kEnvToken) + "=" + std::string(kToken));
  Child server({LUMORA_PREPARE_DRIVER, work.str()}, work.path() / "server.out", env,
               {std::string(rpc::kEnvToken)});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(work.path() / "server.out").rfind("port ", 0) == 0; }, Scaled(10s)))
      << ReadFile(work.path() / "server.out.err");
  std::string port = SplitLines(ReadFile(work.path() / "server.out")).front().substr(5);

  ASSERT_EQ(::setenv(std::string(rpc::kEnvToken).c_str(), std::string(kToken).c_str(), 1), 0);
  lumora::foundation::io_threads::IoThreads io(1);
  nlohmann::json reply = false;
  lumora::Status st =
      rpc::callAtPort(io.io(), port, "Handler.NightWardenPrepareForUpdate", true, &reply, Scaled(30s));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(reply, true);
  EXPECT_TRUE(direct.Ended(Scaled(5s)));
  EXPECT_TRUE(linked.Ended(Scaled(5s)));
  const std::string name(kService);
  EXPECT_EQ(Lines(work.path() / "calls.txt"),
            "status " + name + "\nstop " + name + "\nuninstall " + name + "\n");
  EXPECT_NE(ReadFile(work.path() / "server.out")
                .find("Privileged RPC operation: nightwarden:prepare-update scope=service-supervisor"),
            std::string::npos)
      << ReadFile(work.path() / "server.out");

  // Nothing left to remove: a status query and nothing else, still true.
  reply = false;
  st = rpc::callAtPort(io.io(), port, "Handler.NightWardenPrepareForUpdate", true, &reply, Scaled(30s));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(reply, true);
  EXPECT_EQ(Lines(work.path() / "calls.txt"),
            "status " + name + "\nstop " + name + "\nuninstall " + name + "\nstatus " + name + "\n");
  ::unsetenv(std::string(rpc::kEnvToken).c_str());
}

}  // namespace
