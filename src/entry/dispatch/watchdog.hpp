#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/utils/process.hpp"

// The shutdown watchdog: once the stop signal is closed, the runtime body
// has a fixed time to finish before the process is ended.
namespace lumora::entry::dispatch {

inline constexpr std::chrono::milliseconds kShutdownLimit = std::chrono::seconds(10);
inline constexpr std::string_view kShutdownDeadlineMessage =
    "Shutdown did not finish within {}, forcing process exit";

// Waits until `stop` or `finished` is closed. Finished first (or both):
// false. Stop first: waits up to `limit` for finished; true when the limit
// passed first.
bool shutdownDeadlineExceeded(const foundation::utils::StopSignal& stop,
                              const foundation::utils::StopSignal& finished, std::chrono::milliseconds limit);

// Runs the watchdog on the process's stop signal with the 10 s limit.
void forceExitIfShutdownHangs(const foundation::utils::StopSignal& finished);
// The same with the stop signal and limit given. When the deadline passes it
// logs "Shutdown did not finish within <limit>, forcing process exit" and
// ends the process at once with status 0 (no clean-up of static objects,
// which other threads may still use); otherwise it returns.
void forceExitIfShutdownHangs(const foundation::utils::StopSignal& stop,
                              const foundation::utils::StopSignal& finished, std::chrono::milliseconds limit);

// A duration as "10s", "1.5s", "250ms" (negative ones as "0s").
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace lumora::entry::dispatch
