#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base/result.hpp"

// The time source of the code that measures, paces or stamps time, so that
// tests can run it on a fake clock (src/testing/fake_clock).
namespace lumora::foundation::clock {

// Monotonic time: intervals, deadlines, pacing. The zero time point stands
// for "none" in the code that uses it.
using SteadyTime = std::chrono::steady_clock::time_point;
// Calendar time: what is stamped, stored or compared with dates.
using WallTime = std::chrono::system_clock::time_point;

// Both clocks and waiting on the steady one. Implementations are safe to use
// from several threads.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current monotonic time; never the zero time point.
  virtual SteadyTime Now() = 0;
  // The current calendar time.
  virtual WallTime WallNow() = 0;
  // Waits until `deadline`; returns at once when it has passed. False when
  // `stop` was requested before the deadline came.
  virtual bool SleepUntil(SteadyTime deadline, std::stop_token stop = {}) = 0;

  // SleepUntil(Now() + duration, stop).
  bool SleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) {
    return SleepUntil(Now() + duration, std::move(stop));
  }
};

// The system's clocks (steady_clock and system_clock), shared.
std::shared_ptr<Clock> SystemClock();

// `clock` itself, for the constructor of a component that takes its clock
// from its maker. A null clock is a wiring fault of that maker: it stops the
// process at once with "<who> made without a clock" on standard error,
// rather than later, at the component's first reading of the time.
std::shared_ptr<Clock> Required(std::shared_ptr<Clock> clock, std::string_view who);

// The time in UTC as an RFC 3339 date and time with up to nine fraction
// digits (trailing zeros dropped) and the zone letter "Z".
std::string FormatRFC3339(WallTime t);

inline constexpr std::string_view kErrInvalidRFC3339 = "invalid RFC 3339 time";
inline constexpr std::string_view kErrTimeOutOfRange = "time out of range";

// Reads an RFC 3339 date and time ("2026-12-16T14:05:09Z",
// "2026-12-16T15:05:09.25+01:00"; "t" and "z" may be lower case): the
// calendar fields in range, an offset of at most 23:59, up to nine fraction
// digits kept (more are cut). Anything else fails with kErrInvalidRFC3339,
// and a time outside what WallTime can hold with kErrTimeOutOfRange.
Result<WallTime> ParseRFC3339(std::string_view text);

}  // namespace lumora::foundation::clock
