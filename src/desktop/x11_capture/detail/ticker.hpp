#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumora::x11_capture::detail {

// The frame ticker of a recording: one tick every interval. A reader that
// waits gets the ticks on their cadence from the start. A reader that comes
// after a tick was due (a slow frame) gets that tick at once, and the ticks
// go on one whole interval after it: the missed ticks are dropped, not
// caught up, so two ticks are never closer than an interval (less the
// wake-up delay of the earlier one) and the rate asked for is never exceeded.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // 1e9 / rate nanoseconds computed in single precision and truncated; a
  // rate not above 0 counts as 10 frames per second.
  static std::chrono::nanoseconds Interval(float frame_rate);

  explicit Ticker(std::chrono::nanoseconds interval);
  std::chrono::nanoseconds interval() const { return interval_; }

  // Waits for the next tick; false once the ticker is stopped (also when it
  // is stopped while waiting).
  bool Wait();
  // Stops the ticker and wakes a waiting Wait; later Waits return false.
  void Stop();

 private:
  const std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point due_;  // of the next tick; guarded by mu_
  bool stopped_ = false;   // guarded by mu_
};

}  // namespace lumora::x11_capture::detail
