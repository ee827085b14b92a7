#include "foundation/device/device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::foundation::device {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

// The standard-output lines of the shared logger, for the whole program.
testing::test_support::LogCapture& Logs() {
  static testing::test_support::LogCapture capture;
  return capture;
}

// Replaces a file in one step, so that a concurrent reader never sees it
// half written.
void ReplaceFile(const std::string& path, std::string_view text) {
  WriteFile(path + ".new", text);
  fs::rename(path + ".new", path);
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= age.count();
  const struct timespec times[2] = {now, now};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file the dotenv reader rejects: present but unreadable as a device file.
constexpr std::string_view kRejected = "ID=5\nthis is not a setting\n";

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logs().Clear();
    file_ = dir_.File(".device.env");
  }

  TempDir dir_;
  std::string file_;
  // The environment overrides the file: keep it out of these tests.
  ScopedEnv id_{"ID", nullptr};
  ScopedEnv password_{"PASSWORD", nullptr};
  ScopedEnv secret_{"SECRET_KEY", nullptr};
};

TEST_F(DeviceTest, MissingFileThenSaveCreatesThreeSortedLines) {
  Device d(file_);
  EXPECT_EQ(d.Id, 0);
  EXPECT_TRUE(d.loadErr());
  d.Id = 42;
  d.Password = "p\"w$";
  d.SecretKey = "0123";
  ASSERT_TRUE(d.Save());
  EXPECT_EQ(ReadFile(file_), "ID=42\nPASSWORD=\"p\\\"w\\$\"\nSECRET_KEY=\"0123\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_FALSE(fs::exists(file_ + ".lock"));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), ".device.env");
  }

  Device back(file_);
  EXPECT_EQ(back.Id, 42);
  EXPECT_EQ(back.Password, "p\"w$");
  EXPECT_EQ(back.SecretKey, "0123");
}

TEST_F(DeviceTest, EnvironmentOverridesTheFile) {
  WriteFile(file_, "ID=1\nPASSWORD=\"file\"\n");
  ScopedEnv id("ID", "77");
  Device d(file_);
  EXPECT_EQ(d.Id, 77);
  EXPECT_EQ(d.Password, "file");
}

TEST_F(DeviceTest, UnreadableFileIsRetriedKeptAndNeverOverwritten) {
  WriteFile(file_, kRejected);
  const auto start = Clock::now();
  Device d(file_);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1250));
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_FALSE(d.loadErr());
  EXPECT_THAT(d.loadErr().error().message(), HasSubstr("line 2"));
  EXPECT_EQ(Logs().Count("  info:  Retry "), 5);
  EXPECT_EQ(Logs().Count(fmt::format("  info:  Retry 5/5 loading device file {} failed: ", file_)), 1);
  EXPECT_EQ(Logs().Count("  info:  error loading device file\n"), 1);

  d.Id = 9;
  d.Password = "new";
  auto saved = d.Save();
  ASSERT_FALSE(saved);
  EXPECT_THAT(
      saved.error().message(),
      StartsWith(fmt::format("refusing to overwrite existing device file {} after load failure: ", file_)));
  EXPECT_EQ(ReadFile(file_), kRejected);
  EXPECT_FALSE(d.loadErr());
  EXPECT_FALSE(fs::exists(file_ + ".lock"));
}

TEST_F(DeviceTest, FileThatBecomesReadableDuringRetriesLoads) {
  WriteFile(file_, kRejected);
  std::thread fixer([&] {
    // Repair the file once the first retry has failed.
    if (Logs().WaitFor("Retry 1/5", std::chrono::seconds(10))) ReplaceFile(file_, "ID=8\n");
  });
  Device d(file_);
  fixer.join();
  EXPECT_TRUE(d.loadErr());
  EXPECT_EQ(d.Id, 8);
  EXPECT_EQ(Logs().Count(fmt::format("  info:  Device file {} loaded successfully after ", file_)), 1);
}

