#pragma once

// The record a runtime answers a discovery search with ("found"), as it
// travels in the datagram's "message" and as the searcher keeps it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"

namespace lumora::app::udp_broadcast {

// One subnet of an answering runtime ("ip" and "mask" at the top level of
// its object), and whether the searcher heard an answer from that very
// address ("verified", left out when false).
struct VerifiedSubnet : foundation::network_records::Subnet {
  bool verified = false;
  friend bool operator==(const VerifiedSubnet&, const VerifiedSubnet&) = default;
};

// A runtime on the local network as it describes itself. The JSON keys are
// the member names, in this order.
struct NearRuntime {
  std::vector<std::string> macAddress;
  // The system-information JSON text of the device description.
  std::string systemInfo;
  // "<major>.<minor>.<patch>".
  std::string version;
  // The device id; 0 while the runtime is not registered.
  std::int64_t id = 0;
  std::string hostname;
  // Interface name -> IP address text -> that subnet.
  std::map<std::string, std::map<std::string, VerifiedSubnet>> networkInterfaces;
  // The port on which its main web server really listens.
  std::int64_t webServerPort = 0;
  bool sslEnabled = false;
  friend bool operator==(const NearRuntime&, const NearRuntime&) = default;
};

void to_json(nlohmann::ordered_json& j, const VerifiedSubnet& subnet);
void to_json(nlohmann::ordered_json& j, const NearRuntime& runtime);

// Reads a record from the JSON value an answer carries. Members that are
// absent or null keep their zero value, unknown members are ignored; an
// object member of the wrong type (a text where a number belongs, a number
// with a fraction or out of range for an id or port) fails with a text that
// names it. A value that is not an object fails too, except null, which is
// the empty record.
Result<NearRuntime> ParseNearRuntime(const nlohmann::ordered_json& j);

}  // namespace lumora::app::udp_broadcast
