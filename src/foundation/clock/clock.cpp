#include "foundation/clock/clock.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumora::foundation::clock {
namespace {

class SystemClockImpl final : public Clock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  bool SleepUntil(SteadyTime deadline, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Wakes only on a stop request (or when the deadline comes).
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

}  // namespace lumora::foundation::clock
