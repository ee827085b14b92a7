#include <glib.h>

#include <memory>

#include "access_control/store/detail/internal.hpp"
#include "foundation/text/text.hpp"

namespace lumora::access_control::store {
namespace {

using GString = std::unique_ptr<gchar, decltype(&g_free)>;

bool IsSpace(std::string_view text, std::size_t at, std::size_t& length) {
  const auto r = foundation::text::DecodeRune(text, at);
  length = r.length;
  return r.valid && g_unichar_isspace(static_cast<gunichar>(r.code_point));
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && IsSpace(text, 0, len)) text.remove_prefix(len);
  // From the end: step back to the start of the last sequence.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!IsSpace(text, start, len) || start + len != text.size()) break;
    text.remove_suffix(len);
  }
  return text;
}

namespace {

// GLib stops at a NUL byte even when given a length, so each NUL-free piece
// is converted on its own and the NULs are kept between them: a name with a
// NUL in it never shortens to another name.
template <typename Convert>
std::string ByPieces(std::string_view text, Convert convert) {
  std::string out;
  for (;;) {
    const std::size_t nul = text.find('\0');
    const std::string_view piece = text.substr(0, nul);
    if (!piece.empty()) {
      GString converted(convert(piece.data(), static_cast<gssize>(piece.size())), &g_free);
      out += converted ? std::string_view(converted.get()) : piece;
    }
    if (nul == std::string_view::npos) return out;
    out += '\0';
    text.remove_prefix(nul + 1);
  }
}

}  // namespace

std::string UnicodeLower(std::string_view text) { return ByPieces(text, g_utf8_strdown); }

std::string UnicodeFold(std::string_view text) { return ByPieces(text, g_utf8_casefold); }

}  // namespace lumora::access_control::store
