#include "privileged/validation/validation.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/network_records/records.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/text/text.hpp"

namespace lumora::privileged::validation {
namespace {

namespace records = foundation::network_records;
namespace prefs = foundation::preferences;
namespace text = foundation::text;

// Why a value is refused; short, and never the value itself.
constexpr std::string_view kWhyEmpty = "empty";
constexpr std::string_view kWhyControl = "contains a control character";
constexpr std::string_view kWhyDash = "starts with \"-\"";
constexpr std::string_view kWhyTooLong = "too long";
constexpr std::string_view kWhyNotIPv4 = "not a dotted IPv4 address";
constexpr std::string_view kWhyNotCidr = "not an IPv4 address with a prefix length 0-32";
constexpr std::string_view kWhyNotMask = "not a prefix length 0-32 or a contiguous netmask";
constexpr std::string_view kWhyNotPort = "not a port 1-65535";
constexpr std::string_view kWhyNotProtocols = "not \"tcp\", \"udp\" or both joined by \",\"";
constexpr std::string_view kWhyNotProtocol = "not \"tcp\" or \"udp\"";
constexpr std::string_view kWhyNotInterface = "not an interface name";
constexpr std::string_view kWhyNotHost = "not a host name";
constexpr std::string_view kWhyNumericHost = "a numeric address, not a host name";
constexpr std::string_view kWhyNotHostOrIPv4 = "not a host name or a dotted IPv4 address";
constexpr std::string_view kWhyNotMac = "not a MAC address";
constexpr std::string_view kWhyNotApn = "not an access point name";
constexpr std::string_view kWhyNotLeaseTime = "not a lease time";
constexpr std::string_view kWhyNotLeaseHost = "a lease time or a keyword, not a host name";
constexpr std::string_view kWhyForbiddenCharacter = "contains a character that is not allowed";
constexpr std::string_view kWhyNotUtf8 = "not UTF-8";
constexpr std::string_view kWhyNotAbsolute = "not an absolute path";
constexpr std::string_view kWhyParentPart = "contains a \"..\" part";
constexpr std::string_view kWhyFormat = "invalid format";
constexpr std::string_view kWhyNumber = "a port that is not a decimal number";
constexpr std::string_view kWhySurplus = "has more parts than its kind";
constexpr std::string_view kWhyReversedRange = "ends before it starts";

constexpr std::size_t kMaxInterfaceName = 15;
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxHostLabel = 63;
constexpr std::size_t kMaxApn = 100;
constexpr std::size_t kMaxLabel = 64;
// PATH_MAX less its terminating NUL.
constexpr std::size_t kMaxPath = 4095;
constexpr int kMaxPortNumber = 65535;

// The characters of a label that scripts, configuration lines and the
// item lists treat as separators, quotes or expansions.
constexpr std::string_view kLabelForbidden = ";|,\"'`$\\=#";

constexpr std::string_view kTcp = "tcp";
constexpr std::string_view kUdp = "udp";
constexpr std::string_view kInfinite = "infinite";
// dnsmasq's keyword of a dhcp-host line that refuses the client.
constexpr std::string_view kIgnore = "ignore";

using Octets = std::array<std::uint8_t, 4>;

Unexpected Invalid(std::string_view field, std::string_view why) {
  // The caller names the field; it is escaped in case it was built from
  // outside input (an index or a key).
  return Fail(fmt::format(fmt::runtime(kErrInvalidField), text::EscapeText(field), why));
}

std::string Member(std::string_view field, std::string_view member) {
  std::string out(field);
  out += '.';
  out += member;
  return out;
}

std::string Element(std::string_view field, std::size_t index) { return fmt::format("{}[{}]", field, index); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsDigit(c) || IsLetter(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// C0 controls and DEL.
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}
bool HasControl(std::string_view value) {
  for (const char c : value) {
    if (IsControl(c)) return true;
  }
  return false;
}

bool AllOf(std::string_view value, bool (*allowed)(char)) {
  for (const char c : value) {
    if (!allowed(c)) return false;
  }
  return true;
}

// The value without surrounding spaces, as the DHCP server reads its fields.
std::string_view TrimBlanks(std::string_view value) { return text::Trim(value, " "); }

// Decimal digits without a leading zero ("0" itself allowed), at most
// `max_digits` of them; the number, or nothing.
std::optional<unsigned> ParseCanonicalDecimal(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits || !AllOf(digits, IsDigit)) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

std::optional<Octets> ParseStrictIPv4(std::string_view value) {
  Octets octets{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const std::size_t dot = value.find('.');
    const bool last = i + 1 == octets.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto part = ParseCanonicalDecimal(value.substr(0, dot), 3);
    if (!part || *part > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(*part);
    if (!last) value.remove_prefix(dot + 1);
  }
  return octets;
}

// A prefix length 0-32 in canonical decimal.
bool IsPrefixLength(std::string_view value) {
  const auto bits = ParseCanonicalDecimal(value, 2);
  return bits && *bits <= 32;
}

bool IsContiguousMask(const Octets& octets) {
  const std::uint32_t mask = (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
                             (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
  // Ones from the top, then zeros: the inverted mask plus one is a power of
  // two (or zero for 255.255.255.255).
  const std::uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;
}

bool IsDigitOrDot(char c) { return IsDigit(c) || c == '.'; }

// Digits and dots alone are an address that did not parse, and the
// resolver's other numeric forms ("1.2.3", "010.1.1.1", "0x7f000001") are
// not host names either: a name written so would reach an address nobody
// meant.
bool IsNumericAddressForm(std::string_view value) {
  if (AllOf(value, IsDigitOrDot)) return true;
  const std::string copy(value);
  in_addr address{};
  return ::inet_aton(copy.c_str(), &address) != 0;
}

// Dot-separated labels of letters, digits, "-" and the extra characters
// allowed, "-" not at a label's ends.
bool IsDottedName(std::string_view value, bool underscore) {
  if (value.empty() || value.size() > kMaxHostName) return false;
  for (;;) {
    const std::size_t dot = value.find('.');
    const std::string_view label = value.substr(0, dot);
    if (label.empty() || label.size() > kMaxHostLabel || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!IsAlnum(c) && c != '-' && !(underscore && c == '_')) return false;
    }
    if (dot == std::string_view::npos) return true;
    value.remove_prefix(dot + 1);
  }
}

// The checks every text field shares before its own rule: not empty, no
// control characters, not an option.
Status CheckPlain(std::string_view field, std::string_view value) {
  if (value.empty()) return Invalid(field, kWhyEmpty);
  if (HasControl(value)) return Invalid(field, kWhyControl);
  if (value.front() == '-') return Invalid(field, kWhyDash);
  return Ok();
}

// The pieces of an item split at `sep` as its reader splits them; refused
// when there are more than `count`. (Fewer is the reader's refusal.)
Status CheckPieces(std::string_view field, std::string_view item, char sep, std::size_t count) {
  if (text::SplitWithoutEscape(item, sep).size() > count) return Invalid(field, kWhySurplus);
  return Ok();
}

// What the field checks did not see (a piece the reader drops) holds no
// control character either.
Status CheckNoControl(std::string_view field, std::string_view item) {
  if (HasControl(item)) return Invalid(field, kWhyControl);
  return Ok();
}

// A reader's refusal, named after the field: its structural failure, or
// the number parser's (whose text repeats the value).
template <class T>
Status ReadFailure(std::string_view field, const Result<T>& read) {
  if (read.error().message() == prefs::kInvalidFormat) return Invalid(field, kWhyFormat);
  return Invalid(field, kWhyNumber);
}

// A hardware address of `groups` groups of `width` hexadecimal digits
// separated by `sep`.
bool IsGroupedHex(std::string_view value, char sep, std::size_t width, std::size_t groups) {
  if (value.size() != groups * width + (groups - 1)) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const bool separator_place = (i + 1) % (width + 1) == 0;
    if (separator_place ? value[i] != sep : !IsHex(value[i])) return false;
  }
  return true;
}

bool IsLeaseTime(std::string_view value) {
  if (value == kInfinite) return true;
  if (!value.empty() && std::string_view("smhdw").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  return !value.empty() && AllOf(value, IsDigit);
}

}  // namespace

Status CheckIPv4(std::string_view field, std::string_view value) {
  if (HasControl(value)) return Invalid(field, kWhyControl);
  if (!ParseStrictIPv4(value)) return Invalid(field, kWhyNotIPv4);
  return Ok();
}

Status CheckCidr(std::string_view field, std::string_view value) {
  if (HasControl(value)) return Invalid(field, kWhyControl);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos || !ParseStrictIPv4(value.substr(0, slash)) ||
      !IsPrefixLength(value.substr(slash + 1))) {
    return Invalid(field, kWhyNotCidr);
  }
  return Ok();
}

Status CheckMask(std::string_view field, std::string_view value) {
  if (HasControl(value)) return Invalid(field, kWhyControl);
  if (IsPrefixLength(value)) return Ok();
  const auto octets = ParseStrictIPv4(value);
  if (!octets || !IsContiguousMask(*octets)) return Invalid(field, kWhyNotMask);
  return Ok();
}

Status CheckPort(std::string_view field, long long value) {
  if (value < 1 || value > kMaxPortNumber) return Invalid(field, kWhyNotPort);
  return Ok();
}

Status CheckPortText(std::string_view field, std::string_view value) {
  if (HasControl(value)) return Invalid(field, kWhyControl);
  const auto port = ParseCanonicalDecimal(value, 5);
  if (!port) return Invalid(field, kWhyNotPort);
  return CheckPort(field, *port);
}

Status CheckProtocols(std::string_view field, std::string_view value) {
  if (HasControl(value)) return Invalid(field, kWhyControl);
  if (value == kTcp || value == kUdp || value == "tcp,udp" || value == "udp,tcp") return Ok();
  return Invalid(field, kWhyNotProtocols);
}

Status CheckInterfaceName(std::string_view field, std::string_view value) {
  LUMORA_TRY(CheckPlain(field, value));
  if (value.size() > kMaxInterfaceName) return Invalid(field, kWhyTooLong);
  if (value == "." || value == "..") return Invalid(field, kWhyNotInterface);
  for (const char c : value) {
    if (!IsAlnum(c) && c != '_' && c != '.' && c != '-' && c != ':') return Invalid(field, kWhyNotInterface);
  }
  return Ok();
}

Status CheckHostName(std::string_view field, std::string_view value) {
  LUMORA_TRY(CheckPlain(field, value));
  if (value.size() > kMaxHostName) return Invalid(field, kWhyTooLong);
  if (!IsDottedName(value, false)) return Invalid(field, kWhyNotHost);
  if (IsNumericAddressForm(value)) return Invalid(field, kWhyNumericHost);
  return Ok();
}

Status CheckHostOrIPv4(std::string_view field, std::string_view value) {
  LUMORA_TRY(CheckPlain(field, value));
  if (ParseStrictIPv4(value)) return Ok();
  if (value.size() > kMaxHostName) return Invalid(field, kWhyTooLong);
  if (!IsDottedName(value, false) || IsNumericAddressForm(value)) return Invalid(field, kWhyNotHostOrIPv4);
  return Ok();
}

Status CheckMac(std::string_view field, std::string_view value) {
  if (HasControl(value)) return Invalid(field, kWhyControl);
  if (!IsGroupedHex(value, ':', 2, 6)) return Invalid(field, kWhyNotMac);
  return Ok();
}

Status CheckApn(std::string_view field, std::string_view value) {
  LUMORA_TRY(CheckPlain(field, value));
  if (value.size() > kMaxApn) return Invalid(field, kWhyTooLong);
  if (value.front() == '.') return Invalid(field, kWhyNotApn);
  for (const char c : value) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return Invalid(field, kWhyNotApn);
  }
  return Ok();
}

Status CheckLeaseTime(std::string_view field, std::string_view value) {
  if (HasControl(value)) return Invalid(field, kWhyControl);
  if (!IsLeaseTime(value)) return Invalid(field, kWhyNotLeaseTime);
  return Ok();
}

Status CheckLabel(std::string_view field, std::string_view value) {
  if (value.size() > kMaxLabel) return Invalid(field, kWhyTooLong);
  if (!text::IsValidUtf8(value)) return Invalid(field, kWhyNotUtf8);
  for (std::size_t at = 0; at < value.size();) {
    const auto rune = text::DecodeRune(value, at);
    // C0, DEL and the C1 controls U+0080..U+009F.
    if (rune.code_point < 0x20 || (rune.code_point >= 0x7f && rune.code_point <= 0x9f)) {
      return Invalid(field, kWhyControl);
    }
    at += rune.length;
  }
  if (value.find_first_of(kLabelForbidden) != std::string_view::npos) {
    return Invalid(field, kWhyForbiddenCharacter);
  }
  if (!value.empty() && value.front() == '-') return Invalid(field, kWhyDash);
  return Ok();
}

Status CheckAbsolutePath(std::string_view field, std::string_view value) {
  LUMORA_TRY(CheckPlain(field, value));
  if (value.size() > kMaxPath) return Invalid(field, kWhyTooLong);
  if (value.front() != '/') return Invalid(field, kWhyNotAbsolute);
  for (std::string_view rest = value.substr(1);;) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return Invalid(field, kWhyParentPart);
    if (slash == std::string_view::npos) return Ok();
    rest.remove_prefix(slash + 1);
  }
}

Status CheckPortForwardingItem(std::string_view field, std::string_view item) {
  const auto forwarding = prefs::ParsePortForwarding(item);
  if (!forwarding) return ReadFailure(field, forwarding);
  LUMORA_TRY(CheckPieces(field, item, ';', 4));
  LUMORA_TRY(CheckPieces(field, text::SplitWithoutEscape(item, ';')[3], ':', 2));
  LUMORA_TRY(CheckLabel(Member(field, "Name"), forwarding->Name));
  LUMORA_TRY(CheckPort(Member(field, "SourcePort"), forwarding->SourcePort));
  LUMORA_TRY(CheckProtocols(Member(field, "Protocol"), forwarding->Protocol));
  LUMORA_TRY(CheckIPv4(Member(field, "Destination.Ip"), forwarding->Destination.Ip));
  LUMORA_TRY(CheckPort(Member(field, "Destination.Port"), forwarding->Destination.Port));
  return CheckNoControl(field, item);
}

Status CheckPortForwardingScriptItem(std::string_view field, std::string_view item) {
  if (HasControl(item)) return Invalid(field, kWhyControl);
  std::vector<std::string_view> fields;
  for (std::string_view rest = item;;) {
    const std::size_t semicolon = rest.find(';');
    fields.push_back(rest.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  if (fields.size() < 3) return Invalid(field, kWhyFormat);
  if (fields.size() > 3) return Invalid(field, kWhySurplus);
  LUMORA_TRY(CheckPortText(Member(field, "SourcePort"), fields[0]));
  if (fields[1] != kTcp && fields[1] != kUdp) return Invalid(Member(field, "Protocol"), kWhyNotProtocol);
  const std::string_view destination = fields[2];
  const std::size_t colon = destination.find(':');
  if (colon == std::string_view::npos) return Invalid(field, kWhyFormat);
  if (destination.find(':', colon + 1) != std::string_view::npos) return Invalid(field, kWhySurplus);
  LUMORA_TRY(CheckIPv4(Member(field, "Destination.Ip"), destination.substr(0, colon)));
  return CheckPortText(Member(field, "Destination.Port"), destination.substr(colon + 1));
}

Status CheckOneToOneNatItem(std::string_view field, std::string_view item) {
  const auto rule = prefs::ParseOneToOneNatRule(item);
  if (!rule) return ReadFailure(field, rule);
  LUMORA_TRY(CheckPieces(field, item, ';', 2));
  LUMORA_TRY(CheckIPv4(Member(field, "MappedIp"), rule->MappedIp));
  LUMORA_TRY(CheckIPv4(Member(field, "DestinationIp"), rule->DestinationIp));
  return CheckNoControl(field, item);
}

Status CheckGatewayRouteItem(std::string_view field, std::string_view item) {
  const auto route = prefs::ParseGatewayRoute(item);
  if (!route) return ReadFailure(field, route);
  LUMORA_TRY(CheckPieces(field, item, ';', 2));
  LUMORA_TRY(CheckInterfaceName(Member(field, "SourceNetwork"), route->SourceNetwork));
  LUMORA_TRY(CheckInterfaceName(Member(field, "DestinationNetwork"), route->DestinationNetwork));
  return CheckNoControl(field, item);
}

Status CheckManualRouteItem(std::string_view field, std::string_view item) {
  const auto route = prefs::ParseManualRoute(item);
  if (!route) return ReadFailure(field, route);
  LUMORA_TRY(CheckPieces(field, item, '/', 2));
  LUMORA_TRY(CheckIPv4(Member(field, "Ip"), route->Ip));
  LUMORA_TRY(CheckMask(Member(field, "Mask"), route->Mask));
  return CheckNoControl(field, item);
}

Status CheckWhitelistRangeItem(std::string_view field, std::string_view item) {
  const auto range = prefs::ParseWhitelistRange(item);
  if (!range) return ReadFailure(field, range);
  LUMORA_TRY(CheckPieces(field, item, '-', 2));
  LUMORA_TRY(CheckIPv4(Member(field, "Start"), range->Start));
  LUMORA_TRY(CheckIPv4(Member(field, "End"), range->End));
  return CheckNoControl(field, item);
}

Status CheckHardwareAddress(std::string_view field, std::string_view value) {
  if (HasControl(value)) return Invalid(field, kWhyControl);
  for (const std::size_t octets : {6U, 8U, 20U}) {
    if (IsGroupedHex(value, ':', 2, octets) || IsGroupedHex(value, '-', 2, octets) ||
        IsGroupedHex(value, '.', 4, octets / 2)) {
      return Ok();
    }
  }
  return Invalid(field, kWhyNotMac);
}

Status CheckDhcpHostName(std::string_view field, std::string_view value) {
  LUMORA_TRY(CheckPlain(field, value));
  if (value.size() > kMaxHostName) return Invalid(field, kWhyTooLong);
  if (!IsDottedName(value, true) || value.front() == '_') return Invalid(field, kWhyNotHost);
  if (IsLeaseTime(value) || value == kIgnore) return Invalid(field, kWhyNotLeaseHost);
  if (IsNumericAddressForm(value)) return Invalid(field, kWhyNumericHost);
  return Ok();
}

Status CheckDhcpServerRule(std::string_view field, const records::DhcpServerRule& rule) {
  LUMORA_TRY(CheckInterfaceName(Member(field, "Network"), TrimBlanks(rule.Network)));
  const std::string start_field = Member(field, "Range.Start");
  const std::string end_field = Member(field, "Range.End");
  LUMORA_TRY(CheckIPv4(start_field, TrimBlanks(rule.Range.Start)));
  LUMORA_TRY(CheckIPv4(end_field, TrimBlanks(rule.Range.End)));
  if (*ParseStrictIPv4(TrimBlanks(rule.Range.End)) < *ParseStrictIPv4(TrimBlanks(rule.Range.Start))) {
    return Invalid(Member(field, "Range"), kWhyReversedRange);
  }
  if (const auto gateway = TrimBlanks(rule.Gateway); !gateway.empty()) {
    LUMORA_TRY(CheckIPv4(Member(field, "Gateway"), gateway));
  }
  const std::string dns_field = Member(field, "Dns");
  for (std::size_t i = 0; i < rule.Dns.size(); ++i) {
    if (const auto server = TrimBlanks(rule.Dns[i]); !server.empty()) {
      LUMORA_TRY(CheckIPv4(Element(dns_field, i), server));
    }
  }
  return Ok();
}

Status CheckDhcpServerReservation(std::string_view field, const records::DhcpServerReservation& reservation) {
  LUMORA_TRY(CheckHardwareAddress(Member(field, "MacAddress"), TrimBlanks(reservation.MacAddress)));
  LUMORA_TRY(CheckIPv4(Member(field, "Ip"), TrimBlanks(reservation.Ip)));
  if (const auto host = TrimBlanks(reservation.Hostname); !host.empty()) {
    LUMORA_TRY(CheckDhcpHostName(Member(field, "Hostname"), host));
  }
  if (const auto lease = TrimBlanks(reservation.LeaseTime); !lease.empty()) {
    LUMORA_TRY(CheckLeaseTime(Member(field, "LeaseTime"), lease));
  }
  return Ok();
}

Status CheckDhcpServerRuleItem(std::string_view field, std::string_view item) {
  const auto rule = prefs::ParseDhcpServerRule(item);
  if (!rule) return ReadFailure(field, rule);
  LUMORA_TRY(CheckPieces(field, item, ';', 4));
  LUMORA_TRY(CheckPieces(field, text::SplitWithoutEscape(item, ';')[1], '-', 2));
  LUMORA_TRY(CheckDhcpServerRule(field, *rule));
  return CheckNoControl(field, item);
}

Status CheckDhcpServerReservationItem(std::string_view field, std::string_view item) {
  const auto reservation = prefs::ParseDhcpServerReservation(item);
  if (!reservation) return ReadFailure(field, reservation);
  LUMORA_TRY(CheckPieces(field, item, ';', 4));
  LUMORA_TRY(CheckDhcpServerReservation(field, *reservation));
  return CheckNoControl(field, item);
}

}  // namespace lumora::privileged::validation
