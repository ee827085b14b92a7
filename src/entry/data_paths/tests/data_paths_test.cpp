#include "entry/data_paths/data_paths.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::entry::data_paths {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;

void WriteFile(const fs::path& p, std::string_view content) {
  testing::test_support::WriteFileWithParents(p, content);
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The shared logger exists before the first test.
class LoggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testing::test_support::InitLogger(); }
};
[[maybe_unused]] ::testing::Environment* const kLoggerEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

class DataPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_dir_.ok());
    root_ = root_dir_.path();
    // Traversable by the unprivileged children of the permission tests.
    fs::permissions(root_, fs::perms(0755));
    old_umask_ = ::umask(0);
    for (const char* name : {"DATA_PATH", "LOGS_PATH", "SUDO_USER", "SUDO_UID"}) env_.Set(name, std::nullopt);
    env_.Set("TMPDIR", (root_ / "tmp").string());

    layout_.executableDir = (root_ / "opt/app").string();
    layout_.systemDataPath = (root_ / "var/lib/zk-lumora").string();
    layout_.systemLogsPath = (root_ / "var/log/zk-lumora").string();
    layout_.userDataPath = (root_ / "home/state/zk-lumora/data").string();
    layout_.userLogsPath = (root_ / "home/state/zk-lumora/logs").string();
    fs::create_directories(layout_.executableDir);
    WriteFile(fs::path(layout_.executableDir) / "zk-lumora-runtime", "binary");
  }

  void TearDown() override { ::umask(old_umask_); }

  // A record without DATA_PATH / LOGS_PATH in its file or the environment.
  foundation::setup::Setup NewSetup(const std::string& fileText = "") {
    const fs::path file = root_ / "setup" / ".setup.env";
    WriteFile(file, fileText);
    return foundation::setup::Setup(file.string(), layout_.executableDir);
  }

  // Writes the seven legacy data files into dir.
  void WriteLegacyDataFiles(const fs::path& dir) {
    for (const auto& f : kLegacyDataFiles) {
      WriteFile(dir / f.name, f.name == kDeviceFileName ? "ID=7\nPASSWORD=pw\n" : std::string(f.name));
    }
  }

  std::string Logged() { return logs_.TakeText(); }

  TempDir root_dir_{"data-paths-test-", "/tmp"};
  fs::path root_;
  Layout layout_;
  ScopedEnv env_;
  testing::test_support::LogCapture logs_;
  mode_t old_umask_ = 0;
};

