#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "foundation/clock/clock.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "remote_desktop/quality/monitor_timer.hpp"

namespace lumora::remote_desktop::quality::fakes {

// Test-only: the monitor's waits as sleeps of a clock (a fake one, whose
// sleeps the test sees and ends with Advance), on a thread of the timer's
// own. A wait replaced or cancelled ends its sleep without firing.
class ClockMonitorTimer final : public MonitorTimer {
 public:
  explicit ClockMonitorTimer(std::shared_ptr<foundation::clock::Clock> clock)
      : clock_(std::move(clock)), thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~ClockMonitorTimer() override {
    thread_.request_stop();
    Cancel();
    thread_.join();
  }

  void WaitUntil(foundation::clock::SteadyTime deadline, std::function<void()> fired) override {
    std::lock_guard lock(mu_);
    if (sleeping_) sleeping_->request_stop();
    pending_ = Wait{deadline, std::move(fired)};
    cv_.notify_all();
  }

  void Cancel() override {
    std::lock_guard lock(mu_);
    pending_.reset();
    if (sleeping_) sleeping_->request_stop();
  }

 private:
  struct Wait {
    foundation::clock::SteadyTime deadline;
    std::function<void()> fired;
  };

  void Loop(const std::stop_token& stop) {
    for (;;) {
      Wait wait;
      auto cancel = std::make_shared<std::stop_source>();
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [this] { return pending_.has_value(); });
        if (stop.stop_requested()) return;
        wait = std::move(*pending_);
        pending_.reset();
        sleeping_ = cancel;
      }
      std::stop_callback link(stop, [cancel] { cancel->request_stop(); });
      const bool came = clock_->SleepUntil(wait.deadline, cancel->get_token());
      {
        std::lock_guard lock(mu_);
        sleeping_.reset();
      }
      if (came && !cancel->stop_requested()) wait.fired();
    }
  }

  const std::shared_ptr<foundation::clock::Clock> clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Wait> pending_;                 // guarded by mu_
  std::shared_ptr<std::stop_source> sleeping_;  // guarded by mu_: the sleep that runs
  std::jthread thread_;                         // last: started once the rest is there
};

// Test-only: a small pool for the monitor's ticks, for the whole test
// program.
inline foundation::io_threads::BlockingPool& TickPool() {
  static foundation::io_threads::BoundedBlockingPool pool(2, 64);
  return pool;
}

}  // namespace lumora::remote_desktop::quality::fakes
