#include "tunnel/webrtc_connection/limits.hpp"

namespace lumora::tunnel::webrtc_connection {

bool WindowedReport::Due(std::chrono::steady_clock::time_point now) {
  if (reported_ && now - at_ <= kControlRateWindow) return false;
  reported_ = true;
  at_ = now;
  return true;
}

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

bool ControlLimiter::ShouldReport(Verdict verdict, Clock::time_point now) {
  switch (verdict) {
    case Verdict::kAllowed:
      return false;
    case Verdict::kTooLarge:
      return too_large_report_.Due(now);
    case Verdict::kTooMany:
      return too_many_report_.Due(now);
  }
  return false;
}

}  // namespace lumora::tunnel::webrtc_connection