TEST(SamePathTest, ComparesLexicallyCleanedPaths) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a//b/", true}, {"/a/./b", "/a/b", true}, {"/a/c/../b", "/a/b", true},
      {"/..", "/", true},       {"", ".", true},          {"a/../..", "..", true},
      {"a/b", "/a/b", false},   {"/a/b", "/a/bc", false}, {"/a/b/..", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(ShouldAdoptPreferredTest, OnlyLegacyPathsGiveWay) {
  const std::vector<std::string> legacy = {"/opt/app", "", "/home/u/.local/state/zk-lumora/data/"};
  struct Case {
    std::string_view current, preferred;
    bool adopt;
  };
  const Case cases[] = {
      {"/opt/app", "/var/lib/zk-lumora", true},
      {" /opt/app/ ", "/var/lib/zk-lumora", true},
      {"/home/u/.local/state/zk-lumora/data", "/var/lib/zk-lumora", true},
      {"/srv/chosen", "/var/lib/zk-lumora", false},  // the user's own choice is kept
      {"/opt/app", "/opt/app/.", false},             // already preferred
      {"", "/var/lib/zk-lumora", false},
      {"   ", "/var/lib/zk-lumora", false},
      {"/opt/app", " ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldAdoptPreferredRuntimePath(c.current, c.preferred, legacy), c.adopt)
        << "'" << c.current << "' -> '" << c.preferred << "'";
  }
}

TEST_F(DataPathsTest, ModesChooseSystemOrUserDirectories) {
  for (std::string_view m : {foundation::utils::kServiceSupervisor, foundation::utils::kServiceUserAgent,
                             foundation::utils::kServiceHeadless, foundation::utils::kPrivilegedHelper,
                             foundation::utils::kUpdateHelper, foundation::utils::kStandaloneAdmin}) {
    const foundation::utils::RuntimeMode mode{std::string(m)};
    EXPECT_EQ(preferredDataPathForRuntimeMode(mode, layout_), layout_.systemDataPath) << m;
    EXPECT_EQ(preferredLogsPathForRuntimeMode(mode, layout_), layout_.systemLogsPath) << m;
  }
  for (std::string_view m : {foundation::utils::kStandaloneUser, std::string_view("something-else")}) {
    const foundation::utils::RuntimeMode mode{std::string(m)};
    EXPECT_EQ(preferredDataPathForRuntimeMode(mode, layout_), layout_.userDataPath) << m;
    EXPECT_EQ(preferredLogsPathForRuntimeMode(mode, layout_), layout_.userLogsPath) << m;
  }
}

TEST_F(DataPathsTest, UserModeMovesOffUnconfiguredSystemPaths) {
  const foundation::utils::RuntimeMode user{std::string(foundation::utils::kStandaloneUser)};
  foundation::setup::Setup s = NewSetup();
  s.DataPath = layout_.systemDataPath + "/";
  s.LogsPath = layout_.systemLogsPath;
  applyRuntimePathPolicy(&s, user, layout_);
  EXPECT_EQ(s.DataPath, layout_.userDataPath);
  EXPECT_EQ(s.LogsPath, layout_.userLogsPath);

  // Given explicitly in the setup file: kept.
  foundation::setup::Setup configured =
      NewSetup("DATA_PATH=" + layout_.systemDataPath + "\nLOGS_PATH=" + layout_.systemLogsPath + "\n");
  ASSERT_TRUE(configured.DataPathConfigured());
  ASSERT_EQ(configured.DataPath, layout_.systemDataPath);
  applyRuntimePathPolicy(&configured, user, layout_);
  EXPECT_EQ(configured.DataPath, layout_.systemDataPath);
  EXPECT_EQ(configured.LogsPath, layout_.systemLogsPath);

  // A system mode keeps the system paths; no record is no work.
  foundation::setup::Setup service = NewSetup();
  service.DataPath = layout_.systemDataPath;
  applyRuntimePathPolicy(
      &service, foundation::utils::RuntimeMode{std::string(foundation::utils::kServiceSupervisor)}, layout_);
  EXPECT_EQ(service.DataPath, layout_.systemDataPath);
  applyRuntimePathPolicy(nullptr, user, layout_);
}

TEST_F(DataPathsTest, LegacyDataPathsFollowSudo) {
  const std::string exe = layout_.executableDir;
  const std::string user = layout_.userDataPath;
  const std::string nobody = "/nonexistent/.local/state/zk-lumora/data";
  struct Case {
    std::optional<std::string> sudoUser, sudoUid;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {exe, user}},
      {"root", "0", {exe, user}},
      {" nobody ", std::nullopt, {exe, user, nobody}},
      {"root", " 65534 ", {exe, user, nobody}},
      {"", "65534", {exe, user, nobody}},
      {"no-such-user-here", "65534", {exe, user}},  // a named user that is not found gives none
      {std::nullopt, "x1", {exe, user}},
  };
  for (const auto& c : cases) {
    env_.Set("SUDO_USER", c.sudoUser);
    env_.Set("SUDO_UID", c.sudoUid);
    EXPECT_EQ(LegacyDataPaths(layout_), c.want)
        << c.sudoUser.value_or("(unset)") << " / " << c.sudoUid.value_or("(unset)");
  }

  // The user data path given twice (once uncleaned) is listed once.
  Layout dup = layout_;
  dup.executableDir = layout_.userDataPath + "//";
  env_.Set("SUDO_USER", std::nullopt);
  env_.Set("SUDO_UID", std::nullopt);
  EXPECT_THAT(LegacyDataPaths(dup), ElementsAre(dup.executableDir));
  EXPECT_THAT(LegacyLogsPaths(layout_), ElementsAre(layout_.executableDir + "/logs"));
}

TEST_F(DataPathsTest, FallbacksEndInTheTemporaryDirectory) {
  EXPECT_THAT(DataFallbackCandidates("/pref", layout_),
              ElementsAre("/pref", layout_.userDataPath, (root_ / "tmp/v48817.63/data").string()));
  env_.Set("TMPDIR", std::nullopt);
  EXPECT_THAT(DataFallbackCandidates("/pref", layout_),
              ElementsAre("/pref", layout_.userDataPath, "/tmp/v48817.63/data"));
  env_.Set("TMPDIR", "");
  EXPECT_THAT(LogsFallbackCandidates("/pref", layout_),
              ElementsAre("/pref", layout_.userLogsPath, "/tmp/v48817.63/logs"));
}

TEST_F(DataPathsTest, EnsureWritableDirCreatesAndProves) {
  const fs::path dir = root_ / "a/b/c";
  ASSERT_TRUE(ensureWritableDir(dir.string()));
  EXPECT_EQ(ModeOf(dir), 0770u);
  EXPECT_EQ(ModeOf(root_ / "a/b"), 0770u);
  EXPECT_TRUE(fs::is_empty(dir)) << "the probe file stays behind";

  // An existing directory with other bits gets 0770.
  fs::create_directories(root_ / "open");
  fs::permissions(root_ / "open", fs::perms(0777));
  ASSERT_TRUE(ensureWritableDir((root_ / "open").string()));
  EXPECT_EQ(ModeOf(root_ / "open"), 0770u);

  // A file in the way.
  WriteFile(root_ / "file", "x");
  Status st = ensureWritableDir((root_ / "file/sub").string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("not a directory"));
  EXPECT_FALSE(ensureWritableDir(""));
}

// Runs fn in a child process with an unprivileged uid and the given gid as
// its only group. Returns the error text fn gave, "" for success, or nothing
// when the identity could not be taken.
std::optional<std::string> RunUnprivileged(uid_t uid, gid_t gid, const std::function<Status()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);  // the child's deadline
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(99);
    }
    Status st = fn();
    if (!st) {
      const std::string& m = st.error().message();
      (void)!::write(fds[1], m.data(), m.size());
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 99) return std::nullopt;
  return WEXITSTATUS(status) == 0 ? std::string() : text;
}

