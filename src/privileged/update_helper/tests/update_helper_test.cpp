#include "privileged/update_helper/update_helper.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/text/text.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/fake_process_launcher/fake_process_launcher.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::privileged::update_helper {
namespace {

namespace fs = std::filesystem;
namespace launcher = platform::process_launcher;
using lumora::testing::test_support::Eventually;
using lumora::testing::test_support::ReadFile;
using lumora::testing::test_support::Scaled;
using lumora::testing::test_support::TempDir;
using lumora::testing::test_support::WriteFile;
using lumora::testing::test_support::WriteFileWithParents;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr std::string_view kRecordVariable = "LUMORA_UPDATE_HELPER_RECORD";
constexpr std::string_view kExecutableName = "zk-lumora-runtime";

// Takes the starts it is asked for and runs nothing.
using RecordingLauncher = lumora::testing::fake_process_launcher::FakeProcessLauncher;

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the recorder was started with.
struct Record {
  std::string cwd;
  long pid = 0;
  long parent = 0;
  long session = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

Record ReadRecord(const fs::path& path) {
  Record record;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    const std::string key = line.substr(0, 4);
    const std::string value = line.size() > 4 ? line.substr(4) : "";
    if (key == "cwd ") record.cwd = value;
    if (key == "arg ") record.args.push_back(value);
    if (key == "env ") record.env.push_back(value);
    if (key == "ids ") std::istringstream(value) >> record.pid >> record.parent >> record.session;
  }
  return record;
}

// An install directory holding a copy of the recorder as the runtime's
// executable, with a host whose running executable is that copy.
class UpdateHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    install_ = root_.path() / "install";
    outside_ = root_.path() / "outside";
    fs::create_directories(install_);
    fs::create_directories(outside_);
    exe_ = install_ / kExecutableName;
    fs::copy_file(LUMORA_UPDATE_HELPER_RECORDER, exe_);
    fs::permissions(exe_, fs::perms(0755));
    env_ = {"PATH=/usr/bin:/bin", std::string(kRecordVariable) + "=" + (root_.path() / "record").string()};
  }

  Host MakeHost(launcher::ProcessLauncher* starter) {
    Host host;
    host.executable = [this]() -> Result<fs::path> { return exe_; };
    host.environment = [this] { return env_; };
    host.launcher = starter;
    return host;
  }

  fs::path helperDir() const { return install_ / kHelperDirName; }

  TempDir root_{"lumora-update-helper-"};
  fs::path install_;
  fs::path outside_;
  fs::path exe_;
  std::vector<std::string> env_;
};

