#include "entry/agent_launch/agent_launch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entry/desktop_sessions/desktop_sessions.hpp"
#include "foundation/utils/fd.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/stand_ins/loginctl.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/throwaway_user/throwaway_user.hpp"

namespace lumora::entry::agent_launch {
namespace {

namespace fs = std::filesystem;
namespace ds = desktop_sessions;
namespace pl = platform::process_launcher;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::test_support::LogCapture;
using testing::test_support::ReadFile;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

using Env = std::vector<std::string>;

const std::string kToken(64, 'c');

std::uint32_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::uint32_t GroupOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_gid;
}

TEST(AgentEnvironment, MergeDropAndFilterByTable) {
  struct MergeCase {
    Env env;
    EnvOverrides overrides;
    Env want;
  };
  const MergeCase merges[] = {
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      // Only the first entry of a name takes the override.
      {{"A=1", "B=2", "A=3"}, {{"A", "x"}}, {"A=x", "B=2", "A=3"}},
      // An entry without "=" is its own name; values may hold "=".
      {{"FLAG", "C=a=b"}, {{"FLAG", "on"}}, {"FLAG=on", "C=a=b"}},
      // Names the list lacks are appended in name order.
      {{"A=1"}, {{"Z", "26"}, {"M", "13"}}, {"A=1", "M=13", "Z=26"}},
      {{}, {{"K", ""}}, {"K="}},
  };
  for (const MergeCase& c : merges) {
    EXPECT_EQ(mergeEnv(c.env, c.overrides), c.want) << ::testing::PrintToString(c.env);
  }

  struct DropCase {
    Env env;
    std::vector<std::string> keys;
    Env want;
  };
  const DropCase drops[] = {
      {{"A=1", "B=2", "A=3", "AB=4"}, {" A "}, {"B=2", "AB=4"}},
      {{"A=1", "=empty", "NOVALUE"}, {"", "  ", "NOVALUE"}, {"A=1", "=empty"}},
  };
  for (const DropCase& c : drops) {
    EXPECT_EQ(withoutEnvKeys(c.env, c.keys), c.want) << ::testing::PrintToString(c.env);
  }

  EXPECT_EQ(filterLaunchArgsForUserSession(
                {"-fromService", " -fromService\t", "-fromServiceX", "-q", "fromService"}),
            (std::vector<std::string>{"-fromServiceX", "-q", "fromService"}));
}

TEST(SharedAccess, ModesByTable) {
  struct Case {
    std::uint32_t st_mode;
    std::uint32_t want;
  };
  const Case cases[] = {
      {S_IFDIR | 0755, 02770}, {S_IFREG | 0644, 0660},         {S_IFDIR | 01700 | 04000, 02770},
      {S_IFREG | 0700, 0770},  {S_IFREG | 0400 | 02000, 0440}, {S_IFDIR | 0077, 02000},
  };
  for (const Case& c : cases) EXPECT_EQ(sharedGroupMode(c.st_mode), c.want) << std::oct << c.st_mode;
}

// A tree owned by this process's user, judged for another user (the
// "others" class) and for a member of this process's group.
TEST(WritableByUser, ClassesAndParentsByTable) {
  TempDir dir;
  const fs::path root = dir.path();
  const std::uint32_t me = ::geteuid();
  const std::uint32_t my_group = ::getegid();
  const std::uint32_t other = 4242421;
  fs::permissions(root, fs::perms(0755));
  auto make_dir = [&](const std::string& name, unsigned mode) {
    fs::create_directories(root / name);
    fs::permissions(root / name, fs::perms(mode));
  };
  auto make_file = [&](const std::string& name, unsigned mode) {
    WriteFile(root / name, "x");
    fs::permissions(root / name, fs::perms(mode));
  };
  make_dir("private", 0700);
  make_dir("group", 0770);
  make_dir("open", 0777);
  make_dir("readonly", 0755);
  make_file("open/file", 0666);
  make_file("open/mine", 0644);
  make_dir("private/inner", 0777);
  make_file("open/plain", 0777);

  struct Case {
    std::string path;
    std::uint32_t uid;
    std::uint32_t gid;
    bool want;
  };
  const Case cases[] = {
      {"private", me, other, true},
      {"private", other, other, false},
      {"group", other, my_group, true},
      {"group", other, other, false},
      {"open", other, other, true},
      {"open/missing/deeper", other, other, true},
      {"readonly/missing", other, other, false},
      {"open/file", other, other, true},
      {"open/mine", other, other, false},
      // An inner directory open to all, behind a parent the user cannot
      // search.
      {"private/inner", other, other, false},
      {"private/inner", me, other, true},
      // A file cannot hold a missing path, whatever its bits.
      {"open/plain/child", other, other, false},
  };
  for (const Case& c : cases) {
    Result<bool> got = isPathWritableByUser((root / c.path).string(), c.uid, c.gid);
    if (c.path == "open/plain/child") {
      // The path below a file cannot even be inspected.
      ASSERT_FALSE(got) << c.path;
      EXPECT_THAT(got.error().message(), HasSubstr("not a directory"));
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path << " uid=" << c.uid << " gid=" << c.gid;
  }

  Result<std::pair<std::string, bool>> nearest = nearestExistingPath((root / "open/a/b/../c").string());
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->first, (root / "open").string());
  EXPECT_FALSE(nearest->second);
  EXPECT_TRUE(hasDirWritePermissions(S_IFDIR | 0070, 1, 2, 3, 2));
  EXPECT_FALSE(hasDirWritePermissions(S_IFDIR | 0060, 1, 2, 3, 2));
}

TEST(RuntimePathTraversal, GrantsSearchUpToTheBoundaryOnly) {
  TempDir dir;
  const fs::path root = dir.path();
  const std::uint32_t other = 4242421;
  fs::create_directories(root / "var/lib");
  fs::create_directories(root / "var/log");
  fs::permissions(root, fs::perms(0700));
  fs::permissions(root / "var", fs::perms(0750));
  fs::permissions(root / "var/lib", fs::perms(0700));
  fs::permissions(root / "var/log", fs::perms(0755));
  const std::string data = (root / "var/lib/zk-lumora").string();
  const std::string logs = (root / "var/log/zk-lumora").string();

  // Not a default path: nothing changes.
  ASSERT_TRUE(ensureRuntimePathTraversal((root / "var/lib/other").string(), data, logs, other, other));
  EXPECT_EQ(ModeOf(root / "var/lib"), 0700u);

  ASSERT_TRUE(ensureRuntimePathTraversal(data + "/", data, logs, other, other));
  EXPECT_EQ(ModeOf(root / "var/lib"), 0701u);
  EXPECT_EQ(ModeOf(root / "var"), 0751u);
  EXPECT_EQ(ModeOf(root), 0700u) << "above the boundary";

  // Searchable already: left as it is.
  ASSERT_TRUE(ensureRuntimePathTraversal(logs, data, logs, other, other));
  EXPECT_EQ(ModeOf(root / "var/log"), 0755u);

  WriteFile(root / "file", "x");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case failures[] = {
      {"/zk-lumora", "invalid runtime path traversal boundary / for /zk-lumora"},
      {(root / "file/zk-lumora").string(),
       "runtime path parent " + (root / "file").string() + " is not a directory"},
      {(root / "gone/lib/zk-lumora").string(),
       "cannot inspect runtime path parent " + (root / "gone/lib").string() + ": stat " +
           (root / "gone/lib").string() + ": no such file or directory"},
  };
  for (const Case& c : failures) {
    Status st = ensureRuntimePathTraversal(c.path, c.path, "", other, other);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

// Runs as any user: the group given is this process's own, which a user may
// always set on files of its own.
TEST(SharedAccess, TreeIsRegroupedWithoutFollowingLinks) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(data / "sub");
  fs::create_directories(outside);
  WriteFile(data / "file", "x");
  WriteFile(data / "sub/inner", "y");
  WriteFile(outside / "target", "z");
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "file", fs::perms(0644));
  fs::permissions(data / "sub", fs::perms(0700));
  fs::permissions(data / "sub/inner", fs::perms(0600));
  fs::permissions(outside, fs::perms(0755));
  fs::permissions(outside / "target", fs::perms(0644));
  fs::create_symlink(outside / "target", data / "link-to-file");
  fs::create_directory_symlink(outside, data / "sub/link-to-dir");

  const std::uint32_t gid = ::getegid();
  ASSERT_TRUE(ensureSharedPathAccessRecursive("  " + data.string() + "/ ", gid));
  EXPECT_EQ(ModeOf(data), 02770u);
  EXPECT_EQ(ModeOf(data / "file"), 0660u);
  EXPECT_EQ(ModeOf(data / "sub"), 02770u);
  EXPECT_EQ(ModeOf(data / "sub/inner"), 0660u);
  EXPECT_EQ(GroupOf(data / "sub/inner"), gid);
  EXPECT_EQ(ModeOf(outside), 0755u) << "a linked directory is not entered";
  EXPECT_EQ(ModeOf(outside / "target"), 0644u) << "a linked file is not changed";

  // A missing tree is made; a root that is a link is skipped.
  ASSERT_TRUE(ensureSharedPathAccessRecursive((dir.path() / "new/deeper").string(), gid));
  EXPECT_EQ(ModeOf(dir.path() / "new/deeper"), 02770u);
  fs::create_directory_symlink(outside, dir.path() / "linked-root");
  ASSERT_TRUE(ensureSharedPathAccessRecursive((dir.path() / "linked-root").string(), gid));
  EXPECT_EQ(ModeOf(outside), 0755u);
  EXPECT_TRUE(ensureSharedPathAccessRecursive("   ", gid));
}

TEST(SharedAccess, RootRegroupsATreeOwnedByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another group";
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  WriteFile(data / "file", "x");
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "file", fs::perms(0644));
  const std::uint32_t gid = 4242421;
  ASSERT_TRUE(ensureSharedPathAccessRecursive(data.string(), gid));
  EXPECT_EQ(GroupOf(data), gid);
  EXPECT_EQ(GroupOf(data / "file"), gid);
  EXPECT_EQ(ModeOf(data), 02770u);
  EXPECT_EQ(ModeOf(data / "file"), 0660u);
}

