#include "desktop/x11_capture/detail/ticker.hpp"

#include <algorithm>

namespace lumora::x11_capture::detail {

std::chrono::nanoseconds Ticker::Interval(float frame_rate) {
  const float rate = frame_rate > 0 ? frame_rate : 10.0f;
  const float ns = 1000000000.0f / rate;
  return std::chrono::nanoseconds(std::max<long long>(1, static_cast<long long>(ns)));
}

Ticker::Ticker(std::chrono::nanoseconds interval)
    : interval_(std::max(interval, std::chrono::nanoseconds(1))), start_(Clock::now()) {}

bool Ticker::Wait() {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  const long long due = (Clock::now() - start_) / interval_;
  if (due > taken_) {
    // A tick came while the reader was away: it waited for it.
    taken_ = due;
    return true;
  }
  const Clock::time_point next = start_ + interval_ * (taken_ + 1);
  if (cv_.wait_until(lock, next, [&] { return stopped_; })) return false;
  taken_ = std::max(taken_ + 1, static_cast<long long>((Clock::now() - start_) / interval_));
  return true;
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace lumora::x11_capture::detail
