#include "update/updateguard/updateguard.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process_launcher/process_launcher.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::update::updateguard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_clock::FakeClock;
using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::SplitLines;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

mode_t Bits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A data directory with its guard state, an installed runtime whose update
// has taken its backup, and a systemctl on the search path that records
// what it is asked.
class UpdateGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    state_ = data_ / "update-guard";
    install_ = dir_.path() / "opt";
    exe_ = install_ / "runtime";
    fs::create_directories(state_);
    WriteFileWithParents(exe_, "new program");
    WriteFileWithParents(install_ / "lib/data.txt", "new data");
    WriteFile(install_ / "lib/added.txt", "added by the new version");
    WriteFile(install_ / "updated.flag", "");
    WriteFileWithParents(install_ / ".new/runtime", "staged");
    WriteFileWithParents(install_ / ".old/runtime", "old program");
    fs::permissions(install_ / ".old/runtime", fs::perms(0750));
    WriteFileWithParents(install_ / ".old/lib/data.txt", "old data");
    fs::permissions(install_ / ".old/lib/data.txt", fs::perms(0604));
    WriteFile(bootId_, "boot-one\n");

    const fs::path bin = dir_.path() / "bin";
    WriteFileWithParents(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + calls_.string() +
                                                "'\n"
                                                "[ -f '" +
                                                (dir_.path() / "fail-start").string() +
                                                "' ] && [ \"$1\" = start ] && exit 1\n"
                                                "exit 0\n");
    fs::permissions(bin / "systemctl", fs::perms(0755));
    path_.Set("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  }

  Transaction Directory() {
    Transaction t;
    t.schema = 1;
    t.token = std::string(kToken);
    t.mode = std::string(kModeDirectory);
    t.installPath = exe_.string();
    t.backupPath = (install_ / ".old").string();
    t.stagingPath = (install_ / ".new").string();
    t.healthPath = (state_ / kHealthName).string();
    t.cancelPath = (state_ / kCancelName).string();
    t.resultPath = (data_ / kResultName).string();
    t.fromVersion = "1.0.0";
    t.targetVersion = "2.0.0";
    t.bootId = "boot-one";
    t.startedAt = clock_.WallNow();
    t.timeoutSeconds = 30;
    return t;
  }

  fs::path TxPath() const { return state_ / kTransactionName; }
  Environment Env() {
    return {.clock = clock_, .launcher = platform::process_launcher::SystemLauncher(), .bootIdPath = bootId_};
  }
  std::vector<std::string> Calls() const {
    return fs::exists(calls_) ? SplitLines(ReadFile(calls_)) : std::vector<std::string>{};
  }
  nlohmann::json Result() const { return nlohmann::json::parse(ReadFile(data_ / kResultName)); }

  TempDir dir_{"lumora-guard-"};
  fs::path data_, state_, install_, exe_;
  fs::path bootId_ = dir_.path() / "boot_id";
  fs::path calls_ = dir_.path() / "systemctl.calls";
  ScopedEnv path_;
  FakeClock clock_{FakeClock::Mode::kAutoAdvance};
};

TEST_F(UpdateGuardTest, TheTransactionIsWrittenInOrderAndReadBack) {
  ASSERT_TRUE(WriteTransaction(TxPath(), Directory()));
  EXPECT_EQ(Bits(TxPath()), 0600u);
  const std::string text = ReadFile(TxPath());
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema\": 1,\n  \"token\": \"" + std::string(kToken) + "\",\n  \"mode\""));
  EXPECT_TRUE(text.ends_with("\"timeoutSeconds\": 30\n}\n"));
  auto read = readTransaction(TxPath());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->installPath, exe_.string());
  EXPECT_EQ(read->startedAt, clock_.WallNow());
  EXPECT_TRUE(readTransaction(state_ / "missing.json").error().Is(std::errc::no_such_file_or_directory));
}

