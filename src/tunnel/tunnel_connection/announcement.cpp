#include "tunnel/tunnel_connection/announcement.hpp"

#include "foundation/preferences/items.hpp"
#include "tunnel/capabilities/capabilities.hpp"

namespace lumora::tunnel::tunnel_connection {

namespace tc = capabilities;

void to_json(nlohmann::ordered_json& j, const RuntimeCapabilities& c) {
  j = nlohmann::ordered_json::object();
  j["remoteDesktop"] = c.remoteDesktop;
  j["remoteDesktopInteraction"] = c.remoteDesktopInteraction;
  j["fileTransfer"] = c.fileTransfer;
  j["fileTransferRead"] = c.fileTransferRead;
  j["fileTransferWrite"] = c.fileTransferWrite;
  j["remoteConsole"] = c.remoteConsole;
  j["runtimeLogs"] = c.runtimeLogs;
  j["taskManager"] = c.taskManager;
  j["vncGateways"] = c.vncGateways;
  j["rdpGateways"] = c.rdpGateways;
  j["webBookmarks"] = c.webBookmarks;
  j["networkDiscovery"] = c.networkDiscovery;
  if (!c.remoteDesktopCursorProtocol.empty())
    j["remoteDesktopCursorProtocol"] = c.remoteDesktopCursorProtocol;
  if (!c.remoteDesktopAnnotations.empty()) j["remoteDesktopAnnotations"] = c.remoteDesktopAnnotations;
  if (!c.remoteDesktopAllDisplays.empty()) j["remoteDesktopAllDisplays"] = c.remoteDesktopAllDisplays;
}

RuntimeCapabilities ComputeRuntimeCapabilities(const CapabilityInputs& in) {
  const auto right = [&](std::string_view code) { return in.allowed && in.allowed(code); };
  RuntimeCapabilities c;
  c.remoteDesktop = right(tc::kRemoteDesktop);
  c.remoteDesktopInteraction = in.remoteDesktopInteraction && right(tc::kRemoteDesktopInteraction);
  c.fileTransferRead = in.fileTransferRead;
  c.fileTransferWrite = in.fileTransferWrite;
  c.fileTransfer = in.fileTransferRead || in.fileTransferWrite;
  c.remoteConsole = in.remoteConsoleEnabled && right(tc::kRemoteConsole);
  c.runtimeLogs = right(tc::kRuntimeLogs);
  c.taskManager = in.remoteConsoleEnabled && right(tc::kTaskManager);
  c.vncGateways = right(tc::kVncGateways);
  c.rdpGateways = right(tc::kRdpGateways);
  c.webBookmarks = right(tc::kWebBookmarks);
  c.networkDiscovery = right(tc::kNetworkDiscovery);
  if (c.remoteDesktop) {
    c.remoteDesktopCursorProtocol = kCursorProtocolSeparate;
    c.remoteDesktopAllDisplays = kAllDisplaysHorizontal;
  }
  if (c.remoteDesktopInteraction) {
    c.remoteDesktopAnnotations = in.overlayAvailable ? kAnnotationsPhysical : kAnnotationsLumoraOnly;
  }
  return c;
}

std::vector<foundation::network_records::VncGateway> ParseVncGatewayList(std::string_view text,
                                                                         std::string_view secretKey) {
  return foundation::preferences::ParseVncGatewayList(text, secretKey);
}

std::vector<foundation::network_records::RdpGateway> ParseRdpGatewayList(std::string_view text,
                                                                         std::string_view secretKey) {
  return foundation::preferences::ParseRdpGatewayList(text, secretKey);
}

std::vector<foundation::network_records::WebBookmark> ParseWebBookmarkList(std::string_view text) {
  return foundation::preferences::ParseList<foundation::network_records::WebBookmark>(
      text, &foundation::preferences::ParseWebBookmark);
}

}  // namespace lumora::tunnel::tunnel_connection
