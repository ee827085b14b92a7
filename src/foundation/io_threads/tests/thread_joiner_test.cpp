#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "foundation/io_threads/tests/deadline.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::foundation::io_threads {
namespace {

// An owner whose last reference goes with its own loop: the case a detached
// thread was used for. Its destructor records the thread it ran on.
struct Owner {
  explicit Owner(std::promise<std::thread::id>& d) : destroyed(d) {}
  ~Owner() { destroyed.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id>& destroyed;
};

TEST(ThreadJoinerTest, ALoopMayReleaseItsOwnerOnItsOwnThreadAndIsJoinedBySomeoneElse) {
  ThreadJoiner joiner;
  std::promise<std::thread::id> destroyed;
  auto owner = std::make_shared<Owner>(destroyed);
  std::promise<void> release;
  ASSERT_TRUE(joiner.Start([owner = std::move(owner), wait = release.get_future().share()]() mutable {
    wait.wait();
    owner.reset();  // the last reference, on the joiner's thread
  }));
  release.set_value();
  std::future<std::thread::id> on = destroyed.get_future();
  ASSERT_EQ(on.wait_for(kDeadline), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());

  // A finished thread stays counted until someone joins it: the next Start
  // or, at the latest, Stop.
  std::promise<void> second;
  ASSERT_TRUE(joiner.Start([&second] { second.set_value(); }));
  ASSERT_EQ(second.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_GE(joiner.Threads(), 1u);
  joiner.Stop();
  EXPECT_EQ(joiner.Threads(), 0u);
}

// Stop waits for a loop that is still running (its owner closes the loop's
// signal first), refuses new loops afterwards, and may be called again.
TEST(ThreadJoinerTest, StopWaitsForRunningLoopsAndRefusesNewOnes) {
  testing::test_support::LogCapture log;
  ThreadJoiner joiner;
  std::promise<void> stop;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(joiner.Start([&, wait = stop.get_future().share()] {
    started.set_value();
    wait.wait();
    finished = true;
  }));
  ASSERT_TRUE(joiner.Start([] { throw std::runtime_error("device gone"); }));
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  std::thread closer([&stop] { stop.set_value(); });
  joiner.Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(joiner.Threads(), 0u);
  closer.join();

  bool ran = false;
  EXPECT_FALSE(joiner.Start([&ran] { ran = true; }));
  joiner.Stop();
  EXPECT_FALSE(ran);
  EXPECT_EQ(log.Count("thread joiner: a loop failed:"), 1);
}

}  // namespace
}  // namespace lumora::foundation::io_threads
