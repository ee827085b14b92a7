#pragma once

#include <chrono>

namespace lumora::nightwarden::service {

// How long the tests wait for a run, a log line or a release.
inline constexpr auto kDeadline = std::chrono::seconds(5);

}  // namespace lumora::nightwarden::service
