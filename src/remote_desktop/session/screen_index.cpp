#include "remote_desktop/session/screen_index.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace lumora::remote_desktop::session {

std::optional<int> remoteDesktopScreenIndex(const nlohmann::json& message) {
  if (message.is_number_unsigned()) {
    const auto v = message.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<int>(v);
  }
  if (message.is_number_integer()) {
    const auto v = message.get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<int>(v);
  }
  if (message.is_number_float()) {
    const double v = message.get<double>();
    if (!std::isfinite(v) || v < 0 || v != std::floor(v) || v > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<int>(v);
  }
  return std::nullopt;
}

}  // namespace lumora::remote_desktop::session
