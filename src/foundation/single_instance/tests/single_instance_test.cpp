#include "foundation/single_instance/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/test_support/test_support.hpp"

extern char** environ;

namespace lumora::foundation::single_instance {
namespace {

constexpr int kDeadlineMs = 10000;

using testing::test_support::ReadFile;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    lock_path_ = (dir_.path() / "app.lock").string();
  }

  testing::test_support::TempDir dir_{"single_instance_"};
  std::string lock_path_;
};

// A child process that takes the lock and holds it until told to go.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int report[2], release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      auto lock = CreateLockFile(path);
      const char c = lock ? 'L' : 'F';
      (void)!::write(report[1], &c, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    report_ = report[0];
    release_ = release[1];
  }
  ~Holder() { Release(); }

  // True once the child reports that it holds the lock.
  bool Locked() {
    if (pid_ <= 0) return false;
    pollfd p{report_, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, kDeadlineMs) == 1 && ::read(report_, &c, 1) == 1 && c == 'L';
  }

  // Lets the child end and waits for it.
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::close(report_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int release_ = -1;
};

TEST_F(SingleInstanceTest, ALockHeldByAnotherProcessRefusesAndLeavesTheContent) {
  testing::test_support::WriteFile(lock_path_, "previous content\n");
  Holder holder(lock_path_);
  ASSERT_TRUE(holder.Locked());

  auto second = CreateLockFile(lock_path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(std::errc::resource_unavailable_try_again)) << second.error().message();
  EXPECT_EQ(ReadFile(lock_path_), "previous content\n");

  holder.Release();
  auto after = CreateLockFile(lock_path_);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(ReadFile(lock_path_), "previous content\n");
}

TEST_F(SingleInstanceTest, CreatesAMissingFileReadableByTheOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  auto lock = CreateLockFile(lock_path_);
  ::umask(old_mask);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(std::filesystem::file_size(lock_path_), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(lock_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process cannot take it while this handle is open, and can once
  // it is closed.
  Holder refused(lock_path_);
  EXPECT_FALSE(refused.Locked());
  refused.Release();
  lock->Close();
  Holder taken(lock_path_);
  EXPECT_TRUE(taken.Locked());
}

TEST_F(SingleInstanceTest, ProgramsStartedWhileHoldingTheLockDoNotKeepIt) {
  auto lock = CreateLockFile(lock_path_);
  ASSERT_TRUE(lock) << lock.error().message();

  pid_t child;
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

  lock->Close();
  // The kernel resumes the spawning process once the child has begun its
  // exec, a moment before the child's copies of close-on-exec descriptors
  // are closed: until then the child still shares the locked file. A
  // program that kept the lock would hold it for its whole run.
  Result<LockFile> again = Fail(std::string("not tried"));
  EXPECT_TRUE(testing::test_support::Eventually(
      [&] {
        again = CreateLockFile(lock_path_);
        return again.has_value();
      },
      testing::test_support::Scaled(std::chrono::milliseconds(kDeadlineMs))))
      << "the started program kept the lock: " << again.error().message();

  ::kill(child, SIGKILL);
  int status;
  ::waitpid(child, &status, 0);
}

TEST_F(SingleInstanceTest, AnUnopenableFileIsAnError) {
  auto lock = CreateLockFile((dir_.path() / "missing" / "app.lock").string());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(lock.error().message().rfind("open ", 0), 0u) << lock.error().message();
}

}  // namespace
}  // namespace lumora::foundation::single_instance
