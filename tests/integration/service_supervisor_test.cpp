// The system service through the test build: the service actions write and
// control the unit with a recording systemctl below a root directory of the
// test's own, and "-service=" runs the supervisor as the service manager
// would: it serves the privileged RPC, installs and starts the daily reboot
// service and keeps its agent (the same executable) running, headless as
// root when no one is logged in, or as the desktop user inside an X11
// session of an Xvfb server, and ends on SIGTERM with status 0.
//
// The supervisor cases run in the test program's own network namespace
// (with the test cloud at the address the test build was given) and mount
// namespace (a directory of the test's own over "/run/user"); they need
// root and are skipped otherwise.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/io_threads/io_threads.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/token.hpp"
#include "runtime_harness.hpp"
#include "testing/netns/netns.hpp"
#include "testing/stand_ins/loginctl.hpp"
#include "testing/stand_ins/mount_namespace.hpp"
#include "testing/stand_ins/systemctl.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/throwaway_user/throwaway_user.hpp"
#include "testing/xvfb/xvfb.hpp"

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

using lumora::integration::RuntimeProcess;
using lumora::integration::ScratchDir;
using lumora::testing::test_support::Eventually;
using lumora::testing::test_support::ReadFile;
using lumora::testing::test_support::Scaled;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr const char* kUserName = "lumora-service-test";
constexpr const char* kCookie = "5d41402abc4b2a76b9719d911017c592";
constexpr const char* kCheckRequests = "/connections/check-requests";
const std::string kToken(64, 'b');
constexpr auto kDeadline = 20s;

// A file of /proc/<pid>; empty when the process is gone, also when it ends
// while being read.
std::string ProcFile(int pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// One line of /proc/<pid>/status after its "Name:", trimmed; nothing when
// the process is gone.
std::optional<std::string> StatusField(int pid, const std::string& name) {
  const std::string status = ProcFile(pid, "status");
  for (const std::string& line : lumora::testing::test_support::SplitLines(status)) {
    if (!line.starts_with(name + ":")) continue;
    std::string value = line.substr(name.size() + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

// The parent of a process, or -1 when it is gone or a zombie.
int ParentOf(int pid) {
  const std::string stat = ProcFile(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  if (stat[close + 2] == 'Z') return -1;
  return std::atoi(stat.c_str() + close + 4);
}

// The process runs the test build as an agent of the service: started with
// the agent's environment (a child between its fork and its exec still
// shows its parent's program and environment).
bool IsAgent(int pid) {
  std::error_code ec;
  const fs::path exe = fs::canonical(kExecutable, ec);
  if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != exe) return false;
  return ProcFile(pid, "environ").find(std::string("ZK_LUMORA_FROM_SERVICE=1") + '\0') != std::string::npos;
}

// The running agents whose parent is `parent`.
std::vector<int> AgentsOf(int parent) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (ParentOf(pid) == parent && IsAgent(pid)) out.push_back(pid);
  }
  return out;
}

class ServiceSupervisor : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.path() / "root"; }
  fs::path Unit(const std::string& name) const { return Root() / "etc/systemd/system" / (name + ".service"); }

  std::vector<std::string> Env() const {
    return {"LUMORA_TEST_SERVICE_ROOT=" + Root().string(),
            "LUMORA_TEST_SYSTEMCTL=" + systemctl_.path().string()};
  }

  // One service-control run to its end: the exit status and the output.
  std::pair<int, std::string> Control(std::vector<std::string> args) {
    RuntimeProcess run(kExecutable, dir_, "control-" + std::to_string(runs_++));
    EXPECT_TRUE(run.Spawn(std::move(args), Env()));
    const auto status = run.AwaitExit();
    return {status.value_or(-1), run.Output()};
  }

  // The recorded systemctl runs from `from` on, options left out.
  std::vector<std::string> Verbs(std::size_t from) const {
    std::vector<std::string> out;
    const auto calls = systemctl_.Calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      std::string line;
      for (const std::string& word : calls[i]) {
        if (!word.starts_with("--")) line += (line.empty() ? "" : " ") + word;
      }
      out.push_back(line);
    }
    return out;
  }

  ScratchDir dir_{"service-supervisor-"};
  lumora::testing::stand_ins::SystemctlStandIn systemctl_;
  int runs_ = 0;
};

