#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumora::x11_capture::detail {

// The frame ticker of a recording: ticks every interval from its start. A
// tick not taken in time is dropped, at most one waits, so a slow reader
// gets one frame at once and then follows the ticks again.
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
  const Clock::time_point start_;
  long long taken_ = 0;  // index of the last tick taken; used by the reader only
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace lumora::x11_capture::detail