TEST(LegacyRootLaunch, RefusesPathsTheUserCannotWrite) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::permissions(root, fs::perms(0755));
  fs::create_directories(root / "open");
  fs::permissions(root / "open", fs::perms(0777));
  fs::create_directories(root / "closed");
  fs::permissions(root / "closed", fs::perms(0755));
  WriteFile(root / "file", "x");
  const std::string open = (root / "open").string();
  const std::string closed = (root / "closed").string();
  const std::string below_file = (root / "file/x").string();

  Host host;
  host.isRoot = [] { return true; };
  ds::launchUserSpec userSession;
  userSession.uid = 4242421;
  userSession.gid = 4242421;
  struct Case {
    bool root;
    bool with_spec;
    std::string data;
    std::string logs;
    LegacyRootRefusal want;
  };
  const Case cases[] = {
      {true, true, open, " " + open + "/ ", {}},
      {true, true, open, closed, {true, closed + " is not writable by uid=4242421 gid=4242421"}},
      {true,
       true,
       "",
       below_file,
       {true, "cannot verify write access to " + below_file + ": stat " + below_file + ": not a directory"}},
      {false, true, closed, closed, {}},
      {true, false, closed, closed, {}},
  };
  for (const Case& c : cases) {
    host.isRoot = [&] { return c.root; };
    const LegacyRootRefusal got = shouldUseLegacyRootLaunch(
        host, c.with_spec ? std::optional(userSession) : std::nullopt, c.data, c.logs);
    EXPECT_EQ(got.refuse, c.want.refuse) << c.data << " " << c.logs;
    EXPECT_EQ(got.reason, c.want.reason);
  }
}

