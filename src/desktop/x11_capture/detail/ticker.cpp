#include "desktop/x11_capture/detail/ticker.hpp"

#include <algorithm>

namespace lumora::x11_capture::detail {

std::chrono::nanoseconds Ticker::Interval(float frame_rate) {
  const float rate = frame_rate > 0 ? frame_rate : 10.0f;
  const float ns = 1000000000.0f / rate;
  return std::chrono::nanoseconds(std::max<long long>(1, static_cast<long long>(ns)));
}

Ticker::Ticker(std::chrono::nanoseconds interval)
    : interval_(std::max(interval, std::chrono::nanoseconds(1))), due_(Clock::now() + interval_) {}

bool Ticker::Wait() {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  if (Clock::now() < due_) {
    if (cv_.wait_until(lock, due_, [&] { return stopped_; })) return false;
    // Waited for: the next tick keeps the cadence, so wake-up delays do not
    // add up into a lower rate.
    due_ += interval_;
  }
  // A tick that was already due when the reader came (or a wake-up so late
  // that the next one is due too) is taken now and the cadence starts again
  // from here: catching up would hand out ticks closer than an interval.
  if (const Clock::time_point now = Clock::now(); due_ <= now) due_ = now + interval_;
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
