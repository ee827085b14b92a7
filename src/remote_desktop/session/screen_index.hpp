#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

// The reader of a "screen" message, a file of its own so that the fuzz
// target compiles it without the session.
namespace lumora::remote_desktop::session {

// The index of a "screen" message: a JSON number that is finite, not
// negative, integral and not above 2147483647.
std::optional<int> remoteDesktopScreenIndex(const nlohmann::json& message);

}  // namespace lumora::remote_desktop::session
