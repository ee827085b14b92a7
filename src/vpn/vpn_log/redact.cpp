#include "vpn/vpn_log/redact.hpp"

#include <array>
#include <cstddef>

namespace lumora::vpn::vpn_log {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kQuotedRedacted = "\"[redacted]\"";

// No name is a prefix of another, so at most one matches at a position.
constexpr std::array<std::string_view, 6> kSecretNames = {"community", "password", "passwd",
                                                          "secret",    "token",    "key"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the secret name (any letter case) starting at pos, or 0.
std::size_t SecretNameAt(std::string_view s, std::size_t pos) {
  for (std::string_view name : kSecretNames) {
    if (s.size() - pos < name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = Lower(s[pos + k]) == name[k];
    if (same) return name.size();
  }
  return 0;
}

std::size_t SkipSpace(std::string_view s, std::size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

// End of a value starting at pos: a double-quoted text, a single-quoted text
// (each up to its closing quote), or else a non-empty run of characters that
// are neither white space nor one of `stops`. kNone when there is no value.
//
// Each pass stays linear: a value that starts with a quote always completes a
// match and the pass resumes after it, so successful searches for a closing
// quote scan disjoint stretches; a failed one means that quote character does
// not occur again, so it fails at most once per quote character.
std::size_t ValueEnd(std::string_view s, std::size_t pos, std::string_view stops) {
  if (pos >= s.size()) return kNone;
  if (s[pos] == '"' || s[pos] == '\'') {
    if (const std::size_t close = s.find(s[pos], pos + 1); close != kNone) return close + 1;
  }
  std::size_t end = pos;
  while (end < s.size() && !IsSpace(s[end]) && stops.find(s[end]) == kNone) ++end;
  return end == pos ? kNone : end;
}

// Copies the input to the output, replacing the matches one pass finds.
class Rewriter {
 public:
  explicit Rewriter(std::string_view s) : s_(s) { out_.reserve(s.size() + 16); }

  // Copies the text before `pos` not yet copied, then `text`; the input up to
  // `resume` is skipped.
  void Replace(std::size_t pos, std::string_view text, std::size_t resume) {
    out_.append(s_.substr(copied_, pos - copied_));
    out_.append(text);
    copied_ = resume;
  }

  std::string Finish() && {
    out_.append(s_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view s_;
  std::string out_;
  std::size_t copied_ = 0;
};

// "<name>" ws* ':' ws* value  ->  value replaced by "[redacted]" in quotes.
std::string RedactJsonMembers(std::string_view s) {
  Rewriter out(s);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      const std::size_t n = SecretNameAt(s, i + 1);
      const std::size_t close = i + 1 + n;
      if (n != 0 && close < s.size() && s[close] == '"') {
        const std::size_t colon = SkipSpace(s, close + 1);
        if (colon < s.size() && s[colon] == ':') {
          const std::size_t value = SkipSpace(s, colon + 1);
          if (const std::size_t end = ValueEnd(s, value, ",;}"); end != kNone) {
            out.Replace(value, kQuotedRedacted, end);
            i = end;
            continue;
          }
        }
      }
    }
    ++i;
  }
  return std::move(out).Finish();
}

// <name> ws* (':' | '=') ws* value, the name at a word boundary  ->  value
// replaced by [redacted].
std::string RedactAssignments(std::string_view s) {
  Rewriter out(s);
  std::size_t i = 0;
  while (i < s.size()) {
    if (i == 0 || !IsWordChar(s[i - 1])) {
      if (const std::size_t n = SecretNameAt(s, i); n != 0) {
        const std::size_t sign = SkipSpace(s, i + n);
        if (sign < s.size() && (s[sign] == ':' || s[sign] == '=')) {
          const std::size_t value = SkipSpace(s, sign + 1);
          if (const std::size_t end = ValueEnd(s, value, ",;"); end != kNone) {
            out.Replace(value, kRedacted, end);
            i = end;
            continue;
          }
        }
      }
    }
    ++i;
  }
  return std::move(out).Finish();
}

// End of "-c"/"-k" (any case), white space or '=', and a value, for a flag
// starting at pos; kNone when that is not there.
std::size_t FlagEnd(std::string_view s, std::size_t pos) {
  if (s.size() - pos < 3 || s[pos] != '-') return kNone;
  const char letter = Lower(s[pos + 1]);
  if (letter != 'c' && letter != 'k') return kNone;
  std::size_t value;
  if (IsSpace(s[pos + 2])) {
    value = SkipSpace(s, pos + 2);
  } else if (s[pos + 2] == '=') {
    value = pos + 3;
  } else {
    return kNone;
  }
  return ValueEnd(s, value, "");
}

// (start | white space) -c/-k (ws+ | '=') value  ->  the white space, the
// flag, one blank and [redacted].
std::string RedactEdgeFlags(std::string_view s) {
  Rewriter out(s);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t flag = kNone;
    std::size_t end = kNone;
    if (i == 0 && (end = FlagEnd(s, 0)) != kNone) {
      flag = 0;
    } else if (IsSpace(s[i]) && i + 1 < s.size() && (end = FlagEnd(s, i + 1)) != kNone) {
      flag = i + 1;
    }
    if (flag != kNone) {
      std::string replacement(s.substr(flag, 2));
      replacement += ' ';
      replacement += kRedacted;
      out.Replace(flag, replacement, end);
      i = end;
      continue;
    }
    ++i;
  }
  return std::move(out).Finish();
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

}  // namespace

std::string RedactSensitiveText(std::string_view text) {
  if (IsBlank(text)) return std::string(text);
  return RedactEdgeFlags(RedactAssignments(RedactJsonMembers(text)));
}

}  // namespace lumora::vpn::vpn_log