// A broker that records what it is asked and may add a descriptor and an
// environment entry, or fail.
class RecordingBroker final : public WaylandBroker {
 public:
  struct Record {
    std::vector<std::string> events;
  };
  class Prepared final : public Preparation {
   public:
    explicit Prepared(Record* record) : record_(record) {}
    void Started(int pid) override { record_->events.push_back("started:" + std::to_string(pid)); }
    void Cleanup() override { record_->events.push_back("cleanup"); }

   private:
    Record* record_;
  };

  Result<std::unique_ptr<Preparation>> PrepareChild(pl::LaunchOptions& options, std::uint32_t uid,
                                                    bool enabled) override {
    record.events.push_back("prepare uid=" + std::to_string(uid) + " enabled=" + (enabled ? "1" : "0"));
    if (!fail.empty()) return Fail(fail);
    if (!enabled) return std::unique_ptr<Preparation>();
    options.inherited_fds.push_back({socket_end, 3});
    options.environment->push_back("ZK_LUMORA_WAYLAND_DESKTOP_FD=3");
    return std::unique_ptr<Preparation>(std::make_unique<Prepared>(&record));
  }

  Record record;
  std::string fail;
  int socket_end = -1;
};

// What a launched shell reports: its arguments after the first, ids, working directory,
// environment and what it reads from the token descriptor; written to the
// file named by its first argument.
constexpr const char* kReport =
    "{ echo \"args:$*\"; echo \"uid:$(id -u)\"; echo \"groups:$(id -G)\"; echo \"pwd:$(pwd)\"; "
    "echo \"token:$(cat <&\"$ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD\")\"; "
    "printf x 1>&\"$ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD\" 2>/dev/null && echo token-written; env; } > \"$0\"";

