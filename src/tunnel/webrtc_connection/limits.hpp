#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace lumora::webrtc_connection {

// The limits of incoming control messages.
inline constexpr std::size_t kMinControlMessageSize = 1;
inline constexpr std::size_t kMaxControlMessageSize = 262144;
inline constexpr int kMaxControlMessagesPerWindow = 200;
inline constexpr std::chrono::seconds kControlRateWindow{1};

inline constexpr std::string_view kErrSizeLimit = "control message size limit exceeded";
inline constexpr std::string_view kErrRateLimit = "control message rate limit exceeded";

// The size and rate limits of incoming control messages: a message of
// 1 to 262144 bytes, at most 200 in a window that starts with the first
// message after more than 1 s since the previous window's start. Refused
// messages count in their window. Not thread-safe.
class ControlLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict { kAllowed, kTooLarge, kTooMany };

  Verdict Allow(std::size_t size, Clock::time_point now);

 private:
  bool started_ = false;
  Clock::time_point window_start_{};  // dataWindowStart
  int window_count_ = 0;              // dataWindowCount
};

}  // namespace lumora::webrtc_connection
