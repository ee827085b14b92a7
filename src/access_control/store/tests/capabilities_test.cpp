#include "access_control/store/capabilities.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::access_control::store {
namespace {

TEST(CapabilitiesTest, TableAndDefaultPolicies) {
  ASSERT_EQ(CapabilityDefinitions.size(), 29u);
  EXPECT_EQ(CapabilityDefinitions.front().Code, "runtime.status.view");
  EXPECT_EQ(CapabilityDefinitions[7].Code, "vnc-generic.use");
  EXPECT_EQ(CapabilityDefinitions[11].Code, "remote-console.use");
  EXPECT_EQ(CapabilityDefinitions[27].Code, "access-control.manage");
  EXPECT_EQ(CapabilityDefinitions.back().Code, "audit.view");
  std::set<std::string_view> codes;
  for (std::size_t i = 0; i < CapabilityDefinitions.size(); ++i) {
    codes.insert(CapabilityDefinitions[i].Code);
    EXPECT_EQ(CapabilityDefinitions[i].PublicEligible, i < 11) << CapabilityDefinitions[i].Code;
  }
  EXPECT_EQ(codes.size(), 29u);

  const PermissionSet all = AllPermissions();
  EXPECT_EQ(all.size(), 29u);
  for (const auto& [code, held] : all) EXPECT_TRUE(held) << code;

  for (const bool protect : {false, true}) {
    const std::vector<Policy> policies = DefaultPolicies(protect);
    ASSERT_EQ(policies.size(), 29u);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < policies.size(); ++i) {
      EXPECT_EQ(policies[i].Capability, CapabilityDefinitions[i].Code);
      EXPECT_EQ(policies[i].Locked, i >= 11) << policies[i].Capability;
      if (policies[i].Public) open.push_back(i + 1);
    }
    if (protect) {
      EXPECT_TRUE(open.empty());
    } else {
      // Rows 1 to 7 and 9 to 11; "vnc-generic.use" (row 8) is neither public nor locked.
      EXPECT_EQ(open, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 9, 10, 11}));
    }
  }
}

TEST(CapabilitiesTest, PoliciesToStoreValidatesTheWholeListFirst) {
  struct Case {
    const char* why;
    std::vector<Policy> given;
    std::string error;  // empty: accepted
    std::vector<Policy> stored = {};
  };
  const Case cases[] = {
      {"a locked code made public",
       {{"vpn.use", true, false}, {"audit.view", true, false}},
       "capability \"audit.view\" cannot be public"},
      {"a code outside the table",
       {{"vpn.use", true, false}, {"vpn.usE", false, false}},
       "unknown capability \"vpn.usE\""},
      {"an unknown code is quoted with escapes",
       {{"x\"\n", false, false}},
       "unknown capability \"x\\\"\\n\""},
      {"a given Locked is ignored",
       {{"vpn.use", true, true}, {"audit.view", false, false}},
       "",
       {{"vpn.use", true, false}, {"audit.view", false, true}}},
      {"table order, the last entry of a code wins",
       {{"system.reboot", false, false},
        {"vpn.use", true, false},
        {"runtime.status.view", true, false},
        {"vpn.use", false, false}},
       "",
       {{"runtime.status.view", true, false}, {"vpn.use", false, false}, {"system.reboot", false, true}}},
      {"nothing given", {}, "", {}},
  };
  for (const Case& c : cases) {
    auto got = PoliciesToStore(c.given);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.why;
      EXPECT_EQ(got.error().message(), c.error) << c.why;
    } else {
      ASSERT_TRUE(got) << c.why << ": " << got.error().message();
      EXPECT_EQ(*got, c.stored) << c.why;
    }
  }
}

TEST(CapabilitiesTest, SanitizeKeepsTableCodesWithTheirValues) {
  const PermissionSet got = sanitizePermissions(
      {{"vpn.use", true}, {"audit.view", false}, {"bogus.code", true}, {"VPN.USE", true}, {"", true}});
  EXPECT_EQ(got, (PermissionSet{{"audit.view", false}, {"vpn.use", true}}));
}

User SignedIn(PermissionSet own = {}, std::string group_id = "") {
  User u;
  u.ID = "6b0f7a0e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  u.Username = "operator";
  u.Enabled = true;
  u.Permissions = std::move(own);
  u.GroupID = std::move(group_id);
  return u;
}