struct Report {
  std::string args;
  std::string uid;
  std::string groups;
  std::string pwd;
  std::string token;
  bool token_written = false;
  std::vector<std::string> env;
};

Report ReadReport(const fs::path& file) {
  Report report;
  for (const std::string& line : testing::test_support::SplitLines(ReadFile(file))) {
    auto value = [&](std::string_view prefix) -> std::optional<std::string> {
      if (line.starts_with(prefix)) return line.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("args:")) {
      report.args = *v;
    } else if (auto u = value("uid:")) {
      report.uid = *u;
    } else if (auto g = value("groups:")) {
      report.groups = *g;
    } else if (auto p = value("pwd:")) {
      report.pwd = *p;
    } else if (auto t = value("token:")) {
      report.token = *t;
    } else if (line == "token-written") {
      report.token_written = true;
    } else {
      report.env.push_back(line);
    }
  }
  return report;
}

// The given list as the supervisor makes it.
Env SupervisorEnv() {
  return {"ZK_LUMORA_FROM_SERVICE=1", "ZK_LUMORA_PRIVILEGED_RPC_TOKEN=" + kToken,
          "ZK_LUMORA_PRIVILEGED_RPC_PORT=43210", "ZK_LUMORA_PRIVILEGED_RPC=1",
          "ZK_LUMORA_RUNTIME_MODE=service-user-agent"};
}

Result<Report> LaunchAndWait(const Host& host, const fs::path& out, const std::string& dir,
                             LaunchedProcess* launched) {
  Result<LaunchedProcess> started =
      launchProcess(host, "/bin/sh", dir, {"-c", kReport, out.string(), " -fromService "}, SupervisorEnv());
  if (!started) return std::move(started).error();
  *launched = *started;
  Result<pl::ExitStatus> ended = pl::WaitForExit(started->pid);
  if (!ended) return std::move(ended).error();
  if (!ended->Success()) return Fail("child: " + ended->StatusText());
  return ReadReport(out);
}

// The service's view with no desktop session at all: loginctl lists none,
// there is no console.
struct World {
  TempDir dir;
  testing::stand_ins::LoginctlStandIn loginctl;
  Host host;
  RecordingBroker broker;

  explicit World(bool root) {
    fs::permissions(dir.path(), fs::perms(0755));
    host.sessions = ds::Host::System();
    const char* path = std::getenv("PATH");
    host.sessions.display.search_path =
        loginctl.dir().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    host.sessions.display.environment = {"PATH=" + host.sessions.display.search_path,
                                         "ZK_LUMORA_NO_TRAY=0",
                                         "ZK_LUMORA_RUNTIME_MODE=service",
                                         "SECRET_KEY=device-secret",
                                         "ZK_LUMORA_PRIVILEGED_RPC_TOKEN=" + kToken,
                                         "BASE_ONLY=kept"};
    host.sessions.display.x11_socket_dir = dir.path() / "x11";
    host.sessions.effective_uid = [root] { return root ? 0u : 4242421u; };
    host.sessions.run_user_dir = dir.path() / "run-user";
    host.sessions.console_path = dir.path() / "no-console";
    host.isRoot = [root] { return root; };
    host.executableDir = (dir.path() / "bin").string();
    host.defaultDataPath = (dir.path() / "var/lib/zk-lumora").string();
    host.defaultLogsPath = (dir.path() / "var/log/zk-lumora").string();
    host.broker = &broker;
  }
};

