#include "foundation/io_threads/blocking_pool.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/bounded_queue/bounded_queue.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::io_threads {

namespace {
constexpr std::string_view kLogJobFailed = "blocking pool: a job failed:";
}  // namespace

struct BoundedBlockingPool::Impl {
  explicit Impl(std::size_t capacity) : jobs(capacity) {}

  bounded_queue::BoundedQueue<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  std::once_flag stopped;

  void Work() {
    // Pop returns nothing once the queue is closed and drained.
    while (std::optional<std::function<void()>> job = jobs.Pop()) {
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
    : impl_(std::make_unique<Impl>(capacity)) {
  const int n = std::max(threads, 1);
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->Work(); });
}

BoundedBlockingPool::~BoundedBlockingPool() { Stop(); }

bool BoundedBlockingPool::Post(std::function<void()> job) {
  if (!job) return false;
  return impl_->jobs.TryPush(std::move(job));
}

void BoundedBlockingPool::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->jobs.Close();
    for (std::thread& t : impl_->threads) {
      assert(t.get_id() != std::this_thread::get_id() && "BoundedBlockingPool::Stop on a pool thread");
      if (t.joinable()) t.join();
    }
  });
}

std::size_t BoundedBlockingPool::Threads() const { return impl_->threads.size(); }

}  // namespace lumora::io_threads
