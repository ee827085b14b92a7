#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumora::tunnel::webrtc_connection {

// The limits of incoming control messages.
inline constexpr std::size_t kMinControlMessageSize = 1;
inline constexpr std::size_t kMaxControlMessageSize = 262144;
inline constexpr int kMaxControlMessagesPerWindow = 200;
inline constexpr std::chrono::seconds kControlRateWindow{1};

// Messages that passed the limits and wait for the connection's control
// thread, which parses them and runs the tunnel's handlers. The bound is one
// window's allowance: a peer within the rate limit never has more in flight
// unless the handlers fall a whole window behind, and then the newest
// messages are refused (the drop rule keeps the order of those taken) so
// that a stalled handler costs at most 200 messages of at most 256 KiB each
// instead of memory without bound.
inline constexpr std::size_t kControlQueueCapacity = kMaxControlMessagesPerWindow;

inline constexpr std::string_view kErrSizeLimit = "control message size limit exceeded";
inline constexpr std::string_view kErrRateLimit = "control message rate limit exceeded";
inline constexpr std::string_view kErrQueueFull = "control message queue full";

// At most one report per window of 1 s: Due is true for the first call and
// then for the first call more than 1 s after the last true one. Not
// thread-safe.
class WindowedReport {
 public:
  bool Due(std::chrono::steady_clock::time_point now);

 private:
  bool reported_ = false;
  std::chrono::steady_clock::time_point at_{};
};

// The size and rate limits of incoming control messages: a message of
// 1 to 262144 bytes, at most 200 in a window that starts with the first
// message after more than 1 s since the previous window's start. Refused
// messages count in their window. Not thread-safe.
class ControlLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict { kAllowed, kTooLarge, kTooMany };

  Verdict Allow(std::size_t size, Clock::time_point now);

  // True for the first refusal of each kind in a window of 1 s, so that a
  // flood costs one log line per window rather than one per message.
  bool ShouldReport(Verdict verdict, Clock::time_point now);

 private:
  bool started_ = false;
  Clock::time_point window_start_{};  // dataWindowStart
  int window_count_ = 0;              // dataWindowCount

  WindowedReport too_large_report_;
  WindowedReport too_many_report_;
};

}  // namespace lumora::tunnel::webrtc_connection