TEST_F(DataPathsTest, DirectoryThatMayNotBeChmodedIsKeptOnlyWith0770) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create directories owned by someone else";
  constexpr uid_t kUid = 54321;
  constexpr gid_t kGid = 54321;
  struct Case {
    const char* name;
    unsigned mode;
    gid_t group;
    const char* error;  // nullptr = accepted
  };
  const Case cases[] = {
      {"group-0770", 0770, kGid, nullptr},
      {"group-0775", 0775, kGid, "operation not permitted"},
      {"group-0700", 0700, kGid, "operation not permitted"},
      {"foreign-0770", 0770, 0, "permission denied"},  // kept, but the probe cannot be made
  };
  for (const auto& c : cases) {
    const fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    std::optional<std::string> got =
        RunUnprivileged(kUid, kGid, [&] { return ensureWritableDir(dir.string()); });
    if (!got) GTEST_SKIP() << "cannot switch to an unprivileged uid here";
    if (c.error == nullptr) {
      EXPECT_EQ(*got, "") << c.name;
    } else {
      EXPECT_THAT(*got, HasSubstr(c.error)) << c.name;
    }
    EXPECT_EQ(ModeOf(dir), c.mode) << c.name;
    EXPECT_TRUE(fs::is_empty(dir)) << c.name;
  }
}

TEST_F(DataPathsTest, MigratesAllMissingDataFilesWithTheirModes) {
  const fs::path from = root_ / "legacy";
  const fs::path to = root_ / "new";
  WriteLegacyDataFiles(from);
  fs::create_directories(to);
  const MigrationCount count = migrateLegacyDataFiles(from.string(), to.string());
  EXPECT_EQ(count.copied, 7);
  EXPECT_EQ(count.failed, 0);
  const std::string log = Logged();
  for (const auto& f : kLegacyDataFiles) {
    EXPECT_EQ(ReadFile(to / f.name), ReadFile(from / f.name)) << f.name;
    EXPECT_EQ(ModeOf(to / f.name), f.mode) << f.name;
    EXPECT_THAT(log, HasSubstr("Migrated " + std::string(f.name) + " from " + from.string() + " to " +
                               to.string() + "\n"));
  }
  // Nothing is ever moved away.
  for (const auto& f : kLegacyDataFiles) EXPECT_TRUE(fs::exists(from / f.name)) << f.name;

  // Once more: nothing left to copy.
  const MigrationCount again = migrateLegacyDataFiles(from.string(), to.string());
  EXPECT_EQ(again.copied, 0);
  EXPECT_EQ(again.failed, 0);
  EXPECT_THAT(Logged(), IsEmpty());

  EXPECT_EQ(migrateLegacyDataFiles("", to.string()).copied, 0);
  EXPECT_EQ(migrateLegacyDataFiles(from.string(), from.string() + "/.").copied, 0);
}

