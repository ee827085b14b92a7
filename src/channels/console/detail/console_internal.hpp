#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "channels/console/console.hpp"
#include "foundation/base/result.hpp"

// The steps of a console run, open to the component's tests.
namespace lumora::channels::console::detail {

// Trims ID, Command and Cwd and checks them in order; a valid directory is
// made absolute in place.
Status validateRequest(Request& request);

// The request's time limit: TimeoutSeconds capped at the maximum, or the
// default for 0 and less.
std::chrono::milliseconds requestTimeout(std::int64_t timeoutSeconds, const Limits& limits);

// The duration as "2m0s", "1h0m5s", "1.5s" or "300ms".
std::string FormatDuration(std::chrono::milliseconds d);

// The text in single quotes for the shell; a quote inside becomes '"'"'.
std::string shellQuote(std::string_view text);

// The script run by the shell: an exit trap that writes the shell's last
// directory into cwdFile, then the command unchanged. A path holding a
// character that is special inside double quotes gets the trap's action
// single-quoted as a whole.
std::string wrapCommand(std::string_view command, std::string_view cwdFile);

// The directory written by the trap, absolute, when it names an existing
// directory; otherwise the fallback.
std::string readCwdFile(const std::string& path, const std::string& fallback);

// Takes up to `n` bytes of what is left of `limit` from `passed`.
std::int64_t allowedOutputBytes(std::atomic<std::int64_t>& passed, std::size_t n, std::int64_t limit);

// The path made absolute against this process's working directory, cleaned.
Result<std::string> AbsolutePath(std::string_view path);

// The sink of one output stream of one command. The counter and the
// truncation flag are shared by both streams of the command.
class outputEventWriter {
 public:
  outputEventWriter(const Request& request, std::string_view stream, std::function<void(Event)> emit,
                    std::atomic<std::int64_t>& passed, std::atomic<bool>& truncated,
                    std::int64_t limit = kMaxOutputBytes)
      : request_(request),
        stream_(stream),
        emit_(std::move(emit)),
        passed_(passed),
        truncated_(truncated),
        limit_(limit) {}

  // Passes on what the budget allows and reports the whole chunk as taken,
  // so that the command keeps running when its output is dropped.
  std::size_t Write(std::string_view chunk);

 private:
  const Request& request_;
  std::string stream_;
  std::function<void(Event)> emit_;
  std::atomic<std::int64_t>& passed_;
  std::atomic<bool>& truncated_;
  std::int64_t limit_;
};

// An event of the request; the time is stamped when it is sent.
Event event(const Request& request, std::string_view type, std::string_view stream = {},
            std::string_view data = {}, std::string_view error = {});

}  // namespace lumora::channels::console::detail
