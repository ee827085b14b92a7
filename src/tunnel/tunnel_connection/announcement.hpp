#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/network_records/records.hpp"

// What a tunnel tells the browser when its peer connects: the gateway and
// bookmark lists the user may use and the features the session offers.
namespace lumora::tunnel::tunnel_connection {

inline constexpr std::string_view kTypeVncGateways = "vnc-gateways";
inline constexpr std::string_view kTypeRdpGateways = "rdp-gateways";
inline constexpr std::string_view kTypeWebBookmarks = "web-bookmarks";
inline constexpr std::string_view kTypeRuntimeCapabilities = "runtime-capabilities";

inline constexpr std::string_view kCursorProtocolSeparate = "separate-v1";
inline constexpr std::string_view kAnnotationsPhysical = "physical-v1";
inline constexpr std::string_view kAnnotationsLumoraOnly = "lumora-only-v1";
inline constexpr std::string_view kAllDisplaysHorizontal = "horizontal-v1";

// The message of "runtime-capabilities". The twelve switches are always
// sent; the three texts are left out when empty.
struct RuntimeCapabilities {
  bool remoteDesktop = false;
  bool remoteDesktopInteraction = false;
  bool fileTransfer = false;
  bool fileTransferRead = false;
  bool fileTransferWrite = false;
  bool remoteConsole = false;
  bool runtimeLogs = false;
  bool taskManager = false;
  bool vncGateways = false;
  bool rdpGateways = false;
  bool webBookmarks = false;
  bool networkDiscovery = false;
  std::string remoteDesktopCursorProtocol;
  std::string remoteDesktopAnnotations;
  std::string remoteDesktopAllDisplays;

  friend bool operator==(const RuntimeCapabilities&, const RuntimeCapabilities&) = default;
};

void to_json(nlohmann::ordered_json& j, const RuntimeCapabilities& c);

// What the capabilities are computed from.
struct CapabilityInputs {
  // The tunnel's capability check for one code.
  std::function<bool(std::string_view code)> allowed;
  bool fileTransferRead = false;
  bool fileTransferWrite = false;
  bool remoteDesktopInteraction = false;  // the device allows remote input
  bool remoteConsoleEnabled = false;      // the device allows console tools
  bool overlayAvailable = false;          // an on-screen overlay can be shown
};

RuntimeCapabilities ComputeRuntimeCapabilities(const CapabilityInputs& in);

// The gateway and bookmark lists of the announcement, from their preference
// texts (the gateway passwords decrypted with the key they are stored under,
// "" for plain text). Items that do not read are left out; order is kept.
std::vector<foundation::network_records::VncGateway> ParseVncGatewayList(std::string_view text,
                                                                         std::string_view secretKey);
std::vector<foundation::network_records::RdpGateway> ParseRdpGatewayList(std::string_view text,
                                                                         std::string_view secretKey);
std::vector<foundation::network_records::WebBookmark> ParseWebBookmarkList(std::string_view text);

}  // namespace lumora::tunnel::tunnel_connection