TEST_F(DeviceTest, SaveAfterFailedLoadKeepsTheCallersValues) {
  WriteFile(file_, kRejected);
  Device d(file_);
  ASSERT_FALSE(d.loadErr());
  WriteFile(file_, "ID=1\nPASSWORD=\"from-file\"\nSECRET_KEY=\"s\"\n");
  d.Id = 2;
  d.Password = "from-caller";
  d.SecretKey = "k";
  ASSERT_TRUE(d.Save());
  EXPECT_TRUE(d.loadErr());
  EXPECT_EQ(d.Id, 2);
  EXPECT_EQ(d.Password, "from-caller");
  EXPECT_EQ(ReadFile(file_), "ID=2\nPASSWORD=\"from-caller\"\nSECRET_KEY=\"k\"\n");
}

TEST_F(DeviceTest, SaveAfterFailedLoadWritesWhenTheFileIsGone) {
  WriteFile(file_, kRejected);
  Device d(file_);
  ASSERT_FALSE(d.loadErr());
  fs::remove(file_);
  d.Id = 3;
  ASSERT_TRUE(d.Save());
  EXPECT_EQ(ReadFile(file_), "ID=3\nPASSWORD=\"\"\nSECRET_KEY=\"\"\n");
}

TEST_F(DeviceTest, DirectoryAtThePath) {
  fs::create_directory(file_);
  Device d(file_);
  ASSERT_FALSE(d.loadErr());
  EXPECT_EQ(d.loadErr().error().message(), fmt::format("unable to access device file {} after load failure: "
                                                       "expected a file but found directory: {}",
                                                       file_, file_));
  EXPECT_EQ(Logs().Count("Retry "), 0);
  auto saved = d.Save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), fmt::format("refusing to save device file {} after load failure: "
                                                 "expected a file but found directory: {}",
                                                 file_, file_));
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(DeviceTest, StaleLockIsRemovedFreshLockTimesOut) {
  Device d(file_);
  d.Id = 5;
  const std::string lock = file_ + ".lock";

  WriteFile(lock, "1");
  SetAge(lock, std::chrono::seconds(31));
  ASSERT_TRUE(d.Save());
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(ReadFile(file_), "ID=5\nPASSWORD=\"\"\nSECRET_KEY=\"\"\n");

  WriteFile(lock, "1");
  SetAge(lock, std::chrono::seconds(5));
  d.Id = 6;
  const auto start = Clock::now();
  auto saved = d.Save();
  const auto took = Clock::now() - start;
  ASSERT_FALSE(saved);
  EXPECT_EQ(
      saved.error().message(),
      fmt::format("unable to acquire device file lock for {}: timeout waiting lock file {}", file_, lock));
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_TRUE(fs::exists(lock));  // another holder's lock stays
  EXPECT_EQ(ReadFile(file_), "ID=5\nPASSWORD=\"\"\nSECRET_KEY=\"\"\n");
}

TEST_F(DeviceTest, LockHoldsThePidAndIsReleased) {
  const std::string lock = file_ + ".lock";
  {
    auto held = acquireFileLock(lock, std::chrono::milliseconds(200));
    ASSERT_TRUE(held);
    EXPECT_EQ(ReadFile(lock), std::to_string(::getpid()));
    auto second = acquireFileLock(lock, std::chrono::milliseconds(200));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "timeout waiting lock file " + lock);
    FileLock moved = std::move(*held);
    EXPECT_TRUE(fs::exists(lock));
  }
  EXPECT_FALSE(fs::exists(lock));

  auto nowhere = acquireFileLock(dir_.File("missing/x.lock"), std::chrono::seconds(3));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().Is(std::errc::no_such_file_or_directory));
}

TEST(FileExists, Kinds) {
  TempDir dir;
  const std::string file = dir.File("f");
  WriteFile(file, "");
  auto present = fileExists(file);
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  auto absent = fileExists(dir.File("none"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto directory = fileExists(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "expected a file but found directory: " + dir.path().string());
  auto under_file = fileExists(file + "/child");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().Is(std::errc::not_a_directory));
}

}  // namespace
}  // namespace lumora::foundation::device
