#include "foundation/text/text.hpp"

#include <algorithm>
#include <utility>

namespace lumora::foundation::text {
namespace {

bool InRange(unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; }

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

void AppendHexEscape(std::string& out, unsigned char c) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string_view Trim(std::string_view text, std::string_view cutset) {
  const auto first = text.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(cutset) - first + 1);
}

std::string_view TrimSpace(std::string_view text) { return Trim(text, kAsciiSpace); }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

// The ranges of the second byte follow the table of well-formed sequences:
// the lead byte alone cannot tell an overlong form (E0 80..9F, F0 80..8F),
// a surrogate (ED A0..BF) or a value above U+10FFFF (F4 90..BF); C0, C1 and
// F5..FF never start a sequence.
DecodedRune DecodeRune(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune invalid{};
  const std::size_t left = text.size() - at;
  if (InRange(b0, 0xC2, 0xDF)) {
    if (left < 2 || !InRange(byte(1), 0x80, 0xBF)) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
  }
  if (InRange(b0, 0xE0, 0xEF)) {
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !InRange(byte(1), low, high) || !InRange(byte(2), 0x80, 0xBF)) return invalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3, true};
  }
  if (InRange(b0, 0xF0, 0xF4)) {
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !InRange(byte(1), low, high) || !InRange(byte(2), 0x80, 0xBF) ||
        !InRange(byte(3), 0x80, 0xBF)) {
      return invalid;
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                                  (byte(3) & 0x3F)),
            4, true};
  }
  return invalid;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.length;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.length));
    } else {
      out += kReplacementUtf8;
    }
    i += r.length;
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out(text);
  ReplaceAll(out, "\\|", "|");
  ReplaceAll(out, "\\;", ";");
  ReplaceAll(out, "\\\\", "\\");
  return out;
}

std::vector<std::string> SplitWithoutEscape(std::string_view s, char sep) {
  std::vector<std::string> pieces;
  std::string current;
  bool escaped = false;
  for (const char c : s) {
    if (c == '\\') {
      escaped = !escaped;
      current += c;
      continue;
    }
    if (c == sep && !escaped) {
      pieces.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
    escaped = false;
  }
  pieces.push_back(std::move(current));
  return pieces;
}

std::string QuoteText(std::string_view text) { return '"' + EscapeText(text) + '"'; }

std::string EscapeText(std::string_view text, Escapes escapes) {
  const bool quotable = escapes == Escapes::kQuotable;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // C1 controls (U+0080..U+009F) are escaped byte by byte like bytes
      // that are not UTF-8.
      if (const DecodedRune r = DecodeRune(text, i); r.valid && r.code_point >= 0xA0) {
        out.append(text.substr(i, r.length));
        i += r.length;
      } else {
        AppendHexEscape(out, c);
        ++i;
      }
      continue;
    }
    ++i;
    const char* letter = nullptr;
    switch (c) {
      case '\n':
        letter = "\\n";
        break;
      case '\r':
        letter = "\\r";
        break;
      case '\t':
        letter = "\\t";
        break;
      case '"':
        if (quotable) letter = "\\\"";
        break;
      case '\\':
        if (quotable) letter = "\\\\";
        break;
      case '\a':
        if (quotable) letter = "\\a";
        break;
      case '\b':
        if (quotable) letter = "\\b";
        break;
      case '\f':
        if (quotable) letter = "\\f";
        break;
      case '\v':
        if (quotable) letter = "\\v";
        break;
      default:
        break;
    }
    if (letter != nullptr) {
      out += letter;
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace lumora::foundation::text
