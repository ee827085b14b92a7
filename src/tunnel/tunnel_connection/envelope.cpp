#include "tunnel/tunnel_connection/envelope.hpp"

#include <fmt/format.h>

namespace lumora::tunnel_connection {

namespace {

// Reads a text member; absent or null leaves `out` empty.
Status ReadText(const nlohmann::json& j, std::string_view key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("envelope member {:?} is not a string", key));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

void to_json(nlohmann::json& j, const Data& d) {
  j = nlohmann::json::object();
  if (!d.type.empty()) j[std::string(kKeyType)] = d.type;
  if (!d.id.empty()) j[std::string(kKeyID)] = d.id;
  if (!d.name.empty()) j[std::string(kKeyName)] = d.name;
  if (!d.mode.empty()) j[std::string(kKeyMode)] = d.mode;
  if (d.signal.has_value()) j[std::string(kKeySignal)] = *d.signal;
  if (!d.message.is_null()) j[std::string(kKeyMessage)] = d.message;
}

Result<Data> ParseData(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return Fail("control message is not JSON");
  if (!j.is_object()) return Fail("control message is not a JSON object");
  Data d;
  LUMORA_TRY(ReadText(j, kKeyType, d.type));
  LUMORA_TRY(ReadText(j, kKeyID, d.id));
  LUMORA_TRY(ReadText(j, kKeyName, d.name));
  LUMORA_TRY(ReadText(j, kKeyMode, d.mode));
  if (const auto it = j.find(kKeySignal); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("envelope member \"signal\" is not an object");
    try {
      d.signal = it->get<peer::Signal>();
    } catch (const nlohmann::json::exception& e) {
      return Fail(fmt::format("envelope member \"signal\": {}", e.what()));
    }
  }
  if (const auto it = j.find(kKeyMessage); it != j.end()) d.message = std::move(*it);
  return d;
}

std::string DataJSON(const Data& d) { return nlohmann::json(d).dump(); }

}  // namespace lumora::tunnel_connection
