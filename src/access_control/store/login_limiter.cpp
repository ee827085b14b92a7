#include "access_control/store/login_limiter.hpp"

#include <algorithm>
#include <vector>

namespace lumora::access_control::store {

LoginLimitCheck LoginLimiter::CheckLoginLimit(std::string_view key, foundation::clock::SteadyTime now) {
  std::lock_guard lock(loginMu);
  const auto it = loginLimits.find(Bounded(key));
  if (it == loginLimits.end() || WindowEnded(it->second, now)) return {};
  if (now < it->second.Blocked) {
    const auto left = it->second.Blocked - clock_.Now();
    return {std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero()), true};
  }
  return {};
}

void LoginLimiter::RecordLoginFailure(std::string_view peer, std::string_view key,
                                      foundation::clock::SteadyTime now) {
  std::lock_guard lock(loginMu);
  key = Bounded(key);
  peer = Bounded(peer);
  auto it = loginLimits.find(key);
  if (it != loginLimits.end() && (WindowEnded(it->second, now) || it->second.Peer != peer)) {
    EraseLocked(it);
    it = loginLimits.end();
  }
  if (it == loginLimits.end()) it = InsertLocked(peer, key, now);
  loginLimit& limit = it->second;
  ++limit.Failures;
  if (limit.Failures > kLoginFreeFailures) {
    const int doublings = std::min(limit.Failures - (kLoginFreeFailures + 1), kLoginMaxDoublings);
    limit.Blocked = now + kLoginFirstBlock * (1 << doublings);
  }
}

void LoginLimiter::ResetLoginLimit(std::string_view key) {
  std::lock_guard lock(loginMu);
  if (const auto it = loginLimits.find(Bounded(key)); it != loginLimits.end()) EraseLocked(it);
}

LoginLimitCheck LoginLimiter::CheckAccountDelay(std::string_view account, foundation::clock::SteadyTime now) {
  std::lock_guard lock(loginMu);
  const auto it = accountDelays.find(Bounded(account));
  if (it == accountDelays.end() || now - it->second.Last > kLoginWindow || now >= it->second.Blocked)
    return {};
  const auto left = it->second.Blocked - clock_.Now();
  return {std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero()), true};
}

void LoginLimiter::RecordAccountFailure(std::string_view account, foundation::clock::SteadyTime now) {
  std::lock_guard lock(loginMu);
  account = Bounded(account);
  auto it = accountDelays.find(account);
  if (it == accountDelays.end()) {
    if (accountDelays.size() >= kAccountMaxNames && !accounts_by_age_.empty()) {
      const auto oldest = accounts_by_age_.begin();
      accountDelays.erase(oldest->second);
      accounts_by_age_.erase(oldest);
    }
    it = accountDelays.emplace(std::string(account), accountDelay{}).first;
  } else {
    accounts_by_age_.erase({it->second.Order, it->first});
    if (now - it->second.Last > kLoginWindow) it->second = accountDelay{};
  }
  accountDelay& delay = it->second;
  ++delay.Failures;
  delay.Last = now;
  delay.Order = ++order_;
  accounts_by_age_.emplace(delay.Order, it->first);
  if (delay.Failures > kAccountFreeFailures) {
    // Doubling from the first delay, stopped at the cap before it can
    // overflow.
    std::chrono::seconds wait = kAccountFirstDelay;
    for (int i = kAccountFreeFailures + 1; i < delay.Failures && wait < kAccountMaxDelay; ++i) wait *= 2;
    delay.Blocked = now + std::min(wait, kAccountMaxDelay);
  }
}

void LoginLimiter::ResetAccountDelay(std::string_view account) {
  std::lock_guard lock(loginMu);
  if (const auto it = accountDelays.find(Bounded(account)); it != accountDelays.end()) {
    accounts_by_age_.erase({it->second.Order, it->first});
    accountDelays.erase(it);
  }
}