TEST_F(DataPathsTest, ExistingFilesAreNeverOverwritten) {
  const fs::path from = root_ / "legacy";
  const fs::path to = root_ / "new";
  WriteFile(from / ".preferences.env", "OLD=from-legacy\n");
  WriteFile(to / ".preferences.env", "NEW=kept\n");
  // A dangling link counts as something being there.
  fs::create_directories(to);
  WriteFile(from / "ca.crt", "legacy ca");
  fs::create_symlink(root_ / "nowhere", to / "ca.crt");

  const MigrationCount count = migrateLegacyDataFiles(from.string(), to.string());
  EXPECT_EQ(count.copied, 0);
  EXPECT_EQ(count.failed, 0);
  EXPECT_EQ(ReadFile(to / ".preferences.env"), "NEW=kept\n");
  EXPECT_TRUE(fs::is_symlink(to / "ca.crt"));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(DataPathsTest, DeviceFileIsReplacedOnlyByABetterOne) {
  struct Case {
    const char* name;
    const char* target;  // nullptr = missing
    const char* source;
    bool replaced;
  };
  const Case cases[] = {
      {"missing target", nullptr, "ID=0\nPASSWORD=s\n", true},
      {"both without id, both with password", "ID=0\nPASSWORD=t\n", "ID=0\nPASSWORD=s\n", false},
      {"target empty, source with password", "", "PASSWORD=s\n", true},
      {"target with id", "ID=12\n", "ID=99\nPASSWORD=s\n", false},
      {"target id 0, source with id", "ID=0\nPASSWORD=t\n", "ID=5\n", true},
      {"target id not a number", "ID=abc\n", "ID=3\n", true},
      {"target id padded", "ID= 12 \n", "ID=99\n", false},
      {"neither has anything", "", "ID=0\n", false},
  };
  for (const auto& c : cases) {
    const fs::path from = root_ / "legacy" / c.name;
    const fs::path to = root_ / "new" / c.name;
    WriteFile(from / ".device.env", c.source);
    fs::create_directories(to);
    if (c.target != nullptr) {
      WriteFile(to / ".device.env", c.target);
      fs::permissions(to / ".device.env", fs::perms(0600));
    }
    const MigrationCount count = migrateLegacyDataFiles(from.string(), to.string());
    EXPECT_EQ(count.copied, c.replaced ? 1 : 0) << c.name;
    EXPECT_EQ(count.failed, 0) << c.name;
    EXPECT_EQ(ReadFile(to / ".device.env"), c.replaced ? c.source : c.target) << c.name;
    if (c.replaced) {
      EXPECT_EQ(ModeOf(to / ".device.env"), 0660u) << c.name;
    }
    // The replacement leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(to), fs::directory_iterator()), 1) << c.name;
  }
}

TEST_F(DataPathsTest, RefusesWhatIsNotARegularFile) {
  const fs::path from = root_ / "legacy";
  const fs::path to = root_ / "new";
  fs::create_directories(to);
  fs::create_directories(from);
  WriteFile(root_ / "elsewhere/cert.crt", "linked");
  fs::create_symlink(root_ / "elsewhere/cert.crt", from / "cert.crt");
  fs::create_directories(from / "key.pem");
  ASSERT_EQ(::mkfifo((from / "ca.key").c_str(), 0600), 0);
  WriteFile(from / ".device.env", "ID=4\n");
  WriteFile(root_ / "victim", "ID=0\n");
  fs::create_symlink(root_ / "victim", to / ".device.env");

  const MigrationCount count = migrateLegacyDataFiles(from.string(), to.string());
  EXPECT_EQ(count.copied, 0);
  EXPECT_EQ(count.failed, 4);
  const std::string log = Logged();
  const std::string tail = " from " + from.string() + " to " + to.string() + ": ";
  EXPECT_THAT(log, HasSubstr("Unable to migrate cert.crt" + tail +
                             "refusing symlink runtime data file: " + (from / "cert.crt").string() + "\n"));
  EXPECT_THAT(log, HasSubstr("Unable to migrate key.pem" + tail +
                             "expected file but found directory: " + (from / "key.pem").string() + "\n"));
  EXPECT_THAT(log, HasSubstr("Unable to migrate ca.key" + tail +
                             "expected regular file: " + (from / "ca.key").string() + "\n"));
  EXPECT_THAT(log, HasSubstr("Unable to migrate .device.env" + tail +
                             "refusing symlink runtime data file: " + (to / ".device.env").string() + "\n"));
  // Missing sources are silent.
  EXPECT_THAT(log, Not(HasSubstr(".preferences.env")));
  EXPECT_FALSE(fs::exists(to / "cert.crt"));
  EXPECT_FALSE(fs::exists(to / "key.pem"));
  EXPECT_EQ(ReadFile(root_ / "victim"), "ID=0\n");
}

TEST_F(DataPathsTest, LogFilesAreCopiedWhenMissing) {
  const fs::path from = root_ / "opt/app/logs";
  const fs::path to = root_ / "logs-new";
  WriteFile(from / "combine.log", "old combine");
  WriteFile(from / "error.log", "old error");
  fs::create_directories(from / "archive");
  WriteFile(to / "error.log", "new error");
  migrateLegacyLogFiles(from.string(), to.string());
  EXPECT_EQ(ReadFile(to / "combine.log"), "old combine");
  EXPECT_EQ(ModeOf(to / "combine.log"), 0644u);
  EXPECT_EQ(ReadFile(to / "error.log"), "new error");
  EXPECT_FALSE(fs::exists(to / "archive"));
  migrateLegacyLogFiles((root_ / "no-such-dir").string(), to.string());  // nothing to list: nothing happens
}

TEST_F(DataPathsTest, CleanupRemovesOnlyEmptyDirectories) {
  fs::create_directories(root_ / "empty");
  WriteFile(root_ / "full/x", "x");
  cleanupLegacyPath((root_ / "empty").string());
  cleanupLegacyPath((root_ / "full").string());
  cleanupLegacyPath((root_ / "absent").string());
  cleanupLegacyPath("");
  EXPECT_FALSE(fs::exists(root_ / "empty"));
  EXPECT_TRUE(fs::exists(root_ / "full/x"));
  const std::string log = Logged();
  EXPECT_THAT(log, HasSubstr("Removed empty legacy path " + (root_ / "empty").string() + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("full")));
}

TEST_F(DataPathsTest, OldLayoutAdoptsThePreferredDirectoryOnce) {
  const foundation::utils::RuntimeMode user{std::string(foundation::utils::kStandaloneUser)};
  WriteLegacyDataFiles(layout_.executableDir);
  foundation::setup::Setup s = NewSetup();
  s.DataPath = layout_.executableDir;

  ASSERT_TRUE(prepareRuntimeDataPath(s, user, layout_));
  EXPECT_EQ(s.DataPath, layout_.userDataPath);
  EXPECT_EQ(ModeOf(layout_.userDataPath), 0770u);
  const std::string log = Logged();
  for (const auto& f : kLegacyDataFiles) {
    EXPECT_EQ(ReadFile(fs::path(layout_.userDataPath) / f.name),
              ReadFile(fs::path(layout_.executableDir) / f.name));
    EXPECT_THAT(log, HasSubstr("Migrated " + std::string(f.name) + " from " + layout_.executableDir));
  }
  EXPECT_THAT(log, HasSubstr("Migrated data path to " + layout_.userDataPath + "\n"));
  EXPECT_TRUE(fs::exists(fs::path(layout_.executableDir) / "zk-lumora-runtime"));

  // A second start finds nothing to do.
  ASSERT_TRUE(prepareRuntimeDataPath(s, user, layout_));
  EXPECT_EQ(s.DataPath, layout_.userDataPath);
  EXPECT_THAT(Logged(), Not(HasSubstr("Migrated")));
}

TEST_F(DataPathsTest, ConfiguredLegacyPathIsKeptAndStillReceivesFiles) {
  const foundation::utils::RuntimeMode user{std::string(foundation::utils::kStandaloneUser)};
  WriteFile(fs::path(layout_.userDataPath) / "cert.crt", "user cert");
  foundation::setup::Setup s = NewSetup("DATA_PATH=" + layout_.executableDir + "\n");
  ASSERT_TRUE(s.DataPathConfigured());
  ASSERT_TRUE(prepareRuntimeDataPath(s, user, layout_));
  EXPECT_EQ(s.DataPath, layout_.executableDir);
  EXPECT_EQ(ReadFile(fs::path(layout_.executableDir) / "cert.crt"), "user cert");
  EXPECT_THAT(Logged(), HasSubstr("Migrated 1 legacy data file(s) from " + layout_.userDataPath + " to " +
                                  layout_.executableDir + "\n"));
  // The legacy directory still holds its file.
  EXPECT_TRUE(fs::exists(fs::path(layout_.userDataPath) / "cert.crt"));
}

TEST_F(DataPathsTest, LegacyFilesReachTheSystemPathAndTheSourceStays) {
  const foundation::utils::RuntimeMode admin{std::string(foundation::utils::kStandaloneAdmin)};
  fs::create_directories(layout_.userDataPath);
  foundation::setup::Setup s = NewSetup();
  s.DataPath = layout_.systemDataPath;
  ASSERT_TRUE(prepareRuntimeDataPath(s, admin, layout_));
  EXPECT_TRUE(fs::exists(layout_.userDataPath)) << "nothing was copied, so nothing is cleaned up";

  WriteFile(fs::path(layout_.userDataPath) / ".features.env", "A=1\n");
  fs::create_symlink(root_ / "x", fs::path(layout_.userDataPath) / "cert.crt");
  ASSERT_TRUE(prepareRuntimeDataPath(s, admin, layout_));
  EXPECT_EQ(ReadFile(fs::path(layout_.systemDataPath) / ".features.env"), "A=1\n");
  EXPECT_TRUE(fs::exists(layout_.userDataPath));
  const std::string log = Logged();
  EXPECT_THAT(log, HasSubstr("Migrated 1 legacy data file(s) from " + layout_.userDataPath));
  EXPECT_THAT(log, HasSubstr("refusing symlink runtime data file"));
}

TEST_F(DataPathsTest, UnwritableDataPathFallsBackOnlyWhenAllowed) {
  WriteFile(root_ / "blocked", "a file where a directory should be");
  const std::string blocked = (root_ / "blocked/data").string();
  const foundation::utils::RuntimeMode user{std::string(foundation::utils::kStandaloneUser)};

  // User mode, not configured: the first writable candidate.
  {
    foundation::setup::Setup s = NewSetup();
    s.DataPath = blocked;
    ASSERT_TRUE(prepareRuntimeDataPath(s, user, layout_));
    EXPECT_EQ(s.DataPath, layout_.userDataPath);
    EXPECT_THAT(Logged(), HasSubstr("Data path " + blocked + " is not writable, using fallback " +
                                    layout_.userDataPath + "\n"));
  }
  // A system mode or a configured path: the error, and the path stays.
  struct Case {
    const char* name;
    std::string_view mode;
    bool configured;
  };
  for (const Case& c : {Case{"system", foundation::utils::kServiceHeadless, false},
                        Case{"configured", foundation::utils::kStandaloneUser, true}}) {
    foundation::setup::Setup s = NewSetup(c.configured ? "DATA_PATH=" + blocked + "\n" : "");
    s.DataPath = blocked;
    Status st = prepareRuntimeDataPath(s, foundation::utils::RuntimeMode{std::string(c.mode)}, layout_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr("not a directory")) << c.name;
    EXPECT_EQ(s.DataPath, blocked) << c.name;
    const std::string log = Logged();
    EXPECT_THAT(log, HasSubstr("Error creating data directory " + blocked + ": ")) << c.name;
    EXPECT_THAT(log, Not(HasSubstr("fallback"))) << c.name;
  }
}

TEST_F(DataPathsTest, NoWritableFallbackReturnsTheFirstError) {
  WriteFile(root_ / "blocked", "x");
  WriteFile(root_ / "blocked2", "x");
  Layout layout = layout_;
  layout.userDataPath = (root_ / "blocked/user").string();
  env_.Set("TMPDIR", (root_ / "blocked2").string());
  foundation::setup::Setup s = NewSetup();
  s.DataPath = (root_ / "blocked/data").string();
  Status st = prepareRuntimeDataPath(
      s, foundation::utils::RuntimeMode{std::string(foundation::utils::kStandaloneUser)}, layout);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (root_ / "blocked").string() + ": not a directory");
  EXPECT_EQ(s.DataPath, (root_ / "blocked/data").string());
  const std::string log = Logged();
  EXPECT_THAT(log, HasSubstr("Error creating data directory " + s.DataPath + ": mkdir " +
                             (root_ / "blocked").string() + ": not a directory\n"));
  EXPECT_THAT(log, HasSubstr("Error creating fallback data directory: mkdir " +
                             (root_ / "blocked2").string() + ": not a directory\n"));
}

