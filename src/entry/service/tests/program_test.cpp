#include "entry/service/program.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "entry/service/stale_helper.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "nightwarden/installer/installer.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/service_manager/reboot_service.hpp"
#include "privileged/rpc/rpc.hpp"
#include "testing/fake_service_manager/fake_service_manager.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::entry::service {
namespace {

namespace fs = std::filesystem;
namespace pl = platform::process_launcher;
using namespace std::chrono_literals;
using testing::test_support::Eventually;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;
using testing::test_support::TempDir;

constexpr const char* kChild = LUMORA_SERVICE_TEST_CHILD;

// Calls of "Handler.VpnStopEdge" served by every supervisor of this program.
std::atomic<int>& EdgeStops() {
  static std::atomic<int> count{0};
  return count;
}

void RegisterEdgeStop() {
  static const bool registered = [] {
    return static_cast<bool>(privileged::rpc::Handlers().Register("VpnStopEdge", [](const nlohmann::json&) {
      ++EdgeStops();
      return Result<nlohmann::json>(true);
    }));
  }();
  ASSERT_TRUE(registered);
}

std::string FreePort() {
  Result<std::string> port = privileged::rpc::AvailableLoopbackPort();
  EXPECT_TRUE(port) << port.error().message();
  return port ? *port : std::string();
}

bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Starts the test child as the agent: each launch takes the next mode of
// the script (the last one repeats) and records what it was given.
class TestLaunch {
 public:
  struct Launch {
    std::chrono::steady_clock::time_point at;
    int pid = -1;
    bool headless = false;
    std::string exe;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string ready;
  };

  explicit TestLaunch(std::vector<std::vector<std::string>> modes) : modes_(std::move(modes)) {}

  LaunchFunction Function() {
    return [this](const std::string& exe, const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) -> Result<LaunchedChild> {
      std::lock_guard lock(mu_);
      const std::size_t n = launches_.size();
      std::vector<std::string> argv = {exe};
      for (const std::string& word : modes_[std::min(n, modes_.size() - 1)]) argv.push_back(word);
      const std::string ready = dir_.File("ready-" + std::to_string(n));
      argv.push_back(ready);
      if (fail_) return Fail("no session to launch into");
      pl::LaunchOptions options;
      options.argv = argv;
      options.working_directory = dir;
      Result<int> pid = pl::SystemLauncher().Launch(options);
      if (!pid) return std::move(pid).error();
      const bool headless = !session_;
      launches_.push_back({std::chrono::steady_clock::now(), *pid, headless, exe, args, env, ready});
      return LaunchedChild{*pid, headless};
    };
  }

  void SetSession(bool on) {
    std::lock_guard lock(mu_);
    session_ = on;
  }
  bool Session() {
    std::lock_guard lock(mu_);
    return session_;
  }
  void SetFailing(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }
  std::vector<Launch> Launches() {
    std::lock_guard lock(mu_);
    return launches_;
  }
  std::size_t Count() { return Launches().size(); }
  // Waits for launch `n` (from 0) and for its child to be set up.
  bool WaitReady(std::size_t n, std::chrono::milliseconds limit = 5s) {
    return Eventually(
        [&] {
          auto all = Launches();
          return all.size() > n && fs::exists(all[n].ready);
        },
        Scaled(limit));
  }

 private:
  TempDir dir_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> modes_;
  std::vector<Launch> launches_;
  bool session_ = true;
  bool fail_ = false;
};

Limits TestLimits() {
  Limits l;
  l.relaunchDelay = 200ms;
  l.handoverInterval = 50ms;
  l.stopGrace = 400ms;
  l.bindRetryWindow = 1500ms;
  l.bindRetryInterval = 50ms;
  l.staleHelperGrace = 500ms;
  return l;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterEdgeStop();
    testing::test_support::InitLogger();
  }

