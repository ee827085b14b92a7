#include "tunnel/session_limits/session_limits.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "foundation/descriptors/descriptors.hpp"

namespace lumora::tunnel::session_limits {

struct SessionLimits::State {
  // The refusal of one more place for `owner`, if any. Under mu.
  std::optional<Error> OverCap(const Limits& limits, std::string_view owner) const {
    if (total >= limits.total) return Error(std::string(kErrTooMany), std::string(kCodeSessionLimit));
    if (owner.empty()) return std::nullopt;
    auto it = by_owner.find(owner);
    const std::size_t held = it == by_owner.end() ? 0 : it->second;
    if (held >= limits.per_owner)
      return Error(std::string(kErrTooManyForUser), std::string(kCodeSessionLimit));
    return std::nullopt;
  }

  void Release(const std::string& owner) {
    std::lock_guard lock(mu);
    --total;
    if (owner.empty()) return;
    auto it = by_owner.find(owner);
    if (it != by_owner.end() && --it->second == 0) by_owner.erase(it);
  }

  mutable std::mutex mu;
  std::size_t total = 0;                                     // guarded by mu
  std::map<std::string, std::size_t, std::less<>> by_owner;  // guarded by mu; no entry at zero
};

SessionLimits::SessionLimits(Limits limits) : limits_(std::move(limits)), state_(std::make_shared<State>()) {}

SessionLimits::~SessionLimits() = default;

Result<Slot> SessionLimits::Admit(std::string_view owner) {
  {
    std::lock_guard lock(state_->mu);
    if (std::optional<Error> refused = state_->OverCap(limits_, owner)) return Fail(std::move(*refused));
  }
  // Counted outside the lock: it lists the process's descriptors.
  const std::optional<std::size_t> free =
      limits_.free_descriptors ? limits_.free_descriptors() : foundation::descriptors::FreeDescriptors();
  if (free && *free < limits_.descriptor_reserve)
    return Fail(Error(std::string(kErrDescriptorReserve), std::string(kCodeSessionResources)));

  std::lock_guard lock(state_->mu);
  // Another admission may have taken the last place meanwhile.
  if (std::optional<Error> refused = state_->OverCap(limits_, owner)) return Fail(std::move(*refused));
  if (!owner.empty()) ++state_->by_owner[std::string(owner)];
  ++state_->total;
  // The pointer is only there to make the slot non-null; the deleter gives
  // the place back.
  return Slot(state_.get(), [state = state_, owner = std::string(owner)](void*) { state->Release(owner); });
}

std::size_t SessionLimits::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

std::size_t SessionLimits::Count(std::string_view owner) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->by_owner.find(owner);
  return it == state_->by_owner.end() ? 0 : it->second;
}

}  // namespace lumora::tunnel::session_limits