TEST_F(UpdateGuardTest, TransactionsWhosePathsDoNotFitAreRefusedOnWriteAndRead) {
  struct Case {
    std::string what;
    std::function<void(Transaction&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"schema", [](auto& t) { t.schema = 2; }, "invalid update guard transaction"},
      {"token", [](auto& t) { t.token = "  "; }, "invalid update guard transaction"},
      {"relative", [](auto& t) { t.backupPath = "opt/.old"; }, "update guard paths must be absolute"},
      {"health elsewhere", [this](auto& t) { t.healthPath = (data_ / kHealthName).string(); },
       "invalid update guard state paths"},
      {"result elsewhere", [this](auto& t) { t.resultPath = (state_ / kResultName).string(); },
       "invalid update guard result path"},
      {"mode", [](auto& t) { t.mode = "rpm"; }, "unsupported update guard mode \"rpm\""},
      {"root install",
       [](auto& t) {
         t.installPath = "/runtime";
         t.backupPath = "/.old";
         t.stagingPath.clear();
       },
       "refusing root update install directory"},
      {"backup", [this](auto& t) { t.backupPath = (install_ / "backup").string(); },
       "invalid update guard backup path"},
      {"staging", [this](auto& t) { t.stagingPath = (install_ / "lib").string(); },
       "invalid update guard staging path"},
      {"appimage backup",
       [this](auto& t) {
         t.mode = "appimage";
         t.backupPath = (install_ / ".old").string();
       },
       "invalid AppImage rollback path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Transaction t = Directory();
    c.change(t);
    Status written = WriteTransaction(TxPath(), t);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.error);
  }
  // A record written by someone else is refused when read.
  ASSERT_TRUE(WriteTransaction(TxPath(), Directory()));
  nlohmann::json edited = nlohmann::json::parse(ReadFile(TxPath()));
  edited["backupPath"] = (install_ / "backup").string();
  WriteFile(TxPath(), edited.dump());
  auto bad = readTransaction(TxPath());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid update guard backup path");

  Transaction appimage = Directory();
  appimage.mode = "appimage";
  appimage.backupPath = (install_ / ".runtime.old").string();
  appimage.stagingPath.clear();
  EXPECT_TRUE(WriteTransaction(TxPath(), appimage));
  std::string text = ReadFile(TxPath());
  text.replace(text.find(".runtime.old"), 12, "runtime.bak");
  WriteFile(TxPath(), text);
  auto read = readTransaction(TxPath());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid AppImage rollback path");
}

TEST_F(UpdateGuardTest, TheTimeLimitIsOneToSixHundredSecondsElseTwoMinutes) {
  struct Case {
    std::int64_t seconds;
    std::chrono::seconds limit;
  };
  for (const Case& c : {Case{0, 120s}, Case{-5, 120s}, Case{601, 120s}, Case{600, 600s}, Case{1, 1s}}) {
    SCOPED_TRACE(c.seconds);
    SetUp();
    Transaction t = Directory();
    t.timeoutSeconds = c.seconds;
    ASSERT_TRUE(WriteTransaction(TxPath(), t));
    const auto start = clock_.Now();
    ASSERT_TRUE(updateguard::Run(Env(), TxPath()));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start), c.limit);
    EXPECT_EQ(Result()["status"], "rolled-back");
  }
}