  ProgramOptions Options(TestLaunch& launch, const std::string& port) {
    ProgramOptions o;
    o.config.Name = "V48817.63";
    o.config.DisplayName = "ZK Lumora Runtime";
    o.config.Dir = dir_.str();
    o.config.Exec = kChild;
    o.config.Args = {"-d"};
    o.config.Env = {"ZK_LUMORA_FROM_SERVICE=1"};
    o.port = port;
    o.launch = launch.Function();
    o.hasInteractiveUserSession = [&launch] { return launch.Session(); };
    o.limits = TestLimits();
    return o;
  }

  TempDir dir_;
};

TEST_F(ProgramTest, ServesTheRPCHandsTheTokenToTheChildAndEnsuresTheRebootService) {
  TestLaunch launch({{"sleep"}});
  const std::string port = FreePort();
  ProgramOptions o = Options(launch, port);
  auto manager = std::make_shared<testing::fake_service_manager::FakeServiceManager>();
  nightwarden::installer::Installer reboot(manager, platform::service_manager::ServiceConfig(dir_.str()),
                                           foundation::clock::SystemClock());
  o.debug = true;
  o.quiet = true;
  o.initRebootService = [&reboot](bool debug, bool quiet) { return reboot.Init(debug, quiet); };
  program p(std::move(o));
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(launch.WaitReady(0));

  const auto first = launch.Launches()[0];
  EXPECT_EQ(first.exe, kChild);
  EXPECT_EQ(first.args, std::vector<std::string>{"-d"});
  const std::string token = privileged::rpc::CurrentAuthToken();
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> env = {"ZK_LUMORA_FROM_SERVICE=1", "ZK_LUMORA_PRIVILEGED_RPC_TOKEN=" + token,
                                        "ZK_LUMORA_PRIVILEGED_RPC_PORT=" + port, "ZK_LUMORA_PRIVILEGED_RPC=1",
                                        "ZK_LUMORA_RUNTIME_MODE=service-user-agent"};
  EXPECT_EQ(first.env, env);

  // The agent reaches the supervisor's RPC with that token.
  {
    foundation::io_threads::IoThreads io(1);
    nlohmann::json reply;
    const int before = EdgeStops();
    ASSERT_TRUE(privileged::rpc::callAtPort(io.io(), port, "Handler.VpnStopEdge", true, &reply, 3s));
    EXPECT_EQ(EdgeStops(), before + 1);
  }

  auto rebootDefinition = manager->Installed("V48817.63.nightwarden");
  ASSERT_TRUE(rebootDefinition);
  EXPECT_EQ(rebootDefinition->Arguments, (std::vector<std::string>{"-d", "-q"}));
  EXPECT_EQ(manager->StateOf("V48817.63.nightwarden"), testing::fake_service_manager::FakeState::kRunning);

  ASSERT_TRUE(p.Stop());
  // The RPC server is closed.
  foundation::io_threads::IoThreads io(1);
  EXPECT_FALSE(privileged::rpc::callAtPort(io.io(), port, "Handler.VpnStopEdge", true, nullptr, 3s));
  EXPECT_TRUE(ProcessGone(first.pid));
}

