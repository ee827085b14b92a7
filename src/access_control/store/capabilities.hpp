#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "access_control/store/records.hpp"
#include "foundation/base/result.hpp"

// The fixed capability table, the default policies and the decisions built
// on them, as pure functions over records the Store has read in one
// transaction. Nothing here touches the database.
namespace lumora::access_control::store {

inline constexpr std::string_view kCapabilityAccessControlManage = "access-control.manage";
inline constexpr std::string_view kCapabilityVncGenericUse = "vnc-generic.use";

// The 29 capability codes in their fixed order: policies are listed and
// stored in it, and the web interface is sent the table in it.
inline constexpr std::array<CapabilityDefinition, 29> CapabilityDefinitions = {{
    {"runtime.status.view", true},
    {"vpn.use", true},
    {"remote-desktop.view", true},
    {"remote-desktop.control", true},
    {"file-transfer.read", true},
    {"file-transfer.write", true},
    {"vnc-gateway.use", true},
    {kCapabilityVncGenericUse, true},
    {"rdp-gateway.use", true},
    {"web-bookmark.use", true},
    {"network-discovery.view", true},
    {"remote-console.use", false},
    {"task-manager.view", false},
    {"task-manager.control", false},
    {"runtime-logs.view", false},
    {"network-proxy.ad-hoc", false},
    {"connections.disconnect", false},
    {"runtime-update.manage", false},
    {"device.manage", false},
    {"connections.manage", false},
    {"network.manage", false},
    {"routing.manage", false},
    {"connection-resources.manage", false},
    {"system-settings.manage", false},
    {"runtime-service.manage", false},
    {"system.reboot", false},
    {"developer.manage", false},
    {kCapabilityAccessControlManage, false},
    {"audit.view", false},
}};

// Every code of the table mapped to true.
PermissionSet AllPermissions();

// One policy per code, in table order: Locked = not PublicEligible, and
// Public only when `protect` is false, the code is public-eligible and it is
// not "vnc-generic.use". DefaultPolicies(true) opens nothing.
std::vector<Policy> DefaultPolicies(bool protect);

// The table row of a code (exact, case-sensitive comparison).
std::optional<CapabilityDefinition> capabilityDefinition(std::string_view code);

// The entries of `input` whose key is a code of the table, with their
// values (true and false); other keys are dropped.
PermissionSet sanitizePermissions(const PermissionSet& input);

// The validation and shaping of Store::SetPolicies, run before anything is
// written so that a refused list changes nothing. Checks the entries in
// their order; the first code not in the table fails with
// "unknown capability %q", the first public entry of a code that is not
// public-eligible with "capability %q cannot be public" (the code quoted).
// Otherwise returns the policies to store: one per code given, in table
// order, with the last given Public of that code and Locked taken from the
// table (a given Locked is ignored).
Result<std::vector<Policy>> PoliciesToStore(const std::vector<Policy>& given);

// The permissions a user holds through its group and its own set. `group`
// is the record of user.GroupID, or null when it is missing or unreadable
// (then the user holds nothing, not even its own entries); it is not looked
// at when the user has no group. The user's entries beat the group's; the
// built-in administrator always holds "access-control.manage".
PermissionSet effectiveUserPermissions(const User& user, const Group* group);

// Whether a signed-in user holds `capability`. `user` is the user's current
// record as read again by its id (a caller that cannot read it refuses
// without asking), `group` as for effectiveUserPermissions, `policy` the
// stored policy of the capability or null when missing or unreadable.
// A disabled user, one that must change its password, and any code outside
// the table are refused; a public policy grants; otherwise the effective
// permissions decide.
bool Allowed(const User& user, const Group* group, const Policy* policy, std::string_view capability);

// Whether an anonymous caller holds `capability`: its stored policy (null
// when missing or unreadable) is public. Codes outside the table are
// refused.
bool AllowedAnonymous(const Policy* policy, std::string_view capability);

// Whether a change of effective permissions from `before` to `after` takes
// away something that matters: a code held before and not after whose
// policy is not public (`policy_public(code)` is false when the policy is
// missing, unreadable or not public).
bool permissionsReduced(const PermissionSet& before, const PermissionSet& after,
                        const std::function<bool(std::string_view code)>& policy_public);

}  // namespace lumora::access_control::store
