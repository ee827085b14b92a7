#include "access_control/store/audit_folds.hpp"

#include <string_view>
#include <utility>

namespace lumora::access_control::store {
namespace {

// The kinds of the last level are the actions, results and reasons of the
// code; this only keeps the table bounded should that ever change.
constexpr std::size_t kMaxGlobalKinds = 64;

// Each part with its length, so that no two different lists of parts give
// one key.
void Part(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

std::string Key(char level, const AuditEvent& e, bool address, bool resource) {
  std::string key(1, level);
  if (address) {
    Part(key, e.SourceIP);
    Part(key, e.ActorUserID);
  }
  Part(key, e.Action);
  Part(key, e.Result);
  Part(key, e.Reason);
  if (resource) Part(key, e.Resource);
  return key;
}

}  // namespace

bool AuditFolds::Fold(const AuditEvent& event, foundation::clock::SteadyTime now,
                      std::vector<AuditEvent>& due) {
  std::lock_guard lock(mu_);
  ExpireLocked(now, due);

  if (event.Resource.size() <= limits_.max_text_bytes) {
    std::string key = Key('r', event, true, true);
    if (auto it = entries_.find(key); it != entries_.end()) {
      Count(it->second, event);
      return false;
    }
    const auto kinds = kinds_per_address_.find(event.SourceIP);
    const std::size_t held = kinds == kinds_per_address_.end() ? 0 : kinds->second;
    if (entries_.size() < limits_.max_entries && held < limits_.max_kinds_per_address) {
      ++kinds_per_address_[event.SourceIP];
      Open(std::move(key), Entry{.address = event.SourceIP, .with_resource = true}, now);
      return true;
    }
  }
  std::string key = Key('a', event, true, false);
  if (auto it = entries_.find(key); it != entries_.end()) {
    Count(it->second, event);
    return false;
  }
  if (entries_.size() < limits_.max_entries) {
    Open(std::move(key), Entry{.address = event.SourceIP}, now);
    return true;
  }
  key = Key('g', event, false, false);
  if (auto it = entries_.find(key); it != entries_.end()) {
    Count(it->second, event);
    return false;
  }
  if (globals_ < kMaxGlobalKinds) {
    ++globals_;
    Open(std::move(key), Entry{.global = true}, now);
  }
  return true;
}

void AuditFolds::Expire(foundation::clock::SteadyTime now, std::vector<AuditEvent>& due) {
  std::lock_guard lock(mu_);
  ExpireLocked(now, due);
}

void AuditFolds::Drain(std::vector<AuditEvent>& due) {
  std::lock_guard lock(mu_);
  for (const std::string& key : order_) {
    Entry& entry = entries_.at(key);
    if (entry.folded == 0) continue;
    due.push_back(Summary(entry));
    entry.folded = 0;
  }
}

void AuditFolds::Forget() {
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : entries_) entry.folded = 0;
}

std::size_t AuditFolds::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void AuditFolds::Count(Entry& entry, const AuditEvent& event) {
  AuditEvent& s = entry.summary;
  const auto keep = [&](std::string& kept, const std::string& other) {
    if (entry.folded != 0 && kept != other) kept.clear();
    if (kept.size() > limits_.max_text_bytes) kept.clear();
  };
  if (entry.folded == 0) {
    s.ActorUserID = event.ActorUserID;
    s.ActorUsername = event.ActorUsername;
    s.SourceIP = event.SourceIP;
    s.Action = event.Action;
    s.Resource = event.Resource;
    s.Result = event.Result;
    s.Reason = event.Reason;
    s.CorrelationID = event.CorrelationID;
  }
  keep(s.ActorUserID, event.ActorUserID);
  keep(s.ActorUsername, event.ActorUsername);
  keep(s.SourceIP, event.SourceIP);
  keep(s.Resource, event.Resource);
  keep(s.CorrelationID, event.CorrelationID);
  s.ID = event.ID;
  s.Timestamp = event.Timestamp;
  ++entry.folded;
}

void AuditFolds::Open(std::string key, Entry entry, foundation::clock::SteadyTime now) {
  entry.ends = now + limits_.window;
  order_.push_back(key);
  entries_.emplace(std::move(key), std::move(entry));
}

void AuditFolds::ExpireLocked(foundation::clock::SteadyTime now, std::vector<AuditEvent>& due) {
  while (!order_.empty()) {
    const auto it = entries_.find(order_.front());
    if (it->second.ends > now) break;
    const Entry& entry = it->second;
    if (entry.folded != 0) due.push_back(Summary(entry));
    if (entry.with_resource) {
      if (auto kinds = kinds_per_address_.find(entry.address); kinds != kinds_per_address_.end()) {
        if (--kinds->second == 0) kinds_per_address_.erase(kinds);
      }
    }
    if (entry.global) --globals_;
    entries_.erase(it);
    order_.pop_front();
  }
}

AuditEvent AuditFolds::Summary(const Entry& entry) {
  AuditEvent summary = entry.summary;
  summary.Count = entry.folded;
  return summary;
}

}  // namespace lumora::access_control::store