TEST(UpdateHelperEnvironmentTest, AddsTheUpdateVariablesInOrderAndNoCredential) {
  const std::vector<std::string> base = {
      "PATH=/usr/bin",
      "ZK_LUMORA_PRIVILEGED_RPC_TOKEN=0123abcd",
      "ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE=/tmp/token",
      "ZK_LUMORA_PRIVILEGED_RPC_SCOPE=system",
      "ZK_LUMORA_PRIVILEGED_RPC_HELPER=1",
      "ZK_LUMORA_PRIVILEGED_RPC=1",
      "ZK_LUMORA_PRIVILEGED_RPC_PORT=42600",
      "SECRET_KEY=device-secret",
      "TURN_PASSWORD=turn-secret",
      "NO_VALUE",
      "ZK_LUMORA_FROM_SERVICE=1",
      "ZK_LUMORA_UPDATE_CHANNEL=stale",
      "HOME=/root",
  };
  const std::vector<std::string> kept = {"PATH=/usr/bin", "ZK_LUMORA_PRIVILEGED_RPC_PORT=42600", "NO_VALUE",
                                         "HOME=/root"};
  const std::vector<std::string> always = {"ZK_LUMORA_UPDATE_HELPER=1",
                                           "ZK_LUMORA_UPDATE_TARGET_EXE=/opt/zk/zk-lumora-runtime",
                                           "ZK_LUMORA_NO_TRAY=1", "ZK_LUMORA_FROM_SERVICE=1"};
  struct Case {
    std::string target;
    std::string channel;
    std::string version;
    std::int64_t connectionId;
    std::vector<std::string> added;  // after the four that are always there
  };
  const Case cases[] = {
      {"/opt/zk/zk-lumora-runtime",
       "beta",
       "2.2.180",
       42,
       {"ZK_LUMORA_UPDATE_CHANNEL=beta", "ZK_LUMORA_UPDATE_VERSION=2.2.180",
        "ZK_LUMORA_UPDATE_CONNECTION_ID=42"}},
      {"  /opt/zk/zk-lumora-runtime\n",
       " stable ",
       "\t2.3.0 ",
       7,
       {"ZK_LUMORA_UPDATE_CHANNEL=stable", "ZK_LUMORA_UPDATE_VERSION=2.3.0",
        "ZK_LUMORA_UPDATE_CONNECTION_ID=7"}},
      {"/opt/zk/zk-lumora-runtime", "", "   ", 0, {}},
      {"/opt/zk/zk-lumora-runtime", "alpha", "", -5, {"ZK_LUMORA_UPDATE_CHANNEL=alpha"}},
      {"/opt/zk/zk-lumora-runtime",
       " ",
       "1.0.0",
       1,
       {"ZK_LUMORA_UPDATE_VERSION=1.0.0", "ZK_LUMORA_UPDATE_CONNECTION_ID=1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = kept;
    want.insert(want.end(), always.begin(), always.end());
    want.insert(want.end(), c.added.begin(), c.added.end());
    const std::vector<std::string> env =
        updateHelperEnvironment(base, c.target, c.channel, c.version, c.connectionId);
    EXPECT_THAT(env, ElementsAreArray(want)) << "channel \"" << c.channel << "\" id " << c.connectionId;
  }
}

TEST(UpdateHelperEnvironmentTest, WithoutEnvironmentKeysMatchesTheNameOnly) {
  EXPECT_THAT(withoutEnvironmentKeys({"A=1", "AB=2", "B=x=y", "A", "C=A=", "=A", "A="}, {"A", "B"}),
              ElementsAre("AB=2", "A", "C=A=", "=A"));
  EXPECT_THAT(withoutEnvironmentKeys({"A=1", "B=2"}, {}), ElementsAre("A=1", "B=2"));
}

TEST_F(UpdateHelperTest, StartsACopyOfTheOwnExecutableDetached) {
  env_.push_back("ZK_LUMORA_PRIVILEGED_RPC_TOKEN=supervisor-token");
  env_.push_back("SECRET_KEY=device-secret");
  const Host host = MakeHost(&launcher::SystemLauncher());

  ASSERT_TRUE(startUnixUpdateHelper("  " + exe_.string() + " ", "beta", "2.2.180", 42, host));

  // The copy: alone in its 0700 directory, 0700, the same bytes.
  const fs::path copy = helperDir() / kExecutableName;
  EXPECT_EQ(ModeOf(helperDir()), 0700u);
  EXPECT_THAT(Entries(helperDir()), ElementsAre(std::string(kExecutableName)));
  EXPECT_EQ(ModeOf(copy), 0700u);
  EXPECT_EQ(ReadFile(copy), ReadFile(exe_));

  // Its intermediate process is reaped already: no child is left here.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const fs::path recordFile = root_.path() / "record";
  ASSERT_TRUE(Eventually([&] { return fs::exists(recordFile); }, Scaled(std::chrono::seconds(10))));
  const Record record = ReadRecord(recordFile);
  EXPECT_THAT(record.args, ElementsAre(copy.string(), "-u"));
  EXPECT_EQ(record.cwd, install_.string());
  EXPECT_EQ(record.session, record.pid) << "the helper leads a session of its own";
  EXPECT_NE(record.parent, ::getpid());
  EXPECT_THAT(record.env, ::testing::Contains("ZK_LUMORA_UPDATE_TARGET_EXE=" + exe_.string()));
  EXPECT_THAT(record.env, ::testing::Contains("ZK_LUMORA_UPDATE_CONNECTION_ID=42"));
  for (const std::string& entry : record.env) {
    EXPECT_THAT(entry, ::testing::Not(HasSubstr("supervisor-token")));
    EXPECT_THAT(entry, ::testing::Not(HasSubstr("device-secret")));
  }
}

TEST_F(UpdateHelperTest, AcceptsTheOwnExecutableByAnyPathAndTheAppImage) {
  fs::create_directories(install_ / "sub");
  struct Case {
    std::string name;
    std::string target;
    bool appimage;  // the running executable is another file; APPIMAGE names the target
  };
  const Case cases[] = {
      {"plain", exe_.string(), false},
      {"blanks around", "\t" + exe_.string() + "  ", false},
      {"uncleaned", (install_ / "sub" / ".." / "." / kExecutableName).string(), false},
      {"doubled slashes", install_.string() + "//" + std::string(kExecutableName), false},
      {"appimage", exe_.string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLauncher starter;
    Host host = MakeHost(&starter);
    if (c.appimage) {
      host.executable = []() -> Result<fs::path> { return fs::path("/proc/self/exe"); };
      host.environment = [this] {
        std::vector<std::string> env = env_;
        env.push_back("APPIMAGE=" + exe_.string());
        return env;
      };
    }
    ASSERT_TRUE(startUnixUpdateHelper(c.target, "", "", 0, host));
    const std::vector<launcher::LaunchOptions> started = starter.Detached();
    ASSERT_EQ(started.size(), 1u);
    const launcher::LaunchOptions& run = started.front();
    EXPECT_THAT(run.argv, ElementsAre((helperDir() / kExecutableName).string(), "-u"));
    EXPECT_EQ(run.working_directory, install_.string());
    ASSERT_TRUE(run.environment);
    EXPECT_THAT(*run.environment, ::testing::Contains("ZK_LUMORA_UPDATE_TARGET_EXE=" +
                                                      std::string(foundation::text::TrimSpace(c.target))));
    EXPECT_EQ(ReadFile(helperDir() / kExecutableName), ReadFile(exe_));
  }
}

TEST_F(UpdateHelperTest, RefusedTargetsTouchNothing) {
  // A stale helper directory that a refusal must leave as it is.
  WriteFileWithParents(helperDir() / "stale", "old");
  const fs::path other = install_ / "other-program";
  fs::copy_file(exe_, other);  // the same bytes, another file
  const fs::path link = install_ / "link";
  fs::create_symlink(exe_, link);
  const fs::path missing = install_ / "missing";
  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"", "target executable is required"},
      {" \t\n", "target executable is required"},
      {missing.string(), "lstat " + missing.string() + ": no such file or directory"},
      {other.string(), "update helper target is not this runtime's executable: " + other.string()},
      {link.string(), "update helper target is a symbolic link: " + link.string()},
      {install_.string(), "update helper target is not a regular file: " + install_.string()},
      {"/dev/null", "update helper target is not a regular file: /dev/null"},
  };
  for (const Case& c : cases) {
    RecordingLauncher starter;
    const Status started = startUnixUpdateHelper(c.target, "beta", "1.0.0", 3, MakeHost(&starter));
    ASSERT_FALSE(started) << c.target;
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_TRUE(starter.Detached().empty());
    EXPECT_THAT(Entries(helperDir()), ElementsAre("stale")) << c.target;
  }
}

TEST_F(UpdateHelperTest, StaleHelperDirectoryGoesWithoutFollowingLinks) {
  const fs::path keep = outside_ / "keep";
  WriteFile(keep, "outside");
  WriteFileWithParents(outside_ / "dir" / "inner", "outside too");
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a directory with files, subdirectories and links",
       [&] {
         WriteFileWithParents(helperDir() / kExecutableName, "an older copy");
         WriteFileWithParents(helperDir() / "a" / "b" / "c", "deep");
         fs::create_symlink(keep, helperDir() / "file-link");
         fs::create_symlink(outside_ / "dir", helperDir() / "dir-link");
       }},
      {"a link to a directory elsewhere",
       [&] { fs::create_directory_symlink(outside_ / "dir", helperDir()); }},
      {"a plain file", [&] { WriteFile(helperDir(), "not a directory"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    RecordingLauncher starter;
    ASSERT_TRUE(startUnixUpdateHelper(exe_.string(), "", "", 0, MakeHost(&starter)));
    EXPECT_FALSE(fs::is_symlink(helperDir()));
    EXPECT_EQ(ModeOf(helperDir()), 0700u);
    EXPECT_THAT(Entries(helperDir()), ElementsAre(std::string(kExecutableName)));
    EXPECT_EQ(ReadFile(keep), "outside");
    EXPECT_EQ(ReadFile(outside_ / "dir" / "inner"), "outside too");
    fs::remove_all(helperDir());
  }
}

TEST_F(UpdateHelperTest, PrepareUpdateFilesystemResetsTheLogTreeWithoutFollowingLinks) {
  const fs::path logs = install_ / "logs";
  WriteFileWithParents(logs / "combine.log", "a");
  WriteFileWithParents(logs / "old" / "error.log", "b");
  WriteFile(outside_ / "secret", "s");
  WriteFileWithParents(outside_ / "dir" / "inner.log", "c");
  fs::create_symlink(outside_ / "secret", logs / "secret-link");
  fs::create_directory_symlink(outside_ / "dir", logs / "dir-link");
  fs::create_hard_link(outside_ / "secret", logs / "hard-link");
  ASSERT_EQ(::mkfifo((logs / "fifo").c_str(), 0600), 0);
  for (const fs::path& p : {logs / "combine.log", logs / "old" / "error.log", outside_ / "secret",
                            outside_ / "dir" / "inner.log", logs / "fifo"}) {
    fs::permissions(p, fs::perms(0600));
  }
  for (const fs::path& p : {logs, logs / "old", outside_ / "dir"}) fs::permissions(p, fs::perms(0700));

  RecordingLauncher unused;
  ASSERT_TRUE(prepareUpdateFilesystem(" " + exe_.string() + " ", MakeHost(&unused)));

  EXPECT_EQ(ModeOf(logs), 0755u);
  EXPECT_EQ(ModeOf(logs / "old"), 0755u);
  EXPECT_EQ(ModeOf(logs / "combine.log"), 0644u);
  EXPECT_EQ(ModeOf(logs / "old" / "error.log"), 0644u);
  // Links and what they lead to, hard links and other kinds stay as they were.
  EXPECT_TRUE(fs::is_symlink(logs / "secret-link"));
  EXPECT_TRUE(fs::is_symlink(logs / "dir-link"));
  EXPECT_EQ(ModeOf(outside_ / "secret"), 0600u);
  EXPECT_EQ(ModeOf(outside_ / "dir"), 0700u);
  EXPECT_EQ(ModeOf(outside_ / "dir" / "inner.log"), 0600u);
  EXPECT_EQ(ModeOf(logs / "fifo"), 0600u);
}

TEST_F(UpdateHelperTest, PrepareUpdateFilesystemEdges) {
  RecordingLauncher unused;
  const Host host = MakeHost(&unused);
  const fs::path logs = install_ / "logs";

  // No log tree: success, nothing made.
  ASSERT_TRUE(prepareUpdateFilesystem(exe_.string(), host));
  EXPECT_FALSE(fs::exists(logs));

  // A log tree that is a link is left alone.
  fs::permissions(outside_, fs::perms(0700));
  fs::create_directory_symlink(outside_, logs);
  ASSERT_TRUE(prepareUpdateFilesystem(exe_.string(), host));
  EXPECT_EQ(ModeOf(outside_), 0700u);
  fs::remove(logs);

  // A target in another directory, or none, is refused.
  WriteFileWithParents(outside_ / "logs" / "x.log", "x");
  fs::permissions(outside_ / "logs", fs::perms(0700));
  const std::string elsewhere = (outside_ / kExecutableName).string();
  const Status refused = prepareUpdateFilesystem(elsewhere, host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "update filesystem target is not in this runtime's install directory: " + elsewhere);
  EXPECT_EQ(ModeOf(outside_ / "logs"), 0700u);
  EXPECT_EQ(prepareUpdateFilesystem("  ", host).error().message(), "target executable is required");

  // A tree deeper than the walk goes is refused rather than walked on.
  fs::path deep = logs;
  for (int i = 0; i <= kMaxTreeDepth; ++i) deep /= "d";
  fs::create_directories(deep);
  const Status tooDeep = prepareUpdateFilesystem(exe_.string(), host);
  ASSERT_FALSE(tooDeep);
  EXPECT_THAT(tooDeep.error().message(), HasSubstr("is nested more than 64 directories deep"));
  fs::path shallow = logs;
  for (int i = 0; i < kMaxTreeDepth; ++i) shallow /= "d";
  fs::remove(deep);
  EXPECT_TRUE(prepareUpdateFilesystem(exe_.string(), host));
  EXPECT_EQ(ModeOf(shallow), 0755u);
}

}  // namespace
}  // namespace lumora::privileged::update_helper
