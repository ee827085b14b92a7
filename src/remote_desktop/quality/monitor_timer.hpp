#pragma once

#include <functional>
#include <memory>

#include "foundation/clock/clock.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::remote_desktop::quality {

// The waits of the quality monitor: one at a time, each calling back once
// its deadline has come.
//
// Thread contract: WaitUntil and Cancel are called by the monitor's owner,
// never at the same time (the owner serialises them); `fired` runs on a
// thread of the timer's, never inside WaitUntil, and may call WaitUntil for
// the next tick. A wait replaced or cancelled does not fire unless its
// deadline had come already (the owner tells a stale call by its own
// state). The timer is destroyed only when no `fired` runs; a call still
// queued then is dropped.
class MonitorTimer {
 public:
  virtual ~MonitorTimer() = default;
  // Calls `fired` at `deadline` (a time of the steady clock), at once when
  // it has passed; replaces a wait not fired yet.
  virtual void WaitUntil(foundation::clock::SteadyTime deadline, std::function<void()> fired) = 0;
  virtual void Cancel() = 0;
};

// A timer of the io_context, which outlives it: `fired` runs on an io
// thread. For the steady clock's time (the system's clock).
std::unique_ptr<MonitorTimer> NewIoMonitorTimer(boost::asio::io_context& io);

}  // namespace lumora::remote_desktop::quality
