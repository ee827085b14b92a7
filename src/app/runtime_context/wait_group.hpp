#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lumora::app::runtime_context {

// Counts outstanding work; Wait blocks until the count is zero.
// The process's shutdown wait group: the entry point waits on it, the `App`
// adds one when it is built and takes it away when its shutdown has finished.
class WaitGroup {
 public:
  void Add(std::int64_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) done_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return count_ <= 0; });
  }
  template <typename Duration>
  bool WaitFor(Duration timeout) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, timeout, [this] { return count_ <= 0; });
  }
  std::int64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::int64_t count_ = 0;
};

}  // namespace lumora::app::runtime_context
