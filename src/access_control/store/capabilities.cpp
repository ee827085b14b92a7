#include "access_control/store/capabilities.hpp"

#include <fmt/format.h>

#include "foundation/text/text.hpp"

namespace lumora::access_control::store {
namespace {

bool Holds(const PermissionSet& set, std::string_view code) {
  const auto it = set.find(code);
  return it != set.end() && it->second;
}

}  // namespace

PermissionSet AllPermissions() {
  PermissionSet all;
  for (const CapabilityDefinition& row : CapabilityDefinitions) all.emplace(row.Code, true);
  return all;
}

std::vector<Policy> DefaultPolicies(bool protect) {
  std::vector<Policy> policies;
  policies.reserve(CapabilityDefinitions.size());
  for (const CapabilityDefinition& row : CapabilityDefinitions) {
    const bool open = !protect && row.PublicEligible && row.Code != kCapabilityVncGenericUse;
    policies.push_back(Policy{std::string(row.Code), open, !row.PublicEligible});
  }
  return policies;
}

std::optional<CapabilityDefinition> capabilityDefinition(std::string_view code) {
  for (const CapabilityDefinition& row : CapabilityDefinitions) {
    if (row.Code == code) return row;
  }
  return std::nullopt;
}

PermissionSet sanitizePermissions(const PermissionSet& input) {
  PermissionSet kept;
  for (const auto& [code, held] : input) {
    if (capabilityDefinition(code)) kept.emplace(code, held);
  }
  return kept;
}

Result<std::vector<Policy>> PoliciesToStore(const std::vector<Policy>& given) {
  std::map<std::string_view, bool> wanted;
  for (const Policy& entry : given) {
    const auto row = capabilityDefinition(entry.Capability);
    if (!row)
      return Fail(fmt::format("unknown capability {}", foundation::text::QuoteText(entry.Capability)));
    if (entry.Public && !row->PublicEligible)
      return Fail(
          fmt::format("capability {} cannot be public", foundation::text::QuoteText(entry.Capability)));
    wanted.insert_or_assign(row->Code, entry.Public);
  }
  std::vector<Policy> policies;
  for (const CapabilityDefinition& row : CapabilityDefinitions) {
    if (const auto it = wanted.find(row.Code); it != wanted.end())
      policies.push_back(Policy{std::string(row.Code), it->second, !row.PublicEligible});
  }
  return policies;
}

PermissionSet effectiveUserPermissions(const User& user, const Group* group) {
  PermissionSet effective;
  if (!user.GroupID.empty()) {
    if (group == nullptr) return effective;
    effective = group->Permissions;
  }
  for (const auto& [code, held] : user.Permissions) effective.insert_or_assign(code, held);
  if (user.BuiltIn) effective.insert_or_assign(std::string(kCapabilityAccessControlManage), true);
  return effective;
}

bool Allowed(const User& user, const Group* group, const Policy* policy, std::string_view capability) {
  if (!user.Enabled || user.MustChangePassword || !capabilityDefinition(capability)) return false;
  if (policy != nullptr && policy->Public) return true;
  // effectiveUserPermissions for one code, without building the whole set
  // (a request may ask for many codes).
  if (!user.GroupID.empty() && group == nullptr) return false;
  if (user.BuiltIn && capability == kCapabilityAccessControlManage) return true;
  if (const auto it = user.Permissions.find(capability); it != user.Permissions.end()) return it->second;
  return !user.GroupID.empty() && Holds(group->Permissions, capability);
}

bool AllowedAnonymous(const Policy* policy, std::string_view capability) {
  return policy != nullptr && policy->Public && capabilityDefinition(capability).has_value();
}

bool permissionsReduced(const PermissionSet& before, const PermissionSet& after,
                        const std::function<bool(std::string_view code)>& policy_public) {
  for (const auto& [code, held] : before) {
    if (held && !Holds(after, code) && !policy_public(code)) return true;
  }
  return false;
}

}  // namespace lumora::access_control::store
