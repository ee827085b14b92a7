// The data messages of a tunnel that the core acts on, and the records they
// carry.

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"

namespace lumora::app {

void to_json(nlohmann::ordered_json& j, const DiscoveredDevice& d) {
  j = nlohmann::ordered_json{{"ip", d.ip},
                             {"macAddress", d.macAddress},
                             {"vendor", d.vendor},
                             {"hostname", d.hostname},
                             {"networkInterface", d.networkInterface}};
}

}  // namespace lumora::app