std::size_t LoginLimiter::KeyCount() {
  std::lock_guard lock(loginMu);
  return loginLimits.size();
}

std::size_t LoginLimiter::AccountCount() {
  std::lock_guard lock(loginMu);
  return accountDelays.size();
}

LoginLimiter::Limits::iterator LoginLimiter::InsertLocked(std::string_view peer, std::string_view key,
                                                          foundation::clock::SteadyTime now) {
  if (loginLimits.size() >= kLoginMaxKeys) SweepLocked(now);
  const auto own = peers_.find(peer);
  if (own != peers_.end() && own->second.size() >= kLoginMaxKeysPerPeer) {
    EvictFromLocked(own->first, now);
  } else if (loginLimits.size() >= kLoginMaxKeys && !peers_by_size_.empty()) {
    // From the peer holding the most. Among peers holding as many (many
    // addresses of one each), one whose entry can go without lifting a
    // block, looking at a few of them.
    const std::size_t most = peers_by_size_.rbegin()->first;
    Limits::iterator victim = loginLimits.end();
    int looked = 0;
    for (auto p = peers_by_size_.rbegin(); p != peers_by_size_.rend() && p->first == most && looked < 32;
         ++p, ++looked) {
      bool blocked = false;
      const auto candidate = VictimOfLocked(p->second, now, blocked);
      if (victim == loginLimits.end()) victim = candidate;
      if (candidate != loginLimits.end() && !blocked) {
        victim = candidate;
        break;
      }
    }
    if (victim != loginLimits.end()) EraseLocked(victim);
  }

  auto it = loginLimits.emplace(std::string(key), loginLimit{}).first;
  loginLimit& limit = it->second;
  limit.Window = now;
  limit.Peer = std::string(peer);
  limit.Order = ++order_;
  auto [keys, added] = peers_.try_emplace(limit.Peer);
  if (!added) peers_by_size_.erase({keys->second.size(), keys->first});
  keys->second.emplace(limit.Order, it->first);
  peers_by_size_.emplace(keys->second.size(), keys->first);
  return it;
}

void LoginLimiter::EraseLocked(Limits::iterator it) {
  const auto keys = peers_.find(it->second.Peer);
  if (keys != peers_.end()) {
    peers_by_size_.erase({keys->second.size(), keys->first});
    keys->second.erase({it->second.Order, it->first});
    if (keys->second.empty()) {
      peers_.erase(keys);
    } else {
      peers_by_size_.emplace(keys->second.size(), keys->first);
    }
  }
  loginLimits.erase(it);
}

LoginLimiter::Limits::iterator LoginLimiter::VictimOfLocked(const std::string& peer,
                                                            foundation::clock::SteadyTime now,
                                                            bool& blocked) {
  blocked = false;
  const auto keys = peers_.find(peer);
  if (keys == peers_.end()) return loginLimits.end();
  // A blocked entry is the last to go: evicting it would lift the block.
  Limits::iterator oldest = loginLimits.end();
  for (const auto& [order, key] : keys->second) {
    const auto it = loginLimits.find(key);
    if (it == loginLimits.end()) continue;
    if (!(now < it->second.Blocked) || WindowEnded(it->second, now)) return it;
    if (oldest == loginLimits.end()) oldest = it;
  }
  blocked = oldest != loginLimits.end();
  return oldest;
}

void LoginLimiter::EvictFromLocked(const std::string& peer, foundation::clock::SteadyTime now) {
  bool blocked = false;
  const auto victim = VictimOfLocked(peer, now, blocked);
  if (victim != loginLimits.end()) EraseLocked(victim);
}

void LoginLimiter::SweepLocked(foundation::clock::SteadyTime now) {
  std::vector<Limits::iterator> ended;
  for (auto it = loginLimits.begin(); it != loginLimits.end(); ++it) {
    if (WindowEnded(it->second, now)) ended.push_back(it);
  }
  for (const auto it : ended) EraseLocked(it);
}

}  // namespace lumora::access_control::store