int Count(const std::vector<std::string>& env, std::string_view name) {
  int n = 0;
  for (const std::string& e : env) n += e.starts_with(std::string(name) + "=") ? 1 : 0;
  return n;
}

// Without a user session the child keeps the service's identity and
// arguments: headless when the service is root, as it is otherwise.
TEST(LaunchProcess, WithoutAUserSessionByTable) {
  struct Case {
    bool root;
    bool headless;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string log;
  };
  const Case cases[] = {
      {true,
       true,
       {"ZK_LUMORA_HEADLESS_SERVICE=1", "ZK_LUMORA_NO_TRAY=1", "ZK_LUMORA_RUNTIME_MODE=service-headless"},
       {},
       "No active non-root session found, launching process as root (headless mode): "
       "no active non-root session found"},
      {false,
       false,
       {"ZK_LUMORA_NO_TRAY=0", "ZK_LUMORA_RUNTIME_MODE=service-user-agent"},
       {"ZK_LUMORA_HEADLESS_SERVICE=1"},
       ""},
  };
  for (const Case& c : cases) {
    World world(c.root);
    LogCapture log;
    const fs::path out = world.dir.path() / "report";
    LaunchedProcess launched;
    Result<Report> report = LaunchAndWait(world.host, out, world.dir.str(), &launched);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(launched.headless, c.headless);
    EXPECT_EQ(report->args, " -fromService ") << "a child of the service's identity keeps it";
    EXPECT_EQ(report->uid, std::to_string(::geteuid()));
    EXPECT_EQ(report->pwd, world.dir.str());
    EXPECT_EQ(report->token, kToken);
    EXPECT_FALSE(report->token_written) << "the token file is sealed";
    for (const std::string& entry : c.present) EXPECT_THAT(report->env, Contains(entry)) << c.root;
    for (const std::string& entry : c.absent) EXPECT_THAT(report->env, Not(Contains(entry))) << c.root;
    EXPECT_THAT(report->env, Contains("BASE_ONLY=kept"));
    EXPECT_THAT(report->env, Contains("ZK_LUMORA_PRIVILEGED_RPC_PORT=43210"));
    EXPECT_EQ(Count(report->env, "ZK_LUMORA_RUNTIME_MODE"), 1);
    for (const std::string& entry : report->env) {
      EXPECT_THAT(entry, Not(HasSubstr(kToken))) << "the token is never in the environment";
      EXPECT_THAT(entry, Not(HasSubstr("device-secret")));
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.HasLine("info", c.log)) << log.Text();
    }
    EXPECT_THAT(world.broker.record.events, ElementsAre("prepare uid=0 enabled=0"))
        << "no Wayland session, no hand-off";
  }
}

