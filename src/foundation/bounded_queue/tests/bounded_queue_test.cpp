#include "foundation/bounded_queue/bounded_queue.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::foundation::bounded_queue {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for something that should happen at once.
constexpr auto kDeadline = 5s;

std::vector<int> Drain(BoundedQueue<int>& q) {
  std::vector<int> out;
  while (auto v = q.TryPop()) out.push_back(*v);
  return out;
}

struct OverflowCase {
  const char* name;
  Overflow overflow;
  std::vector<bool> accepted;  // TryPush results for 1, 2, 3, 4
  std::vector<int> kept;
};

class OverflowTest : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(OverflowTest, FullQueueAppliesItsDropRule) {
  const OverflowCase& c = GetParam();
  BoundedQueue<int> q(2, c.overflow);
  std::vector<bool> accepted;
  for (int i = 1; i <= 4; ++i) accepted.push_back(q.TryPush(i));
  EXPECT_EQ(accepted, c.accepted);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Snapshot(), c.kept);  // a snapshot leaves the values queued
  EXPECT_EQ(Drain(q), c.kept);
  EXPECT_TRUE(q.TryPush(5));  // room again once drained
  EXPECT_EQ(Drain(q), std::vector<int>{5});
}

INSTANTIATE_TEST_SUITE_P(
    Rules, OverflowTest,
    ::testing::Values(OverflowCase{"DropNew", Overflow::kDropNew, {true, true, false, false}, {1, 2}},
                      OverflowCase{"DropOldest", Overflow::kDropOldest, {true, true, true, true}, {3, 4}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BoundedQueueTest, ZeroCapacityHoldsNothing) {
  for (Overflow o : {Overflow::kDropNew, Overflow::kDropOldest}) {
    BoundedQueue<int> q(0, o);
    EXPECT_FALSE(q.TryPush(1));
    EXPECT_FALSE(q.TryPop().has_value());
  }
}

TEST(BoundedQueueTest, OfferTellsWhetherTheValueFoundTheQueueEmpty) {
  // Each step pops `pops` values (or closes the queue), then offers one.
  struct Step {
    int pops;
    Offered want;
  };
  constexpr int kClose = -1;
  struct Case {
    const char* name;
    std::size_t capacity;
    Overflow overflow;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"drop new",
       2,
       Overflow::kDropNew,
       {{0, Offered::kFirst},
        {0, Offered::kQueued},
        {0, Offered::kRefused},
        {1, Offered::kQueued},  // one left: not empty
        {2, Offered::kFirst},   // drained: empty again
        {kClose, Offered::kRefused}}},
      {"drop oldest",
       2,
       Overflow::kDropOldest,
       {{0, Offered::kFirst}, {0, Offered::kQueued}, {0, Offered::kQueued}, {2, Offered::kFirst}}},
      // Capacity 1 with drop-oldest replaces the one value: it was not empty.
      {"drop oldest, one slot", 1, Overflow::kDropOldest, {{0, Offered::kFirst}, {0, Offered::kQueued}}},
      {"no capacity", 0, Overflow::kDropNew, {{0, Offered::kRefused}}},
      {"closed while empty", 4, Overflow::kDropNew, {{kClose, Offered::kRefused}}},
  };
  for (const Case& c : cases) {
    BoundedQueue<int> q(c.capacity, c.overflow);
    int value = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.pops == kClose) q.Close();
      for (int p = 0; p < step.pops; ++p) q.TryPop();
      EXPECT_EQ(q.Offer(++value), step.want) << c.name << ", step " << i;
    }
  }
}

TEST(BoundedQueueTest, PopWaitsForAPushFromAnotherThread) {
  BoundedQueue<int> q(1);
  std::jthread producer([&] {
    std::this_thread::sleep_for(50ms);
    q.TryPush(7);
  });
  auto v = q.Pop({}, kDeadline);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
}

TEST(BoundedQueueTest, PopWithTimeoutReturnsNothingAfterTheTimeout) {
  BoundedQueue<int> q(1);
  const auto start = Clock::now();
  EXPECT_FALSE(q.Pop({}, 100ms).has_value());
  EXPECT_GE(Clock::now() - start, 100ms);
  // A timeout that cannot be expressed as a deadline still returns a value.
  q.TryPush(1);
  EXPECT_EQ(q.Pop({}, std::chrono::hours::max()), 1);
}

TEST(BoundedQueueTest, StopWakesAWaitingPopPromptly) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  auto popped = std::async(std::launch::async, [&] { return q.Pop(stop.get_token(), 1h); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  // Woken within the deadline, long before the hour's timeout.
  ASSERT_EQ(popped.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(popped.get().has_value());

  // A queued value wins over an already stopped token.
  q.TryPush(3);
  EXPECT_EQ(q.Pop(stop.get_token()), 3);
}

TEST(BoundedQueueTest, CloseRefusesPushesDrainsThenWakesWaiters) {
  BoundedQueue<int> q(4);
  q.TryPush(1);
  q.TryPush(2);
  q.Close();
  q.Close();  // idempotent
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_FALSE(q.Pop().has_value());  // closed and drained: no wait

  BoundedQueue<int> waiting(1);
  auto popped = std::async(std::launch::async, [&] { return waiting.Pop(); });
  std::this_thread::sleep_for(50ms);
  waiting.Close();
  ASSERT_EQ(popped.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(popped.get().has_value());
}

TEST(BoundedQueueTest, ConcurrentProducersAndConsumersLoseAndRepeatNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  BoundedQueue<int> q(64);
  std::vector<int> received;
  std::mutex received_mu;
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop()) {
        std::lock_guard lock(received_mu);
        received.push_back(*v);
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        const auto deadline = Clock::now() + 30s;
        for (int i = 0; i < kPerProducer; ++i) {
          // Drop-new refuses while full: retry until the consumers make room.
          while (!q.TryPush(p * kPerProducer + i)) {
            ASSERT_LT(Clock::now(), deadline);
            std::this_thread::yield();
          }
        }
      });
    }
  }
  q.Close();
  consumers.clear();
  std::sort(received.begin(), received.end());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace lumora::foundation::bounded_queue
