#include "foundation/printable/printable.hpp"

#include <glib.h>

#include "foundation/text/text.hpp"

namespace lumora::foundation::printable {
namespace {

// Letters, marks, numbers, punctuation and symbols, or the ASCII space.
bool IsPrintable(char32_t cp) {
  if (cp == U' ') return true;
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string SanitizePrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const text::DecodedRune r = text::DecodeRune(text, i);
    if (IsPrintable(r.code_point)) text::AppendUtf8(out, r.code_point);
    i += r.length;
  }
  return out;
}

}  // namespace lumora::foundation::printable
