#include "netconfig/ntp/validate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include "foundation/text/text.hpp"

namespace lumora::netconfig::ntp {
namespace {

constexpr std::size_t kMaxLabelBytes = 63;
// Characters that never belong in a host name and that would change the
// meaning of a configuration line the name is written into.
constexpr std::string_view kForbidden = "\r\n\t #;\\/\"'[]:";

bool IsIP(std::string_view text) {
  const std::string s(text);
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Status CheckHostName(std::string_view name) {
  if (name.find_first_of(kForbidden) != std::string_view::npos) return Fail(std::string(kInvalidServer));
  if (name.ends_with('.')) name.remove_suffix(1);
  bool letterOrDash = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-') {
      return Fail(std::string(kInvalidServer));
    }
    for (char c : label) {
      if (IsLetter(c) || c == '-') {
        letterOrDash = true;
      } else if (!IsDigit(c)) {
        return Fail(std::string(kInvalidServer));
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Digits and dots alone are an address that did not parse, not a name.
  if (!letterOrDash) return Fail(std::string(kInvalidAddress));
  return Ok();
}

// The accepted form of one entry.
Result<std::string> CheckServer(std::string_view entry) {
  std::string_view s = foundation::text::TrimSpace(entry);
  if (s.empty() || s.size() > kMaxNtpServerBytes) return Fail(std::string(kInvalidServer));
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    s = s.substr(1, s.size() - 2);
    if (!IsIP(s)) return Fail(std::string(kInvalidBracketedAddress));
    return std::string(s);
  }
  if (IsIP(s)) return std::string(s);
  LUMORA_TRY(CheckHostName(s));
  return std::string(s);
}

}  // namespace

std::vector<std::string> uniqueStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& text : texts) {
    const std::string_view t = foundation::text::TrimSpace(text);
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

Result<std::vector<std::string>> ValidateNtpConfiguration(std::string_view mode,
                                                          const std::vector<std::string>& servers) {
  if (mode != kModeAuto && mode != kModeManual && mode != kModeManualServers) {
    return Fail(std::string(kInvalidMode));
  }
  if (servers.size() > kMaxNtpServers) return Fail(std::string(kTooManyServers));
  std::vector<std::string> accepted;
  accepted.reserve(servers.size());
  for (const std::string& entry : servers) {
    auto server = CheckServer(entry);
    if (!server) return std::move(server).error();
    accepted.push_back(std::move(*server));
  }
  std::vector<std::string> out = uniqueStrings(accepted);
  if (mode == kModeManualServers && out.empty()) return Fail(std::string(kServerRequired));
  return out;
}

}  // namespace lumora::netconfig::ntp
