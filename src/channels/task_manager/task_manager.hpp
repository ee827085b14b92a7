#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

namespace lumora::foundation::utils {
class StopSignal;
}  // namespace lumora::foundation::utils

// The task manager: the machine's processes as a sorted snapshot read from
// /proc, and ending one of them. Both calls are blocking (they read /proc or
// send a signal) and hold no state, so any number may run at once.
namespace lumora::channels::task_manager {

// Error texts of Kill. Errors made here carry the text as their code too, so
// that a wrapped one is still recognised (ClientError).
inline constexpr std::string_view ErrInvalidPID = "invalid pid";
inline constexpr std::string_view ErrProtectedPID = "protected process cannot be killed";
inline constexpr std::string_view ErrCurrentProcess = "runtime process cannot kill itself";
// The text every other failure reaches a client as.
inline constexpr std::string_view kErrRequestFailed = "task manager request failed";
// A process whose name and command line are both unreadable.
inline constexpr std::string_view kUnknownName = "unknown";

// One process.
struct ProcessInfo {
  std::int32_t PID = 0;
  std::int32_t PPID = 0;
  std::string Name;
  std::string Username;
  std::vector<std::string> Status;
  std::string Cmdline;
  std::string Exe;
  double CPUPercent = 0;
  std::uint64_t MemoryRSS = 0;
  std::uint64_t MemoryVMS = 0;
  double MemoryPercent = 0;
  std::int64_t CreateTime = 0;  // milliseconds since the Unix epoch
};

struct Snapshot {
  std::chrono::system_clock::time_point Generated{};
  std::int64_t Total = 0;
  std::vector<ProcessInfo> Processes;
};

// Every process, sorted: higher CPUPercent first, then higher MemoryRSS,
// then lower-cased Name ascending. A field that cannot be read stays zero.
// Fails when /proc cannot be listed, or with "context canceled" on stop.
// Generated is the calendar time of `clock` when the listing is done.
Result<Snapshot> List(foundation::clock::Clock& clock, std::stop_token stop = {});

// Ends a process with SIGTERM, or SIGKILL when force is set. Refuses ids
// below 1, process 1 and this process.
Status Kill(std::stop_token stop, std::int32_t pid, bool force);

// The word of a process state letter; empty for an unknown letter.
std::string_view StatusWord(char state);

// Sorts as List does (stable).
void SortProcesses(std::vector<ProcessInfo>& processes);

// The text a client may see for an error: a Kill refusal keeps its text,
// everything else (and no error) is kErrRequestFailed.
std::string_view ClientError(const Error* error);
// True when the error is one of Kill's refusals.
bool IsKillRefusal(const Error& error);

// Reboots the machine: runs `reboot` (the platform's "/sbin/reboot" when
// empty) and waits for it; on success closes `stopChan`, which starts the
// runtime's orderly shutdown. Logs as it goes.
Status rebootDevice(foundation::utils::StopSignal* stopChan, const std::function<Status()>& reboot = {});

// The reply of every task-manager request, on both paths.
struct Response {
  std::string RequestID;
  bool Success = false;
  std::string ErrorText;
  std::int32_t PID = 0;
  std::chrono::system_clock::time_point Generated{};  // zero time when unset
  std::int64_t Total = 0;
  std::vector<ProcessInfo> Processes;
};

// A request: list, kill or reboot.
struct ControlMessage {
  std::string RequestID;
  std::int32_t PID = 0;
  bool Force = false;
};

nlohmann::ordered_json ToJSON(const ProcessInfo& info);
nlohmann::ordered_json ToJSON(const Response& response);
// Fields that are missing or of another type stay empty; never fails.
ControlMessage ParseControlMessage(const nlohmann::json& message);
// RFC 3339 in UTC with the fraction's trailing zeros cut
// ("0001-01-01T00:00:00Z" for the zero point).
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace lumora::channels::task_manager