TEST(LaunchProcess, FailuresLaunchNothing) {
  // A configured Wayland session that is invalid blocks the launch.
  World world(true);
  world.host.sessions.display.environment.push_back("ZK_LUMORA_WAYLAND_SESSION_USER=someone");
  Result<LaunchedProcess> invalid = launchProcess(world.host, "/bin/true", "", {}, SupervisorEnv());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(
      invalid.error().message(),
      "invalid configured Wayland session: ZK_LUMORA_WAYLAND_SESSION_USER, ZK_LUMORA_WAYLAND_RUNTIME_DIR "
      "and ZK_LUMORA_WAYLAND_DISPLAY must all be set");
  EXPECT_TRUE(world.broker.record.events.empty());

  // A start that fails releases the broker's preparation; a broker that
  // cannot prepare is only logged.
  World gone(false);
  gone.broker.fail = "no broker socket";
  LogCapture log;
  Result<LaunchedProcess> failed = launchProcess(gone.host, "/nonexistent/agent", "", {}, SupervisorEnv());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exec /nonexistent/agent: no such file or directory");
  EXPECT_TRUE(
      log.HasLine("info",
                  "Wayland desktop broker is unavailable; continuing without unattended Wayland capture: "
                  "no broker socket"))
      << log.Text();
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

// --- As a throwaway user of the test's own (needs root).

constexpr const char* kUserName = "lumora-launch-test";
using lumora::testing::throwaway_user::ThrowawayUser;

class AsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user and start a child as that user";
    // ctest runs the cases as processes side by side: one at a time makes,
    // uses and removes the user.
    lock_ = foundation::utils::UniqueFd(
        ::open("/tmp/lumora-launch-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock_.valid());
    ASSERT_EQ(::flock(lock_.get(), LOCK_EX), 0);
    user_ = std::make_unique<ThrowawayUser>(kUserName);
    ASSERT_EQ(user_->error(), "");
    world_ = std::make_unique<World>(true);
    const fs::path root = world_->dir.path();
    out_ = root / "out";
    fs::create_directories(out_);
    ASSERT_EQ(::chown(out_.c_str(), user_->uid(), user_->gid()), 0);
    // The data path is the default one, behind a parent closed to others;
    // the logs path a directory of its own; a legacy file beside the
    // executable.
    fs::create_directories(root / "var/lib");
    fs::permissions(root / "var/lib", fs::perms(0700));
    world_->host.dataPath = world_->host.defaultDataPath;
    world_->host.logsPath = (root / "logs").string();
    world_->host.setupLoaded = true;
    WriteFileWithParents(root / "bin/.preferences.env", "KEY=value\n");
    // What the broker hands the child, in a Wayland session.
    broker_end_ = foundation::utils::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    world_->broker.socket_end = broker_end_.get();
  }
  void TearDown() override {
    world_.reset();
    user_.reset();
  }

  // The child's session: the console, owned by the user.
  void ConsoleSession() {
    const fs::path console = world_->dir.path() / "console";
    WriteFile(console, "");
    ASSERT_EQ(::chown(console.c_str(), user_->uid(), user_->gid()), 0);
    world_->host.sessions.console_path = console;
  }

  // A configured Wayland session of the user, with its socket.
  void WaylandSession() {
    const fs::path run = world_->dir.path() / "run";
    fs::create_directories(run);
    ASSERT_EQ(::chown(run.c_str(), user_->uid(), user_->gid()), 0);
    socket_ = foundation::utils::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (run / "wayland-0").string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::lchown(path.c_str(), user_->uid(), user_->gid()), 0);
    for (std::string entry : {std::string("ZK_LUMORA_WAYLAND_SESSION_USER=") + kUserName,
                              "ZK_LUMORA_WAYLAND_RUNTIME_DIR=" + run.string(),
                              std::string("ZK_LUMORA_WAYLAND_DISPLAY=wayland-0")}) {
      world_->host.sessions.display.environment.push_back(entry);
    }
  }

  foundation::utils::UniqueFd lock_;
  std::unique_ptr<ThrowawayUser> user_;
  std::unique_ptr<World> world_;
  fs::path out_;
  foundation::utils::UniqueFd socket_;
  foundation::utils::UniqueFd broker_end_;
};

TEST_F(AsUser, ConsoleChildIsHeadlessInTheUsersIdentity) {
  ConsoleSession();
  LogCapture log;
  LaunchedProcess launched;
  Result<Report> report = LaunchAndWait(world_->host, out_ / "report", out_.string(), &launched);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(launched.headless);
  EXPECT_EQ(report->uid, std::to_string(user_->uid()));
  EXPECT_EQ(report->groups, std::to_string(user_->gid())) << "no supplementary groups";
  EXPECT_EQ(report->args, "") << "-fromService is left out";
  EXPECT_EQ(report->token, kToken);
  EXPECT_THAT(report->env, Contains("ZK_LUMORA_NO_TRAY=1")) << "given back with the value 1";
  EXPECT_THAT(report->env, Contains("ZK_LUMORA_HEADLESS_SERVICE=1"));
  EXPECT_THAT(report->env, Contains("ZK_LUMORA_RUNTIME_MODE=service-headless"));
  EXPECT_THAT(report->env, Contains("ZK_LUMORA_PRIVILEGED_RPC=1"));
  EXPECT_EQ(Count(report->env, "ZK_LUMORA_RUNTIME_MODE"), 1);
  for (const std::string& entry : report->env) EXPECT_THAT(entry, Not(HasSubstr(kToken)));
  EXPECT_TRUE(log.HasLine("info", "Launching process in non-user session uid=" +
                                      std::to_string(user_->uid()) + " gid=" + std::to_string(user_->gid())))
      << log.Text();

  // The paths were made the user's group's, the legacy file carried over,
  // the default path's parent made searchable by others only.
  const fs::path root = world_->dir.path();
  EXPECT_EQ(GroupOf(world_->host.dataPath), user_->gid());
  EXPECT_EQ(ModeOf(world_->host.dataPath), 02770u);
  EXPECT_EQ(ModeOf(fs::path(world_->host.dataPath) / ".preferences.env"), 0660u);
  EXPECT_EQ(GroupOf(fs::path(world_->host.dataPath) / ".preferences.env"), user_->gid());
  EXPECT_EQ(ModeOf(root / "var/lib"), 0701u);
  EXPECT_EQ(GroupOf(world_->host.logsPath), user_->gid());
  EXPECT_EQ(ModeOf(world_->host.logsPath), 02770u);
}

