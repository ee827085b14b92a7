#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace lumora::access_control::store
