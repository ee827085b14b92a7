#include "webserver/webserver/detail/handler_lane.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "foundation/logger/logger.hpp"

namespace lumora::webserver::detail {
namespace {

// How many times a runner that found the queue empty yields its processor
// and looks again before it ends.
constexpr int kLingerRounds = 16;

}  // namespace

HandlerLane::HandlerLane(foundation::io_threads::BlockingPool& pool, std::size_t max_runners)
    : pool_(pool), max_runners_(std::max<std::size_t>(max_runners, 1)) {}

bool HandlerLane::Post(std::function<void()> work) {
  if (!work) return false;
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // A runner between two pieces of work takes it, or one busy takes it in
  // its turn once the lane runs all it may. The pool is asked under the
  // lock (it only queues), so that the queue is never left without a
  // runner: whenever it holds work, a runner has been accepted.
  const bool taken = queue_.size() < runners_ - busy_ || runners_ >= max_runners_;
  if (!taken) {
    if (pool_.Post([this] { Run(); })) {
      ++runners_;
    } else if (runners_ == 0) {
      return false;
    }
  }
  queue_.push_back(std::move(work));
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return true;
}

void HandlerLane::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      // Under load the next piece of work is usually a moment away: the
      // runner looks a few more times before it ends, so that a busy
      // server does not pay for a new pool job (and the wake of a pool
      // thread) per request.
      lock.unlock();
      for (int i = 0; i < kLingerRounds && queued_.load(std::memory_order_relaxed) == 0; ++i) {
        std::this_thread::yield();
      }
      lock.lock();
      if (queue_.empty()) break;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++busy_;
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      foundation::logger::Errorf("A web server handler failed: {}", e.what());
    } catch (...) {
      foundation::logger::Error("A web server handler failed");
    }
    work = nullptr;  // what it holds goes outside the lock
    lock.lock();
    --busy_;
  }
  if (--runners_ == 0) idle_.notify_all();
}

void HandlerLane::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return runners_ == 0; });
}

}  // namespace lumora::webserver::detail
