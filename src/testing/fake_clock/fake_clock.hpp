#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "foundation/clock/clock.hpp"

namespace lumora::testing::fake_clock {

// A clock for tests. In kAutoAdvance mode a sleep moves the time forward to
// its deadline at once (single-threaded code runs through its waits
// instantly); in kManual mode a sleep blocks until Advance moves the time
// past its deadline or its stop token is triggered. Every sleep is recorded.
// The wall time moves with the steady time; SetWallNow puts it at a given
// date without moving the steady time.
class FakeClock final : public foundation::clock::Clock {
 public:
  enum class Mode { kAutoAdvance, kManual };

  // The time starts one hour after the zero time point, so that it is never
  // the "none" value.
  explicit FakeClock(Mode mode = Mode::kAutoAdvance);

  foundation::clock::SteadyTime Now() override;
  foundation::clock::WallTime WallNow() override;
  bool SleepUntil(foundation::clock::SteadyTime deadline, std::stop_token stop = {}) override;

  // The calendar time from now on (it then moves on with Advance).
  void SetWallNow(foundation::clock::WallTime when);

  // Moves the time forward and wakes the sleepers whose deadline came.
  void Advance(std::chrono::nanoseconds d);
  // The time the clock started at.
  foundation::clock::SteadyTime Start() const { return start_; }
  // The time since Start.
  std::chrono::nanoseconds Elapsed();

  // The length of every sleep asked for (deadline minus the time then; 0
  // for a deadline already passed), in order.
  std::vector<std::chrono::nanoseconds> Sleeps();
  // Waits (in real time, at most `deadline`) until at least `n` sleeps were
  // asked for in total and the latest is waiting; false when the deadline
  // passed first.
  bool WaitForSleep(std::size_t n, std::chrono::milliseconds deadline);
  // How many sleeps are waiting now.
  int Waiting();

 private:
  const Mode mode_;
  const foundation::clock::SteadyTime start_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  foundation::clock::SteadyTime now_;
  // The wall time is this offset from the steady time.
  foundation::clock::WallTime wall_at_start_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int waiting_ = 0;
};

}  // namespace lumora::testing::fake_clock