TEST_F(AsUser, WaylandChildGetsTheSessionAndTheBrokerHandOff) {
  WaylandSession();
  LogCapture log;
  LaunchedProcess launched;
  Result<Report> report = LaunchAndWait(world_->host, out_ / "report", out_.string(), &launched);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(launched.headless);
  EXPECT_EQ(report->uid, std::to_string(user_->uid()));
  EXPECT_EQ(report->groups, std::to_string(user_->gid()));
  EXPECT_EQ(report->token, kToken);
  EXPECT_THAT(report->env, Contains("ZK_LUMORA_RUNTIME_MODE=service-user-agent"));
  EXPECT_THAT(report->env, Contains("WAYLAND_DISPLAY=wayland-0"));
  EXPECT_THAT(report->env, Contains("XDG_SESSION_TYPE=wayland"));
  EXPECT_THAT(report->env, Contains("ZK_LUMORA_WAYLAND_DESKTOP_FD=3"));
  EXPECT_THAT(report->env, Contains("ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD=4")) << "the next free number";
  EXPECT_EQ(Count(report->env, "ZK_LUMORA_NO_TRAY"), 0) << "a user-session child loses it";
  EXPECT_EQ(Count(report->env, "ZK_LUMORA_HEADLESS_SERVICE"), 0);
  EXPECT_EQ(Count(report->env, "ZK_LUMORA_RUNTIME_MODE"), 1);
  EXPECT_THAT(world_->broker.record.events,
              ElementsAre("prepare uid=" + std::to_string(user_->uid()) + " enabled=1",
                          "started:" + std::to_string(launched.pid)));
  EXPECT_TRUE(log.HasLine("info", "Launching process as active user uid=" + std::to_string(user_->uid()) +
                                      " gid=" + std::to_string(user_->gid()) +
                                      " source=configured-wayland display= wayland=wayland-0"))
      << log.Text();

  // Without a broker the launch goes on and says why there is no hand-off.
  world_->host.broker = nullptr;
  LogCapture second;
  Result<Report> again = LaunchAndWait(world_->host, out_ / "report", out_.string(), &launched);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(again->env, Contains("ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD=3"));
  EXPECT_TRUE(second.HasLine("info",
                             "Wayland desktop broker is unavailable; continuing without unattended Wayland "
                             "capture: Wayland desktop broker is not available in this build"))
      << second.Text();
}