// Every exit of the child outside a stop is logged and followed by a new
// child after the relaunch pause; the VPN edge is stopped after each.
TEST_F(ProgramTest, RelaunchesTheChildAfterEveryExit) {
  const struct {
    std::string name;
    std::vector<std::string> mode;
    bool killIt;
    std::string exitLine;
    std::string stateLine;
  } cases[] = {
      {"clean exit", {"exit", "0"}, false, "program exited with status code 0", "exit status 0"},
      {"failing exit", {"exit", "3"}, false, "program exited with status code 3", "exit status 3"},
      {"killed", {"sleep"}, true, "program exited with status code -1", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLaunch launch({c.mode, {"sleep"}});
    program p(Options(launch, FreePort()));
    LogCapture logs;
    const int edgeStops = EdgeStops();
    ASSERT_TRUE(p.Start());
    if (c.killIt) {
      ASSERT_TRUE(launch.WaitReady(0));
      ASSERT_EQ(::kill(launch.Launches()[0].pid, SIGKILL), 0);
    }
    ASSERT_TRUE(launch.WaitReady(1));
    const auto launches = launch.Launches();
    EXPECT_GE(launches[1].at - launches[0].at, TestLimits().relaunchDelay);
    EXPECT_TRUE(logs.HasLine("info", c.exitLine)) << logs.Text();
    EXPECT_TRUE(logs.HasLine("error", c.stateLine)) << logs.Text();
    EXPECT_TRUE(logs.HasLine("info", "Starting  ZK Lumora Runtime  from service")) << logs.Text();
    EXPECT_GE(EdgeStops(), edgeStops + 1);
    ASSERT_TRUE(p.Stop());
    EXPECT_TRUE(ProcessGone(launches[1].pid));
  }
}

TEST_F(ProgramTest, AFailedLaunchIsRetriedAfterThePause) {
  TestLaunch launch({{"sleep"}});
  launch.SetFailing(true);
  program p(Options(launch, FreePort()));
  LogCapture logs;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(logs.WaitFor("no session to launch into", Scaled(3s)));
  launch.SetFailing(false);
  ASSERT_TRUE(launch.WaitReady(0));
  EXPECT_TRUE(p.Stop());
}

// Stop gives the child its grace after SIGTERM and kills it only when it
// is still there afterwards.
TEST_F(ProgramTest, StopEndsTheChildGracefullyOrKillsItAfterTheGrace) {
  const struct {
    std::string name;
    std::string mode;
    bool killed;
  } cases[] = {
      {"ends on SIGTERM", "sleep", false},
      {"ignores SIGTERM", "ignore-term", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLaunch launch({{c.mode}});
    program p(Options(launch, FreePort()));
    LogCapture logs;
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(launch.WaitReady(0));
    const int edgeStops = EdgeStops();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Stop());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(ProcessGone(launch.Launches()[0].pid));
    EXPECT_EQ(logs.HasLine("info", "Runtime process did not stop gracefully, killing it"), c.killed)
        << logs.Text();
    if (c.killed) {
      EXPECT_GE(took, TestLimits().stopGrace);
    } else {
      EXPECT_LT(took, TestLimits().stopGrace);
    }
    EXPECT_TRUE(logs.HasLine("info", "Stopping  ZK Lumora Runtime")) << logs.Text();
    EXPECT_FALSE(logs.HasLine("info", "program exited with status code -1")) << logs.Text();
    EXPECT_EQ(EdgeStops(), edgeStops + 1);
    EXPECT_EQ(launch.Count(), 1u);
  }
}

TEST_F(ProgramTest, AHeadlessChildMakesWayForAnInteractiveSession) {
  TestLaunch launch({{"sleep"}});
  launch.SetSession(false);
  program p(Options(launch, FreePort()));
  LogCapture logs;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(launch.WaitReady(0));
  EXPECT_TRUE(launch.Launches()[0].headless);
  const auto appeared = std::chrono::steady_clock::now();
  launch.SetSession(true);
  ASSERT_TRUE(launch.WaitReady(1));
  const auto launches = launch.Launches();
  EXPECT_FALSE(launches[1].headless);
  EXPECT_TRUE(ProcessGone(launches[0].pid));
  EXPECT_TRUE(
      logs.HasLine("info", "Active user session detected, restarting runtime in user session context"))
      << logs.Text();
  EXPECT_TRUE(logs.HasLine("info", "program exited with status code -1")) << logs.Text();
  // Killed within one watch interval, relaunched after the pause.
  EXPECT_LT(launches[1].at - appeared,
            Scaled(TestLimits().handoverInterval + TestLimits().relaunchDelay + 1s));
  // A child in a session is not watched.
  launch.SetSession(false);
  std::this_thread::sleep_for(4 * TestLimits().handoverInterval);
  EXPECT_EQ(launch.Count(), 2u);
  EXPECT_TRUE(p.Stop());
}

TEST_F(ProgramTest, StartFailsForAMissingExecutable) {
  TestLaunch launch({{"sleep"}});
  const std::string port = FreePort();
  ProgramOptions o = Options(launch, port);
  o.config.Exec = dir_.File("missing");
  program p(std::move(o));
  Status st = p.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("failed to find executable \"" + dir_.File("missing") + "\": "))
      << st.error().message();
  EXPECT_EQ(launch.Count(), 0u);
  EXPECT_TRUE(p.Stop());
}