TEST_F(DataPathsTest, FirstWritableDataPathSkipsTheCurrentPath) {
  // The preferred and the user path are the current one: the temporary
  // directory's is the only candidate.
  Result<std::string> got = firstWritableDataPath(layout_.userDataPath, layout_.userDataPath + "/", layout_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (root_ / "tmp/v48817.63/data").string());
  EXPECT_EQ(ModeOf(*got), 0770u);

  Layout none = layout_;
  none.userDataPath = "";
  Result<std::string> nothing = firstWritableDataPath(*got, "", none);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "no fallback data directory available");
}

// What someone else may have put in the shared temporary directory before
// this process looked: a link in place of the fallback folder or of the
// directory itself, or a folder of another user. None of it is followed or
// used, and the file system behind a link stays as it was.
TEST_F(DataPathsTest, PlantedTemporaryFallbackIsRefused) {
  const fs::path tmp = root_ / "tmp";
  const fs::path base = tmp / "v48817.63";
  const fs::path victim = root_ / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;
    bool needsRoot;
  };
  const Case cases[] = {
      {"link in place of the folder", [&] { fs::create_symlink(victim, base); },
       "refusing symlink directory: " + base.string(), false},
      {"link in place of the directory",
       [&] {
         fs::create_directories(base);
         fs::permissions(base, fs::perms(0700));
         fs::create_symlink(victim, base / "data");
       },
       "refusing symlink directory: " + (base / "data").string(), false},
      {"dangling link in place of the directory",
       [&] {
         fs::create_directories(base);
         fs::permissions(base, fs::perms(0700));
         fs::create_symlink(victim / "data", base / "data");
       },
       "refusing symlink directory: " + (base / "data").string(), false},
      {"folder writable by others",
       [&] {
         fs::create_directories(base);
         fs::permissions(base, fs::perms(0777));
       },
       "refusing directory writable by others: " + base.string(), false},
      {"folder of another user",
       [&] {
         fs::create_directories(base);
         ASSERT_EQ(::chown(base.c_str(), 54321, 54321), 0);
       },
       "refusing directory of another user: " + base.string(), true},
  };
  Layout none = layout_;
  none.userDataPath = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case only.
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    fs::remove_all(tmp);
    fs::remove_all(victim);
    fs::create_directories(tmp);
    WriteFile(victim / "file", "kept");
    fs::permissions(victim, fs::perms(0755));
    fs::permissions(victim / "file", fs::perms(0600));
    c.plant();

    Result<std::string> got = firstWritableDataPath("", "", none);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(ModeOf(victim), 0755u);
    EXPECT_EQ(ModeOf(victim / "file"), 0600u);
    EXPECT_EQ(ReadFile(victim / "file"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1)
        << "something was made behind the link";
  }
}

