#include "update/rollback/rollback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support/test_support.hpp"
#include "update/selfupdate/selfupdate.hpp"

namespace lumora::update::rollback {
namespace {

namespace fs = std::filesystem;
using testing::test_support::ReadFile;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

mode_t Bits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An install directory after a failed install: the backup ".old" holds the
// program as it was, the directory holds what the install wrote over it,
// and the staging directory ".new" is still there.
class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    install_ = dir_.path() / "install";
    exe_ = install_ / "runtime";
    old_ = install_ / ".old";
    new_ = install_ / ".new";

    WriteFileWithParents(old_ / "runtime", "old program");
    fs::permissions(old_ / "runtime", fs::perms(0755));
    WriteFileWithParents(old_ / "lib/data.txt", "old data");
    fs::permissions(old_ / "lib/data.txt", fs::perms(0640));
    fs::permissions(old_ / "lib", fs::perms(0750));

    WriteFileWithParents(exe_, "new program");
    WriteFileWithParents(install_ / "lib/data.txt", "new data");
    fs::permissions(install_ / "lib/data.txt", fs::perms(0666));
    WriteFile(install_ / "lib/added.txt", "added by the install");
    WriteFileWithParents(new_ / "runtime", "staged");
  }

  Status Rollback() { return rollbackFailedUpdateInstallPath(exe_.string(), old_.string(), new_.string()); }

  TempDir dir_{"lumora-rollback-"};
  fs::path install_, exe_, old_, new_;
};

TEST_F(RollbackTest, PutsTheBackupBackWithItsBitsAndRemovesTheStaging) {
  ASSERT_TRUE(Rollback());
  EXPECT_EQ(ReadFile(exe_), "old program");
  EXPECT_EQ(Bits(exe_), 0755u);
  EXPECT_EQ(ReadFile(install_ / "lib/data.txt"), "old data");
  EXPECT_EQ(Bits(install_ / "lib/data.txt"), 0640u);
  EXPECT_EQ(Bits(install_ / "lib"), 0750u);
  // What the install added stays, the backup is kept, no temporary is left.
  EXPECT_EQ(ReadFile(install_ / "lib/added.txt"), "added by the install");
  EXPECT_EQ(ReadFile(old_ / "runtime"), "old program");
  EXPECT_FALSE(fs::exists(new_));
  for (const auto& entry : fs::recursive_directory_iterator(install_))
    EXPECT_EQ(entry.path().filename().string().find(".rollback-"), std::string::npos) << entry.path();
}

TEST_F(RollbackTest, TheUpdatersPathsAreUsed) {
  selfupdate::Config config;
  config.Logger = downloader::LineLogger{};
  selfupdate::SelfUpdate updater = selfupdate::SelfUpdate::NewForExecutable(config, exe_);
  ASSERT_EQ(updater.config().TmpOldPath.lexically_normal(), old_);
  ASSERT_TRUE(rollbackFailedUpdateInstall(updater));
  EXPECT_EQ(ReadFile(exe_), "old program");
  EXPECT_FALSE(fs::exists(new_));
}

TEST_F(RollbackTest, AMissingBackupRestoresNothingAndKeepsTheStaging) {
  fs::remove_all(old_);
  ASSERT_TRUE(Rollback());
  EXPECT_EQ(ReadFile(exe_), "new program");
  EXPECT_TRUE(fs::exists(new_ / "runtime"));
  // Nothing to do without an executable or a backup path.
  EXPECT_TRUE(rollbackFailedUpdateInstallPath("", old_.string(), new_.string()));
  EXPECT_TRUE(rollbackFailedUpdateInstallPath(exe_.string(), "  ", new_.string()));
}

TEST_F(RollbackTest, TheBackupsOwnBackupAndStagingAreLeftOut) {
  WriteFileWithParents(old_ / ".old/runtime", "older program");
  WriteFileWithParents(old_ / ".new/runtime", "someone's staging");
  ASSERT_TRUE(Rollback());
  EXPECT_EQ(ReadFile(exe_), "old program");
  EXPECT_FALSE(fs::exists(old_ / ".old" / ".old"));
  EXPECT_FALSE(fs::exists(new_));
}

