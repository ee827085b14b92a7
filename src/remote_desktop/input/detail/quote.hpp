#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumora::input::detail {

// The text in double quotes with escapes, so that a value from outside
// shows as one printable line; bytes that are not UTF-8 become U+FFFD.
inline std::string Quote(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumora::input::detail
