// The runtime status that the local pages receive as "info", and the
// networks a fast VPN server may share with its client.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/browser_clients.hpp"
#include "app/app/records.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/network_records/ipv4.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/text/text.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {

namespace {

namespace records = foundation::network_records;
using foundation::text::TrimSpace;

constexpr std::string_view kHistoryObservationToken = "historyObservationToken";
constexpr std::string_view kErrorGettingInterfaces = "error-getting-interfaces";
constexpr std::string_view kFastVpnProtocol = "mobile-handoff-v1";
constexpr std::string_view kFastVpnRole = "runtime";
// The TAP device's name when the setup names none.
constexpr std::string_view kDefaultTapDevice = "zkl0";

// A prefix length: decimal digits only, 0 to 32.
bool PrefixLength(std::string_view mask) {
  if (mask.empty() || !std::all_of(mask.begin(), mask.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int value = 0;
  const auto [end, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), value);
  return ec == std::errc() && end == mask.data() + mask.size() && value <= 32;
}

}  // namespace

// ------------------------------------------------------- shareable networks

Result<std::map<std::string, std::vector<records::Subnet>>> App::fastVpnShareableNetworkInterfaces() {
  if (!components_.network) return Fail("network inventory is not available in this build");
  auto inventory = components_.network->Interfaces();
  if (!inventory) return std::move(inventory).error();
  const std::string tap =
      Setup_ && !Setup_->TapDevice.empty() ? Setup_->TapDevice : std::string(kDefaultTapDevice);
  std::map<std::string, std::vector<records::Subnet>> shareable;
  for (auto& [name, subnets] : *inventory) {
    if (name == tap) continue;
    if (Preferences_ && !isNotHiddenNetworkInterfaces(name)) continue;
    std::vector<records::Subnet> kept;
    for (const records::Subnet& subnet : subnets) {
      const std::string_view ip = TrimSpace(subnet.Ip);
      const std::string_view mask = TrimSpace(subnet.Mask);
      if (!PrefixLength(mask) || !records::IsIPv4(ip)) continue;
      kept.push_back({std::string(ip), std::string(mask)});
    }
    if (!kept.empty()) shareable.emplace(name, std::move(kept));
  }
  return shareable;
}

void to_json(nlohmann::ordered_json& j, const SubnetWithConflict& s) {
  j = nlohmann::ordered_json{{"ip", s.ip}, {"mask", s.mask}, {"conflict", s.conflict}};
}

bool fastVpnSharedNetworkRequested(const std::optional<fastVpnSharedNetwork>& selection) {
  return selection && (!TrimSpace(selection->interfaceName).empty() || !TrimSpace(selection->ip).empty() ||
                       !TrimSpace(selection->mask).empty());
}

Result<SharedNetworkSelection> selectFastVpnSharedNetwork(
    const std::optional<fastVpnSharedNetwork>& selection,
    const std::map<std::string, std::vector<records::Subnet>>& available) {
  if (!fastVpnSharedNetworkRequested(selection)) return SharedNetworkSelection{};
  const std::string name(TrimSpace(selection->interfaceName));
  const std::string_view ip = TrimSpace(selection->ip);
  const std::string_view mask = TrimSpace(selection->mask);
  const auto it = available.find(name);
  if (it != available.end()) {
    for (const records::Subnet& subnet : it->second) {
      if (subnet.Ip != ip || subnet.Mask != mask) continue;
      SharedNetworkSelection chosen;
      chosen.interfaceNames.push_back(name);
      chosen.networks[name].push_back({.ip = subnet.Ip, .mask = subnet.Mask, .conflict = false});
      return chosen;
    }
  }
  return Fail(std::string(kSharedNetworkUnavailable));
}

// ------------------------------------------------------------ info message

App::InfoMessage App::getInfoMessage(bool checkUpdates) {
  InfoMessage m;
  // The VPN status; its record is a copy of this message's own, so the
  // observation token goes from the copy and stays with the controller.
  m.vpn = vpnRuntimeStatus();
  if (m.vpn.clientConnectionData) {
    auto data = std::make_shared<nlohmann::json>(*m.vpn.clientConnectionData);
    if (data->is_object()) data->erase(std::string(kHistoryObservationToken));
    m.clientConnectionData = std::move(data);
  }
  m.clientConnectionsAmount = m.vpn.clientConnectionsAmount;
  m.serverConnectionsAmount = m.vpn.serverConnectionsAmount;
  // The version, capabilities, last update result, update compatibility and local web UI URL.
  m.version = fmt::format("{}.{}.{}", application_.version.Major, application_.version.Minor,
                          application_.version.Patch);
  m.capabilities = lumoraCapabilitySnapshot();
  m.lastUpdateResult = latestUpdateResult();
  m.updateCompatibility = UpdateCompatibility();
  if (webServer_) m.localWebUiUrl = webServer_->LocalUIURL();
  // The network interfaces Fast VPN can share.
  if (auto networks = fastVpnShareableNetworkInterfaces(); networks) {
    m.fastVpnNetworkInterfaces = std::move(networks).value();
  } else {
    foundation::logger::Info("Error getting Fast VPN network interfaces");
    foundation::logger::Error(networks.error());
    m.fastVpnNetworkInterfacesError = std::string(kErrorGettingInterfaces);
  }
  // The available updates (checked now when asked) and the newest release.
  const UpdateCheckSnapshot snapshot =
      checkUpdates && updater_ ? checkUpdatesAvailable(Context()) : updateCheckSnapshot();
  for (const auto& [channel, release] : snapshot.available) m.updateReleases[channel] = release.Version;
  if (updater_) {
    const auto [channel, release] = updater_->GetLatest(snapshot.available);
    if (!channel.empty() && snapshot.available.contains(channel)) {
      m.updateVersion = release.Version;
      m.updateReleaseChannel = channel;
      m.updateReleaseVersion = release.Version;
    }
  }
  m.updateCheck = snapshot.status;
  return m;
}

void to_json(nlohmann::ordered_json& j, const App::InfoMessage& m) {
  j = nlohmann::ordered_json::object();
  j["version"] = m.version;
  if (!m.localWebUiUrl.empty()) j["localWebUiUrl"] = m.localWebUiUrl;
  if (!m.capabilities.empty()) j["capabilities"] = m.capabilities;
  j["updateCompatibility"] = m.updateCompatibility;
  j["fastVpn"] = {{"protocol", kFastVpnProtocol}, {"client", kFastVpnRole}, {"server", kFastVpnRole}};
  if (!m.fastVpnNetworkInterfaces.empty()) j["fastVpnNetworkInterfaces"] = m.fastVpnNetworkInterfaces;
  if (!m.fastVpnNetworkInterfacesError.empty())
    j["fastVpnNetworkInterfacesError"] = m.fastVpnNetworkInterfacesError;
  if (!m.updateVersion.empty()) j["updateVersion"] = m.updateVersion;
  j["updateRelease"] = {{"channel", m.updateReleaseChannel}, {"version", m.updateReleaseVersion}};
  if (!m.updateReleases.empty()) j["updateReleases"] = m.updateReleases;
  j["updateCheck"] = m.updateCheck;
  if (m.lastUpdateResult) j["lastUpdateResult"] = *m.lastUpdateResult;
  j["vpn"] = m.vpn;
  j["clientConnectionData"] = m.clientConnectionData ? nlohmann::ordered_json(*m.clientConnectionData)
                                                     : nlohmann::ordered_json(nullptr);
  j["clientConnectionsAmount"] = m.clientConnectionsAmount;
  j["serverConnectionsAmount"] = m.serverConnectionsAmount;
}

}  // namespace lumora::app
