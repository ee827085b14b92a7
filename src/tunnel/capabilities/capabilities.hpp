#pragma once

#include <array>
#include <concepts>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The rights of a tunnel user. A tunnel carries them in one of two forms: a
// capability map (code -> bool) or a list of permission codes. Each form is
// either absent or present, and a present form may be empty:
//   - a present map decides alone (a code missing from it is refused);
//   - else a present list must contain the code (exact text comparison);
//   - else everything is allowed.
// So an empty present form refuses everything and an absent one allows
// everything. Every feature of a tunnel is decided by this one rule.
namespace lumora::tunnel::capabilities {

// The tunnel capability codes, with the feature each one guards.
inline constexpr std::string_view kRemoteDesktop = "remote-desktop";  // screens, cursor channel, all displays
inline constexpr std::string_view kRemoteDesktopInteraction =
    "remote-desktop-interaction";                                              // input, clipboard
inline constexpr std::string_view kFileTransfer = "file-transfer";             // both directions
inline constexpr std::string_view kFileTransferRead = "file-transfer-read";    // reading, downloads
inline constexpr std::string_view kFileTransferWrite = "file-transfer-write";  // changes, uploads
inline constexpr std::string_view kRemoteConsole = "remote-console";           // console and terminal
inline constexpr std::string_view kTaskManager = "task-manager";
inline constexpr std::string_view kRuntimeLogs = "runtime-logs";
inline constexpr std::string_view kVncGateways = "vnc-gateways";
inline constexpr std::string_view kRdpGateways = "rdp-gateways";
inline constexpr std::string_view kWebBookmarks = "web-bookmarks";
inline constexpr std::string_view kNetworkDiscovery = "network-discovery";

// A cloud session request is refused unless at least one of these holds,
// tested in this order. The directional file-transfer codes are not among
// them.
inline constexpr std::array<std::string_view, 10> kSessionRequestCodes = {
    kRemoteDesktop, kRemoteDesktopInteraction,
    kFileTransfer,  kRemoteConsole,
    kTaskManager,   kRuntimeLogs,
    kVncGateways,   kRdpGateways,
    kWebBookmarks,  kNetworkDiscovery,
};

using CapabilityMap = std::map<std::string, bool>;
using PermissionCodes = std::vector<std::string>;

// The rule above for one code.
bool CapabilityAllowed(const std::optional<CapabilityMap>& capabilities,
                       const std::optional<PermissionCodes>& permissionCodes, std::string_view code);

// True when CapabilityAllowed holds for at least one of the codes.
bool AnyCapabilityAllowed(const std::optional<CapabilityMap>& capabilities,
                          const std::optional<PermissionCodes>& permissionCodes,
                          std::span<const std::string_view> codes);
inline bool AnyCapabilityAllowed(const std::optional<CapabilityMap>& capabilities,
                                 const std::optional<PermissionCodes>& permissionCodes,
                                 std::initializer_list<std::string_view> codes) {
  return AnyCapabilityAllowed(capabilities, permissionCodes,
                              std::span<const std::string_view>(codes.begin(), codes.size()));
}

// The file-transfer rule for `code` (kFileTransferRead or
// kFileTransferWrite): a present map decides by `code` when it has that key,
// else by kFileTransfer (missing: refused); else a present list must contain
// kFileTransfer (the directional codes are never looked for in a list); else
// allowed.
bool directionalFileTransferAllowed(const std::optional<CapabilityMap>& capabilities,
                                    const std::optional<PermissionCodes>& permissionCodes,
                                    std::string_view code);

// A tunnel configuration as the feature checks read it: the user's two
// rights forms and the device's switches for remote input and for the
// console.
template <typename C>
concept TunnelRightsConfig = requires(const C& c) {
  { c.UserCapabilities } -> std::convertible_to<const std::optional<CapabilityMap>&>;
  { c.UserPermissionCodes } -> std::convertible_to<const std::optional<PermissionCodes>&>;
  { c.RemoteDesktopInteraction } -> std::convertible_to<bool>;
  { c.RemoteConsoleEnabled } -> std::convertible_to<bool>;
};

// The checks of one tunnel. `config` is the tunnel's configuration, null for
// a missing tunnel or a tunnel without one: the rights checks then allow,
// and the checks that also need a device switch refuse (the switch is off).

template <TunnelRightsConfig C>
bool CapabilityAllowed(const C* config, std::string_view code) {
  return config == nullptr || CapabilityAllowed(config->UserCapabilities, config->UserPermissionCodes, code);
}

template <TunnelRightsConfig C>
bool directionalFileTransferAllowed(const C* config, std::string_view code) {
  return config == nullptr ||
         directionalFileTransferAllowed(config->UserCapabilities, config->UserPermissionCodes, code);
}

template <TunnelRightsConfig C>
bool remoteDesktopAllowed(const C* config) {
  return CapabilityAllowed(config, kRemoteDesktop);
}

template <TunnelRightsConfig C>
bool remoteDesktopInteractionAllowed(const C* config) {
  return config != nullptr && config->RemoteDesktopInteraction &&
         CapabilityAllowed(config, kRemoteDesktopInteraction);
}

template <TunnelRightsConfig C>
bool remoteConsoleAllowed(const C* config) {
  return config != nullptr && config->RemoteConsoleEnabled && CapabilityAllowed(config, kRemoteConsole);
}

// The task manager is switched together with the console.
template <TunnelRightsConfig C>
bool taskManagerAllowed(const C* config) {
  return config != nullptr && config->RemoteConsoleEnabled && CapabilityAllowed(config, kTaskManager);
}

template <TunnelRightsConfig C>
bool fileTransferReadAllowed(const C* config) {
  return directionalFileTransferAllowed(config, kFileTransferRead);
}

template <TunnelRightsConfig C>
bool fileTransferWriteAllowed(const C* config) {
  return directionalFileTransferAllowed(config, kFileTransferWrite);
}

// Read is decided first; write is looked at only when read is refused.
template <TunnelRightsConfig C>
bool fileTransferAnyAllowed(const C* config) {
  return fileTransferReadAllowed(config) || fileTransferWriteAllowed(config);
}

}  // namespace lumora::tunnel::capabilities
