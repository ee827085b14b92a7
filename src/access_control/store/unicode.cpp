#include <glib.h>

#include <memory>

#include "access_control/store/detail/internal.hpp"
#include "foundation/text/text.hpp"

namespace lumora::access_control::store {
namespace {

using GString = std::unique_ptr<gchar, decltype(&g_free)>;

bool IsSpace(std::string_view text, std::size_t at, std::size_t& length) {
  const auto r = text::DecodeRune(text, at);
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

std::string UnicodeLower(std::string_view text) {
  GString lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
  return lower ? std::string(lower.get()) : std::string(text);
}

std::string UnicodeFold(std::string_view text) {
  GString folded(g_utf8_casefold(text.data(), static_cast<gssize>(text.size())), &g_free);
  return folded ? std::string(folded.get()) : std::string(text);
}

}  // namespace lumora::access_control::store