TEST_F(ServiceSupervisor, ActionsInstallControlAndRemoveTheUnit) {
  auto [status, output] = Control({"-service", "install"});
  ASSERT_EQ(status, 0) << output;
  ASSERT_TRUE(fs::exists(Unit("V48817.63")));
  const std::string unit = ReadFile(Unit("V48817.63"));
  EXPECT_THAT(unit, HasSubstr("\"" + std::string(kExecutable) + "\" \"-service=\"\n"));
  EXPECT_THAT(unit, HasSubstr("Restart=on-success\n"));
  EXPECT_THAT(unit, HasSubstr("SuccessExitStatus=1 2 8 SIGKILL\n"));

  std::size_t from = systemctl_.Calls().size();
  std::tie(status, output) = Control({"-service-actions", " stop,,start"});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(Verbs(from), (std::vector<std::string>{"stop V48817.63.service", "start V48817.63.service"}));

  // A failing start is tried three times and fails the list.
  systemctl_.FailVerb("start", "start refused", 1);
  from = systemctl_.Calls().size();
  std::tie(status, output) = Control({"-service-actions", "start,stop"});
  EXPECT_EQ(status, 1) << output;
  EXPECT_THAT(output, HasSubstr("start refused"));
  EXPECT_EQ(Verbs(from), std::vector<std::string>(3, "start V48817.63.service"));
  systemctl_.Succeed("start");

  std::tie(status, output) = Control({"-service", "uninstall"});
  ASSERT_EQ(status, 0) << output;
  EXPECT_FALSE(fs::exists(Unit("V48817.63")));
}

