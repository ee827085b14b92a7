#include "app/upload_retention/upload_retention.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_transfer/retention/retention.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app::upload_retention {
namespace {

namespace fs = std::filesystem;
namespace retention = file_transfer::retention;
namespace ts = testing::test_support;
using std::chrono::hours;
using std::chrono::milliseconds;

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    clock_->SetWallNow(std::chrono::system_clock::now());
    data_ = dir_.File("data");
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
  }
  void TearDown() override {
    ctx_.request_stop();
    threads_.Stop();
    EXPECT_TRUE(retention::CloseUploadRetention());
  }

  // Waits until the task sleeps for its `n`th tick.
  bool Ticking(std::size_t n) { return clock_->WaitForSleep(n, ts::Scaled(milliseconds(10000))); }

  ts::TempDir dir_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ =
      std::make_shared<testing::fake_clock::FakeClock>(testing::fake_clock::FakeClock::Mode::kManual);
  std::string data_;
  std::stop_source ctx_;
  foundation::io_threads::ThreadJoiner threads_;
  ts::LogCapture log_;
};

// A registry that cannot be opened (a refused document, a registry
// directory open to its group) is logged, and no task starts.
TEST_F(MaintenanceTest, AnUnusableRegistryStartsNoTask) {
  const std::string registry = data_ + "/.file-transfer-retention";
  const struct {
    const char* name;
    std::string document;
    fs::perms mode;
  } cases[] = {
      {"trailing bytes", R"({"schema":1,"directories":{}} x)", fs::perms::owner_all},
      {"key not listed", R"({"schema":1,"directories":{},"owner":"x"})", fs::perms::owner_all},
      {"group access", R"({"schema":1,"directories":{}})",
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    fs::create_directories(registry);
    fs::permissions(registry, c.mode);
    ts::WriteFile(registry + "/uploads.json", c.document);
    Maintenance maintenance(threads_, {.clock = clock_});
    maintenance.Start(data_, ctx_.get_token());
    EXPECT_TRUE(log_.HasLine("info", kLogInitFailed));
    EXPECT_EQ(threads_.Threads(), 0u);
    maintenance.Stop();
    EXPECT_EQ(log_.Count("UPLOAD_RETENTION_CLOSE_FAILED"), 0);
  }
}

// Every hour up to 4 batches with that hour's time; a batch without more
// records or with an error ends them (the error logged).
TEST_F(MaintenanceTest, RunsUpToFourBatchesAnHour) {
  std::mutex mu;
  std::vector<foundation::clock::WallTime> calls;
  std::vector<retention::UploadRetentionOutcome> answers;
  const auto cleanup = [&](foundation::clock::WallTime now) {
    std::lock_guard lock(mu);
    calls.push_back(now);
    retention::UploadRetentionOutcome out;
    if (!answers.empty()) {
      out = answers.front();
      answers.erase(answers.begin());
    } else {
      out.result.More = true;
    }
    return out;
  };
  const auto count = [&] {
    std::lock_guard lock(mu);
    return calls.size();
  };
  Maintenance maintenance(threads_, {.clock = clock_, .cleanup = cleanup});
  maintenance.Start(data_, ctx_.get_token());
  ASSERT_TRUE(fs::exists(data_ + "/.file-transfer-retention/uploads.json"));
  ASSERT_TRUE(Ticking(1));
  EXPECT_EQ(clock_->Sleeps().back(), hours(1));
  clock_->Advance(hours(1));
  ASSERT_TRUE(Ticking(2));
  EXPECT_EQ(count(), 4u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls.front(), calls.back());
    answers.push_back({.result = {.Examined = 128, .More = true}, .status = Ok()});
    answers.push_back({.result = {.Examined = 5, .More = false}, .status = Ok()});
  }
  clock_->Advance(hours(1));
  ASSERT_TRUE(Ticking(3));
  EXPECT_EQ(count(), 6u);
  {
    std::lock_guard lock(mu);
    answers.push_back({.result = {.More = true}, .status = Error("upload retention cleanup failed")});
  }
  clock_->Advance(hours(1));
  ASSERT_TRUE(Ticking(4));
  EXPECT_EQ(count(), 7u);
  EXPECT_TRUE(log_.HasLine("info", kLogCleanupFailed));
  EXPECT_EQ(log_.Count("UPLOAD_RETENTION_CLEANUP_FAILED"), 1);

  // The context's end stops the task; Stop then closes the registry.
  ctx_.request_stop();
  maintenance.Stop();
  EXPECT_EQ(count(), 7u);
  EXPECT_TRUE(retention::InitializeUploadRetention(data_, clock_).status);
}

