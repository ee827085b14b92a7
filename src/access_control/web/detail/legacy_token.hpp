#pragma once

#include <string_view>

namespace lumora::access_control::web::detail {

// Appended to the token secret to make the refresh-token key, so that a
// token of one kind never verifies as the other. Not a secret itself: the
// token secret is. The fuzz target signs refresh tokens with it.
inline constexpr std::string_view kRefreshKeySuffix = ":refresh";
static_assert(kRefreshKeySuffix.size() == 8);

}  // namespace lumora::access_control::web::detail
