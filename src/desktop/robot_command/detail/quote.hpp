#pragma once

#include <string>
#include <string_view>

namespace lumora::robot_command::detail {

// The text in double quotes, with backslash escapes for the quote, the
// backslash, control characters and bytes that are not UTF-8, so that a
// value from outside shows as one printable line.
std::string QuoteText(std::string_view text);

}  // namespace lumora::robot_command::detail
