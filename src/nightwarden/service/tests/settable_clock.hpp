#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "nightwarden/service/daily_scheduler.hpp"

namespace lumora::nightwarden::service {

// A calendar clock that the test sets. As the system's, a wait ends when the
// clock reaches its deadline or is set.
class SettableClock final : public WallClock {
 public:
  explicit SettableClock(WallTime now) : now_(now) {}

  WallTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepUntil(WallTime deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    deadlines_.push_back(deadline);
    const int set = sets_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= deadline || sets_ != set; });
  }

  void Set(WallTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
    ++sets_;
    cv_.notify_all();
  }
  // Waits (at most `timeout`) until the n-th sleep (counting from 1) has
  // begun; gives its deadline.
  std::optional<WallTime> AwaitSleep(std::size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return deadlines_.size() >= n; })) return std::nullopt;
    return deadlines_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  WallTime now_;
  int sets_ = 0;
  std::vector<WallTime> deadlines_;
};

}  // namespace lumora::nightwarden::service
