#include "foundation/loop/loop.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace lumora::foundation::loop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 5s;

TEST(DoTest, RunsAtOnceThenOnEveryTickUntilTheContextEnds) {
  std::stop_source ctx;
  std::vector<Clock::time_point> runs;
  auto done = std::async(std::launch::async, [&] {
    Do(
        ctx.get_token(),
        [&] {
          runs.push_back(Clock::now());
          if (runs.size() == 3) ctx.request_stop();
        },
        200ms);
  });
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(runs.size(), 3u);
  // Ticks fall 200 ms and 400 ms after the ticker starts, just before the
  // first run (which does not wait, as the one-hour tickers below show); the
  // end is noticed without another tick.
  EXPECT_GE(runs[1] - runs[0], 190ms);
  EXPECT_GE(runs[2] - runs[0], 390ms);
  EXPECT_LT(runs[2] - runs[0], 3s);
}

TEST(DoTest, ContextEndWakesTheWaitPromptly) {
  std::stop_source ctx;
  std::atomic<int> calls{0};
  std::promise<void> first_run;
  auto done = std::async(std::launch::async, [&] {
    Do(
        ctx.get_token(),
        [&] {
          if (calls.fetch_add(1) == 0) first_run.set_value();
        },
        1h);
  });
  ASSERT_EQ(first_run.get_future().wait_for(kDeadline), std::future_status::ready);
  ctx.request_stop();
  // Ended within the deadline, long before the hour's tick: the end woke it.
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
}

TEST(DoTest, ContextAlreadyEndedRunsOnceAndReturns) {
  std::stop_source ctx;
  ctx.request_stop();
  int calls = 0;
  Do(
      ctx.get_token(), [&] { ++calls; }, 1h);
  EXPECT_EQ(calls, 1);
}

// A slow run leaves one tick pending, not one per period missed: after a
// 400 ms run on a 50 ms ticker there is one immediate run, then runs resume
// at the tick rate. Catching up every missed tick would give about 17 runs in
// 800 ms instead of about 10; a loaded machine gives fewer, never more.
TEST(DoTest, MissedTicksAreDroppedAfterASlowRun) {
  std::stop_source ctx;
  int calls = 0;
  Clock::time_point first;
  auto done = std::async(std::launch::async, [&] {
    Do(
        ctx.get_token(),
        [&] {
          if (++calls == 1) {
            first = Clock::now();
            std::this_thread::sleep_for(400ms);
          } else if (Clock::now() - first >= 800ms) {
            ctx.request_stop();
          }
        },
        50ms);
  });
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 13);
}

TEST(WaitUntilTrueTest, TrueAtOnceReturnsWithoutWaitingForATick) {
  int calls = 0;
  const auto start = Clock::now();
  EXPECT_TRUE(WaitUntilTrue(
      {},
      [&] {
        ++calls;
        return true;
      },
      1h));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, kDeadline) << "waited for a tick";
}

TEST(WaitUntilTrueTest, RetriesOnEveryTickUntilTrue) {
  int calls = 0;
  const auto start = Clock::now();
  auto done = std::async(std::launch::async, [&] {
    return WaitUntilTrue(
        {}, [&] { return ++calls == 3; }, 50ms);
  });
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(calls, 3);
  EXPECT_GE(Clock::now() - start, 100ms);
}

TEST(WaitUntilTrueTest, ContextEndReturnsFalsePromptly) {
  std::stop_source ctx;
  std::atomic<int> calls{0};
  std::promise<void> first_call;
  auto done = std::async(std::launch::async, [&] {
    return WaitUntilTrue(
        ctx.get_token(),
        [&] {
          if (calls.fetch_add(1) == 0) first_call.set_value();
          return false;
        },
        1h);
  });
  ASSERT_EQ(first_call.get_future().wait_for(kDeadline), std::future_status::ready);
  ctx.request_stop();
  // Ended within the deadline, long before the hour's tick: the end woke it.
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(calls.load(), 1);

  // Already ended: one call, then false without waiting.
  EXPECT_FALSE(WaitUntilTrue(
      ctx.get_token(), [] { return false; }, 1h));
}

}  // namespace
}  // namespace lumora::foundation::loop
