#include "desktop/x11_capture/detail/ticker.hpp"

#include <algorithm>
#include <utility>

namespace lumora::desktop::x11_capture::detail {

std::chrono::nanoseconds Ticker::Interval(float frame_rate) {
  const float rate = frame_rate > 0 ? frame_rate : 10.0f;
  const float ns = 1000000000.0f / rate;
  return std::chrono::nanoseconds(std::max<long long>(1, static_cast<long long>(ns)));
}

Ticker::Ticker(std::chrono::nanoseconds interval, std::shared_ptr<foundation::clock::Clock> clock)
    : interval_(std::max(interval, std::chrono::nanoseconds(1))),
      clock_(foundation::clock::Required(std::move(clock), "the frame ticker")),
      due_(clock_->Now() + interval_) {}

bool Ticker::Wait() {
  const std::stop_token stop = stop_.get_token();
  if (stop.stop_requested()) return false;
  foundation::clock::SteadyTime due;
  {
    std::lock_guard lock(mu_);
    due = due_;
  }
  const bool waited = clock_->Now() < due;
  if (waited && (!clock_->SleepUntil(due, stop) || stop.stop_requested())) return false;
  std::lock_guard lock(mu_);
  // Waited for: the next tick keeps the cadence, so wake-up delays do not
  // add up into a lower rate.
  if (waited) due_ += interval_;
  // A tick that was already due when the reader came (or a wake-up so late
  // that the next one is due too) is taken now and the cadence starts again
  // from here: catching up would hand out ticks closer than an interval.
  if (const foundation::clock::SteadyTime now = clock_->Now(); due_ <= now) due_ = now + interval_;
  return true;
}

void Ticker::Stop() { stop_.request_stop(); }

}  // namespace lumora::desktop::x11_capture::detail