// A staged file replaced since it was recorded stays, and the hour's
// batches end with the clean-up failure logged.
TEST_F(MaintenanceTest, AReplacedStagedFileIsLoggedAsIncompleteMaintenance) {
  Maintenance maintenance(threads_, {.clock = clock_});
  maintenance.Start(data_, ctx_.get_token());
  ASSERT_TRUE(Ticking(1));
  const std::string staging = dir_.File("in");
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  const std::string real = staging + "/.zk-lumora-upload";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string path = real + "/upload-" + std::string(64, 'b');
  {
    std::lock_guard lock(retention::stagingDirectoryMu());
    ASSERT_TRUE(retention::observeUploadDirectoryLocked(real, true));
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto release = [&] {
    std::lock_guard lock(retention::stagingDirectoryMu());
    return retention::retainOpenUploadLocked(path, fd);
  }();
  ::close(fd);
  ASSERT_TRUE(release);
  (*release)();
  ts::WriteFile(real + "/other", "new");
  ASSERT_EQ(::rename((real + "/other").c_str(), path.c_str()), 0);
  const timespec old[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

  clock_->Advance(hours(24 * 8));
  ASSERT_TRUE(log_.WaitFor("UPLOAD_RETENTION_CLEANUP_FAILED", ts::Scaled(milliseconds(10000))));
  EXPECT_TRUE(log_.HasLine("info", kLogCleanupFailed));
  EXPECT_EQ(ts::ReadFile(path), "new");
  ctx_.request_stop();
  maintenance.Stop();
}

// The stop waits for a batch under way, and the registry is closed only
// after it.
TEST_F(MaintenanceTest, StopWaitsForTheTask) {
  std::promise<void> entered, go;
  std::shared_future<void> goSignal = go.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<bool> first{true};
  const auto cleanup = [&](foundation::clock::WallTime) {
    if (first.exchange(false)) {
      entered.set_value();
      goSignal.wait();
    }
    finished = true;
    return retention::UploadRetentionOutcome{};
  };
  Maintenance maintenance(threads_, {.clock = clock_, .cleanup = cleanup});
  maintenance.Start(data_, ctx_.get_token());
  ASSERT_TRUE(Ticking(1));
  clock_->Advance(hours(1));
  ASSERT_EQ(entered.get_future().wait_for(ts::Scaled(milliseconds(10000))), std::future_status::ready);

  ctx_.request_stop();
  std::atomic<bool> stopped{false};
  bool finishedBeforeStop = false;
  std::thread stopper([&] {
    maintenance.Stop();
    finishedBeforeStop = finished;
    stopped = true;
  });
  EXPECT_FALSE(ts::Eventually([&] { return stopped.load(); }, milliseconds(200)));
  go.set_value();
  stopper.join();
  EXPECT_TRUE(finishedBeforeStop);
  // Closed: it opens again.
  EXPECT_TRUE(retention::InitializeUploadRetention(data_, clock_).status);
}

// A receiver still holding a staged file keeps the registry open: logged.
TEST_F(MaintenanceTest, AHeldStagedFileMakesTheShutdownIncomplete) {
  Maintenance maintenance(threads_, {.clock = clock_});
  maintenance.Start(data_, ctx_.get_token());
  retention::ReleaseStaging release;
  {
    std::lock_guard lock(retention::stagingDirectoryMu());
    auto held = retention::retainOpenUploadLocked(dir_.File("x/.zk-lumora-upload/upload-1"), -1);
    ASSERT_TRUE(held);
    release = *held;
  }
  ctx_.request_stop();
  maintenance.Stop();
  EXPECT_TRUE(log_.HasLine("info", kLogCloseFailed));
  release();
}

}  // namespace
}  // namespace lumora::app::upload_retention
