#include "app/terminal_socket/terminal_input.hpp"

#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"

namespace lumora::app::terminal_socket {

std::uint16_t queryUint16(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

std::optional<terminalClientMessage> DecodeClientMessage(std::string_view text) {
  Result<nlohmann::json> parsed = foundation::json_input::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  terminalClientMessage m;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto size = [&](const char* key, std::uint16_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 65535)
      return false;
    out = static_cast<std::uint16_t>(it->get<std::int64_t>());
    return true;
  };
  if (!str("type", m.Type) || !str("data", m.Data) || !size("cols", m.Cols) || !size("rows", m.Rows))
    return std::nullopt;
  return m;
}

}  // namespace lumora::app::terminal_socket
