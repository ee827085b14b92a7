#include "app/udp_broadcast/near_runtime.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace lumora::app::udp_broadcast {
namespace {

using Json = nlohmann::ordered_json;

Error WrongType(std::string_view member, std::string_view expected) {
  return Error("near runtime: " + std::string(member) + " is not " + std::string(expected));
}

// The member's value; null when absent.
const Json& Member(const Json& object, std::string_view name) {
  static const Json kNull;
  const auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

Status ReadText(const Json& object, std::string_view name, std::string& out) {
  const Json& v = Member(object, name);
  if (v.is_null()) return Ok();
  if (!v.is_string()) return WrongType(name, "a text");
  out = v.get<std::string>();
  return Ok();
}

Status ReadBool(const Json& object, std::string_view name, bool& out) {
  const Json& v = Member(object, name);
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return WrongType(name, "true or false");
  out = v.get<bool>();
  return Ok();
}

Status ReadInteger(const Json& object, std::string_view name, std::int64_t& out) {
  const Json& v = Member(object, name);
  if (v.is_null()) return Ok();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return Ok();
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return Ok();
  }
  return WrongType(name, "a whole number in range");
}

Status ReadSubnet(const Json& v, std::string_view where, VerifiedSubnet& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return WrongType(where, "an object");
  LUMORA_TRY(ReadText(v, "ip", out.Ip));
  LUMORA_TRY(ReadText(v, "mask", out.Mask));
  return ReadBool(v, "verified", out.verified);
}

Status ReadInterfaces(const Json& object, NearRuntime& out) {
  const Json& v = Member(object, "networkInterfaces");
  if (v.is_null()) return Ok();
  if (!v.is_object()) return WrongType("networkInterfaces", "an object");
  for (const auto& [name, subnets] : v.items()) {
    auto& into = out.networkInterfaces[name];
    if (subnets.is_null()) continue;
    if (!subnets.is_object()) return WrongType("networkInterfaces." + name, "an object");
    for (const auto& [address, subnet] : subnets.items()) {
      LUMORA_TRY(ReadSubnet(subnet, "networkInterfaces." + name + "." + address, into[address]));
    }
  }
  return Ok();
}

Status ReadMacAddresses(const Json& object, NearRuntime& out) {
  const Json& v = Member(object, "macAddress");
  if (v.is_null()) return Ok();
  if (!v.is_array()) return WrongType("macAddress", "a list");
  for (const Json& item : v) {
    if (item.is_null()) {
      out.macAddress.emplace_back();
    } else if (item.is_string()) {
      out.macAddress.push_back(item.get<std::string>());
    } else {
      return WrongType("macAddress", "a list of texts");
    }
  }
  return Ok();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const VerifiedSubnet& subnet) {
  j = Json::object();
  j["ip"] = subnet.Ip;
  j["mask"] = subnet.Mask;
  if (subnet.verified) j["verified"] = true;
}

void to_json(nlohmann::ordered_json& j, const NearRuntime& runtime) {
  j = Json::object();
  j["macAddress"] = runtime.macAddress;
  j["systemInfo"] = runtime.systemInfo;
  j["version"] = runtime.version;
  j["id"] = runtime.id;
  j["hostname"] = runtime.hostname;
  Json interfaces = Json::object();
  for (const auto& [name, subnets] : runtime.networkInterfaces) {
    Json byAddress = Json::object();
    for (const auto& [address, subnet] : subnets) byAddress[address] = subnet;
    interfaces[name] = std::move(byAddress);
  }
  j["networkInterfaces"] = std::move(interfaces);
  j["webServerPort"] = runtime.webServerPort;
  j["sslEnabled"] = runtime.sslEnabled;
}

Result<NearRuntime> ParseNearRuntime(const nlohmann::ordered_json& j) {
  NearRuntime out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Error("near runtime: the record is not an object");
  LUMORA_TRY(ReadMacAddresses(j, out));
  LUMORA_TRY(ReadText(j, "systemInfo", out.systemInfo));
  LUMORA_TRY(ReadText(j, "version", out.version));
  LUMORA_TRY(ReadInteger(j, "id", out.id));
  LUMORA_TRY(ReadText(j, "hostname", out.hostname));
  LUMORA_TRY(ReadInterfaces(j, out));
  LUMORA_TRY(ReadInteger(j, "webServerPort", out.webServerPort));
  LUMORA_TRY(ReadBool(j, "sslEnabled", out.sslEnabled));
  return out;
}

}  // namespace lumora::app::udp_broadcast
