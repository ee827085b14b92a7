#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Byte-string text helpers of the whole system: ASCII trimming and case, the
// one UTF-8 decoder, list-item escapes and quoting. Nothing here depends on a
// library or on the locale.
namespace lumora::foundation::text {

// ASCII white space: space, tab, line feed, vertical tab, form feed and
// carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// U+FFFD, the character shown in place of bytes that are not UTF-8.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;
// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
// The largest Unicode code point.
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

// The text without the leading and trailing bytes that are in `cutset`.
std::string_view Trim(std::string_view text, std::string_view cutset);
// The text without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

// The byte with an ASCII upper-case letter made lower-case; other bytes
// (UTF-8 included) unchanged.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// True when the two are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// The text with ASCII upper-case letters made lower-case.
std::string ToLower(std::string_view text);

// One decoded UTF-8 sequence.
struct DecodedRune {
  // The code point, or U+FFFD when `valid` is false.
  char32_t code_point = kReplacementCharacter;
  // Bytes taken: the sequence's length (1 to 4), or 1 when not valid, so
  // that a caller stepping by `length` resynchronises on the next byte.
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the UTF-8 sequence starting at text[at] (at < text.size()) by the
// strict rules: overlong forms, UTF-16 surrogates (U+D800..U+DFFF), code
// points above U+10FFFF, lone continuation bytes, bytes F5..FF and sequences
// cut short by the end of the text are all invalid.
DecodedRune DecodeRune(std::string_view text, std::size_t at = 0);

// Appends the UTF-8 form of a code point (a surrogate or a value above
// U+10FFFF appends U+FFFD).
void AppendUtf8(std::string& out, char32_t code_point);

// True when the whole text is valid UTF-8.
bool IsValidUtf8(std::string_view text);
// The text with each byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD; valid text comes back unchanged.
std::string ToValidUtf8(std::string_view text);

// Undoes the list-item escapes, in this order: backslash-"|" to "|",
// backslash-";" to ";", two backslashes to one. Other backslash pairs stay.
std::string Unescape(std::string_view text);

// Splits at every sep that no backslash escapes (a backslash toggles the
// escape, any other byte clears it). Backslashes stay in the pieces. An
// empty text gives one empty piece; a trailing sep an empty last piece.
std::vector<std::string> SplitWithoutEscape(std::string_view s, char sep);

// Which bytes EscapeText writes as backslash escapes.
enum class Escapes {
  // The quote, the backslash, control characters (C1 included) and bytes
  // that are not UTF-8; the controls that have a letter escape ("\a", "\b",
  // "\f", "\n", "\r", "\t", "\v") by their letter, the rest as "\xNN".
  kQuotable,
  // Only control characters (C0, DEL and C1) and bytes that are not UTF-8:
  // "\n", "\r" and "\t" by their letter, the rest as "\xNN"; the quote and
  // the backslash stay as they are.
  kControls,
};

// The text in double quotes, with the kQuotable escapes, so that a value
// from outside shows as one printable line.
std::string QuoteText(std::string_view text);
// The text with the given escapes and no quotes around it: a value from
// outside as part of one printable line.
std::string EscapeText(std::string_view text, Escapes escapes = Escapes::kQuotable);

}  // namespace lumora::foundation::text
