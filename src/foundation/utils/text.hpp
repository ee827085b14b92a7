#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora::utils {

// ASCII white space: space, tab, line feed, vertical tab, form feed and
// carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The text without the leading and trailing bytes that are in `cutset`.
std::string_view Trim(std::string_view text, std::string_view cutset);
// The text without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

// True when the two are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// The text with ASCII upper-case letters made lower-case.
std::string ToLower(std::string_view text);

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

// The text in double quotes, with backslash escapes for the quote, the
// backslash, control characters and bytes that are not UTF-8, so that a
// value from outside shows as one printable line.
std::string QuoteText(std::string_view text);

}  // namespace lumora::utils
