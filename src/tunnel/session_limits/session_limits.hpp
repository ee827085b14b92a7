#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// How many remote sessions the device holds at once. Each session costs a
// WebRTC peer with its pipeline, some threads and tens of descriptors (some
// hundreds on a host with many addresses), so a session is admitted only
// while its owner and the device are under their caps and the process has
// a reserve of descriptors left; otherwise it is refused before anything is
// made for it. The direct sessions and the cloud's sessions are counted
// apart, each under these caps, and share the process's descriptors.
namespace lumora::tunnel::session_limits {

// The caps of the runtime.
inline constexpr std::size_t kMaxSessionsPerUser = 4;
inline constexpr std::size_t kMaxSessions = 16;
// Descriptors left for everything else (the servers' connections, files,
// the other sessions' renegotiations); a new session is refused while
// fewer are free. It is above what one session opens on a host with many
// addresses (some 330 with 55), so an admitted session cannot use up the
// process's descriptors, and small enough that the sessions still fit
// under a soft limit of 1024 when it could not be raised.
inline constexpr std::size_t kDescriptorReserve = 512;

// Codes and texts of the refusals.
inline constexpr std::string_view kCodeSessionLimit = "ERR_SESSION_LIMIT";
inline constexpr std::string_view kCodeSessionResources = "ERR_SESSION_RESOURCES";
inline constexpr std::string_view kErrTooManyForUser = "too many remote sessions for this user";
inline constexpr std::string_view kErrTooMany = "too many remote sessions";
inline constexpr std::string_view kErrDescriptorReserve =
    "too few free descriptors for another remote session";

struct Limits {
  std::size_t per_owner = kMaxSessionsPerUser;
  std::size_t total = kMaxSessions;
  std::size_t descriptor_reserve = kDescriptorReserve;
  // How many more descriptors the process may open; nothing when that
  // cannot be told (then it is not checked). Unset: the process's own count.
  std::function<std::optional<std::size_t>()> free_descriptors;
};

// A place held for one session; given back when the last copy goes.
using Slot = std::shared_ptr<void>;

// Thread-safe. Slots may outlive the object.
class SessionLimits {
 public:
  explicit SessionLimits(Limits limits = {});
  ~SessionLimits();
  SessionLimits(const SessionLimits&) = delete;
  SessionLimits& operator=(const SessionLimits&) = delete;

  // A place for one more session of `owner` (empty: a session without an
  // owner, counted in the total only). Refused with kCodeSessionLimit and
  // kErrTooManyForUser or kErrTooMany over a cap, with
  // kCodeSessionResources and kErrDescriptorReserve under the reserve.
  Result<Slot> Admit(std::string_view owner);

  // The places held, in all and by one owner.
  std::size_t Count() const;
  std::size_t Count(std::string_view owner) const;

 private:
  struct State;
  const Limits limits_;
  const std::shared_ptr<State> state_;
};

}  // namespace lumora::tunnel::session_limits
