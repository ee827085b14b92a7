#include "tunnel/capabilities/capabilities.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace lumora::tunnel::capabilities {
namespace {

using Map = std::optional<CapabilityMap>;
using List = std::optional<PermissionCodes>;

// A tunnel configuration with the fields the checks read.
struct Config {
  bool RemoteDesktopInteraction = true;
  bool RemoteConsoleEnabled = true;
  List UserPermissionCodes;
  Map UserCapabilities;
};

TEST(CapabilityAllowedTest, RuleTable) {
  struct Case {
    const char* name;
    Map map;
    List list;
    std::string_view code;
    bool want;
  };
  const Case cases[] = {
      {"neither form allows", std::nullopt, std::nullopt, kRemoteDesktop, true},
      {"neither form allows any text", std::nullopt, std::nullopt, "anything", true},
      {"map true", CapabilityMap{{"remote-desktop", true}}, std::nullopt, kRemoteDesktop, true},
      {"map false", CapabilityMap{{"remote-desktop", false}}, std::nullopt, kRemoteDesktop, false},
      {"code missing from map", CapabilityMap{{"vnc-gateways", true}}, std::nullopt, kRemoteDesktop, false},
      {"empty map refuses", CapabilityMap{}, std::nullopt, kRemoteDesktop, false},
      {"list holds code", std::nullopt, PermissionCodes{"vnc-gateways", "remote-desktop"}, kRemoteDesktop,
       true},
      {"list lacks code", std::nullopt, PermissionCodes{"vnc-gateways"}, kRemoteDesktop, false},
      {"empty list refuses", std::nullopt, PermissionCodes{}, kRemoteDesktop, false},
      {"list compares case", std::nullopt, PermissionCodes{"Remote-Desktop"}, kRemoteDesktop, false},
      {"map compares case", CapabilityMap{{"REMOTE-DESKTOP", true}}, std::nullopt, kRemoteDesktop, false},
      {"list needs the whole code", std::nullopt, PermissionCodes{"remote-desktop "}, kRemoteDesktop, false},
      {"map decides over list (refuse)", CapabilityMap{}, PermissionCodes{"remote-desktop"}, kRemoteDesktop,
       false},
      {"map decides over list (allow)", CapabilityMap{{"remote-desktop", true}}, PermissionCodes{},
       kRemoteDesktop, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CapabilityAllowed(c.map, c.list, c.code), c.want) << c.name;
  }
}

TEST(CapabilityAllowedTest, AnyOverTheSessionRequestCodes) {
  struct Case {
    const char* name;
    Map map;
    List list;
    bool want;
  };
  const Case cases[] = {
      {"neither form", std::nullopt, std::nullopt, true},
      {"empty map", CapabilityMap{}, std::nullopt, false},
      {"empty list", std::nullopt, PermissionCodes{}, false},
      {"last code alone", CapabilityMap{{"remote-desktop", false}, {"network-discovery", true}}, std::nullopt,
       true},
      {"listed web bookmarks", std::nullopt, PermissionCodes{"web-bookmarks"}, true},
      // Reading files is allowed by this map, yet the request is refused:
      // the directional codes are not session request codes.
      {"only directional read", CapabilityMap{{"file-transfer-read", true}}, std::nullopt, false},
      {"only directional in list", std::nullopt, PermissionCodes{"file-transfer-write"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnyCapabilityAllowed(c.map, c.list, kSessionRequestCodes), c.want) << c.name;
  }
  EXPECT_FALSE(AnyCapabilityAllowed(std::nullopt, std::nullopt, std::span<const std::string_view>()))
      << "no codes: none holds";
  EXPECT_TRUE(AnyCapabilityAllowed(CapabilityMap{{"a", false}, {"b", true}}, std::nullopt, {"a", "b"}));
}

TEST(FileTransferTest, DirectionalTable) {
  struct Case {
    const char* name;
    Map map;
    List list;
    bool read;
    bool write;
    bool any;
  };
  const Case cases[] = {
      {"neither form", std::nullopt, std::nullopt, true, true, true},
      {"empty map", CapabilityMap{}, std::nullopt, false, false, false},
      {"empty list", std::nullopt, PermissionCodes{}, false, false, false},
      {"read key decides, write falls back",
       CapabilityMap{{"file-transfer-read", true}, {"file-transfer", false}}, std::nullopt, true, false,
       true},
      {"write key decides, read falls back",
       CapabilityMap{{"file-transfer-write", false}, {"file-transfer", true}}, std::nullopt, true, false,
       true},
      {"only write key", CapabilityMap{{"file-transfer-write", true}}, std::nullopt, false, true, true},
      {"general code in map", CapabilityMap{{"file-transfer", true}}, std::nullopt, true, true, true},
      {"list is searched for the general code only", std::nullopt, PermissionCodes{"file-transfer-read"},
       false, false, false},
      {"general code in list", std::nullopt, PermissionCodes{"file-transfer"}, true, true, true},
      {"map decides over list", CapabilityMap{}, PermissionCodes{"file-transfer"}, false, false, false},
  };
  for (const Case& c : cases) {
    const Config config{.UserPermissionCodes = c.list, .UserCapabilities = c.map};
    EXPECT_EQ(fileTransferReadAllowed(&config), c.read) << c.name;
    EXPECT_EQ(fileTransferWriteAllowed(&config), c.write) << c.name;
    EXPECT_EQ(fileTransferAnyAllowed(&config), c.any) << c.name;
  }
}

TEST(FeatureChecksTest, SwitchesAndRights) {
  struct Case {
    const char* name;
    bool interaction;
    bool console;
    Map map;
    bool remoteDesktop;
    bool remoteInput;
    bool remoteConsole;
    bool taskManager;
  };
  const CapabilityMap all{{"remote-desktop", true},
                          {"remote-desktop-interaction", true},
                          {"remote-console", true},
                          {"task-manager", true}};
  const Case cases[] = {
      {"all rights, switches on", true, true, all, true, true, true, true},
      {"console switch off", true, false, all, true, true, false, false},
      {"interaction switch off", false, true, all, true, false, true, true},
      {"no rights", true, true, CapabilityMap{}, false, false, false, false},
      {"absent rights, switches on", true, true, std::nullopt, true, true, true, true},
      {"absent rights, switches off", false, false, std::nullopt, true, false, false, false},
      {"task manager without console right", true, true, CapabilityMap{{"task-manager", true}}, false, false,
       false, true},
  };
  for (const Case& c : cases) {
    const Config config{.RemoteDesktopInteraction = c.interaction,
                        .RemoteConsoleEnabled = c.console,
                        .UserCapabilities = c.map};
    EXPECT_EQ(remoteDesktopAllowed(&config), c.remoteDesktop) << c.name;
    EXPECT_EQ(remoteDesktopInteractionAllowed(&config), c.remoteInput) << c.name;
    EXPECT_EQ(remoteConsoleAllowed(&config), c.remoteConsole) << c.name;
    EXPECT_EQ(taskManagerAllowed(&config), c.taskManager) << c.name;
  }
}

TEST(FeatureChecksTest, MissingConfigAllowsRightsButNoSwitchedFeature) {
  const Config* none = nullptr;
  EXPECT_TRUE(CapabilityAllowed(none, kVncGateways));
  EXPECT_TRUE(remoteDesktopAllowed(none));
  EXPECT_TRUE(fileTransferReadAllowed(none));
  EXPECT_TRUE(fileTransferWriteAllowed(none));
  EXPECT_TRUE(fileTransferAnyAllowed(none));
  // These also need a device switch, which a missing configuration does
  // not turn on.
  EXPECT_FALSE(remoteDesktopInteractionAllowed(none));
  EXPECT_FALSE(remoteConsoleAllowed(none));
  EXPECT_FALSE(taskManagerAllowed(none));
}

}  // namespace
}  // namespace lumora::tunnel::capabilities
