#include "tunnel/webrtc_connection/limits.hpp"

namespace lumora::webrtc_connection {

ControlLimiter::Verdict ControlLimiter::Allow(std::size_t size, Clock::time_point now) {
  if (size < kMinControlMessageSize || size > kMaxControlMessageSize) return Verdict::kTooLarge;
  if (!started_ || now - window_start_ > kControlRateWindow) {
    started_ = true;
    window_start_ = now;
    window_count_ = 0;
  }
  ++window_count_;
  return window_count_ <= kMaxControlMessagesPerWindow ? Verdict::kAllowed : Verdict::kTooMany;
}

}  // namespace lumora::webrtc_connection
