#include "access_control/store/login_limiter.hpp"

#include <algorithm>

namespace lumora::access_control::store {

LoginLimitCheck LoginLimiter::CheckLoginLimit(std::string_view key, foundation::clock::SteadyTime now) {
  std::lock_guard lock(loginMu);
  const auto it = loginLimits.find(key);
  if (it == loginLimits.end() || WindowEnded(it->second, now)) return {};
  if (now < it->second.Blocked) {
    const auto left = it->second.Blocked - clock_.Now();
    return {std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero()), true};
  }
  return {};
}

void LoginLimiter::RecordLoginFailure(std::string_view key, foundation::clock::SteadyTime now) {
  std::lock_guard lock(loginMu);
  auto it = loginLimits.find(key);
  if (it == loginLimits.end()) {
    SweepLocked(now);
    it = loginLimits.emplace(std::string(key), loginLimit{}).first;
    it->second.Window = now;
  } else if (WindowEnded(it->second, now)) {
    it->second = loginLimit{};
    it->second.Window = now;
  }
  loginLimit& limit = it->second;
  ++limit.Failures;
  if (limit.Failures > kLoginFreeFailures) {
    const int doublings = std::min(limit.Failures - (kLoginFreeFailures + 1), kLoginMaxDoublings);
    limit.Blocked = now + kLoginFirstBlock * (1 << doublings);
  }
}

void LoginLimiter::ResetLoginLimit(std::string_view key) {
  std::lock_guard lock(loginMu);
  if (const auto it = loginLimits.find(key); it != loginLimits.end()) loginLimits.erase(it);
}

std::size_t LoginLimiter::KeyCount() {
  std::lock_guard lock(loginMu);
  return loginLimits.size();
}

void LoginLimiter::SweepLocked(foundation::clock::SteadyTime now) {
  if (loginLimits.size() < sweep_at_) return;
  std::erase_if(loginLimits, [&](const auto& entry) { return WindowEnded(entry.second, now); });
  sweep_at_ = std::max(kFirstSweep, loginLimits.size() * 2);
}

}  // namespace lumora::access_control::store