// The supervisor as the service manager runs it, with its agents.
class SupervisorTree : public ServiceSupervisor {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    LUMORA_SKIP_WITHOUT_PRIVATE_MOUNTS();
    // The agent's users must reach the data and logs directories.
    fs::permissions(dir_.path(), fs::perms(0755));
    lumora::testing::test_cloud::TestCloudOptions options;
    options.bind_address = LUMORA_TEST_CLOUD_ADDRESS;
    options.http_port = LUMORA_TEST_CLOUD_PORT;
    auto cloud = lumora::testing::test_cloud::TestCloud::Start(options);
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(cloud).value();
    // A known device: every agent logs in and polls.
    fs::create_directories(dir_.Data());
    ASSERT_TRUE(lumora::integration::WriteAll(dir_.Data() / ".device.env", "ID=7\nPASSWORD=\"device-pw\"\n"));
    cloud_->On("POST", "/devices/7/login", lumora::testing::test_cloud::Reply{200, "{}", {}});
    cloud_->On("POST", kCheckRequests, lumora::testing::test_cloud::Reply{200, R"({"data":[]})", {}});
    auto free = lumora::privileged::rpc::AvailableLoopbackPort();
    ASSERT_TRUE(free) << free.error().message();
    port_ = *free;
  }
  void TearDown() override {
    EndTree();
    ::unsetenv(std::string(lumora::privileged::rpc::kEnvToken).c_str());
  }

  // After a failed case: the supervisor still running is stopped, and an
  // agent it left behind is killed.
  void EndTree() {
    if (!supervisor_ || supervisor_->pid() <= 0) {
      supervisor_.reset();
      return;
    }
    const std::vector<int> agents = AgentsOf(supervisor_->pid());
    supervisor_->Signal(SIGTERM);
    (void)supervisor_->AwaitExit(Scaled(kDeadline));
    supervisor_.reset();
    for (int pid : agents) {
      if (IsAgent(pid)) ::kill(pid, SIGKILL);
    }
  }

  void Start() {
    std::vector<std::string> env = Env();
    env.push_back("ZK_LUMORA_PRIVILEGED_RPC_PORT=" + port_);
    env.push_back(std::string(lumora::privileged::rpc::kEnvToken) + "=" + kToken);
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + loginctl_.dir().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    supervisor_ = std::make_unique<RuntimeProcess>(kExecutable, dir_, "supervisor");
    ASSERT_TRUE(supervisor_->Spawn({"-service="}, env));
    ASSERT_TRUE(supervisor_->AwaitOutput(std::regex("Starting  ZK Lumora Runtime  from service")))
        << supervisor_->Output();
  }

  // The one agent of the supervisor once there is exactly one that `is`
  // accepts; -1 after the deadline.
  int AwaitAgent(const std::function<bool(int)>& is = [](int) { return true; }) {
    int found = -1;
    Eventually(
        [&] {
          const std::vector<int> agents = AgentsOf(supervisor_->pid());
          found = agents.size() == 1 && is(agents[0]) ? agents[0] : -1;
          return found > 0;
        },
        Scaled(kDeadline));
    return found;
  }

  static bool RunsAs(int pid, uid_t uid) {
    const auto field = StatusField(pid, "Uid");
    const std::string id = std::to_string(uid);
    return field && *field == id + "\t" + id + "\t" + id + "\t" + id;
  }

  // The test cloud has seen `n` polls for connection requests.
  bool AwaitPolls(std::size_t n) {
    return cloud_->WaitFor(
        [&](const std::vector<lumora::testing::test_cloud::RecordedRequest>& all) {
          std::size_t seen = 0;
          for (const auto& r : all) seen += r.method == "POST" && r.path == kCheckRequests ? 1 : 0;
          return seen >= n;
        },
        Scaled(kDeadline));
  }

  // Ends the supervisor with SIGTERM: status 0, the RPC closed and none of
  // `agents` left.
  void StopAndExpectNothingLeft(const std::vector<int>& agents) {
    ASSERT_TRUE(supervisor_->Signal(SIGTERM));
    const auto status = supervisor_->AwaitExit(Scaled(kDeadline));
    ASSERT_TRUE(status) << supervisor_->Output();
    EXPECT_EQ(*status, 0) << supervisor_->Output();
    const std::string out = supervisor_->Output();
    // The agent ends on its own SIGTERM, then the supervisor stops the
    // service-managed VPN edge through its own RPC server.
    const auto missing = lumora::integration::NotInOrder(
        out, {"Stopping  ZK Lumora Runtime", "External request to quit",
              "Privileged RPC operation: vpn-edge:stop scope=service-supervisor"});
    EXPECT_FALSE(missing) << "missing or out of order: " << *missing << "\n" << out;
    EXPECT_THAT(out, Not(HasSubstr("Runtime process did not stop gracefully"))) << out;
    EXPECT_THAT(out, Not(HasSubstr(kToken))) << "the token is never logged";
    for (int pid : agents) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "agent " << pid;
    EXPECT_FALSE(HelperScope()) << "the RPC is closed";
  }

  // "Handler.HelperScope" at the supervisor's port with the token the
  // agent was handed.
  std::optional<std::string> HelperScope() {
    lumora::foundation::io_threads::IoThreads io(1);
    ::setenv(std::string(lumora::privileged::rpc::kEnvToken).c_str(), kToken.c_str(), 1);
    nlohmann::json reply;
    if (!lumora::privileged::rpc::callAtPort(io.io(), port_, "Handler.HelperScope", true, &reply, 5s) ||
        !reply.is_string()) {
      return std::nullopt;
    }
    return reply.get<std::string>();
  }

  static void ExpectNoTokenInEnvironment(int pid) {
    const std::string environ = ProcFile(pid, "environ");
    EXPECT_THAT(environ, HasSubstr("ZK_LUMORA_FROM_SERVICE=1"));
    EXPECT_THAT(environ, Not(HasSubstr(kToken)));
    EXPECT_THAT(environ, Not(HasSubstr(std::string(lumora::privileged::rpc::kEnvToken) + "=")));
  }

  std::unique_ptr<lumora::testing::test_cloud::TestCloud> cloud_;
  lumora::testing::stand_ins::LoginctlStandIn loginctl_;
  std::string port_;
  std::unique_ptr<RuntimeProcess> supervisor_;
};

