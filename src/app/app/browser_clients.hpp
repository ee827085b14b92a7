#pragma once

// The plain helpers beside the App's browser-client services: the choice of
// the network a fast VPN server shares, and the VPN client summary that may
// be shown to a page.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"

namespace lumora::app {

// The error of a requested network that is not shareable.
inline constexpr std::string_view kSharedNetworkUnavailable =
    "selected fast VPN shared network is unavailable";

// A subnet handed to the VPN, with whether it conflicts with the other
// side's networks. JSON: {"ip", "mask", "conflict"}.
struct SubnetWithConflict {
  std::string ip;
  std::string mask;
  bool conflict = false;
  friend bool operator==(const SubnetWithConflict&, const SubnetWithConflict&) = default;
};
void to_json(nlohmann::ordered_json& j, const SubnetWithConflict& s);

// The network the page asks a fast VPN server to share. JSON:
// {"interfaceName", "ip", "mask"}, the mask written as in the shareable list.
struct fastVpnSharedNetwork {
  std::string interfaceName;
  std::string ip;
  std::string mask;
};

// True when the selection is present and one of its fields is not blank.
bool fastVpnSharedNetworkRequested(const std::optional<fastVpnSharedNetwork>& selection);

struct SharedNetworkSelection {
  std::vector<std::string> interfaceNames;
  std::map<std::string, std::vector<SubnetWithConflict>> networks;
};
// The selected network when it is one of `available` (address and mask
// compared exactly after trimming, so "24" and "255.255.255.0" differ);
// empty when nothing is requested; kSharedNetworkUnavailable otherwise.
Result<SharedNetworkSelection> selectFastVpnSharedNetwork(
    const std::optional<fastVpnSharedNetwork>& selection,
    const std::map<std::string, std::vector<foundation::network_records::Subnet>>& available);

// The part of a VPN client connection record that a page may see:
// "connectionId", "supernodeUrl" (the record's own, else the first of its
// "supernodeUrls"), "supernodeVersion", "subnet", "serverIp", "clientIp",
// "webServerPort", "sslEnabled", "socketStatus", "socketAttempt",
// "socketMaxAttempts", "socketLatency", "socketQuality", "transport",
// "transportStatus", "observedPath", "fallbackReason", in this order, each
// but "sslEnabled" left out when empty or zero (a member of another type
// counts as empty). Never the secrets, certificates, routes or interfaces of
// the record. Null for a null record.
std::shared_ptr<const nlohmann::ordered_json> redactedVpnRuntimeConnection(
    const std::shared_ptr<const nlohmann::json>& data);

}  // namespace lumora::app
