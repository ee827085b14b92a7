#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The records of the access-control store as its callers see them, each
// field's JSON member name beside it.
namespace lumora::access_control::store {

// Stored times are UTC calendar times.
using Time = std::chrono::system_clock::time_point;

// A permission set: capability code -> held. A code is held only when its
// entry is present and true; a false entry is an explicit denial that beats
// a true entry of the user's group. Sorted, so that it is written with its
// keys in order.
using PermissionSet = std::map<std::string, bool, std::less<>>;

// One row of the fixed capability table.
struct CapabilityDefinition {
  std::string_view Code;  // "code"
  bool PublicEligible;    // "publicEligible": a policy may open the code to anonymous callers
};

// The store's rule for one capability code (bucket "policies", key = code).
struct Policy {
  std::string Capability;  // "capability"
  bool Public = false;     // "public": anonymous callers hold the capability
  bool Locked = false;     // "locked": never public; the negation of the code's PublicEligible

  friend bool operator==(const Policy&, const Policy&) = default;
};

// A local user account (bucket "users", key = ID). The stored record holds
// the members in this order with "passwordHash" last.
struct User {
  std::string ID;                   // "id": random UUID text
  std::string Username;             // "username": normalised, unique, never changed
  std::string DisplayName;          // "displayName", left out when empty
  bool Enabled = false;             // "enabled"
  std::string PasswordHash;         // "passwordHash", only in the stored record; empty in a User handed out
  PermissionSet Permissions;        // "permissions": the user's own set
  std::string GroupID;              // "groupId", left out when empty
  Time CreatedAt;                   // "createdAt"
  Time UpdatedAt;                   // "updatedAt"
  std::optional<Time> LastLoginAt;  // "lastLoginAt", absent until the first successful password check
  bool BuiltIn = false;             // "builtIn": the built-in administrator
  bool MustChangePassword = false;  // "mustChangePassword": holds no capability until the password is set
};

// A permission group (bucket "groups", key = ID).
struct Group {
  std::string ID;                // "id"
  std::string Name;              // "name"
  std::string Description;       // "description"
  PermissionSet Permissions;     // "permissions"
  std::int64_t MemberCount = 0;  // "memberCount": computed when groups are listed; stored as 0
  Time CreatedAt;                // "createdAt"
  Time UpdatedAt;                // "updatedAt"
};

// A login session (bucket "sessions", key = ID). Only the hashes of its two
// tokens are kept; a revoked session has no index entries.
struct Session {
  std::string ID;           // "id": random UUID text
  std::string UserID;       // "userId"
  std::string AccessHash;   // "accessHash", left out when empty
  std::string RefreshHash;  // "refreshHash", left out when empty
  bool RememberMe = false;  // "rememberMe": the long absolute lifetime, no idle limit
  Time CreatedAt;           // "createdAt"
  Time AccessExpiresAt;     // "accessExpiresAt": end of the current access token
  Time ExpiresAt;           // "expiresAt": absolute end of the session, never moved
  Time LastUsedAt;          // "lastUsedAt": last login, refresh or reported activity
  bool Revoked = false;     // "revoked"
  // "rotatedRefreshHashes", left out when empty: the hashes of the latest
  // refresh tokens a refresh replaced, oldest first, so that a replaced
  // token presented again is known for what it is.
  std::vector<std::string> RotatedRefreshHashes;
};

// The outcome of creating or refreshing a session: both tokens in clear,
// handed out this once, and the session as stored.
struct SessionTokens {
  std::string AccessToken;
  std::string RefreshToken;
  store::Session Session;
};

// One event of the audit log (bucket "audit", key "%020d:%s" of the
// timestamp in Unix nanoseconds and the id).
struct AuditEvent {
  std::string ID;                                      // "id": a new UUID when empty
  Time Timestamp;                                      // "timestamp": now when zero
  std::string ActorUserID;                             // "actorUserId", left out when empty
  std::string ActorUsername;                           // "actorUsername", left out when empty
  std::string SourceIP;                                // "sourceIp", left out when empty
  std::string Action;                                  // "action"
  std::string Resource;                                // "resource", left out when empty
  std::string Result;                                  // "result"
  std::string Reason;                                  // "reason", left out when empty
  std::string CorrelationID;                           // "correlationId", left out when empty
  nlohmann::json Metadata = nlohmann::json::object();  // "metadata": free JSON values, left out when empty
  // "count": in the summary of repeats folded together (AuditFolds), how
  // many events it stands for; left out (0) in the record of one event.
  std::uint64_t Count = 0;
};

}  // namespace lumora::access_control::store
