#include "tunnel/tunnel_connection/announcement.hpp"

#include "foundation/preferences/items.hpp"

namespace lumora::tunnel_connection {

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
  c.remoteDesktop = right("remote-desktop");
  c.remoteDesktopInteraction = in.remoteDesktopInteraction && right("remote-desktop-interaction");
  c.fileTransferRead = in.fileTransferRead;
  c.fileTransferWrite = in.fileTransferWrite;
  c.fileTransfer = in.fileTransferRead || in.fileTransferWrite;
  c.remoteConsole = in.remoteConsoleEnabled && right("remote-console");
  c.runtimeLogs = right("runtime-logs");
  c.taskManager = in.remoteConsoleEnabled && right("task-manager");
  c.vncGateways = right("vnc-gateways");
  c.rdpGateways = right("rdp-gateways");
  c.webBookmarks = right("web-bookmarks");
  c.networkDiscovery = right("network-discovery");
  if (c.remoteDesktop) {
    c.remoteDesktopCursorProtocol = kCursorProtocolSeparate;
    c.remoteDesktopAllDisplays = kAllDisplaysHorizontal;
  }
  if (c.remoteDesktopInteraction) {
    c.remoteDesktopAnnotations = in.overlayAvailable ? kAnnotationsPhysical : kAnnotationsLumoraOnly;
  }
  return c;
}

std::vector<network::VncGateway> ParseVncGatewayList(std::string_view text) {
  return preferences::ParseList<network::VncGateway>(text, &preferences::ParseVncGateway);
}

std::vector<network::RdpGateway> ParseRdpGatewayList(std::string_view text) {
  return preferences::ParseList<network::RdpGateway>(text, &preferences::ParseRdpGateway);
}

std::vector<network::WebBookmark> ParseWebBookmarkList(std::string_view text) {
  return preferences::ParseList<network::WebBookmark>(text, &preferences::ParseWebBookmark);
}

}  // namespace lumora::tunnel_connection