TEST_F(RollbackTest, RefusesBackupAndStagingPathsThatAreNotTheInstallsOwn) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / ".old");
  fs::create_directories(elsewhere / ".new");
  fs::create_directories(install_ / "backup");
  WriteFile(install_ / "plain", "x");
  struct Case {
    std::string backup, staging, error;
  };
  const Case cases[] = {
      {(install_ / "backup").string(), new_.string(),
       "refusing rollback backup directory \"" + (install_ / "backup").string() + "\""},
      {(elsewhere / ".old").string(), new_.string(),
       "refusing rollback backup directory outside executable directory"},
      {old_.string(), (install_ / "backup").string(),
       "refusing rollback staging directory \"" + (install_ / "backup").string() + "\""},
      {old_.string(), (elsewhere / ".new").string(),
       "refusing rollback staging directory outside executable directory"},
      // Paths are trimmed and cleaned before they are compared.
      {" " + (install_ / "lib/../.old").string() + "/ ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup + " | " + c.staging);
    Status st = rollbackFailedUpdateInstallPath(exe_.string(), c.backup, c.staging);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // The staging directory stays when no staging path was given.
  EXPECT_TRUE(fs::exists(new_));
}

TEST_F(RollbackTest, ABackupThatIsALinkOrAFileIsRefused) {
  fs::rename(old_, install_ / "real-old");
  fs::create_directory_symlink("real-old", old_);
  Status st = Rollback();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing symlink rollback backup directory: " + old_.string());

  fs::remove(old_);
  WriteFile(old_, "not a directory");
  st = Rollback();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rollback backup path is not a directory: " + old_.string());
  EXPECT_EQ(ReadFile(exe_), "new program");
}

// The install backs up links that lead inside the install as links; a link
// leading elsewhere, or a special file, is refused, but every other entry
// is still put back before the refusal is reported.
TEST_F(RollbackTest, LinksInsideAreRestoredOthersAreRefusedAfterTheRest) {
  fs::create_symlink("lib/data.txt", old_ / "current");
  ASSERT_TRUE(Rollback());
  EXPECT_EQ(fs::read_symlink(install_ / "current"), fs::path("lib/data.txt"));
  EXPECT_EQ(ReadFile(install_ / "current"), "old data");

  WriteFileWithParents(new_ / "runtime", "staged");
  WriteFile(exe_, "new program");
  WriteFile(install_ / "lib/data.txt", "new data");
  fs::create_symlink("/etc/passwd", old_ / "a-outside");
  ASSERT_EQ(::mkfifo((old_ / "lib/pipe").c_str(), 0600), 0);
  Status st = Rollback();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing symlink in rollback backup: " + (old_ / "a-outside").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "a-outside")));
  EXPECT_EQ(ReadFile(exe_), "old program");
  EXPECT_EQ(ReadFile(install_ / "lib/data.txt"), "old data");
  EXPECT_FALSE(fs::exists(install_ / "lib/pipe"));
  EXPECT_TRUE(fs::exists(new_));

  fs::remove(old_ / "a-outside");
  st = Rollback();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "refusing non-regular rollback backup file: " + (old_ / "lib/pipe").string());
}

TEST(RestoreUpdateBackupFileTest, MakesTheDirectoryAndSetsTheBits) {
  TempDir dir("lumora-restore-");
  WriteFile(dir.path() / "source", "content");
  const fs::path target = dir.path() / "a/b/target";
  ASSERT_TRUE(restoreUpdateBackupFile(dir.path() / "source", target, 0604));
  EXPECT_EQ(ReadFile(target), "content");
  EXPECT_EQ(Bits(target), 0604u);

  Status st = restoreUpdateBackupFile(dir.path() / "missing", target, 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadFile(target), "content");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(UpdatePathStateTest, ChangesAreSeenByExistenceAndModificationTime) {
  TempDir dir("lumora-state-");
  const fs::path file = dir.path() / "file";
  EXPECT_FALSE(statUpdatePath("").exists);
  EXPECT_FALSE(updatePathChanged("   ", updatePathState{.exists = true}));

  const updatePathState missing = statUpdatePath(file.string());
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(updatePathChanged(file.string(), missing));

  WriteFile(file, "one");
  EXPECT_TRUE(updatePathChanged(file.string(), missing));
  const updatePathState present = statUpdatePath(" " + file.string() + " ");
  ASSERT_TRUE(present.exists);
  EXPECT_FALSE(updatePathChanged(file.string(), present));

  const timespec times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(updatePathChanged(file.string(), present));

  fs::remove(file);
  EXPECT_TRUE(updatePathChanged(file.string(), present));
}

TEST(IntegrityViolationTest, HashSignatureAndManifestBreachesCountInAnyCase) {
  struct Case {
    std::string text;
    bool violation;
  };
  const Case cases[] = {
      {"new file hash mismatch after patch", true},
      {"install: new file signature mismatch after patch", true},
      {"update public key PEM is invalid", true},
      {"update package manifest LISTS MISSING FILE lib/x", true},
      {"manifest does not list runtime", true},
      {"path escapes package: ../x", true},
      {"refusing protected update material cert.pem", true},
      {"Missing update-manifest.json in package", true},
      {"connection refused", false},
      {"update catalogue redirect refused", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isUpdateIntegrityViolation(Error(c.text)), c.violation) << c.text;
    EXPECT_EQ(isUpdateIntegrityViolation(Status(Fail(Error(c.text)))), c.violation) << c.text;
  }
  EXPECT_FALSE(isUpdateIntegrityViolation(Status(Ok())));
  EXPECT_TRUE(isUpdateIntegrityViolation(Error("new file hash mismatch after patch").Wrap("install 2.0.0")));
}

}  // namespace
}  // namespace lumora::update::rollback