TEST_F(DataPathsTest, EnsureWritableDirNeverChmodsThroughALink) {
  // A link in a folder others may write to can be anybody's.
  const fs::path target = root_ / "shared";
  fs::create_directories(target);
  fs::permissions(target, fs::perms(0755));
  const fs::path open = root_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(01777));
  fs::create_symlink(target, open / "link");
  Status st = ensureWritableDir((open / "link").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing symlink directory: " + (open / "link").string());
  EXPECT_EQ(ModeOf(target), 0755u);
  EXPECT_TRUE(fs::is_empty(target));
}

// A data directory that its owner moved elsewhere and linked keeps working:
// the link sits in a folder only this user can write to.
TEST_F(DataPathsTest, EnsureWritableDirFollowsTheOwnersLink) {
  const fs::path target = root_ / "moved";
  fs::create_directories(target);
  fs::permissions(target, fs::perms(0755));
  const fs::path holder = root_ / "private";
  fs::create_directories(holder);
  fs::permissions(holder, fs::perms(0755));
  fs::create_symlink(target, holder / "data");
  Status st = ensureWritableDir((holder / "data").string());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ModeOf(target), kDirMode);
}

// A system mode falling back to the temporary directory gets a fresh
// directory of its own; whatever waits at the shared fallback name is left
// alone.
TEST_F(DataPathsTest, SystemModeLogsFallBackToAFreshPrivateDirectory) {
  WriteFile(root_ / "blocked", "x");
  Layout layout = layout_;
  layout.systemLogsPath = (root_ / "blocked/system").string();
  layout.userLogsPath = (root_ / "blocked/user").string();
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim);
  fs::permissions(victim, fs::perms(0755));
  fs::create_directories(root_ / "tmp");
  fs::create_symlink(victim, root_ / "tmp/v48817.63");

  const foundation::utils::RuntimeMode service{std::string(foundation::utils::kServiceSupervisor)};
  std::vector<std::string> used;
  for (int start = 0; start < 2; ++start) {
    foundation::setup::Setup s = NewSetup();
    s.LogsPath = layout.systemLogsPath;
    std::ostringstream err;
    Result<std::string> old = PrepareLogsPath(s, service, layout, err);
    ASSERT_TRUE(old) << old.error().message();
    const fs::path dir = s.LogsPath;
    EXPECT_EQ(dir.parent_path(), root_ / "tmp");
    EXPECT_THAT(dir.filename().string(), ::testing::StartsWith("v48817.63-logs-"));
    EXPECT_THAT(err.str(), HasSubstr("using fallback logs directory " + s.LogsPath + "\n"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_TRUE(fs::is_empty(dir));
    used.push_back(s.LogsPath);
  }
  EXPECT_NE(used[0], used[1]) << "every start gets a directory of its own";
  EXPECT_EQ(ModeOf(victim), 0755u);
  EXPECT_TRUE(fs::is_empty(victim));
}

TEST_F(DataPathsTest, LogsStepAdoptsThePreferredDirectory) {
  const foundation::utils::RuntimeMode user{std::string(foundation::utils::kStandaloneUser)};
  const fs::path legacy = fs::path(layout_.executableDir) / "logs";
  WriteFile(legacy / "combine.log", "old lines");
  foundation::setup::Setup s = NewSetup();
  s.LogsPath = legacy.string();
  std::ostringstream err;
  Result<std::string> old = PrepareLogsPath(s, user, layout_, err);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, legacy.string());
  EXPECT_EQ(s.LogsPath, layout_.userLogsPath);
  EXPECT_EQ(err.str(), "migrated logs path to " + layout_.userLogsPath + "\n");
  EXPECT_EQ(ReadFile(fs::path(layout_.userLogsPath) / "combine.log"), "old lines");

  // The old directory still holds its file: kept.
  CleanupOldLogsPath(*old, s.LogsPath);
  EXPECT_TRUE(fs::exists(legacy / "combine.log"));
  fs::remove(legacy / "combine.log");
  CleanupOldLogsPath(*old, s.LogsPath);
  EXPECT_FALSE(fs::exists(legacy));

  // Nothing to adopt the second time.
  std::ostringstream again;
  Result<std::string> none = PrepareLogsPath(s, user, layout_, again);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(again.str(), "");
}

