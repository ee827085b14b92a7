#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"

// Decoding of catalogue records the way their publisher encodes them: a
// null member leaves the field as it is, a member of another type fails,
// unknown members are ignored and names match in any letter case (an exact
// match first).
namespace lumora::update::selfupdate::detail {

struct Field {
  std::string_view name;
  std::function<Status(const nlohmann::json&)> read;
};

// Reads the members of `value` (an object, or null for nothing).
Status ReadObject(const nlohmann::json& value, std::initializer_list<Field> fields);
Status ReadText(const nlohmann::json& value, std::string& out);
Status ReadInt(const nlohmann::json& value, std::int64_t& out);
Status ReadTexts(const nlohmann::json& value, std::vector<std::string>& out);
// A standard, padded base64 text into its bytes.
Status ReadBytes(const nlohmann::json& value, std::string& out);

}  // namespace lumora::update::selfupdate::detail