TEST(CapabilitiesTest, Allowed) {
  Group group;
  group.ID = "g1";
  group.Permissions = {{"vpn.use", true}, {"remote-desktop.view", true}};
  const Policy vpn_public{"vpn.use", true, false};
  const Policy vpn_protected{"vpn.use", false, false};

  User disabled = SignedIn({{"vpn.use", true}});
  disabled.Enabled = false;
  User must_change = SignedIn({{"vpn.use", true}});
  must_change.MustChangePassword = true;
  User admin = SignedIn({});
  admin.Username = "admin";
  admin.BuiltIn = true;
  User admin_must_change = admin;
  admin_must_change.MustChangePassword = true;

  struct Case {
    const char* why;
    User user;
    const Group* group;
    const Policy* policy;
    std::string capability;
    bool allowed;
  };
  const Case cases[] = {
      {"a disabled user, even for a public code", disabled, nullptr, &vpn_public, "vpn.use", false},
      {"a user that must change its password, even for a public code", must_change, nullptr, &vpn_public,
       "vpn.use", false},
      {"a public policy grants without an entry", SignedIn(), nullptr, &vpn_public, "vpn.use", true},
      {"the user's own true entry", SignedIn({{"vpn.use", true}}), nullptr, &vpn_protected, "vpn.use", true},
      {"an unreadable policy falls back to the permissions", SignedIn({{"vpn.use", true}}), nullptr, nullptr,
       "vpn.use", true},
      {"no entry, protected policy", SignedIn(), nullptr, &vpn_protected, "vpn.use", false},
      {"through the group", SignedIn({}, "g1"), &group, &vpn_protected, "vpn.use", true},
      {"the user's false beats the group's true", SignedIn({{"vpn.use", false}}, "g1"), &group,
       &vpn_protected, "vpn.use", false},
      {"a missing group voids the user's own entries too", SignedIn({{"vpn.use", true}}, "g1"), nullptr,
       &vpn_protected, "vpn.use", false},
      {"a group record passed for a user without a group is not used", SignedIn(), &group, &vpn_protected,
       "vpn.use", false},
      {"a code outside the table, even when held", SignedIn({{"bogus.code", true}}), nullptr, nullptr,
       "bogus.code", false},
      {"the administrator keeps access-control.manage", admin, nullptr, nullptr, "access-control.manage",
       true},
      {"the administrator holds nothing else it was not given", admin, nullptr, nullptr, "audit.view", false},
      {"the administrator's own false does not take it away",
       [&] {
         User a = admin;
         a.Permissions = {{"access-control.manage", false}};
         return a;
       }(),
       nullptr, nullptr, "access-control.manage", true},
      {"an administrator that must change its password holds nothing", admin_must_change, nullptr, nullptr,
       "access-control.manage", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Allowed(c.user, c.group, c.policy, c.capability), c.allowed) << c.why;
  }

  EXPECT_TRUE(AllowedAnonymous(&vpn_public, "vpn.use"));
  EXPECT_FALSE(AllowedAnonymous(&vpn_protected, "vpn.use"));
  EXPECT_FALSE(AllowedAnonymous(nullptr, "vpn.use"));
  const Policy planted{"bogus.code", true, false};
  EXPECT_FALSE(AllowedAnonymous(&planted, "bogus.code"));
}

TEST(CapabilitiesTest, PermissionsReducedIgnoresPublicCodes) {
  const auto public_vpn = [](std::string_view code) { return code == "vpn.use"; };
  struct Case {
    const char* why;
    PermissionSet before;
    PermissionSet after;
    bool reduced;
  };
  const Case cases[] = {
      {"a protected code lost", {{"audit.view", true}}, {}, true},
      {"a protected code turned false", {{"audit.view", true}}, {{"audit.view", false}}, true},
      {"a public code lost", {{"vpn.use", true}}, {}, false},
      {"the same set",
       {{"audit.view", true}, {"vpn.use", true}},
       {{"audit.view", true}, {"vpn.use", true}},
       false},
      {"a code gained", {}, {{"audit.view", true}}, false},
      {"a false entry dropped", {{"audit.view", false}}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permissionsReduced(c.before, c.after, public_vpn), c.reduced) << c.why;
  }
  // A policy that cannot be read counts as not public.
  EXPECT_TRUE(permissionsReduced({{"vpn.use", true}}, {}, [](std::string_view) { return false; }));
}

TEST(CapabilitiesTest, EffectivePermissionsMergeGroupAndUser) {
  Group group;
  group.ID = "g1";
  group.Permissions = {{"vpn.use", true}, {"audit.view", false}, {"system.reboot", true}};
  User user = SignedIn({{"audit.view", true}, {"system.reboot", false}}, "g1");
  EXPECT_EQ(effectiveUserPermissions(user, &group),
            (PermissionSet{{"audit.view", true}, {"system.reboot", false}, {"vpn.use", true}}));
  EXPECT_TRUE(effectiveUserPermissions(user, nullptr).empty());
  user.BuiltIn = true;
  user.GroupID.clear();
  EXPECT_EQ(effectiveUserPermissions(user, nullptr),
            (PermissionSet{{"access-control.manage", true}, {"audit.view", true}, {"system.reboot", false}}));
}

// The one-code decision is the whole set's: for every code of the table, a
// user with and without its group (and the built-in administrator, whose own
// entry says no) is allowed exactly when the merged set holds the code.
TEST(CapabilitiesTest, AllowedDecidesAsTheEffectivePermissions) {
  Group group;
  group.ID = "g1";
  group.Permissions = {{"vpn.use", true}, {"audit.view", false}, {"system.reboot", true}};
  User grouped =
      SignedIn({{"audit.view", true}, {"system.reboot", false}, {"access-control.manage", false}}, "g1");
  User admin = grouped;
  admin.BuiltIn = true;
  User alone = grouped;
  alone.GroupID.clear();
  for (const CapabilityDefinition& row : CapabilityDefinitions) {
    for (const User* user : {&grouped, &admin, &alone}) {
      for (const Group* g : {static_cast<const Group*>(&group), static_cast<const Group*>(nullptr)}) {
        const PermissionSet effective = effectiveUserPermissions(*user, g);
        const auto it = effective.find(row.Code);
        EXPECT_EQ(Allowed(*user, g, nullptr, row.Code), it != effective.end() && it->second)
            << row.Code << (user->BuiltIn ? " admin" : "") << (user->GroupID.empty() ? " alone" : "")
            << (g == nullptr ? " no group" : "");
      }
    }
  }
}

}  // namespace
}  // namespace lumora::access_control::store
