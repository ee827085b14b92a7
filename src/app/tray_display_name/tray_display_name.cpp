// The tray's form of a name from outside; a file of its own so that it can
// be exercised without the rest of the core.

#include "app/tray_display_name/tray_display_name.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <utility>

#include "foundation/text/text.hpp"

namespace lumora::app::tray_display_name {

namespace {

constexpr std::size_t kTrayDisplayNameLimit = 80;

// The format characters (general category Cf) of Unicode 15, as inclusive
// ranges in ascending order.
constexpr std::array<std::pair<char32_t, char32_t>, 21> kFormatCharacters = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool IsFormatCharacter(char32_t c) {
  const auto it = std::upper_bound(kFormatCharacters.begin(), kFormatCharacters.end(), c,
                                   [](char32_t v, const auto& range) { return v < range.first; });
  return it != kFormatCharacters.begin() && c <= std::prev(it)->second;
}

// C0, DEL and C1.
bool IsLatin1Control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Unicode white space (the property White_Space) outside the controls.
bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case U' ':
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string trayDisplayName(std::string_view name) {
  std::string out;
  bool pendingSpace = false;
  std::size_t count = 0;
  for (std::size_t at = 0; at < name.size() && count < kTrayDisplayNameLimit;) {
    const foundation::text::DecodedRune rune = foundation::text::DecodeRune(name, at);
    at += rune.length;
    const char32_t c = rune.code_point;
    if (IsLatin1Control(c) || IsFormatCharacter(c) || IsWhiteSpace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      // A space would be the last code point: the name ends before it.
      if (count + 1 == kTrayDisplayNameLimit) break;
      out.push_back(' ');
      pendingSpace = false;
      ++count;
    }
    foundation::text::AppendUtf8(out, c);
    ++count;
  }
  return out;
}

}  // namespace lumora::app::tray_display_name
