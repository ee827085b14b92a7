#pragma once

// GET "/device": the web interface's main read of the runtime. One JSON
// object with the preferences, the feature and build flags, the general
// runtime status and the device section, each part (and each preference
// key) only as far as the caller's capabilities reach.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/endpoint/endpoint.hpp"
#include "app/network_rules/network_rules.hpp"
#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/preferences/preferences.hpp"
#include "webserver/http/http.hpp"

namespace lumora::foundation::clock {
class Clock;
}  // namespace lumora::foundation::clock
namespace lumora::netconfig::network {
class NetworkInventory;
}  // namespace lumora::netconfig::network

namespace lumora::app::device_status {

// The values "/device" takes from the runtime's shared records, in one
// consistent copy.
struct Records {
  foundation::preferences::Values preferences;
  std::int32_t deviceId = 0;
  std::string devicePassword;
  std::string secretKey;
  bool logged = false;
  bool dhcpServer = false;
  bool ntpServer = false;
  bool apn = false;
  bool discoverDevices = false;
  int webServerPort = 0;
  std::string localWebUiUrl;
  int localWebServerPort = 0;
  // The inventory's entries shown as VPN interfaces by interface name, in
  // ascending order of names.
  std::vector<std::pair<std::string, foundation::network_records::NetworkInterface>> vpnInterfaces;
};

// The updater's view for the general section.
struct UpdateView {
  // The available release of each channel: channel to version.
  std::map<std::string, std::string> releases;
  // The release the updater would take; empty without one.
  std::string latestChannel;
  std::string latestVersion;
  // The checker's status, the host's compatibility record and the stored
  // result of the latest attempt (none without one), as their JSON.
  nlohmann::ordered_json check;
  nlohmann::ordered_json compatibility;
  std::optional<nlohmann::ordered_json> lastResult;
};

// What "/device" reads of the rest of the runtime, at each request.
class Source {
 public:
  virtual ~Source() = default;
  // The shared records in one consistent copy: taken under the locks that
  // keep a preferences change, the gateway lists and the device's key
  // together. With `withVpnInterfaces` the VPN interfaces are taken from
  // `inventory` (entries may be moved out of it).
  virtual Records Copy(std::map<std::string, foundation::network_records::NetworkInterface>& inventory,
                       bool withVpnInterfaces) = 0;
  // "<major>.<minor>.<patch>" and the build's "<os>/<arch>".
  virtual std::string Version() = 0;
  virtual std::string Platform() = 0;
  virtual UpdateView Updates() = 0;
  // The VPN roles' status (its JSON) and the number of native sessions.
  virtual nlohmann::ordered_json VpnStatus() = 0;
  virtual std::size_t ControlConnections() = 0;
  virtual std::string SystemInfo() = 0;
};

struct Config {
  // The web API's access checks; null answers 503.
  endpoint::Access* access = nullptr;
  // Null in a build without them.
  netconfig::network::NetworkInventory* inventory = nullptr;
  network_rules::NetworkRules* rules = nullptr;
  bool serviceExists = false;
  // The setup's RPC and discovery ports, the fallbacks of the preferences.
  std::string setupRpcPort;
  std::string setupUdpBroadcastPort;
};

class DeviceEndpoint {
 public:
  // Everything given must outlive the endpoint.
  DeviceEndpoint(Config config, Source& source, foundation::clock::Clock& clock);
  DeviceEndpoint(const DeviceEndpoint&) = delete;
  DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;

  void ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r);

 private:
  // The list's JSON text from the cache, else made by `make` and kept.
  Result<std::shared_ptr<const std::string>> ListJSON(std::string_view member, const std::string& stored,
                                                      const std::string& key,
                                                      const std::function<Result<std::string>()>& make);

  const Config config_;
  Source& source_;
  foundation::clock::Clock& clock_;
  // The JSON texts made of stored lists, each kept with the setting's text
  // (and the device key) it was made from, so that an unchanged list is not
  // read again at every request. Lists carrying gateway passwords are never
  // kept.
  struct ListText {
    std::string stored;
    std::string key;
    std::shared_ptr<const std::string> json;
  };
  std::mutex listsMu_;
  std::map<std::string, ListText, std::less<>> lists_;  // guarded by listsMu_
};

}  // namespace lumora::app::device_status
