#pragma once

#include <chrono>
#include <string_view>

#include "foundation/clock/clock.hpp"

// The values the tests of the web side share: the password of the accounts
// they make, the legacy mode's password and the moment its tests start at.
namespace lumora::access_control::web::web_test {

// The password of the users the tests create (it meets the default policy).
inline constexpr std::string_view kUserPassword = "Correct-horse-9";

// The single password of the legacy mode.
inline constexpr std::string_view kLegacyPassword = "legacy-Pass-1";

// When the legacy tests' clock starts: a whole second, so that reply and
// claim times are exact.
inline const foundation::clock::WallTime kLegacyStart =
    foundation::clock::WallTime(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1}) +
    std::chrono::hours(10);

}  // namespace lumora::access_control::web::web_test
