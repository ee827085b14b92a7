#pragma once

#include <string>
#include <string_view>

namespace lumora::remote_desktop::screens::detail {

// The text with its "%d" replaced by the number.
inline std::string WithIndex(std::string_view text, int index) {
  std::string out(text);
  if (const auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(index));
  return out;
}

}  // namespace lumora::remote_desktop::screens::detail
