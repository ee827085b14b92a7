#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher

// The line console: one shell command at a time, reported as a stream of
// events, with the shell's working directory remembered between commands.
namespace lumora::channels::console {

// Event types.
inline constexpr std::string_view kEventStarted = "started";
inline constexpr std::string_view kEventOutput = "output";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventCanceled = "canceled";
inline constexpr std::string_view kEventDone = "done";

// Output stream names.
inline constexpr std::string_view kStreamStdout = "stdout";
inline constexpr std::string_view kStreamStderr = "stderr";

// Limits of one command.
inline constexpr std::size_t kMaxCommandBytes = 2048;
inline constexpr std::size_t kMaxCwdBytes = 4096;
inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr std::chrono::seconds kMaxTimeout{300};
// How long output is still read after the shell has ended (or was killed)
// while some other process holds it open.
inline constexpr std::chrono::seconds kOutputGrace{1};
// Output passed on per command, both streams together.
inline constexpr std::int64_t kMaxOutputBytes = 1048576;

// Error texts.
inline constexpr std::string_view kErrCommandEmpty = "console command is empty";
inline constexpr std::string_view kErrCommandTooLong = "console command exceeds {} bytes";
inline constexpr std::string_view kErrCommandInvalid = "console command contains an invalid character";
inline constexpr std::string_view kErrCwdTooLong = "console working directory exceeds {} bytes";
inline constexpr std::string_view kErrCwdInvalid = "console working directory contains an invalid character";
inline constexpr std::string_view kErrCwdNotDirectory = "console working directory is not a directory";
inline constexpr std::string_view kErrAlreadyRunning = "console command already running";
inline constexpr std::string_view kErrTimedOut = "console command timed out after {}";
inline constexpr std::string_view kErrCanceled = "console command canceled: {}";
inline constexpr std::string_view kErrTruncated = "console output truncated after {} bytes";
// The text of a cancellation that console errors wrap.
inline constexpr std::string_view kContextCanceled = "context canceled";

// One command as a client asks for it.
struct Request {
  std::string ID;       // "id", copied into every event
  std::string Command;  // "command", a shell command line
  std::string Cwd;      // "cwd"; empty means the remembered directory
  // "timeoutSeconds"; 0 or less means the default limit.
  std::int64_t TimeoutSeconds = 0;
};

// One step of a command's progress.
struct Event {
  std::string ID;
  std::string Type;
  // When the event was sent, on the session's clock; nothing is the zero
  // time.
  std::optional<std::chrono::system_clock::time_point> Timestamp;
  std::string Stream;  // output and the truncation error
  std::string Data;    // one chunk of output, the bytes as read
  std::string Cwd;     // "started": where the command starts; "done": where the shell ended
  int ExitCode = 0;    // the shell's exit status, -1 when it did not exit normally
  std::string Error;

  friend bool operator==(const Event&, const Event&) = default;
};

// The event as JSON: empty members left out, the timestamp in RFC 3339 with
// up to nine fraction digits and the local offset, and every byte of Data
// (and of the texts) that is not valid UTF-8 replaced by U+FFFD.
nlohmann::json ToJson(const Event& event);
// The request from its JSON object; unknown members are ignored. Fails for
// a value that is not an object or a member of the wrong type.
Result<Request> ParseRequest(const nlohmann::json& value);
// RFC 3339 with up to nine fraction digits, trailing zeros dropped, in local
// time with "Z" for a zero offset; nothing gives "0001-01-01T00:00:00Z".
std::string FormatTimestamp(std::optional<std::chrono::system_clock::time_point> when);

// Receives the events of a command, one call at a time, in order.
using EventSender = std::function<void(const Event&)>;

// The time limits of a session; the standard values unless a test shortens
// them.
struct Limits {
  std::chrono::milliseconds default_timeout = kDefaultTimeout;
  std::chrono::milliseconds max_timeout = kMaxTimeout;
  std::chrono::milliseconds output_grace = kOutputGrace;
};

class RunEvents;

// One owner's console: one command at a time and the remembered directory.
// Safe to use from several threads. A command runs on the thread that calls
// Execute, which waits for the shell, its output and the cancellation
// together: it starts no thread of its own. The launcher starts the shells,
// the clock's calendar time stamps the events; both outlive the session.
class Session {
 public:
  Session(platform::process_launcher::ProcessLauncher& launcher, foundation::clock::Clock& clock,
          Limits limits = {})
      : launcher_(launcher), clock_(clock), limits_(limits) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the request's command line with "/bin/sh -lc" in a process group of
  // its own, its standard input the null device, its environment this
  // process's without secrets. Blocks until the command has ended: once the
  // shell has ended (or was killed at the time limit or a cancellation),
  // output is read for at most the grace period, then every process the
  // command started (also one that left its group and session, or whose
  // parent ended) and every process still holding its output is killed.
  // Every event has been delivered to `send` before it returns. A failure is the
  // last event sent and is also returned: a cancellation (of `parent` or
  // through Cancel) carries std::errc::operation_canceled, a time limit
  // std::errc::timed_out, a failed shell the text "exit status N" or
  // "signal: ...".
  Status Execute(std::stop_token parent, Request request, const EventSender& send);

  // Ends the running command, if any: it is killed with every process it
  // started and it reports a "canceled" event. Does nothing when idle.
  void Cancel();

 private:
  // The remembered directory when the request names none, then the checks.
  Status PrepareRequest(Request& request);
  // Starts the shell, passes its output on until it has ended (or was
  // killed) and reports how it ended.
  Status Run(const Request& request, const std::stop_token& token, std::chrono::milliseconds limit,
             const RunEvents& events);

  platform::process_launcher::ProcessLauncher& launcher_;
  foundation::clock::Clock& clock_;
  Limits limits_;
  std::mutex mu_;
  bool running_ = false;                      // guarded by mu_
  std::shared_ptr<std::stop_source> cancel_;  // guarded by mu_, set while running
  std::string cwd_;                           // guarded by mu_, absolute or empty
};

}  // namespace lumora::channels::console
