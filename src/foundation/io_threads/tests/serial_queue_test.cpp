#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/serial_queue.hpp"

namespace lumora::foundation::io_threads {
namespace {

// Jobs of several posting threads run one at a time, each poster's in its
// own order, on a pool with more threads than the queue may use; and jobs
// of two queues do run side by side.
TEST(SerialQueueTest, JobsRunOneAtATimeInPostedOrder) {
  BoundedBlockingPool pool(4, 100000);
  auto queue = SerialQueue::Create(pool);
  constexpr int kPosters = 4;
  constexpr int kJobs = 2000;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(kPosters);  // touched only by the queue's jobs
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(queue->Post([&, p, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          seen[p].push_back(i);
          running.fetch_sub(1);
        }));
      }
    });
  }
  for (std::thread& t : posters) t.join();
  queue->Drain();
  EXPECT_FALSE(overlapped);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[p][i], i);
  }

  // Two queues are independent: a job of the second runs while one of the
  // first waits for it.
  auto other = SerialQueue::Create(pool);
  std::atomic<bool> released{false};
  ASSERT_TRUE(queue->Post([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!released && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }));
  ASSERT_TRUE(other->Post([&] { released = true; }));
  other->Drain();
  queue->Drain();
  EXPECT_TRUE(released);
}

// A job may post to its own queue; the new job runs after it.
TEST(SerialQueueTest, AJobPostsToItsOwnQueue) {
  BoundedBlockingPool pool(2, 16);
  auto queue = SerialQueue::Create(pool);
  std::mutex mu;
  std::vector<int> order;
  ASSERT_TRUE(queue->Post([&] {
    queue->Post([&] {
      std::lock_guard lock(mu);
      order.push_back(2);
    });
    std::lock_guard lock(mu);
    order.push_back(1);
  }));
  // The second job was posted during the first, so one Drain may return
  // before it was queued: wait for both.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    queue->Drain();
    std::lock_guard lock(mu);
    if (order.size() == 2 || std::chrono::steady_clock::now() > deadline) break;
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A pool that refuses the worker: the waiting jobs are dropped (never run),
// Post says so, and the queue works again once the pool takes work.
class SwitchedPool final : public BlockingPool {
 public:
  bool Post(std::function<void()> job) override {
    if (refuse) return false;
    return pool.Post(std::move(job));
  }
  std::atomic<bool> refuse{false};
  BoundedBlockingPool pool{1, 16};
};

TEST(SerialQueueTest, ARefusedWorkerDropsTheWaitingJobsAndALaterPostRecovers) {
  SwitchedPool pool;
  auto queue = SerialQueue::Create(pool);
  pool.refuse = true;
  std::atomic<int> ran{0};
  EXPECT_FALSE(queue->Post([&] { ++ran; }));
  EXPECT_FALSE(queue->Post(nullptr));
  queue->Drain();  // nothing waits: returns at once
  pool.refuse = false;
  EXPECT_TRUE(queue->Post([&] { ran += 10; }));
  queue->Drain();
  EXPECT_EQ(ran, 10);
}

// The queue lives while it has work: dropping the last outside reference
// with jobs queued still runs them.
TEST(SerialQueueTest, QueuedJobsOutliveTheLastOutsideReference) {
  BoundedBlockingPool pool(1, 16);
  std::atomic<int> ran{0};
  {
    auto queue = SerialQueue::Create(pool);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->Post([&] { ++ran; }));
  }
  pool.Stop();  // lets queued work finish, then joins
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace lumora::foundation::io_threads
