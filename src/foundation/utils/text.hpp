#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora::utils {

// Keeps only printable characters: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Tabs, line breaks, other spaces, control and
// format characters are dropped; each byte that does not start a valid UTF-8
// sequence becomes U+FFFD, which is kept.
std::string SanitizePrintable(std::string_view text);

// Undoes the list-item escapes, in this order: backslash-"|" to "|",
// backslash-";" to ";", two backslashes to one. Other backslash pairs stay.
std::string Unescape(std::string_view text);

// Splits at every sep that no backslash escapes (a backslash toggles the
// escape, any other byte clears it). Backslashes stay in the pieces. An
// empty text gives one empty piece; a trailing sep an empty last piece.
std::vector<std::string> SplitWithoutEscape(std::string_view s, char sep);

}  // namespace lumora::utils
