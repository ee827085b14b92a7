#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

#include "foundation/clock/clock.hpp"

namespace lumora::desktop::x11_capture::detail {

// The frame ticker of a recording: one tick every interval. A reader that
// waits gets the ticks on their cadence from the start. A reader that comes
// after a tick was due (a slow frame) gets that tick at once, and the ticks
// go on one whole interval after it: the missed ticks are dropped, not
// caught up, so two ticks are never closer than an interval (less the
// wake-up delay of the earlier one) and the rate asked for is never exceeded.
class Ticker {
 public:
  // 1e9 / rate nanoseconds computed in single precision and truncated; a
  // rate not above 0 counts as 10 frames per second.
  static std::chrono::nanoseconds Interval(float frame_rate);

  // The ticks follow `clock` (required).
  Ticker(std::chrono::nanoseconds interval, std::shared_ptr<foundation::clock::Clock> clock);
  std::chrono::nanoseconds interval() const { return interval_; }

  // Waits for the next tick; false once the ticker is stopped (also when it
  // is stopped while waiting).
  bool Wait();
  // Stops the ticker and wakes a waiting Wait; later Waits return false.
  void Stop();

 private:
  const std::chrono::nanoseconds interval_;
  const std::shared_ptr<foundation::clock::Clock> clock_;
  std::stop_source stop_;
  std::mutex mu_;                      // never held while waiting
  foundation::clock::SteadyTime due_;  // of the next tick; guarded by mu_
};

}  // namespace lumora::desktop::x11_capture::detail