TEST_F(UpdateGuardTest, ARollbackPutsTheBackupBackAndRecordsIt) {
  fs::create_symlink("lib/data.txt", install_ / ".old/current");
  fs::create_symlink("/etc/hostname", install_ / ".old/outside");
  WriteFile(data_ / kResultName, R"({"id":"abc","connectionId":7,"status":"pending","code":"x"})");
  ASSERT_TRUE(WriteTransaction(TxPath(), Directory()));
  Environment env = Env();
  env.pollEvery = std::chrono::seconds(7);  // the 30 s limit is no multiple of it
  const auto start = clock_.Now();
  ASSERT_TRUE(updateguard::Run(env, TxPath()));
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(30)) << "the rollback starts at the deadline";

  EXPECT_EQ(ReadFile(exe_), "old program");
  EXPECT_EQ(Bits(exe_), 0750u);
  EXPECT_EQ(ReadFile(install_ / "lib/data.txt"), "old data");
  EXPECT_EQ(Bits(install_ / "lib/data.txt"), 0604u);
  EXPECT_EQ(ReadFile(install_ / "lib/added.txt"), "added by the new version");
  EXPECT_EQ(fs::read_symlink(install_ / "current"), "lib/data.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "outside")));
  EXPECT_FALSE(fs::exists(install_ / ".new"));
  EXPECT_FALSE(fs::exists(install_ / "updated.flag"));
  EXPECT_TRUE(fs::exists(install_ / ".old/runtime")) << "the backup stays";
  EXPECT_FALSE(fs::exists(TxPath()));

  const nlohmann::json result = Result();
  EXPECT_EQ(result["status"], "rolled-back");
  EXPECT_EQ(result["code"], "update-rolled-back");
  EXPECT_EQ(result["message"],
            "The runtime update was rolled back because the new version did not become healthy.");
  EXPECT_EQ(result["id"], "abc");
  EXPECT_EQ(result["connectionId"], 7);
  EXPECT_EQ(result["targetVersion"], "2.0.0");
  EXPECT_EQ(Bits(data_ / kResultName), 0600u);
  EXPECT_TRUE(ReadFile(data_ / kResultName).starts_with("{\n  \"code\"")) << "sorted and indented";
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop V48817.63.service", "stop zk-lumora.service",
                                               "start V48817.63.service"}));
}

TEST_F(UpdateGuardTest, AFailedRestoreIsRecordedAndStartsNothing) {
  ASSERT_EQ(::mkfifo((install_ / ".old/lib/pipe").c_str(), 0600), 0);
  ASSERT_TRUE(WriteTransaction(TxPath(), Directory()));
  Status run = updateguard::Run(Env(), TxPath());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "invalid rollback file lib/pipe");
  EXPECT_EQ(ReadFile(exe_), "old program") << "every other entry is put back first";
  EXPECT_EQ(Result()["status"], "failed");
  EXPECT_EQ(Result()["code"], "update-rollback-failed");
  EXPECT_TRUE(fs::exists(TxPath())) << "kept for inspection";
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop V48817.63.service", "stop zk-lumora.service"}));
}

TEST_F(UpdateGuardTest, RestartingFailsWhenNoServiceStarts) {
  WriteFile(dir_.path() / "fail-start", "");
  ASSERT_TRUE(WriteTransaction(TxPath(), Directory()));
  Status run = updateguard::Run(Env(), TxPath());
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message().starts_with("unable to restart runtime service after rollback: "))
      << run.error().message();
  EXPECT_EQ(Result()["status"], "rolled-back");
}