TEST_F(SupervisorTree, WithoutASessionTheAgentRunsHeadlessAsRoot) {
  Start();
  EXPECT_THAT(supervisor_->Output(), HasSubstr("Runtime mode: service-supervisor"));
  // The reboot service is installed and started before the child task.
  EXPECT_TRUE(fs::exists(Unit("V48817.63.nightwarden")));
  EXPECT_EQ(systemctl_.State("V48817.63.nightwarden.service"), "active");
  EXPECT_EQ(HelperScope(), "service-supervisor");

  const int agent = AwaitAgent();
  ASSERT_GT(agent, 0) << supervisor_->Output();
  EXPECT_TRUE(RunsAs(agent, 0));
  ASSERT_TRUE(supervisor_->AwaitOutput(std::regex("Runtime mode: service-headless")))
      << supervisor_->Output();
  EXPECT_THAT(supervisor_->Output(),
              HasSubstr("No active non-root session found, launching process as root (headless mode)"));
  ExpectNoTokenInEnvironment(agent);
  // The agent is the whole runtime: it serves (on ports of the test's own
  // network namespace) and polls the cloud.
  EXPECT_TRUE(supervisor_->AwaitOutput(std::regex(R"(Starting web server \(TLS=true)")));
  EXPECT_TRUE(AwaitPolls(1)) << supervisor_->Output();

  // An agent that ends (SIGTERM ends it with status 0) is started again
  // 1 s after its end.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(agent, SIGTERM), 0);
  const int next = AwaitAgent([&](int pid) { return pid != agent; });
  ASSERT_GT(next, 0) << supervisor_->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_TRUE(RunsAs(next, 0));
  EXPECT_THAT(supervisor_->Output(), HasSubstr("program exited with status code 0\n"));
  EXPECT_TRUE(Eventually(
      [&] { return lumora::integration::Count(supervisor_->Output(), "Device 7 logged successfully") >= 2; },
      Scaled(kDeadline)))
      << supervisor_->Output();

  StopAndExpectNothingLeft({agent, next});
}

// An X11 session of a throwaway user on a private Xvfb, as the login
// manager would report it: the server admits the holders of a cookie, which
// the user's authority file below "/run/user/<uid>" holds ("/run/user" is a
// directory of the test's own in its mount namespace).
class SessionTree : public SupervisorTree {
 protected:
  void SetUp() override {
    SupervisorTree::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!OthersCanReach(kExecutable)) GTEST_SKIP() << "another user cannot reach " << kExecutable;
    user_ = std::make_unique<lumora::testing::throwaway_user::ThrowawayUser>(kUserName);
    ASSERT_EQ(user_->error(), "");
    uid_ = std::to_string(user_->uid());

    const fs::path serverAuth = dir_.path() / "server.auth";
    Authority(serverAuth, ":0");
    xvfb_ = std::make_unique<lumora::testing::xvfb::PrivateXvfb>(24, serverAuth.string());
    if (!xvfb_->Display()) GTEST_SKIP() << xvfb_->Problem();
    display_ = *xvfb_->Display();