// A listener on the RPC port, started from the test child.
struct Listener {
  explicit Listener(const std::string& port) {
    pl::LaunchOptions options;
    options.argv = {kChild, "listen", port, dir.File("ready")};
    Result<int> launched = pl::SystemLauncher().Launch(options);
    EXPECT_TRUE(launched);
    pid = launched ? *launched : -1;
    EXPECT_TRUE(Eventually([&] { return fs::exists(dir.File("ready")); }, Scaled(5s)));
  }
  ~Listener() { End(); }
  void End() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    (void)pl::WaitForExit(pid);
    pid = -1;
  }
  // Ended by someone else (and reaped here).
  bool EndedBySignal() {
    Result<pl::ExitStatus> status = pl::WaitForExit(pid);
    pid = -1;
    return status && status->term_signal != 0;
  }
  TempDir dir;
  int pid = -1;
};

TEST_F(ProgramTest, ATakenPortIsRetriedAndAnUnrelatedListenerLeftAlone) {
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "freed in time" : "never freed");
    TestLaunch launch({{"sleep"}});
    const std::string port = FreePort();
    Listener listener(port);
    ProgramOptions o = Options(launch, port);
    program p(std::move(o));
    LogCapture logs;
    std::jthread freer;
    if (freed) {
      freer = std::jthread([&listener] {
        std::this_thread::sleep_for(300ms);
        listener.End();
      });
    }
    const auto began = std::chrono::steady_clock::now();
    Status st = p.Start();
    const auto took = std::chrono::steady_clock::now() - began;
    if (freer.joinable()) freer.join();
    EXPECT_FALSE(logs.Text().find("Released stale privileged RPC helper") != std::string::npos)
        << logs.Text();
    if (freed) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, TestLimits().bindRetryWindow);
      ASSERT_TRUE(launch.WaitReady(0));
      EXPECT_TRUE(p.Stop());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with("failed to start privileged RPC server: "))
          << st.error().message();
      EXPECT_TRUE(isAddressAlreadyInUseError(st.error())) << st.error().message();
      EXPECT_GE(took, TestLimits().bindRetryWindow);
      EXPECT_EQ(launch.Count(), 0u);
      EXPECT_FALSE(ProcessGone(listener.pid));
    }
  }
}

// A listener running the executable the supervisor counts as its own is a
// stale helper: it is ended and the port taken over.
TEST_F(ProgramTest, AStaleHelperOfTheSameExecutableIsEnded) {
  TestLaunch launch({{"sleep"}});
  const std::string port = FreePort();
  Listener listener(port);
  ProgramOptions o = Options(launch, port);
  o.ownExecutable = kChild;
  program p(std::move(o));
  LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.Start());
  EXPECT_LT(std::chrono::steady_clock::now() - began, TestLimits().bindRetryWindow);
  EXPECT_TRUE(logs.HasLine("info", "Released stale privileged RPC helper on port " + port)) << logs.Text();
  EXPECT_TRUE(listener.EndedBySignal());
  EXPECT_TRUE(p.Stop());
}

TEST(AddressInUseTest, ByErrorOrText) {
  EXPECT_TRUE(isAddressAlreadyInUseError(Error("bind", std::make_error_code(std::errc::address_in_use))));
  EXPECT_TRUE(isAddressAlreadyInUseError(Error("listen tcp 127.0.0.1:42588: bind: Address already in use")));
  EXPECT_TRUE(isAddressAlreadyInUseError(
      Error("Only one usage of each socket address (protocol/network address/port) is normally permitted.")));
  EXPECT_FALSE(isAddressAlreadyInUseError(Error("bind", std::make_error_code(std::errc::permission_denied))));
  EXPECT_FALSE(isAddressAlreadyInUseError(Error("privileged RPC token is empty")));
}

