#include "foundation/scheduler/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_clock/fake_clock.hpp"

namespace lumora::foundation::scheduler {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 5s;

// Start times of the task's runs, awaitable.
class Runs {
 public:
  void Record() {
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n, Clock::duration timeout = kDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return times_.size();
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

// Holds a run until the test opens it (or the deadline passes, so that a
// failing test cannot hang).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDeadline, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Hosts Start on a thread of its own; leaving the scope ends the loop.
class LoopThread {
 public:
  explicit LoopThread(Scheduler& s)
      : ended_(done_.get_future()), thread_([this, &s](std::stop_token st) {
          s.Start(st);
          done_.set_value();
        }) {}
  bool WaitEnded(Clock::duration timeout = kDeadline) {
    return ended_.wait_for(timeout) == std::future_status::ready;
  }
  void RequestStop() { thread_.request_stop(); }

 private:
  std::promise<void> done_;
  std::future<void> ended_;
  std::jthread thread_;
};

TEST(SchedulerTest, EmptyConfigGetsItsDefaults) {
  Scheduler s(Config{.Clock = clock::SystemClock()});
  EXPECT_EQ(s.config().Delay, 1000ns);
  ASSERT_TRUE(s.config().Task);
  EXPECT_FALSE(s.config().Ctx.stop_possible());
  EXPECT_EQ(s.config().Clock, clock::SystemClock());
  EXPECT_FALSE(s.IsRunning());
}

// The first run does not wait for the delay: the tests below with a delay of
// an hour see it at once.
TEST(SchedulerTest, DelayCountsFromTheEndOfEachRun) {
  Runs runs;
  Scheduler s({.Delay = 150ms,
               .Task =
                   [&] {
                     runs.Record();
                     std::this_thread::sleep_for(100ms);
                   },
               .Clock = clock::SystemClock()});
  LoopThread loop(s);
  ASSERT_TRUE(runs.WaitFor(3));
  s.Stop();
  ASSERT_TRUE(loop.WaitEnded());
  const auto t = runs.Times();
  // 100 ms of work, then 150 ms of delay.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(t[i] - t[i - 1], 250ms);
    EXPECT_LT(t[i] - t[i - 1], 3s);
  }
}

// The delay is waited on the configured clock, and a trigger request ends that
// wait without the clock moving.
TEST(SchedulerTest, WaitsOnTheGivenClockAndATriggerEndsTheWait) {
  auto fake = std::make_shared<testing::fake_clock::FakeClock>(testing::fake_clock::FakeClock::Mode::kManual);
  Runs runs;
  Scheduler s({.Delay = 150ms, .Task = [&] { runs.Record(); }, .Clock = fake});
  LoopThread loop(s);
  ASSERT_TRUE(runs.WaitFor(1));
  ASSERT_TRUE(fake->WaitForSleep(1, kDeadline));
  // Real time passes, the fake clock's does not: no run yet.
  EXPECT_FALSE(runs.WaitFor(2, 100ms));
  fake->Advance(150ms);
  ASSERT_TRUE(runs.WaitFor(2));

  ASSERT_TRUE(fake->WaitForSleep(2, kDeadline));
  s.Trigger();
  ASSERT_TRUE(runs.WaitFor(3));
  EXPECT_EQ(fake->Elapsed(), 150ms);
  const auto sleeps = fake->Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_THAT(std::vector(sleeps.begin(), sleeps.begin() + 2), ::testing::Each(150ms));
  s.Stop();
  EXPECT_TRUE(loop.WaitEnded());
}

TEST(SchedulerTest, ThreeTriggersDuringARunCauseExactlyOneExtraRun) {
  Runs runs;
  Gate gate;
  Scheduler s({.Delay = 1h,
               .Task =
                   [&] {
                     runs.Record();
                     if (runs.Count() == 1) gate.Wait();
                   },
               .Clock = clock::SystemClock()});
  LoopThread loop(s);
  ASSERT_TRUE(runs.WaitFor(1));
  s.Trigger();
  s.Trigger();
  s.Trigger();
  gate.Open();
  ASSERT_TRUE(runs.WaitFor(2));
  // A third run would follow at once; give it ample time to show.
  EXPECT_FALSE(runs.WaitFor(3, 200ms));
  EXPECT_EQ(runs.Count(), 2u);
  s.Stop();
  EXPECT_TRUE(loop.WaitEnded());
}

TEST(SchedulerTest, TriggerBeforeStartMakesTheSecondRunFollowTheFirst) {
  Runs runs;
  Scheduler s({.Delay = 1h, .Task = [&] { runs.Record(); }, .Clock = clock::SystemClock()});
  s.Trigger();
  LoopThread loop(s);
  EXPECT_TRUE(runs.WaitFor(2));
  EXPECT_FALSE(runs.WaitFor(3, 100ms));
}

TEST(SchedulerTest, RunsNeverOverlapWhenRestartedDuringARun) {
  Runs runs;
  Gate gate;
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  Scheduler s({.Delay = 1h,
               .Task =
                   [&] {
                     const int now_active = active.fetch_add(1) + 1;
                     int seen = most_active.load();
                     while (now_active > seen && !most_active.compare_exchange_weak(seen, now_active)) {
                     }
                     runs.Record();
                     if (runs.Count() == 1) gate.Wait();
                     active.fetch_sub(1);
                   },
               .Clock = clock::SystemClock()});
  LoopThread first(s);
  ASSERT_TRUE(runs.WaitFor(1));
  s.Stop();
  EXPECT_FALSE(s.IsRunning());

  // A new loop starts while the first run is still in progress; its first
  // run waits for that one to finish.
  LoopThread second(s);
  EXPECT_FALSE(runs.WaitFor(2, 100ms));
  gate.Open();
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_TRUE(first.WaitEnded());
  EXPECT_EQ(most_active.load(), 1);
  // The first loop's exit leaves the second loop's state alone.
  EXPECT_TRUE(s.IsRunning());

  // A Start while a loop is running returns at once.
  auto again = std::async(std::launch::async, [&] { s.Start(); });
  EXPECT_EQ(again.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(runs.Count(), 2u);

  s.Stop();
  EXPECT_TRUE(second.WaitEnded());
  EXPECT_FALSE(s.IsRunning());
}

TEST(SchedulerTest, StopFromInsideTheTaskEndsTheLoopAfterThatRun) {
  Runs runs;
  Scheduler* self = nullptr;
  bool finished_run = false;
  Scheduler s({.Delay = 1ms,
               .Task =
                   [&] {
                     runs.Record();
                     self->Stop();
                     self->Trigger();  // must not bring another run
                     finished_run = true;
                   },
               .Clock = clock::SystemClock()});
  self = &s;
  LoopThread loop(s);
  ASSERT_TRUE(loop.WaitEnded());
  EXPECT_TRUE(finished_run);
  EXPECT_EQ(runs.Count(), 1u);
  EXPECT_FALSE(s.IsRunning());
}

TEST(SchedulerTest, StopBeforeStartDoesNothingAndTheSchedulerCanRestart) {
  Runs runs;
  Scheduler s({.Delay = 1h, .Task = [&] { runs.Record(); }, .Clock = clock::SystemClock()});
  s.Stop();
  s.Stop();
  EXPECT_FALSE(s.IsRunning());
  {
    LoopThread loop(s);
    ASSERT_TRUE(runs.WaitFor(1));
    EXPECT_TRUE(s.IsRunning());
    s.Stop();
    ASSERT_TRUE(loop.WaitEnded());
    EXPECT_FALSE(s.IsRunning());
  }
  LoopThread again(s);
  EXPECT_TRUE(runs.WaitFor(2));
  EXPECT_TRUE(s.IsRunning());
}

TEST(SchedulerTest, ContextAlreadyEndedReturnsWithoutRunning) {
  std::stop_source ctx;
  ctx.request_stop();
  Runs runs;
  Scheduler s(
      {.Delay = 1ms, .Task = [&] { runs.Record(); }, .Ctx = ctx.get_token(), .Clock = clock::SystemClock()});
  s.Trigger();
  LoopThread loop(s);
  ASSERT_TRUE(loop.WaitEnded());
  EXPECT_EQ(runs.Count(), 0u);
  EXPECT_FALSE(s.IsRunning());
}

TEST(SchedulerTest, ContextEndAndThreadStopEndTheWaitPromptly) {
  {
    std::stop_source ctx;
    Runs runs;
    Scheduler s(
        {.Delay = 1h, .Task = [&] { runs.Record(); }, .Ctx = ctx.get_token(), .Clock = clock::SystemClock()});
    LoopThread loop(s);
    ASSERT_TRUE(runs.WaitFor(1));
    ctx.request_stop();
    // Ended within the deadline, long before the hour's delay.
    ASSERT_TRUE(loop.WaitEnded());
    EXPECT_FALSE(s.IsRunning());
    EXPECT_EQ(runs.Count(), 1u);
  }
  {
    Runs runs;
    Scheduler s({.Delay = 1h, .Task = [&] { runs.Record(); }, .Clock = clock::SystemClock()});
    LoopThread loop(s);
    ASSERT_TRUE(runs.WaitFor(1));
    loop.RequestStop();
    ASSERT_TRUE(loop.WaitEnded());
    EXPECT_FALSE(s.IsRunning());
  }
}

}  // namespace
}  // namespace lumora::foundation::scheduler
