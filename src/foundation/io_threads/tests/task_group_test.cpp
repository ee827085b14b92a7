#include "foundation/io_threads/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "foundation/io_threads/tests/deadline.hpp"
#include "foundation/io_threads/thread_joiner.hpp"

namespace lumora::foundation::io_threads {
namespace {

// Wait returns once every task has ended and what it held is gone; Close
// refuses later tasks, as does a stopped joiner.
TEST(TaskGroupTest, WaitEndsWithTheTasksAndCloseRefusesNewOnes) {
  ThreadJoiner joiner;
  TaskGroup group(joiner);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Start([&ran, released, held] {
      released.wait();
      ++ran;
    }));
  }
  std::weak_ptr<int> watch = held;
  held.reset();
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  group.Wait();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(watch.expired()) << "a task's captures outlived the wait";
  opener.join();

  group.Close();
  EXPECT_FALSE(group.Start([] {}));
  TaskGroup other(joiner);
  joiner.Stop();
  EXPECT_FALSE(other.Start([] {}));
  other.Wait();
}

// A task that lets its owner go, so that the owner's end waits for its
// group on that very task: the wait skips the caller, and the joiner joins
// the thread afterwards.
TEST(TaskGroupTest, AWaitFromOneOfItsOwnTasksDoesNotWaitForItself) {
  ThreadJoiner joiner;
  struct Owner {
    explicit Owner(ThreadJoiner& j) : group(j) {}
    TaskGroup group;
  };
  auto owner = std::make_shared<Owner>(joiner);
  // The task gets the only reference once the test has let go of it.
  auto slot = std::make_shared<std::shared_ptr<Owner>>();
  std::promise<void> handover;
  std::promise<bool> inTask;
  std::promise<void> released;
  ASSERT_TRUE(owner->group.Start([&, slot, handed = handover.get_future().share()] {
    handed.wait();
    std::shared_ptr<Owner> last = std::move(*slot);
    inTask.set_value(last->group.InTask());
    last.reset();  // ~Owner here: its group waits for its tasks
    released.set_value();
  }));
  EXPECT_FALSE(owner->group.InTask());
  *slot = std::move(owner);
  handover.set_value();
  std::future<bool> in = inTask.get_future();
  ASSERT_EQ(in.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(in.get());
  ASSERT_EQ(released.get_future().wait_for(kDeadline), std::future_status::ready);
  joiner.Stop();
  EXPECT_EQ(joiner.Threads(), 0u);
}

}  // namespace
}  // namespace lumora::foundation::io_threads
