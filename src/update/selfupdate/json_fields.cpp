#include "update/selfupdate/detail/json_fields.hpp"

#include <limits>

#include "foundation/crypto/crypto.hpp"
#include "foundation/text/text.hpp"

namespace lumora::update::selfupdate::detail {
namespace {

Status WrongType(std::string_view what) { return Error("JSON value is not " + std::string(what)); }

}  // namespace

Status ReadObject(const nlohmann::json& value, std::initializer_list<Field> fields) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return WrongType("an object");
  for (const auto& [key, member] : value.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (foundation::text::EqualFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match != nullptr) LUMORA_TRY(match->read(member));
  }
  return Ok();
}

Status ReadText(const nlohmann::json& value, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return WrongType("a text");
  out = value.get<std::string>();
  return Ok();
}

Status ReadInt(const nlohmann::json& value, std::int64_t& out) {
  if (value.is_null()) return Ok();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return WrongType("a 64-bit integer");
    out = static_cast<std::int64_t>(v);
    return Ok();
  }
  if (!value.is_number_integer()) return WrongType("an integer");
  out = value.get<std::int64_t>();
  return Ok();
}

Status ReadTexts(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_null()) return Ok();
  if (!value.is_array()) return WrongType("a list");
  std::vector<std::string> texts;
  for (const auto& item : value) {
    std::string s;
    LUMORA_TRY(ReadText(item, s));
    texts.push_back(std::move(s));
  }
  out = std::move(texts);
  return Ok();
}

Status ReadBytes(const nlohmann::json& value, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return WrongType("a base64 text");
  auto bytes = foundation::crypto::Decode(value.get<std::string>());
  if (!bytes) return std::move(bytes).error();
  out = std::move(*bytes);
  return Ok();
}

}  // namespace lumora::update::selfupdate::detail
