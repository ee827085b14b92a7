#include "app/app/records.hpp"

#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"

namespace lumora::app {
namespace {

using nlohmann::json;

Error WrongType(std::string_view record, std::string_view key, const json& value) {
  return Error("cannot decode " + std::string(record) + ": member \"" + std::string(key) + "\" has type " +
               value.type_name());
}

// A missing or null member leaves `out` as it is.
Status ReadInt(const json& j, std::string_view record, std::string_view key, std::int64_t& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return Ok();
  }
  return WrongType(record, key, *it);
}

Status ReadString(const json& j, std::string_view record, std::string_view key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (it->is_string()) {
    out = it->get<std::string>();
    return Ok();
  }
  return WrongType(record, key, *it);
}

Result<json> ParseObjectOrNull(std::string_view record, std::string_view text) {
  // A document nested too deeply is refused like any other broken text.
  auto parsed = foundation::json_input::Parse(text);
  if (!parsed) return Fail("cannot decode " + std::string(record) + ": invalid JSON");
  json& doc = *parsed;
  if (!doc.is_object() && !doc.is_null()) {
    return Fail("cannot decode " + std::string(record) + ": JSON " + doc.type_name() + " is not an object");
  }
  return std::move(doc);
}

Result<incomingRequest> DecodeIncomingRequest(const json& j) {
  constexpr std::string_view kRecord = "incomingRequest";
  incomingRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("cannot decode incomingRequest: JSON " + std::string(j.type_name()));
  LUMORA_TRY(ReadInt(j, kRecord, "id", r.id));
  LUMORA_TRY(ReadInt(j, kRecord, "userId", r.userId));
  if (const auto it = j.find("userName"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return WrongType(kRecord, "userName", *it);
    r.userName = it->get<std::string>();
  }
  LUMORA_TRY(ReadString(j, kRecord, "status", r.status));
  LUMORA_TRY(ReadString(j, kRecord, "type", r.type));
  LUMORA_TRY(ReadString(j, kRecord, "data", r.data));
  return r;
}

// Members are written only when the value can be encoded.
std::string DumpOrEmpty(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return "";
  }
}

}  // namespace

Result<std::vector<incomingRequest>> DecodeCheckRequestsResponse(const json& reply) {
  std::vector<incomingRequest> out;
  if (reply.is_null()) return out;
  if (!reply.is_object()) {
    return Fail("cannot decode checkRequestsResponse: JSON " + std::string(reply.type_name()) +
                " is not an object");
  }
  const auto it = reply.find("data");
  if (it == reply.end() || it->is_null()) return out;
  if (!it->is_array()) return WrongType("checkRequestsResponse", "data", *it);
  out.reserve(it->size());
  for (const json& item : *it) {
    auto r = DecodeIncomingRequest(item);
    if (!r) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<RequestData> DecodeRequestData(std::string_view text) {
  constexpr std::string_view kRecord = "RequestData";
  auto doc = ParseObjectOrNull(kRecord, text);
  if (!doc) return std::move(doc).error();
  RequestData d;
  if (doc->is_null()) return d;
  if (const auto it = doc->find("userPermissionCodes"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return WrongType(kRecord, "userPermissionCodes", *it);
    std::vector<std::string> codes;
    for (const json& code : *it) {
      if (code.is_null()) {
        codes.emplace_back();
      } else if (code.is_string()) {
        codes.push_back(code.get<std::string>());
      } else {
        return WrongType(kRecord, "userPermissionCodes", code);
      }
    }
    d.userPermissionCodes = std::move(codes);
  }
  if (const auto it = doc->find("userCapabilities"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return WrongType(kRecord, "userCapabilities", *it);
    std::map<std::string, bool> caps;
    for (const auto& [key, value] : it->items()) {
      if (value.is_null()) {
        caps[key] = false;
      } else if (value.is_boolean()) {
        caps[key] = value.get<bool>();
      } else {
        return WrongType(kRecord, "userCapabilities", value);
      }
    }
    d.userCapabilities = std::move(caps);
  }
  if (const auto it = doc->find("userIsOwner"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return WrongType(kRecord, "userIsOwner", *it);
    d.userIsOwner = it->get<bool>();
  }
  return d;
}

Result<updateRequestData> DecodeUpdateRequestData(std::string_view text) {
  constexpr std::string_view kRecord = "updateRequestData";
  auto doc = ParseObjectOrNull(kRecord, text);
  if (!doc) return std::move(doc).error();
  updateRequestData d;
  if (doc->is_null()) return d;
  LUMORA_TRY(ReadString(*doc, kRecord, "channel", d.channel));
  LUMORA_TRY(ReadString(*doc, kRecord, "version", d.version));
  return d;
}

void to_json(nlohmann::ordered_json& j, const webrtcRoomData& d) {
  j = nlohmann::ordered_json::object();
  j["room"] = d.room;
  j["password"] = d.password;
}

void to_json(nlohmann::ordered_json& j, const UpdateCheckStatus& s) {
  j = nlohmann::ordered_json::object();
  j["automaticChecks"] = s.automaticChecks;
  j["intervalSeconds"] = s.intervalSeconds;
  j["checking"] = s.checking;
  if (s.lastAttemptAt) j["lastAttemptAt"] = *s.lastAttemptAt;
  if (s.lastSuccessAt) j["lastSuccessAt"] = *s.lastSuccessAt;
  if (!s.errorCode.empty()) j["errorCode"] = s.errorCode;
  if (!s.failedChannels.empty()) j["failedChannels"] = s.failedChannels;
}

void to_json(nlohmann::ordered_json& j, const updateInfoData& d) {
  j = nlohmann::ordered_json::object();
  if (!d.version.empty()) j["version"] = d.version;
  j["release"] = nlohmann::ordered_json{{"channel", d.releaseChannel}, {"version", d.releaseVersion}};
  if (!d.releases.empty()) j["releases"] = d.releases;
  if (!d.availableReleases.empty()) j["availableReleases"] = d.availableReleases;
  j["updateCheck"] = d.updateCheck;
}

std::string NetworkInterfacesJSON(const DeviceInfo& info) {
  json out = json::object();
  for (const auto& [name, subnets] : info.networkInterfaces) {
    json list = json::array();
    for (const auto& s : subnets) list.push_back(json{{"ip", s.Ip}, {"mask", s.Mask}});
    out[name] = std::move(list);
  }
  return DumpOrEmpty(out);
}

std::string FeaturesJSON(const DeviceInfo& info) {
  return DumpOrEmpty(json{{"dhcpServer", info.dhcpServer},
                          {"ntpServer", info.ntpServer},
                          {"apn", info.apn},
                          {"discoverDevices", info.discoverDevices}});
}

std::string CapabilitiesJSON(const DeviceInfo& info) { return DumpOrEmpty(json(info.capabilities)); }

}  // namespace lumora::app