TEST_F(DataPathsTest, LogsStepFallsBackEvenForAConfiguredPath) {
  WriteFile(root_ / "blocked", "x");
  const std::string blocked = (root_ / "blocked/logs").string();
  foundation::setup::Setup s = NewSetup("LOGS_PATH=" + blocked + "\n");
  ASSERT_TRUE(s.LogsPathConfigured());
  std::ostringstream err;
  Result<std::string> old = PrepareLogsPath(
      s, foundation::utils::RuntimeMode{std::string(foundation::utils::kServiceSupervisor)}, layout_, err);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, "");
  EXPECT_EQ(s.LogsPath, layout_.systemLogsPath);
  EXPECT_EQ(err.str(), "cannot create logs directory " + blocked + ": mkdir " + (root_ / "blocked").string() +
                           ": not a directory\nusing fallback logs directory " + layout_.systemLogsPath +
                           "\n");
}

TEST_F(DataPathsTest, LogsStepKeepsTheOldPathWhenThePreferredFails) {
  WriteFile(root_ / "blocked", "x");
  Layout layout = layout_;
  layout.userLogsPath = (root_ / "blocked/logs").string();
  const std::string legacy = layout.executableDir + "/logs";
  foundation::setup::Setup s = NewSetup();
  s.LogsPath = legacy;
  std::ostringstream err;
  Result<std::string> old = PrepareLogsPath(
      s, foundation::utils::RuntimeMode{std::string(foundation::utils::kStandaloneUser)}, layout, err);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, legacy);
  EXPECT_EQ(s.LogsPath, legacy);
  EXPECT_EQ(err.str(), "cannot use preferred logs directory " + layout.userLogsPath + ": mkdir " +
                           (root_ / "blocked").string() + ": not a directory\n");
  EXPECT_EQ(ModeOf(legacy), 0770u);
}

TEST_F(DataPathsTest, LogsStepFailsWithoutAnyUsableDirectory) {
  WriteFile(root_ / "blocked", "x");
  Layout layout = layout_;
  layout.userLogsPath = (root_ / "blocked/user").string();
  env_.Set("TMPDIR", (root_ / "blocked").string());
  foundation::setup::Setup s = NewSetup();
  s.LogsPath = (root_ / "blocked/logs").string();
  std::ostringstream err;
  Result<std::string> old = PrepareLogsPath(
      s, foundation::utils::RuntimeMode{std::string(foundation::utils::kStandaloneUser)}, layout, err);
  ASSERT_FALSE(old);
  EXPECT_EQ(err.str(), "cannot create logs directory " + s.LogsPath + ": mkdir " +
                           (root_ / "blocked").string() + ": not a directory\n");
}

}  // namespace
}  // namespace lumora::entry::data_paths
