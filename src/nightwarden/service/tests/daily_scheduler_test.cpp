#include "nightwarden/service/daily_scheduler.hpp"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nightwarden/service/tests/deadline.hpp"
#include "nightwarden/service/tests/settable_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::nightwarden::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::test_support::ScopedEnv;

// A POSIX zone string needs no zone database: Central European time, summer
// time from the last Sunday of March 02:00 to the last Sunday of October
// 03:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// The process's local zone for the life of the object.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~LocalZone() {
    env_.Restore();
    ::tzset();
  }

 private:
  ScopedEnv env_;
};

WallTime Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::string Iso(WallTime t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm u{};
  ::gmtime_r(&tt, &u);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &u);
  return buf;
}

TEST(NextDailyOccurrenceTest, FindsTheNextLocalTimeOfDay) {
  const LocalZone zone(kBerlin);
  struct Case {
    const char* what;
    WallTime after;
    int hour;
    int minute;
    const char* expectedUtc;
  };
  const Case cases[] = {
      // Winter (UTC+1) and summer (UTC+2).
      {"later the same day", Utc(2024, 1, 10, 5, 0), 7, 30, "2024-01-10 06:30:00"},
      {"earlier: the next day", Utc(2024, 1, 10, 7, 0), 7, 30, "2024-01-11 06:30:00"},
      {"summer time", Utc(2024, 7, 10, 4, 0), 7, 30, "2024-07-10 05:30:00"},
      {"exactly due: the next day", Utc(2024, 1, 10, 6, 30), 7, 30, "2024-01-11 06:30:00"},
      {"one second before", Utc(2024, 1, 10, 6, 29, 59), 7, 30, "2024-01-10 06:30:00"},
      {"midnight", Utc(2024, 1, 10, 23, 30), 0, 0, "2024-01-11 23:00:00"},
      {"end of the month and year", Utc(2024, 12, 31, 22, 0), 1, 0, "2025-01-01 00:00:00"},
      {"leap day", Utc(2024, 2, 28, 23, 30), 1, 0, "2024-02-29 00:00:00"},
      // 31 March 2024: the clock goes from 02:00 to 03:00 (01:00 UTC).
      {"a day made shorter, time after the gap", Utc(2024, 3, 30, 12, 0), 7, 30, "2024-03-31 05:30:00"},
      {"the skipped hour runs as if the clock had not jumped", Utc(2024, 3, 30, 12, 0), 2, 30,
       "2024-03-31 01:30:00"},
      {"the day after the gap is normal again", Utc(2024, 3, 31, 1, 30), 2, 30, "2024-04-01 00:30:00"},
      // 27 October 2024: the clock goes from 03:00 back to 02:00 (01:00 UTC).
      {"the repeated hour: its first pass", Utc(2024, 10, 26, 12, 0), 2, 30, "2024-10-27 00:30:00"},
      {"the repeated hour: not its second pass", Utc(2024, 10, 27, 0, 30), 2, 30, "2024-10-28 01:30:00"},
      {"a day made longer, time after the change", Utc(2024, 10, 26, 12, 0), 7, 30, "2024-10-27 06:30:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Iso(NextDailyOccurrence(c.after, c.hour, c.minute)), c.expectedUtc) << c.what;
  }
}

TEST(NextDailyOccurrenceTest, FollowsTheLocalZone) {
  const LocalZone zone("UTC0");
  EXPECT_EQ(Iso(NextDailyOccurrence(Utc(2024, 5, 1, 7, 29, 58), 7, 30)), "2024-05-01 07:30:00");
  const LocalZone east("<+0530>-5:30");
  EXPECT_EQ(Iso(NextDailyOccurrence(Utc(2024, 5, 1, 0, 0), 7, 30)), "2024-05-01 02:00:00");
}

class Runs {
 public:
  void Record() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool AwaitCount(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class DailySchedulerTest : public ::testing::Test {
 protected:
  std::unique_ptr<DailyScheduler> Make(int hour, int minute) {
    auto s = DailyScheduler::New(
        hour, minute, [this] { runs_.Record(); }, clock_, jobs_);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

  LocalZone zone_{"UTC0"};
  std::shared_ptr<SettableClock> clock_ = std::make_shared<SettableClock>(Utc(2024, 5, 1, 7, 0));
  std::shared_ptr<TaskGroup> jobs_ = std::make_shared<TaskGroup>();
  Runs runs_;
};

TEST_F(DailySchedulerTest, RejectsAnImpossibleTime) {
  EXPECT_EQ(DailyScheduler::New(24, 0, {}, clock_, jobs_).error().message(), "invalid hour: 24");
  EXPECT_EQ(DailyScheduler::New(0, 60, {}, clock_, jobs_).error().message(), "invalid minute: 60");
  EXPECT_EQ(DailyScheduler::New(-1, 0, {}, clock_, jobs_).error().message(), "invalid hour: -1");
  EXPECT_EQ(Make(7, 5)->CronEntry(), "5 7 * * *");
}

TEST_F(DailySchedulerTest, SleepsUntilTheDueInstantAndRunsOncePerDay) {
  auto s = Make(7, 30);
  ASSERT_TRUE(s->Start());
  // Half an hour to go: one sleep to the due instant, no ticking.
  ASSERT_EQ(clock_->AwaitSleep(1), Utc(2024, 5, 1, 7, 30));
  clock_->Set(Utc(2024, 5, 1, 7, 30, 0));
  ASSERT_TRUE(runs_.AwaitCount(1));
  // Then one sleep to the next day's instant.
  EXPECT_EQ(clock_->AwaitSleep(2), Utc(2024, 5, 2, 7, 30));
  // A clock that gets there late, but within the due minute, still runs it.
  clock_->Set(Utc(2024, 5, 2, 7, 30, 20));
  ASSERT_TRUE(runs_.AwaitCount(2));
  EXPECT_EQ(clock_->AwaitSleep(3), Utc(2024, 5, 3, 7, 30));
  EXPECT_EQ(runs_.Count(), 2);
}

TEST_F(DailySchedulerTest, SetClocksNeitherRunTheJobLateNorTwice) {
  auto s = Make(7, 30);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(clock_->AwaitSleep(1));
  // Put forward over the whole due minute (a device clock set right after
  // its start): that day's run is skipped.
  clock_->Set(Utc(2024, 5, 1, 9, 0));
  EXPECT_EQ(clock_->AwaitSleep(2), Utc(2024, 5, 2, 7, 30));
  EXPECT_EQ(runs_.Count(), 0);
  // The next day's run comes.
  clock_->Set(Utc(2024, 5, 2, 7, 30));
  ASSERT_TRUE(runs_.AwaitCount(1));
  ASSERT_TRUE(clock_->AwaitSleep(3));
  // Set back a quarter of an hour: the day's run is not repeated.
  clock_->Set(Utc(2024, 5, 2, 7, 15));
  EXPECT_EQ(clock_->AwaitSleep(4), Utc(2024, 5, 3, 7, 30));
  clock_->Set(Utc(2024, 5, 2, 7, 30));
  EXPECT_EQ(clock_->AwaitSleep(5), Utc(2024, 5, 3, 7, 30));
  EXPECT_EQ(runs_.Count(), 1);
  // Set back by years (a clock that ran ahead): the schedule starts over
  // from the time the clock reads.
  clock_->Set(Utc(2021, 3, 3, 7, 0));
  EXPECT_EQ(clock_->AwaitSleep(6), Utc(2021, 3, 3, 7, 30));
  clock_->Set(Utc(2021, 3, 3, 7, 30));
  ASSERT_TRUE(runs_.AwaitCount(2));
}

TEST_F(DailySchedulerTest, StopEndsTheWaitAndLeavesARunningJobAlone) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool running = false;
  auto s = DailyScheduler::New(
      7, 30,
      [&] {
        std::unique_lock lock(mu);
        running = true;
        cv.notify_all();
        cv.wait_for(lock, kDeadline, [&] { return release; });
      },
      clock_, jobs_);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Start());
  ASSERT_TRUE(clock_->AwaitSleep(1));
  clock_->Set(Utc(2024, 5, 1, 7, 30));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return running; }));
  }
  // The job holds on; Stop returns all the same.
  (*s)->Stop();
  s->reset();
  EXPECT_EQ(jobs_->Running(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(testing::test_support::Eventually([&] { return jobs_->Running() == 0; }, kDeadline));
}

TEST(SystemWallClockTest, WaitsForTheInstantOrTheStop) {
  const auto clock = SystemWallClock();
  const WallTime deadline = clock->Now() + 30ms;
  clock->SleepUntil(deadline, {});
  EXPECT_GE(clock->Now(), deadline);
  // A stop ends an hour's wait at once.
  std::stop_source stop;
  stop.request_stop();
  const auto start = std::chrono::steady_clock::now();
  clock->SleepUntil(clock->Now() + 1h, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
}

}  // namespace
}  // namespace lumora::nightwarden::service
