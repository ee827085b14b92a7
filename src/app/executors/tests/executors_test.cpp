#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/executors/executors.hpp"

namespace lumora::app::executors {
namespace {

int ThreadCount() {
  // ThreadSanitizer's runtime starts a thread of its own with the first
  // thread a program makes: make and join one before the first count, so
  // that every count holds it in every build.
  static const bool sanitizer_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizer_thread_started;
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Work handed over from an io handler to the pool comes back to the io
// threads; Stop joins every thread the executors started.
TEST(ExecutorsTest, IoAndPoolHandOverWorkAndStopJoinsEveryThread) {
  const int before = ThreadCount();
  Executors ex({.ioThreads = 2, .blockingThreads = 2, .blockingQueue = 4});
  EXPECT_EQ(ThreadCount(), before + 2) << "the io threads; the pool's start with work";
  std::promise<bool> back;
  boost::asio::post(ex.io(), [&] {
    ASSERT_TRUE(ex.blocking().Post(
        [&] { boost::asio::post(ex.io(), [&] { back.set_value(ex.ioThreads().OnIoThread()); }); }));
  });
  auto f = back.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(ThreadCount(), before + 3);
  ex.Stop();
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_FALSE(ex.blocking().Post([] {}));
}

// The media loop's thread comes with the first peer, not before; Stop joins
// it with the others, and the loop refuses calls from then on.
TEST(ExecutorsTest, MediaLoopStartsAtFirstUseAndStopJoinsIt) {
  const int before = ThreadCount();
  Executors ex({.ioThreads = 1, .blockingThreads = 1, .blockingQueue = 1});
  EXPECT_EQ(ThreadCount(), before + 1);
  ASSERT_NE(ex.media().context(), nullptr);
  EXPECT_EQ(ThreadCount(), before + 2);
  ex.Stop();
  EXPECT_EQ(ThreadCount(), before);
}

// A thread handed to the joiner may still need an io handler to finish:
// Stop joins it first, while the io threads run, and refuses new ones after.
TEST(ExecutorsTest, StopJoinsTheJoinersThreadsBeforeTheIoThreads) {
  Executors ex({.ioThreads = 1, .blockingThreads = 1, .blockingQueue = 1});
  std::promise<void> release;
  std::promise<bool> finished_on_io;
  ASSERT_TRUE(ex.threads().Start([&, released = release.get_future().share()] {
    released.wait();
    std::promise<bool> ran;
    boost::asio::post(ex.io(), [&] { ran.set_value(ex.ioThreads().OnIoThread()); });
    auto f = ran.get_future();
    finished_on_io.set_value(f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && f.get());
  }));
  EXPECT_EQ(ex.threads().Threads(), 1U);
  {
    auto stopped = std::async(std::launch::async, [&] { ex.Stop(); });
    release.set_value();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_TRUE(finished_on_io.get_future().get());
  EXPECT_EQ(ex.threads().Threads(), 0U);
  EXPECT_FALSE(ex.threads().Start([] {}));
}

}  // namespace
}  // namespace lumora::app::executors
