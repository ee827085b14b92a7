#include "foundation/loop/loop.hpp"

#include <cassert>
#include <condition_variable>
#include <mutex>

namespace lumora::foundation::loop {
namespace {

using Clock = std::chrono::steady_clock;

// Ticks at start + k * period. At most one tick is pending: a tick that falls
// due while another is pending is dropped.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period)
      : period_(std::chrono::duration_cast<Clock::duration>(period)), start_(Clock::now()) {
    if (period_ <= Clock::duration::zero()) period_ = Clock::duration(1);
    next_ = Later(start_, period_);
  }

  // Waits for the next tick. Returns false when `ctx` ends first (also when
  // it had ended already).
  bool Wait(const std::stop_token& ctx) {
    if (ctx.stop_requested()) return false;
    if (Clock::now() < next_) {
      std::unique_lock lock(mu_);
      if (next_ == Clock::time_point::max()) {
        cv_.wait(lock, ctx, [] { return false; });
      } else {
        cv_.wait_until(lock, ctx, next_, [] { return false; });
      }
      if (ctx.stop_requested()) return false;
    }
    // The tick at next_ is taken; the following one is the first due after
    // now, whatever fell due in between.
    const Clock::duration elapsed = Clock::now() - start_;
    const auto ticks = elapsed / period_ + 1;
    if (ticks > (Clock::time_point::max() - start_) / period_) {
      next_ = Clock::time_point::max();
    } else {
      next_ = start_ + ticks * period_;
    }
    return true;
  }

 private:
  static Clock::time_point Later(Clock::time_point t, Clock::duration d) {
    return d >= Clock::time_point::max() - t ? Clock::time_point::max() : t + d;
  }

  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

void Do(std::stop_token ctx, const std::function<void()>& f, std::chrono::nanoseconds duration) {
  assert(duration > std::chrono::nanoseconds::zero() && "loop period must be positive");
  Ticker ticker(duration);
  do {
    f();
  } while (ticker.Wait(ctx));
}

bool WaitUntilTrue(std::stop_token ctx, const std::function<bool()>& f, std::chrono::nanoseconds duration) {
  assert(duration > std::chrono::nanoseconds::zero() && "loop period must be positive");
  Ticker ticker(duration);
  for (;;) {
    if (f()) return true;
    if (!ticker.Wait(ctx)) return false;
  }
}

}  // namespace lumora::foundation::loop