    const fs::path runUser = dir_.path() / "run-user";
    const fs::path runtime = runUser / uid_;
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), user_->uid(), user_->gid()), 0);
    fs::permissions(runtime, fs::perms(0700));
    Authority(runtime / ".Xauthority", display_);
    ASSERT_EQ(::chown((runtime / ".Xauthority").c_str(), user_->uid(), user_->gid()), 0);
    runUserMount_ = std::make_unique<lumora::testing::stand_ins::BindMount>(runUser, "/run/user");
    ASSERT_TRUE(runUserMount_->status()) << runUserMount_->status().error().message();
    authority_ = "/run/user/" + uid_ + "/.Xauthority";
  }
  void TearDown() override {
    // The supervisor and its agents end before the user and the server go.
    EndTree();
    runUserMount_.reset();
    xvfb_.reset();
    user_.reset();
    SupervisorTree::TearDown();
  }

  static void Authority(const fs::path& file, const std::string& display) {
    const auto run = lumora::platform::process_launcher::RunProcess(
        {"xauth", "-f", file.string(), "add", display, ".", kCookie});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    ASSERT_TRUE(run->Success()) << run->output;
  }

  // The login manager lists the user's active X11 session on the display.
  void LogIn() {
    loginctl_.SetSessions("c1 " + uid_ + " " + kUserName + " seat0\n");
    loginctl_.SetSession("c1", "Active=yes\nState=active\nClass=user\nType=x11\nUser=" + uid_ +
                                   "\nName=" + kUserName + "\nDisplay=" + display_ + "\n");
    loginctl_.SetUser(uid_, "Display=" + display_ + "\n");
  }

  // The agent runs as the user in the session: its ids, no supplementary
  // group, the session's display and authority, no token.
  void ExpectInTheSession(int agent) {
    const std::string uid = uid_;
    const std::string gid = std::to_string(user_->gid());
    EXPECT_EQ(StatusField(agent, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(StatusField(agent, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(StatusField(agent, "Groups"), "");
    const std::string environ = ProcFile(agent, "environ");
    EXPECT_THAT(environ, HasSubstr(std::string("DISPLAY=") + display_ + '\0'));
    EXPECT_THAT(environ, HasSubstr("XAUTHORITY=" + authority_ + '\0'));
    EXPECT_THAT(environ, HasSubstr(std::string("USER=") + kUserName + '\0'));
    ExpectNoTokenInEnvironment(agent);
  }

  std::unique_ptr<lumora::testing::throwaway_user::ThrowawayUser> user_;
  std::string uid_;
  std::unique_ptr<lumora::testing::xvfb::PrivateXvfb> xvfb_;
  std::string display_;
  std::unique_ptr<lumora::testing::stand_ins::BindMount> runUserMount_;
  std::string authority_;
};

TEST_F(SessionTree, TheAgentRunsAsTheUserInTheSession) {
  LogIn();
  Start();
  const int agent = AwaitAgent([&](int pid) { return RunsAs(pid, user_->uid()); });
  ASSERT_GT(agent, 0) << supervisor_->Output();
  ExpectInTheSession(agent);
  EXPECT_TRUE(supervisor_->AwaitOutput(std::regex("Runtime mode: service-user-agent")))
      << supervisor_->Output();
  EXPECT_THAT(supervisor_->Output(), HasSubstr("Launching process as active user uid=" + uid_ +
                                               " gid=" + std::to_string(user_->gid()) +
                                               " source=user display=" + display_ + " wayland="));
  // Holding the token, the agent cannot be dumped or traced by the
  // session's user: its process files are root's.
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(agent) + "/environ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // What the agent asks of the supervisor with the token it was handed.
  EXPECT_EQ(HelperScope(), "service-supervisor");
  // The user's agent can use the shared data directory: it logs in and
  // polls.
  EXPECT_TRUE(AwaitPolls(1)) << supervisor_->Output();
  // Stopped once it serves: a stop during the first start waits for the
  // certificates being made, which can take seconds on a loaded machine.
  EXPECT_TRUE(supervisor_->AwaitOutput(std::regex(R"(Starting web server \(TLS=true)")));

  StopAndExpectNothingLeft({agent});
}

TEST_F(SessionTree, AHeadlessAgentMakesWayForTheSessionThatAppears) {
  Start();
  const int headless = AwaitAgent([](int pid) { return RunsAs(pid, 0); });
  ASSERT_GT(headless, 0) << supervisor_->Output();
  ASSERT_TRUE(supervisor_->AwaitOutput(std::regex("Runtime mode: service-headless")))
      << supervisor_->Output();

  LogIn();
  const auto loggedIn = std::chrono::steady_clock::now();
  // The session is looked for every 3 s (the deadline leaves a loaded
  // machine room).
  ASSERT_TRUE(Eventually([&] { return ParentOf(headless) != supervisor_->pid(); }, Scaled(3s + 15s)))
      << supervisor_->Output();
  const auto took = std::chrono::steady_clock::now() - loggedIn;
  const int agent = AwaitAgent([&](int pid) { return RunsAs(pid, user_->uid()); });
  ASSERT_GT(agent, 0) << supervisor_->Output();
  // The relaunch waits 1 s after the end, reported as a signal's (-1).
  EXPECT_GE(std::chrono::steady_clock::now() - loggedIn, took + 1s - 100ms);
  ExpectInTheSession(agent);
  // The user's agent is up: it logs in too.
  EXPECT_TRUE(Eventually(
      [&] { return lumora::integration::Count(supervisor_->Output(), "Device 7 logged successfully") >= 2; },
      Scaled(kDeadline)))
      << supervisor_->Output();
  const auto missing = lumora::integration::NotInOrder(
      supervisor_->Output(),
      {"Runtime mode: service-headless",
       "Active user session detected, restarting runtime in user session context",
       "program exited with status code -1", "Launching process as active user uid=" + uid_,
       "Runtime mode: service-user-agent"});
  EXPECT_FALSE(missing) << "missing or out of order: " << *missing << "\n" << supervisor_->Output();

  StopAndExpectNothingLeft({headless, agent});
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) {
    // Both namespaces before any thread exists.
    lumora::testing::stand_ins::EnterPrivateMounts();
    lumora::testing::netns::EnterTestNetwork();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
