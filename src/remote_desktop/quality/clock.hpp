#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>

namespace lumora::quality {

using TimePoint = std::chrono::steady_clock::time_point;

// The time source of the remote-desktop quality code and its frame
// transforms: the monitor's ticks, hold-off times, frame pacing and the
// waits of the capture recovery. Tests give a fake one.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current time; never the zero time point (which stands for "none").
  virtual TimePoint Now() = 0;
  // Waits until `deadline`; returns at once when it has passed. False when
  // `stop` was requested before the deadline came.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop = {}) = 0;
  // SleepUntil(Now() + duration, stop).
  bool SleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) {
    return SleepUntil(Now() + duration, std::move(stop));
  }
};

// The process's monotonic clock, shared.
std::shared_ptr<Clock> SteadyClock();

}  // namespace lumora::quality
