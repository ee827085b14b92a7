#include "foundation/io_threads/thread_joiner.hpp"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/logger/logger.hpp"

namespace lumora::foundation::io_threads {

namespace {
constexpr std::string_view kLogLoopFailed = "thread joiner: a loop failed:";
}  // namespace

struct ThreadJoiner::Impl {
  struct Entry {
    std::thread thread;
  };

  mutable std::mutex mu;
  std::condition_variable changed;
  std::list<Entry> running;       // guarded by mu; list: an entry never moves
  std::vector<std::thread> done;  // guarded by mu; finished, not joined yet
  bool stopped = false;           // guarded by mu

  // Takes the finished threads out under the lock; joined by the caller
  // outside it (each has at most its last few instructions to run).
  std::vector<std::thread> TakeDone() {
    std::lock_guard lock(mu);
    return std::exchange(done, {});
  }
};

ThreadJoiner::ThreadJoiner() : impl_(std::make_shared<Impl>()) {}

ThreadJoiner::~ThreadJoiner() { Stop(); }

bool ThreadJoiner::Start(std::function<void()> loop) {
  for (std::thread& t : impl_->TakeDone()) t.join();
  std::unique_lock lock(impl_->mu);
  if (impl_->stopped) return false;
  auto entry = impl_->running.emplace(impl_->running.end());
  try {
    // The thread holds the state, not the joiner: it hands its own thread
    // object over to be joined by someone else as its very last step.
    entry->thread = std::thread([impl = impl_, entry, loop = std::move(loop)]() mutable {
      try {
        loop();
      } catch (const std::exception& e) {
        logger::Error(kLogLoopFailed, e.what());
      } catch (...) {
        logger::Error(kLogLoopFailed, "a value that is not an exception");
      }
      // What the loop holds goes here, before the hand-over: whoever joins
      // this thread then waits for no owner's destructor.
      loop = nullptr;
      std::lock_guard done(impl->mu);
      impl->done.push_back(std::move(entry->thread));
      impl->running.erase(entry);
      impl->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    impl_->running.erase(entry);
    lock.unlock();
    logger::Error("thread joiner: no thread started:", e.what());
    return false;
  }
  return true;
}

void ThreadJoiner::Stop() {
  {
    std::unique_lock lock(impl_->mu);
    impl_->stopped = true;
    impl_->changed.wait(lock, [this] { return impl_->running.empty(); });
  }
  for (std::thread& t : impl_->TakeDone()) t.join();
}

std::size_t ThreadJoiner::Threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running.size() + impl_->done.size();
}

}  // namespace lumora::foundation::io_threads
