#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace lumora::foundation::loop {

// Both helpers run `f` on the calling thread on a ticker of period
// `duration`, which must be positive. The ticker keeps at most one tick
// pending: when `f` takes longer than a period the next run starts at once
// and the ticks missed meanwhile are dropped. `f` always runs at least once;
// the end of `ctx` is noticed between runs, at once and not at the next tick.

// Runs `f`, then again at every tick, until `ctx` ends.
void Do(std::stop_token ctx, const std::function<void()>& f, std::chrono::nanoseconds duration);

// Runs `f`, then again at every tick, until it returns true (the result is
// then true) or `ctx` ends (the result is then false). A function that is
// true at once returns without waiting for a tick.
bool WaitUntilTrue(std::stop_token ctx, const std::function<bool()>& f, std::chrono::nanoseconds duration);

}  // namespace lumora::foundation::loop
