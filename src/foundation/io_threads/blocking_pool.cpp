#include "foundation/io_threads/blocking_pool.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/bounded_queue/bounded_queue.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::foundation::io_threads {

namespace {
constexpr std::string_view kLogJobFailed = "blocking pool: a job failed:";
}  // namespace

struct BoundedBlockingPool::Impl {
  Impl(int max, std::size_t capacity)
      : maxThreads(static_cast<std::size_t>(std::max(max, 1))), jobs(capacity) {}

  const std::size_t maxThreads;
  bounded_queue::BoundedQueue<std::function<void()>> jobs;
  std::mutex mu;
  std::vector<std::thread> threads;  // guarded by mu
  std::size_t idle = 0;              // guarded by mu
  bool stopped = false;              // guarded by mu
  std::condition_variable ready;

  // Waiting, taking a job and counting the waiting threads all happen under
  // mu, so `idle` is exactly the number of threads free to take a job.
  void Work() {
    for (;;) {
      std::optional<std::function<void()>> job;
      {
        std::unique_lock lock(mu);
        ++idle;
        ready.wait(lock, [this] { return !jobs.Empty() || stopped; });
        --idle;
        job = jobs.TryPop();
      }
      // Stopped and drained.
      if (!job) return;
      try {
        (*job)();
      } catch (const std::exception& e) {
        logger::Error(kLogJobFailed, e.what());
      } catch (...) {
        logger::Error(kLogJobFailed, "a value that is not an exception");
      }
    }
  }
};

BoundedBlockingPool::BoundedBlockingPool(int threads, std::size_t capacity)
    : impl_(std::make_unique<Impl>(threads, capacity)) {}

BoundedBlockingPool::~BoundedBlockingPool() { Stop(); }

bool BoundedBlockingPool::Post(std::function<void()> job) {
  if (!job) return false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped || !impl_->jobs.TryPush(std::move(job))) return false;
    // Threads start as work comes, up to the limit: an idle process keeps
    // none it has not needed yet.
    if (impl_->jobs.Size() > impl_->idle && impl_->threads.size() < impl_->maxThreads) {
      impl_->threads.emplace_back([impl = impl_.get()] { impl->Work(); });
    }
  }
  impl_->ready.notify_one();
  return true;
}

void BoundedBlockingPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    threads.swap(impl_->threads);
  }
  impl_->ready.notify_all();
  for (std::thread& t : threads) {
    assert(t.get_id() != std::this_thread::get_id() && "BoundedBlockingPool::Stop on a pool thread");
    if (t.joinable()) t.join();
  }
}

std::size_t BoundedBlockingPool::Threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->threads.size();
}

}  // namespace lumora::foundation::io_threads
