#include "platform/service_control/service_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support/test_support.hpp"

namespace lumora::platform::service_control {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;

void WriteFile(const fs::path& p, std::string_view content, fs::perms perms = fs::perms(0644)) {
  testing::test_support::WriteFileWithParents(p, content);
  fs::permissions(p, perms);
}

void WriteScript(const fs::path& p, std::string_view body) {
  WriteFile(p, "#!/bin/sh\n" + std::string(body), fs::perms(0755));
}

// Each recorded call: its arguments, one per line, after a "CALL" line.
std::vector<std::vector<std::string>> ReadCalls(const fs::path& p) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(ReadFile(p));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "CALL") {
      calls.emplace_back();
    } else if (!calls.empty()) {
      calls.back().push_back(line);
    }
  }
  return calls;
}

// "NAME=value" lines of an env dump.
std::map<std::string, std::string> ReadEnvDump(const fs::path& p) {
  std::map<std::string, std::string> env;
  std::istringstream in(ReadFile(p));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Stand-ins for the executable, the elevation tools, systemctl and a polkit
// agent, all on a private search path. Each records its arguments (and the
// elevation tools their environment) under rec/.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_dir_.ok());
    root_ = root_dir_.path();
    bin_ = root_ / "bin";
    rec_ = root_ / "rec";
    fs::create_directories(bin_);
    fs::create_directories(rec_);
    exe_ = root_ / "opt/zk-lumora-runtime";
    // Fails unless run through an elevation stand-in when rec/needs-root exists.
    WriteScript(
        exe_, "{ echo CALL; for a in \"$@\"; do echo \"$a\"; done; echo \"elevated=${ELEVATED:-0}\"; } >> " +
                  Rec("exe.calls") + "\n" + "if [ -e " + Rec("needs-root") +
                  " ] && [ \"${ELEVATED:-0}\" != 1 ]; then echo 'Failed: Access denied' >&2; exit 1; fi\n");
    WriteFile(root_ / "shells", "# login shells\n/bin/sh\n\n  /bin/bash  \n");

    env_.Set("DISPLAY", ":7");
    env_.Set("WAYLAND_DISPLAY", std::nullopt);

    host_.searchPath = bin_.string();
    host_.loginShellsFile = (root_ / "shells").string();
    host_.runUserDir = (root_ / "run/user").string();
    host_.isRoot = [this] { return root_user_; };
    host_.executable = [this]() -> Result<std::string> { return exe_.string(); };
    host_.agentSettleTime = std::chrono::milliseconds(30);
    // Missing, a directory, not executable, then a working agent.
    fs::create_directories(root_ / "agents/dir-agent");
    WriteFile(root_ / "agents/plain-file", "not a program");
    // The environment is written before the pid: whoever sees the pid (the
    // stand-in elevation tool waits for it) also finds the whole dump.
    WriteScript(root_ / "agents/agent", "env > " + Rec("agent.env.tmp") + " && mv " + Rec("agent.env.tmp") +
                                            " " + Rec("agent.env") + "\necho $$ > " + Rec("agent.pid.tmp") +
                                            " && mv " + Rec("agent.pid.tmp") + " " + Rec("agent.pid") +
                                            "\nexec sleep 600\n");
    host_.polkitAgents = {(root_ / "agents/missing").string(), (root_ / "agents/dir-agent").string(),
                          (root_ / "agents/plain-file").string(), (root_ / "agents/agent").string()};
  }

  std::string Rec(std::string_view name) const { return (rec_ / name).string(); }

  // An elevation stand-in: records its call, its environment and whether
  // the agent runs, then does `tail` (by default: runs its command as the
  // "elevated" user).
  void InstallElevationTool(std::string_view name, std::string_view tail = "ELEVATED=1 exec \"$@\"\n") {
    const std::string n(name);
    WriteScript(bin_ / n, "{ echo CALL; for a in \"$@\"; do echo \"$a\"; done; } >> " + Rec(n + ".calls") +
                              "\n" + "env > " + Rec(n + ".env") + "\n" +
                              // Where the test expects an agent, it is given a bounded
                              // time to have written its pid.
                              "i=0; while [ -e " + Rec("expect-agent") + " ] && [ ! -s " + Rec("agent.pid") +
                              " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n" + "if [ -s " +
                              Rec("agent.pid") + " ] && kill -0 \"$(cat " + Rec("agent.pid") +
                              ")\" 2>/dev/null; then echo alive > " + Rec(n + ".agent") + "; fi\n" +
                              (n == "gksudo" ? "[ \"$1\" = -- ] && shift\n" : "") + std::string(tail));
  }

  // The pid the agent stand-in recorded, if it ran.
  std::optional<pid_t> AgentPid() const {
    const std::string text = ReadFile(rec_ / "agent.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

  TempDir root_dir_{"service-control-test-", "/tmp"};
  fs::path root_, bin_, rec_, exe_;
  Host host_;
  bool root_user_ = false;
  ScopedEnv env_;
};

TEST(ShouldRetryWithElevationTest, RetriesRightsProblemsAndFailedExits) {
  EXPECT_FALSE(shouldRetryWithElevation(Ok()));
  struct Case {
    Error error;
    bool retry;
  };
  const Case cases[] = {
      {Error::FromErrno("exec /x", EACCES), true},
      {Error::FromErrno("open /x", EPERM), true},
      {Error(""), true},
      {Error("exit status 1"), true},
      {Error("Failed to start V48817.63.service: Access denied"), true},
      {Error("PERMISSION DENIED"), true},
      {Error("Operation not permitted"), true},
      {Error("Access is denied."), true},
      {Error("not authorized to manage units"), true},
      {Error("Authorization required"), true},
      {Error("Authentication is required"), true},
      {Error("Interactive authentication required."), true},
      {Error("error from polkit"), true},
      {Error("exec /x: no such file or directory"), false},
      {Error("signal: killed"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldRetryWithElevation(Status(c.error)), c.retry) << c.error.message();
  }
}

TEST(ElevationShellTest, ChoosesAnAllowedLoginShell) {
  const std::vector<std::string> listed = {"/bin/bash", " /usr/bin/dash ", "/bin/sh"};
  struct Case {
    std::string_view current;
    std::vector<std::string> allowed;
    std::string_view want;
  };
  const Case cases[] = {
      {" /bin/bash ", listed, "/bin/bash"},
      {"/bin//bash/", listed, "/bin//bash/"},  // allowed after cleaning; kept as given
      {"/usr/bin/fish", listed, "/bin/sh"},    // first listed of the preferred shells
      {"", {"/usr/bin/dash", "/usr/bin/zsh"}, "/usr/bin/dash"},
      {"/usr/bin/fish", {"/usr/bin/zsh"}, "/usr/bin/zsh"},
      {"/usr/bin/fish", {}, "/usr/bin/fish"},  // no list: any absolute path
      {"fish", {}, "/bin/sh"},
      {"  ", {}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseElevationShell(c.current, c.allowed), c.want) << "'" << c.current << "'";
  }
  EXPECT_FALSE(isAllowedLoginShell(" ", listed));
  EXPECT_TRUE(isAllowedLoginShell("/usr/bin/./dash", listed));
  EXPECT_FALSE(isAllowedLoginShell("/usr/bin/zsh", listed));
}

TEST_F(ServiceControlTest, ReadsLoginShells) {
  EXPECT_THAT(readLoginShells((root_ / "shells").string()), ElementsAre("/bin/sh", "/bin/bash"));
  EXPECT_THAT(readLoginShells((root_ / "no-such-file").string()), IsEmpty());
}

TEST_F(ServiceControlTest, ElevationEnvironmentCompletesTheSession) {
  const fs::path run = root_ / "run/user" / std::to_string(::getuid());
  WriteFile(run / "bus", "");
  const fs::path home = root_ / "home";
  WriteFile(home / ".Xauthority", "cookie");
  env_.Set("SHELL", "/usr/bin/fish");
  env_.Set("XDG_RUNTIME_DIR", "  ");
  env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env_.Set("XAUTHORITY", std::nullopt);
  env_.Set("HOME", " " + home.string() + " ");
  env_.Set("LUMORA_TEST_MARK", "a=b");

  std::map<std::string, std::string> env;
  for (const auto& entry : BuildGraphicalElevationEnv(host_)) {
    const auto eq = entry.find('=');
    ASSERT_NE(eq, std::string::npos) << entry;
    EXPECT_FALSE(env.contains(entry.substr(0, eq))) << "duplicate " << entry;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  EXPECT_EQ(env["SHELL"], "/bin/sh");
  EXPECT_EQ(env["XDG_RUNTIME_DIR"], run.string());
  EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"], "unix:path=" + (run / "bus").string());
  EXPECT_EQ(env["XAUTHORITY"], (home / ".Xauthority").string());
  EXPECT_EQ(env["DISPLAY"], ":7");
  EXPECT_EQ(env["LUMORA_TEST_MARK"], "a=b");

  // Given values stay; a directory is no bus and no authority file.
  fs::remove(run / "bus");
  fs::create_directories(run / "bus");
  fs::remove(home / ".Xauthority");
  fs::create_directories(home / ".Xauthority");
  env_.Set("XDG_RUNTIME_DIR", "/given/runtime");
  env_.Set("SHELL", "/bin/bash");
  std::vector<std::string> second = BuildGraphicalElevationEnv(host_);
  EXPECT_THAT(second, Contains("XDG_RUNTIME_DIR=/given/runtime"));
  EXPECT_THAT(second, Contains("SHELL=/bin/bash"));
  EXPECT_THAT(second, Not(Contains(StartsWith("XAUTHORITY="))));
  env_.Set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_THAT(BuildGraphicalElevationEnv(host_), Not(Contains(StartsWith("DBUS_SESSION_BUS_ADDRESS="))));
}

TEST_F(ServiceControlTest, CommandErrorsCarryTheOutput) {
  WriteScript(bin_ / "fails", "echo first\necho second >&2\necho third\nexit 3\n");
  WriteScript(bin_ / "quiet-fail", "echo '   '\nexit 4\n");
  WriteScript(bin_ / "ok", "echo fine\n");
  WriteFile(bin_ / "not-executable", "#!/bin/sh\n");

  Status st = runCommandQuiet(Command{{(bin_ / "fails").string()}, std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3: first\nsecond\nthird");
  Status blank = runCommandQuiet(Command{{(bin_ / "quiet-fail").string()}, std::nullopt});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "exit status 4");
  EXPECT_TRUE(runCommandQuiet(Command{{(bin_ / "ok").string()}, std::nullopt}));

  Status missing = runCommandQuiet(Command{{(bin_ / "missing").string()}, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(shouldRetryWithElevation(missing)) << missing.error().message();
  Status denied = runCommandQuiet(Command{{(bin_ / "not-executable").string()}, std::nullopt});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(std::errc::permission_denied)) << denied.error().message();
  EXPECT_TRUE(shouldRetryWithElevation(denied));

  // The given environment is the whole environment.
  WriteScript(bin_ / "env-dump", "env > " + Rec("dump.env") + "\n");
  ASSERT_TRUE(
      runCommandQuiet(Command{{(bin_ / "env-dump").string()}, std::vector<std::string>{"ONLY=this"}}));
  std::map<std::string, std::string> dumped = ReadEnvDump(rec_ / "dump.env");
  EXPECT_EQ(dumped["ONLY"], "this");
  EXPECT_FALSE(dumped.contains("DISPLAY"));

  // The service commands and elevation tools get none of the device's
  // secrets, neither from this process nor from a given environment.
  ScopedEnv secrets;
  secrets.Set("SECRET_KEY", "device-secret");
  secrets.Set("ZK_LUMORA_PRIVILEGED_RPC_TOKEN", "rpc-token");
  ASSERT_TRUE(runCommandQuiet(Command{{(bin_ / "env-dump").string()}, std::nullopt}));
  dumped = ReadEnvDump(rec_ / "dump.env");
  EXPECT_FALSE(dumped.contains("SECRET_KEY"));
  EXPECT_FALSE(dumped.contains("ZK_LUMORA_PRIVILEGED_RPC_TOKEN"));
  ASSERT_TRUE(runCommandQuiet(
      Command{{(bin_ / "env-dump").string()}, std::vector<std::string>{"ONLY=this", "PASSWORD=pw"}}));
  dumped = ReadEnvDump(rec_ / "dump.env");
  EXPECT_EQ(dumped["ONLY"], "this");
  EXPECT_FALSE(dumped.contains("PASSWORD"));
}

// Points standard output and error at files for the life of the object.
class CapturedStdio {
 public:
  explicit CapturedStdio(const fs::path& dir) : out_(dir / "stdout"), err_(dir / "stderr") {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::close(o);
    ::close(e);
  }
  ~CapturedStdio() { Restore(); }
  void Restore() {
    if (saved_out_ < 0) return;
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  fs::path out_, err_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

TEST_F(ServiceControlTest, MirroredOutputReachesBothStreamsAndTheError) {
  WriteScript(bin_ / "talks", "echo to-out\necho to-err >&2\nexit 2\n");
  CapturedStdio io(root_);
  Status st = runCommandWithOutput(Command{{(bin_ / "talks").string()}, std::nullopt});
  io.Restore();
  EXPECT_EQ(io.Out(), "to-out\n");
  EXPECT_EQ(io.Err(), "to-err\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("exit status 2: "));
  EXPECT_THAT(st.error().message(), HasSubstr("to-out"));
  EXPECT_THAT(st.error().message(), HasSubstr("to-err"));

  // Quiet: nothing reaches this process's streams.
  CapturedStdio quiet(root_ / "rec");
  (void)runCommandQuiet(Command{{(bin_ / "talks").string()}, std::nullopt});
  quiet.Restore();
  EXPECT_EQ(quiet.Out(), "");
  EXPECT_EQ(quiet.Err(), "");
}

TEST_F(ServiceControlTest, RootRunsTheActionsDirectly) {
  root_user_ = true;
  InstallElevationTool("pkexec");
  ASSERT_TRUE(InstallService(host_));
  EXPECT_THAT(ReadCalls(rec_ / "exe.calls"), ElementsAre(ElementsAre("-service", "install", "elevated=0"),
                                                         ElementsAre("-service", "start", "elevated=0")));
  EXPECT_FALSE(fs::exists(rec_ / "pkexec.calls"));

  // The first failure ends the list, and root is never retried elevated.
  WriteFile(rec_ / "needs-root", "");
  fs::remove(rec_ / "exe.calls");
  Status st = UninstallService(host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1: Failed: Access denied");
  EXPECT_THAT(ReadCalls(rec_ / "exe.calls"), ElementsAre(ElementsAre("-service", "uninstall", "elevated=0")));
  EXPECT_FALSE(fs::exists(rec_ / "pkexec.calls"));
}

TEST_F(ServiceControlTest, UserInstallAsksOnceThroughPkexecWithAnAgent) {
  InstallElevationTool("pkexec");
  InstallElevationTool("gksudo");
  WriteFile(rec_ / "expect-agent", "");
  env_.Set("SHELL", "/usr/bin/fish");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(InstallService(host_));
  EXPECT_GE(std::chrono::steady_clock::now() - started, host_.agentSettleTime);

  // One elevated command for both actions, as separate arguments.
  EXPECT_THAT(ReadCalls(rec_ / "pkexec.calls"),
              ElementsAre(ElementsAre(exe_.string(), "-service-actions", "install,start")));
  EXPECT_THAT(ReadCalls(rec_ / "exe.calls"),
              ElementsAre(ElementsAre("-service-actions", "install,start", "elevated=1")));
  EXPECT_FALSE(fs::exists(rec_ / "gksudo.calls"));
  std::map<std::string, std::string> env = ReadEnvDump(rec_ / "pkexec.env");
  EXPECT_EQ(env["DISPLAY"], ":7");
  EXPECT_EQ(env["SHELL"], "/bin/sh");

  // The fourth agent of the list ran during the elevation and is gone now.
  EXPECT_EQ(ReadFile(rec_ / "pkexec.agent"), "alive\n");
  std::optional<pid_t> agent = AgentPid();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(ProcessGone(*agent));
  EXPECT_EQ(ReadEnvDump(rec_ / "agent.env")["DISPLAY"], ":7");
}

TEST_F(ServiceControlTest, GksudoIsTheFallbackTool) {
  InstallElevationTool("gksudo");
  ASSERT_TRUE(UninstallService(host_));
  EXPECT_THAT(ReadCalls(rec_ / "gksudo.calls"),
              ElementsAre(ElementsAre("--", exe_.string(), "-service-actions", "uninstall,stop")));
  EXPECT_THAT(ReadCalls(rec_ / "exe.calls"),
              ElementsAre(ElementsAre("-service-actions", "uninstall,stop", "elevated=1")));
  EXPECT_FALSE(AgentPid()) << "an agent is started for pkexec only";
}

TEST_F(ServiceControlTest, PkexecFailureFallsToGksudoAndKeepsTheLastError) {
  InstallElevationTool("pkexec",
                       "echo 'Error executing command as another user: Not authorized' >&2\nexit 127\n");
  InstallElevationTool("gksudo", "echo 'Sorry, try again.'\nexit 1\n");
  WriteFile(rec_ / "expect-agent", "");
  Status st = InstallService(host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1: Sorry, try again.");
  EXPECT_EQ(ReadCalls(rec_ / "pkexec.calls").size(), 1u);
  EXPECT_EQ(ReadCalls(rec_ / "gksudo.calls").size(), 1u);
  EXPECT_EQ(ReadFile(rec_ / "gksudo.agent"), "alive\n") << "the pkexec agent stays up for gksudo";
  std::optional<pid_t> agent = AgentPid();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(ProcessGone(*agent));
  EXPECT_FALSE(fs::exists(rec_ / "exe.calls"));
}

TEST_F(ServiceControlTest, NoGraphicalAgentIsNamedInTheError) {
  struct Case {
    const char* output;
    bool hint;
  };
  const Case cases[] = {
      {"polkit-agent-helper-1: error response to PolicyKit daemon\nCannot start Textual Authentication Agent",
       true},
      {"Cannot open /dev/tty: No such device or address", true},
      {"Request dismissed", false},
  };
  for (const auto& c : cases) {
    InstallElevationTool("pkexec", "echo '" + std::string(c.output) + "' >&2\nexit 127\n");
    Status st = StartService(host_);  // fails unelevated only when needs-root exists
    ASSERT_TRUE(st) << "the plain start succeeds without elevation";
    WriteFile(rec_ / "needs-root", "");
    st = StartService(host_);
    fs::remove(rec_ / "needs-root");
    ASSERT_FALSE(st) << c.output;
    const std::string want = "exit status 127: " + std::string(c.output);
    if (c.hint) {
      EXPECT_EQ(st.error().message(), want + ": " + std::string(kNoGraphicalAgent));
    } else {
      EXPECT_EQ(st.error().message(), want);
    }
  }
}

TEST_F(ServiceControlTest, FailedStopIsRetriedThroughElevation) {
  InstallElevationTool("pkexec");
  WriteFile(rec_ / "needs-root", "");
  ASSERT_TRUE(StopService(host_));
  EXPECT_THAT(ReadCalls(rec_ / "exe.calls"), ElementsAre(ElementsAre("-service", "stop", "elevated=0"),
                                                         ElementsAre("-service", "stop", "elevated=1")));
  EXPECT_THAT(ReadCalls(rec_ / "pkexec.calls"), ElementsAre(ElementsAre(exe_.string(), "-service", "stop")));

  // A failure that rights cannot cure is returned as it is.
  fs::remove(rec_ / "exe.calls");
  fs::remove(rec_ / "pkexec.calls");
  host_.executable = [this]() -> Result<std::string> { return (root_ / "absent").string(); };
  Status st = StopService(host_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no such file or directory"));
  EXPECT_FALSE(fs::exists(rec_ / "pkexec.calls"));
}

TEST_F(ServiceControlTest, WithoutElevationToolsTheUserIsTold) {
  Status st = InstallService(host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNoElevationTool);
  EXPECT_FALSE(AgentPid());
  EXPECT_FALSE(fs::exists(rec_ / "exe.calls"));
}

TEST_F(ServiceControlTest, ActionsAreCheckedBeforeElevating) {
  InstallElevationTool("pkexec");
  EXPECT_TRUE(runUnixElevatedServiceActions(exe_.string(), {" ", ""}, host_));
  for (const std::vector<std::string>& actions :
       {std::vector<std::string>{"-x"}, std::vector<std::string>{"start", "stop,uninstall"}}) {
    Status st = runUnixElevatedServiceActions(exe_.string(), actions, host_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("invalid service action"));
  }
  EXPECT_FALSE(fs::exists(rec_ / "pkexec.calls"));
  // Blanks around actions are dropped.
  ASSERT_TRUE(runUnixElevatedServiceActions(exe_.string(), {" stop ", "", "start"}, host_));
  EXPECT_THAT(ReadCalls(rec_ / "pkexec.calls"),
              ElementsAre(ElementsAre(exe_.string(), "-service-actions", "stop,start")));
}

TEST_F(ServiceControlTest, AgentNeedsADisplay) {
  std::vector<std::string> env = {"DISPLAY=:1", "DISPLAY= ", "WAYLAND_DISPLAY="};
  EXPECT_FALSE(StartTemporaryPolkitAgent(env, host_)) << "the last DISPLAY entry counts";
  EXPECT_FALSE(AgentPid());

  env = {"WAYLAND_DISPLAY=wayland-0"};
  TemporaryAgent agent = StartTemporaryPolkitAgent(env, host_);
  ASSERT_TRUE(agent);
  const pid_t pid = agent.pid();
  agent.Stop();
  EXPECT_FALSE(agent);
  EXPECT_TRUE(ProcessGone(pid));

  Host none = host_;
  none.polkitAgents = {(root_ / "agents/plain-file").string()};
  EXPECT_FALSE(StartTemporaryPolkitAgent(env, none));
}

TEST_F(ServiceControlTest, RestartTriesTheOlderServiceName) {
  WriteScript(bin_ / "systemctl",
              "{ echo CALL; for a in \"$@\"; do echo \"$a\"; done; } >> " + Rec("systemctl.calls") + "\n" +
                  "[ -e " + Rec("legacy-too") +
                  " ] && { echo \"Unit $2.service not found.\" >&2; exit 5; }\n"
                  "[ \"$2\" = zk-lumora ] && exit 0\n"
                  "echo \"Failed to restart $2.service: Unit $2.service not found.\" >&2; exit 5\n");
  EXPECT_EQ(RestartInstalledService(host_).error().message(), kRestartNeedsRoot);
  EXPECT_FALSE(fs::exists(rec_ / "systemctl.calls"));

  root_user_ = true;
  ASSERT_TRUE(RestartInstalledService(host_));
  EXPECT_THAT(ReadCalls(rec_ / "systemctl.calls"),
              ElementsAre(ElementsAre("restart", "V48817.63"), ElementsAre("restart", "zk-lumora")));

  WriteFile(rec_ / "legacy-too", "");
  Status st = RestartInstalledService(host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 5: Unit zk-lumora.service not found.");

  host_.searchPath = (root_ / "empty").string();
  EXPECT_THAT(RestartInstalledService(host_).error().message(), HasSubstr("systemctl"));
}

}  // namespace
}  // namespace lumora::platform::service_control
