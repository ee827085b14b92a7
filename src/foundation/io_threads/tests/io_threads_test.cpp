#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/io_threads/tests/deadline.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::foundation::io_threads {
namespace {

using ::testing::HasSubstr;

// Whatever a handler throws is logged and the thread goes on with the other
// handlers: nothing thrown on a network thread ends the process.
TEST(IoThreadsTest, AThrowingHandlerIsLoggedAndTheThreadsGoOn) {
  testing::test_support::LogCapture log;
  IoThreads threads(1);
  boost::asio::post(threads.io(), [] { throw std::length_error("field value too large"); });
  boost::asio::post(threads.io(), [] { throw 42; });
  std::promise<void> ran;
  boost::asio::post(threads.io(), [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(log.Count(kLogHandlerFailed), 2);
  EXPECT_THAT(log.Text(), HasSubstr("field value too large"));
}

// Handlers run on the io threads, a strand keeps its handlers apart, and
// Stop joins every thread (twice is harmless).
TEST(IoThreadsTest, StrandsSerialiseOnTheSharedThreadsAndStopJoinsThem) {
  IoThreads threads(3);
  EXPECT_EQ(threads.Size(), 3u);
  EXPECT_FALSE(threads.OnIoThread());
  auto strand = boost::asio::make_strand(threads.io());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offThread{false};
  std::promise<void> done;
  constexpr int kJobs = 200;
  std::atomic<int> left{kJobs};
  for (int i = 0; i < kJobs; ++i) {
    boost::asio::post(strand, [&] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (!threads.OnIoThread()) offThread = true;
      inside.fetch_sub(1);
      if (left.fetch_sub(1) == 1) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offThread);
  threads.Stop();
  threads.Stop();
  EXPECT_TRUE(threads.io().stopped());
}

TEST(IoThreadsTest, AFewThreadsForThisMachine) {
  EXPECT_GE(DefaultIoThreadCount(), 2);
  EXPECT_LE(DefaultIoThreadCount(), 4);
}

// The pool holds at most its capacity of waiting jobs, refuses the rest,
// finishes what was queued when it stops, and refuses jobs afterwards.
TEST(BoundedBlockingPoolTest, BoundedQueueDrainedOnStopAndClosedAfterwards) {
  testing::test_support::LogCapture log;
  BoundedBlockingPool pool(1, 2);
  EXPECT_EQ(pool.Threads(), 0u) << "no thread before there is work";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  ASSERT_TRUE(pool.Post([&] {
    busy.set_value();
    released.wait();
  }));
  ASSERT_EQ(busy.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(pool.Threads(), 1u);
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Post([&] { throw std::runtime_error("job broke"); }));
  EXPECT_TRUE(pool.Post([&] { ++ran; }));
  EXPECT_FALSE(pool.Post([&] { ++ran; })) << "a third waiting job is over the capacity";
  EXPECT_EQ(pool.Threads(), 1u) << "never more threads than the limit";
  EXPECT_FALSE(pool.Post(nullptr));
  release.set_value();
  pool.Stop();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_THAT(log.Text(), HasSubstr("job broke"));
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 1);
}

// Jobs run on the pool's own threads, several at once.
TEST(BoundedBlockingPoolTest, JobsRunOnThePoolThreadsInParallel) {
  BoundedBlockingPool pool(2, 8);
  std::promise<void> both;
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      if (arrived.fetch_add(1) == 1) both.set_value();
      // Both jobs wait for each other: only two threads get here together.
      const auto end = std::chrono::steady_clock::now() + kDeadline;
      while (arrived.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    }));
  }
  ASSERT_EQ(both.get_future().wait_for(kDeadline), std::future_status::ready);
  pool.Stop();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace lumora::foundation::io_threads
