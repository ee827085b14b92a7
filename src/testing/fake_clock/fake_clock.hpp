#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "remote_desktop/quality/clock.hpp"

namespace lumora::testing {

// A clock for tests. In kAutoAdvance mode a sleep moves the time forward to
// its deadline at once (single-threaded code runs through its waits
// instantly); in kManual mode a sleep blocks until Advance moves the time
// past its deadline or its stop token is triggered. Every sleep is recorded.
class FakeClock final : public quality::Clock {
 public:
  enum class Mode { kAutoAdvance, kManual };

  // The time starts one hour after the zero time point, so that it is never
  // the "none" value.
  explicit FakeClock(Mode mode = Mode::kAutoAdvance);

  quality::TimePoint Now() override;
  bool SleepUntil(quality::TimePoint deadline, std::stop_token stop = {}) override;

  // Moves the time forward and wakes the sleepers whose deadline came.
  void Advance(std::chrono::nanoseconds d);
  // The time the clock started at.
  quality::TimePoint Start() const { return start_; }
  // The time since Start.
  std::chrono::nanoseconds Elapsed();

  // The length of every sleep asked for (deadline minus the time then; 0
  // for a deadline already passed), in order.
  std::vector<std::chrono::nanoseconds> Sleeps();
  // Waits (in real time, at most `deadline`) until at least `n` sleeps were
  // asked for in total and the latest is waiting; false when the deadline
  // passed first.
  bool WaitForSleep(std::size_t n, std::chrono::milliseconds deadline);

 private:
  const Mode mode_;
  const quality::TimePoint start_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  quality::TimePoint now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int waiting_ = 0;
};

}  // namespace lumora::testing