TEST(ChildEnvironmentTest, AppendsTheRPCEntriesAndReplacesTheSwitches) {
  EXPECT_EQ(ChildEnvironment({"ZK_LUMORA_FROM_SERVICE=1"}, "ab12", "4000"),
            (std::vector<std::string>{"ZK_LUMORA_FROM_SERVICE=1", "ZK_LUMORA_PRIVILEGED_RPC_TOKEN=ab12",
                                      "ZK_LUMORA_PRIVILEGED_RPC_PORT=4000", "ZK_LUMORA_PRIVILEGED_RPC=1",
                                      "ZK_LUMORA_RUNTIME_MODE=service-user-agent"}));
  // The first entry of a switch is replaced, a look-alike name is not.
  EXPECT_EQ(
      ChildEnvironment({"ZK_LUMORA_PRIVILEGED_RPC_X=2", "ZK_LUMORA_PRIVILEGED_RPC=0",
                        "ZK_LUMORA_RUNTIME_MODE=standalone", "ZK_LUMORA_PRIVILEGED_RPC=0"},
                       "t", "1"),
      (std::vector<std::string>{"ZK_LUMORA_PRIVILEGED_RPC_X=2", "ZK_LUMORA_PRIVILEGED_RPC=1",
                                "ZK_LUMORA_RUNTIME_MODE=service-user-agent", "ZK_LUMORA_PRIVILEGED_RPC=0",
                                "ZK_LUMORA_PRIVILEGED_RPC_TOKEN=t", "ZK_LUMORA_PRIVILEGED_RPC_PORT=1"}));
}

// The socket tables as the kernel writes them: IPv4 and IPv6 listeners on
// the port are found, other states and ports are not.
TEST(StaleHelperTest, FindsTheListenersOfThePortInTheSocketTables) {
  TempDir proc;
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  testing::test_support::WriteFileWithParents(proc.path() / "net" / "tcp",
                                              heading +
                                                  "   0: 0100007F:A84C 00000000:0000 0A 00000000:00000000 "
                                                  "00:00000000 00000000     0        0 1111 1 0\n"
                                                  "   1: 0100007F:A84C 0100007F:D2F0 01 00000000:00000000 "
                                                  "00:00000000 00000000     0        0 2222 1 0\n"
                                                  "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 "
                                                  "00:00000000 00000000     0        0 3333 1 0\n");
  testing::test_support::WriteFileWithParents(proc.path() / "net" / "tcp6",
                                              "  sl  local_address                         remote_address    "
                                              "                    st tx_queue rx_queue "
                                              "tr tm->when retrnsmt   uid  timeout inode\n"
                                              "   0: 00000000000000000000000001000000:A84C "
                                              "00000000000000000000000000000000:0000 0A 00000000:00000000 "
                                              "00:00000000 00000000     0        0 4444 1 0\n");
  EXPECT_EQ(ListeningSocketInodes(proc.str(), 0xA84C), (std::vector<std::uint64_t>{1111, 4444}));
  EXPECT_TRUE(ListeningSocketInodes(proc.str(), 80).empty());

  // Holders by their descriptors; this process is never one.
  fs::create_directories(proc.path() / "4242" / "fd");
  fs::create_symlink("socket:[4444]", proc.path() / "4242" / "fd" / "7");
  fs::create_directories(proc.path() / "4343" / "fd");
  fs::create_symlink("/dev/null", proc.path() / "4343" / "fd" / "0");
  const std::string self = std::to_string(::getpid());
  fs::create_directories(proc.path() / self / "fd");
  fs::create_symlink("socket:[1111]", proc.path() / self / "fd" / "3");
  EXPECT_EQ(SocketHolders(proc.str(), {1111, 4444}), std::vector<int>{4242});

  fs::create_symlink(kChild, proc.path() / "4242" / "exe");
  EXPECT_TRUE(RunsExecutable(proc.str(), 4242, kChild));
  EXPECT_FALSE(RunsExecutable(proc.str(), 4242, "/proc/self/exe"));
  EXPECT_FALSE(RunsExecutable(proc.str(), 4343, kChild));
  EXPECT_FALSE(releaseStaleHelper(proc.str(), "not a port", kChild, 10ms));
}

}  // namespace
}  // namespace lumora::entry::service