TEST_F(UpdateGuardTest, TheHealthAndCancelMarksEndTheGuard) {
  struct Case {
    std::string what;
    bool backup;
    std::string health;
    std::string cancel;
    std::string result;  // "" when the result file stays untouched
    bool rolledBack;
  };
  const std::vector<Case> cases = {
      {"health with blanks", true, "  " + std::string(kToken) + " \n", "", "installed", false},
      {"health before the backup", false, std::string(kToken) + "\n", "", "installed", false},
      {"another token", true, "ffffffffffffffffffffffffffffffff\n", "", "rolled-back", true},
      {"cancel", true, "", std::string(kToken) + "\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fs::remove(data_ / kResultName);
    if (!c.backup) fs::remove_all(install_ / ".old");
    if (!c.health.empty()) WriteFile(state_ / kHealthName, c.health);
    if (!c.cancel.empty()) WriteFile(state_ / kCancelName, c.cancel);
    ASSERT_TRUE(WriteTransaction(TxPath(), Directory()));
    ASSERT_TRUE(updateguard::Run(Env(), TxPath()));
    if (c.result.empty()) {
      EXPECT_FALSE(fs::exists(data_ / kResultName));
    } else {
      EXPECT_EQ(Result()["status"], c.result);
    }
    EXPECT_EQ(ReadFile(exe_), c.rolledBack ? "old program" : "new program");
    EXPECT_FALSE(fs::exists(TxPath()));
    EXPECT_FALSE(fs::exists(state_ / kHealthName));
  }
}

TEST_F(UpdateGuardTest, NoBackupInTimeOrAnotherBootEndsTheGuardWithoutADecision) {
  fs::remove_all(install_ / ".old");
  ASSERT_TRUE(WriteTransaction(TxPath(), Directory()));
  Environment env = Env();
  env.installWait = 10s;
  Status run = updateguard::Run(env, TxPath());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "update guard timed out before an update backup was created");
  EXPECT_TRUE(fs::exists(TxPath()));

  WriteFile(bootId_, "boot-two\n");
  run = updateguard::Run(env, TxPath());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "refusing to run an update guard from another boot");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(UpdateGuardTest, TheNewVersionMarksItselfHealthy) {
  ASSERT_TRUE(WriteTransaction(TxPath(), Directory()));
  ASSERT_TRUE(MarkHealthy(TxPath(), ""));
  ASSERT_TRUE(MarkHealthy(TxPath(), "1.0.0"));
  EXPECT_FALSE(fs::exists(state_ / kHealthName));
  ASSERT_TRUE(MarkHealthy(TxPath(), " v2.0.0 "));
  EXPECT_EQ(ReadFile(state_ / kHealthName), std::string(kToken) + "\n");
  EXPECT_EQ(Bits(state_ / kHealthName), 0600u);

  fs::remove(state_ / kHealthName);
  fs::remove_all(install_ / ".old");
  ASSERT_TRUE(MarkHealthy(TxPath(), "2.0.0"));
  EXPECT_FALSE(fs::exists(state_ / kHealthName)) << "no health before the backup";
  fs::remove(TxPath());
  EXPECT_TRUE(MarkHealthy(TxPath(), "2.0.0"));
}

TEST_F(UpdateGuardTest, AnInterruptedTransactionOfAnEarlierBootIsArchivedWhenNothingIsLeft) {
  ASSERT_TRUE(WriteTransaction(TxPath(), Directory()));
  auto same = RecoverInterrupted(TxPath(), exe_.string(), "1.0.0", bootId_);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same) << "a guard of this boot may still be working";

  WriteFile(bootId_, "boot-two\n");
  auto left = RecoverInterrupted(TxPath(), exe_.string(), "1.0.0", bootId_);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(),
            "interrupted update requires recovery: backup, staging or installation marker is still present");
  auto other = RecoverInterrupted(TxPath(), exe_.string(), "2.0.0", bootId_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "interrupted update requires recovery: running installation does not match the original runtime");

  fs::remove_all(install_ / ".old");
  fs::remove_all(install_ / ".new");
  fs::remove(install_ / "updated.flag");
  auto archived = RecoverInterrupted(TxPath(), exe_.string(), "v1.0.0", bootId_);
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_TRUE(*archived);
  EXPECT_FALSE(fs::exists(state_));
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(data_))
    if (e.path().filename().string().starts_with("update-guard-interrupted-")) archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(fs::exists(archives[0] / "state" / kTransactionName));
  auto none = RecoverInterrupted(TxPath(), exe_.string(), "1.0.0", bootId_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(CurrentBootIDTest, ReadsTheSystemsAndRefusesAnEmptyOne) {
  auto boot = CurrentBootID();
  ASSERT_TRUE(boot) << boot.error().message();
  EXPECT_EQ(boot->size(), 36u);
  TempDir dir;
  WriteFile(dir.path() / "empty", " \n");
  EXPECT_EQ(CurrentBootID(dir.path() / "empty").error().message(), "update guard boot identity is empty");
  EXPECT_TRUE(CurrentBootID(dir.path() / "missing")
                  .error()
                  .message()
                  .starts_with("read update guard boot identity: "));
}

}  // namespace
}  // namespace lumora::update::updateguard
