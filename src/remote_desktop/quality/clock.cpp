#include "remote_desktop/quality/clock.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumora::quality {
namespace {

class SystemSteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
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

std::shared_ptr<Clock> SteadyClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemSteadyClock>();
  return clock;
}

}  // namespace lumora::quality