// Sessions the login manager lists: the user's own Wayland session runs an
// interactive agent, its greeter a headless one; the broker is asked for
// both.
TEST_F(AsUser, LoginManagerSessionsByTable) {
  const std::string uid = std::to_string(user_->uid());
  const std::string gid = std::to_string(user_->gid());
  const fs::path runtime = world_->dir.path() / "run-user" / uid;
  fs::create_directories(runtime);
  WriteFile(runtime / "wayland-0", "");
  struct Case {
    std::string klass;
    bool headless;
    std::string log;
    std::string mode;
  };
  const Case cases[] = {
      {"user", false,
       "Launching process as active user uid=" + uid + " gid=" + gid +
           " source=user display= wayland=wayland-0",
       "service-user-agent"},
      {"greeter", true, "Launching process in greeter session uid=" + uid + " gid=" + gid,
       "service-headless"},
  };
  for (const Case& c : cases) {
    world_->broker.record.events.clear();
    world_->loginctl.SetSessions("c1 " + uid + " " + kUserName + " seat0\n");
    world_->loginctl.SetSession("c1", "Active=yes\nState=active\nClass=" + c.klass +
                                          "\nType=wayland\nUser=" + uid + "\nName=" + kUserName + "\n");
    LogCapture log;
    LaunchedProcess launched;
    Result<Report> report = LaunchAndWait(world_->host, out_ / "report", out_.string(), &launched);
    ASSERT_TRUE(report) << c.klass << ": " << report.error().message();
    EXPECT_EQ(launched.headless, c.headless) << c.klass;
    EXPECT_EQ(report->uid, uid);
    EXPECT_TRUE(log.HasLine("info", c.log)) << log.Text();
    EXPECT_THAT(report->env, Contains("ZK_LUMORA_RUNTIME_MODE=" + c.mode)) << c.klass;
    EXPECT_THAT(report->env, Contains("XDG_RUNTIME_DIR=" + runtime.string())) << c.klass;
    EXPECT_THAT(report->env, Contains("WAYLAND_DISPLAY=wayland-0")) << c.klass;
    EXPECT_EQ(Count(report->env, "ZK_LUMORA_NO_TRAY"), c.headless ? 1 : 0) << c.klass;
    EXPECT_THAT(world_->broker.record.events,
                ElementsAre("prepare uid=" + uid + " enabled=1", "started:" + std::to_string(launched.pid)))
        << c.klass;
  }
}

TEST_F(AsUser, LogsPathTheUserStillCannotWriteRefusesTheLaunch) {
  ConsoleSession();
  const fs::path locked = world_->dir.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms(0700));
  world_->host.logsPath = (locked / "logs").string();
  Result<LaunchedProcess> refused = launchProcess(world_->host, "/bin/true", "", {}, SupervisorEnv());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refusing to launch user agent as root: " + (locked / "logs").string() +
                " is not writable by uid=" + std::to_string(user_->uid()) +
                " gid=" + std::to_string(user_->gid()));
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "nothing was started";

  // A data path that holds the service's own program is not handed to the
  // user's group, so the launch is refused instead.
  const fs::path bin = world_->dir.path() / "bin";
  fs::permissions(bin, fs::perms(0755));
  WriteFile(bin / "zk-lumora-runtime", "#!/bin/sh\n");
  fs::permissions(bin / "zk-lumora-runtime", fs::perms(0755));
  world_->host.logsPath = (world_->dir.path() / "logs").string();
  for (const fs::path& data : {bin, world_->dir.path()}) {
    world_->host.dataPath = data.string();
    Result<LaunchedProcess> beside = launchProcess(world_->host, "/bin/true", "", {}, SupervisorEnv());
    ASSERT_FALSE(beside) << data;
    EXPECT_EQ(beside.error().message(), "refusing to launch user agent as root: " + data.string() +
                                            " is not writable by uid=" + std::to_string(user_->uid()) +
                                            " gid=" + std::to_string(user_->gid()));
    EXPECT_EQ(GroupOf(bin), 0u);
    EXPECT_EQ(ModeOf(bin), 0755u);
    EXPECT_EQ(ModeOf(bin / "zk-lumora-runtime"), 0755u);
  }
  world_->host.dataPath = world_->host.defaultDataPath;

  // A path that cannot be prepared names the user.
  WriteFile(world_->dir.path() / "file", "x");
  world_->host.logsPath = (world_->dir.path() / "file/logs").string();
  Result<LaunchedProcess> unprepared = launchProcess(world_->host, "/bin/true", "", {}, SupervisorEnv());
  ASSERT_FALSE(unprepared);
  EXPECT_THAT(unprepared.error().message(),
              HasSubstr("unable to prepare runtime paths for uid=" + std::to_string(user_->uid()) +
                        " gid=" + std::to_string(user_->gid()) + ": "));
}

}  // namespace
}  // namespace lumora::entry::agent_launch
