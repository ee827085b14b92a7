#pragma once

// POST "/preferences": the web interface's one way to change the runtime's
// preferences (see preferences_endpoint.cpp for the two phases of a
// request).

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/endpoint/endpoint.hpp"
#include "app/network_rules/network_rules.hpp"
#include "foundation/base/result.hpp"
#include "webserver/http/http.hpp"

namespace lumora::foundation::features {
class Features;
}  // namespace lumora::foundation::features
namespace lumora::foundation::preferences {
class Preferences;
}  // namespace lumora::foundation::preferences

namespace lumora::app::preferences_endpoint {

// What a change of the preferences reaches beyond the preferences record.
class Host {
 public:
  virtual ~Host() = default;
  // Seals a secret in the access control's vault (fails without a store).
  virtual Status PutSecret(std::string_view name, std::string_view plaintext) = 0;
  // Calls `write` with the device's secret key, under the lock that keeps
  // the key and the gateway lists stored under it together; its result.
  virtual bool WithDeviceKey(const std::function<bool(const std::string& key)>& write) = 0;
  // The TCP ports the runtime's own web servers hold now.
  virtual std::vector<std::int64_t> HeldPorts() = 0;
  // Hands the new updater channel to the updater (nothing without one).
  virtual void SetUpdaterChannel(const std::string& channel) = 0;
};

struct Config {
  foundation::preferences::Preferences& preferences;
  // The web API's access checks; null answers 503.
  endpoint::Access* access = nullptr;
  // The feature switches; null turns every switched group off.
  std::shared_ptr<foundation::features::Features> features;
  // Null in a build without the network configuration.
  network_rules::NetworkRules* rules = nullptr;
  // The setup's RPC and discovery ports, the fallbacks of the preferences.
  std::string setupRpcPort;
  std::string setupUdpBroadcastPort;
  // Held exclusively by a request for its whole run, shared by the readers
  // that copy the preferences ("/device"): writers never interleave and a
  // reader sees one writer's whole change. Taken before the device key's
  // lock (Host::WithDeviceKey).
  std::shared_mutex& writers;
};

class PreferencesEndpoint {
 public:
  // Everything given must outlive the endpoint.
  PreferencesEndpoint(Config config, Host& host);
  PreferencesEndpoint(const PreferencesEndpoint&) = delete;
  PreferencesEndpoint& operator=(const PreferencesEndpoint&) = delete;

  // A partial preferences record, each key present checked against the
  // caller's capabilities, validated, applied to the running system where
  // it acts at once, and saved. Every check that can refuse the request
  // runs before the first change, so a refused request changes nothing.
  void ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r);

 private:
  struct Request;
  Config config_;
  Host& host_;
};

// Whether a port test says the TCP or UDP port is free (see
// netconfig::ports::IsPortFreeAll).
using PortFreeCheck = std::function<Result<bool>(std::string_view protocol, std::int64_t port)>;

// Whether `port` may become the configurable TCP port called `name`: in
// 1..65535 (else 400 "<name> must be between 1 and 65535"), and one of
// `allowedPorts` (ports the runtime itself holds) or free by `isPortFree`
// (the real port test when empty): a failed test answers 500 "Error
// checking <name>", a taken port 409 "<name> is already in use". On false
// the request has been answered.
bool validateConfigurableTcpPort(webserver::http::ResponseWriter& w, std::string_view name, std::int64_t port,
                                 const std::vector<std::int64_t>& allowedPorts,
                                 const PortFreeCheck& isPortFree = {});

// The port a preference names when above 0, else the fallback text
// (surrounding white space removed) read as a decimal integer, 0 when it is
// not one.
std::int64_t configuredPreferencePort(std::int64_t preferenceValue, std::string_view fallback);

}  // namespace lumora::app::preferences_endpoint
