#include "foundation/preferences/items.hpp"

#include <charconv>
#include <limits>

#include "foundation/crypto/crypto.hpp"
#include "foundation/network_records/ipv4.hpp"

namespace lumora::foundation::preferences {
namespace {

using network_records::IsIPv4;
using text::SplitWithoutEscape;

// Escape sets of the item kinds ("|" is the list separator).
constexpr std::string_view kManualRouteEscapes = "|/";
constexpr std::string_view kRangeEscapes = "|-";
constexpr std::string_view kPairEscapes = "|;";
constexpr std::string_view kPortForwardingEscapes = "|;:";
constexpr std::string_view kGatewayEscapes = "|;:";
constexpr std::string_view kDhcpRuleEscapes = "|;,-";

Unexpected InvalidFormat() { return Fail(std::string(kInvalidFormat)); }

// Reads a "first<sep>second" item whose fields share one escape set.
Result<std::pair<std::string, std::string>> ParsePair(std::string_view item, char sep,
                                                      std::string_view escapes) {
  const auto pieces = SplitWithoutEscape(item, sep);
  if (pieces.size() < 2) return InvalidFormat();
  return std::pair{UnescapeItemField(pieces[0], escapes), UnescapeItemField(pieces[1], escapes)};
}

std::string JoinPair(std::string_view first, char sep, std::string_view second, std::string_view escapes) {
  std::string out = EscapeItemField(first, escapes);
  out += sep;
  out += EscapeItemField(second, escapes);
  return out;
}

struct Gateway {
  std::string name;
  network_records::Credentials credentials;
  network_records::Address destination;
};

Result<Gateway> parseGateway(std::string_view item, std::string_view secretKey) {
  const auto fields = SplitWithoutEscape(item, ';');
  if (fields.size() < 3) return InvalidFormat();
  Gateway gateway;
  gateway.name = UnescapeItemField(fields[0], kGatewayEscapes);
  gateway.credentials.Password = UnescapeItemField(fields[1], kGatewayEscapes);
  if (!secretKey.empty()) {
    auto plain = crypto::Decrypt(gateway.credentials.Password, secretKey);
    if (!plain) return std::move(plain).error();
    gateway.credentials.Password = std::move(plain).value();
  }
  // The destination was escaped as a whole after its user name had been
  // escaped on its own, so split and unescape one level at a time.
  const auto target = SplitWithoutEscape(fields[2], ':');
  if (target.size() < 2) return InvalidFormat();
  auto port = ParseItemNumber(UnescapeItemField(target[1], kGatewayEscapes));
  if (!port) return std::move(port).error();
  gateway.destination.Port = *port;
  const std::string destination = UnescapeItemField(target[0], kGatewayEscapes);
  // An IP never contains "@", so the last one ends the user name.
  if (const auto at = destination.rfind('@'); at != std::string::npos) {
    gateway.credentials.Username =
        UnescapeItemField(std::string_view(destination).substr(0, at), kGatewayEscapes);
    gateway.destination.Ip = destination.substr(at + 1);
  } else {
    gateway.destination.Ip = destination;
  }
  if (!IsIPv4(gateway.destination.Ip)) return InvalidFormat();
  return gateway;
}

}  // namespace

std::string EscapeItemField(std::string_view text, std::string_view escaped) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || escaped.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string UnescapeItemField(std::string_view text, std::string_view escaped) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() &&
        (text[i + 1] == '\\' || escaped.find(text[i + 1]) != std::string_view::npos)) {
      ++i;
    }
    out += text[i];
  }
  return out;
}

Result<int> ParseItemNumber(std::string_view text) {
  const auto error = [&](std::string_view why) {
    return Fail("parsing \"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return error("invalid syntax");
  }
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int>::max());
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > kMax + (negative ? 1 : 0)) {
    return error("value out of range");
  }
  return negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
}

Result<network_records::Subnet> ParseManualRoute(std::string_view item) {
  auto pair = ParsePair(item, '/', kManualRouteEscapes);
  if (!pair) return std::move(pair).error();
  if (!IsIPv4(pair->first)) return InvalidFormat();
  return network_records::Subnet{.Ip = std::move(pair->first), .Mask = std::move(pair->second)};
}

std::string StringifyManualRoute(const network_records::Subnet& route) {
  return JoinPair(route.Ip, '/', route.Mask, kManualRouteEscapes);
}

Result<network_records::Range> ParseWhitelistRange(std::string_view item) {
  auto pair = ParsePair(item, '-', kRangeEscapes);
  if (!pair) return std::move(pair).error();
  if (!IsIPv4(pair->first) || !IsIPv4(pair->second)) return InvalidFormat();
  return network_records::Range{.Start = std::move(pair->first), .End = std::move(pair->second)};
}

std::string StringifyWhitelistRange(const network_records::Range& range) {
  return JoinPair(range.Start, '-', range.End, kRangeEscapes);
}

Result<network_records::WebBookmark> ParseWebBookmark(std::string_view item) {
  auto pair = ParsePair(item, ';', kPairEscapes);
  if (!pair) return std::move(pair).error();
  return network_records::WebBookmark{.Name = std::move(pair->first), .Url = std::move(pair->second)};
}

std::string StringifyWebBookmark(const network_records::WebBookmark& bookmark) {
  return JoinPair(bookmark.Name, ';', bookmark.Url, kPairEscapes);
}

Result<network_records::PortForwarding> ParsePortForwarding(std::string_view item) {
  const auto fields = SplitWithoutEscape(item, ';');
  if (fields.size() < 4) return InvalidFormat();
  network_records::PortForwarding forwarding;
  forwarding.Name = UnescapeItemField(fields[0], kPortForwardingEscapes);
  auto source_port = ParseItemNumber(UnescapeItemField(fields[1], kPortForwardingEscapes));
  if (!source_port) return std::move(source_port).error();
  forwarding.SourcePort = *source_port;
  forwarding.Protocol = UnescapeItemField(fields[2], kPortForwardingEscapes);
  const auto target = SplitWithoutEscape(fields[3], ':');
  if (target.size() < 2) return InvalidFormat();
  forwarding.Destination.Ip = UnescapeItemField(target[0], kPortForwardingEscapes);
  if (!IsIPv4(forwarding.Destination.Ip)) return InvalidFormat();
  auto port = ParseItemNumber(UnescapeItemField(target[1], kPortForwardingEscapes));
  if (!port) return std::move(port).error();
  forwarding.Destination.Port = *port;
  return forwarding;
}

std::string StringifyPortForwarding(const network_records::PortForwarding& forwarding) {
  return EscapeItemField(forwarding.Name, kPortForwardingEscapes) + ";" +
         std::to_string(forwarding.SourcePort) + ";" +
         EscapeItemField(forwarding.Protocol, kPortForwardingEscapes) + ";" +
         EscapeItemField(forwarding.Destination.Ip, kPortForwardingEscapes) + ":" +
         std::to_string(forwarding.Destination.Port);
}

Result<network_records::OneToOneNatRule> ParseOneToOneNatRule(std::string_view item) {
  auto pair = ParsePair(item, ';', kPairEscapes);
  if (!pair) return std::move(pair).error();
  if (!IsIPv4(pair->first) || !IsIPv4(pair->second)) return InvalidFormat();
  return network_records::OneToOneNatRule{.MappedIp = std::move(pair->first),
                                          .DestinationIp = std::move(pair->second)};
}

std::string StringifyOneToOneNatRule(const network_records::OneToOneNatRule& rule) {
  return JoinPair(rule.MappedIp, ';', rule.DestinationIp, kPairEscapes);
}

Result<network_records::GatewayRoute> ParseGatewayRoute(std::string_view item) {
  auto pair = ParsePair(item, ';', kPairEscapes);
  if (!pair) return std::move(pair).error();
  return network_records::GatewayRoute{.SourceNetwork = std::move(pair->first),
                                       .DestinationNetwork = std::move(pair->second)};
}

std::string StringifyGatewayRoute(const network_records::GatewayRoute& route) {
  return JoinPair(route.SourceNetwork, ';', route.DestinationNetwork, kPairEscapes);
}

Result<std::string> stringifyGateway(std::string_view name, const network_records::Credentials& credentials,
                                     const network_records::Address& destination,
                                     std::string_view secretKey) {
  std::string password = credentials.Password;
  if (!secretKey.empty()) {
    auto sealed = crypto::Encrypt(password, secretKey);
    if (!sealed) return std::move(sealed).error().Wrap("cannot encrypt gateway password");
    password = std::move(sealed).value();
  }
  std::string target = destination.Ip;
  if (!credentials.Username.empty()) {
    target = EscapeItemField(credentials.Username, kGatewayEscapes) + "@" + destination.Ip;
  }
  return EscapeItemField(name, kGatewayEscapes) + ";" + EscapeItemField(password, kGatewayEscapes) + ";" +
         EscapeItemField(target, kGatewayEscapes) + ":" + std::to_string(destination.Port);
}

Result<network_records::VncGateway> ParseVncGateway(std::string_view item, std::string_view secretKey) {
  auto gateway = parseGateway(item, secretKey);
  if (!gateway) return std::move(gateway).error();
  return network_records::VncGateway{.Name = std::move(gateway->name),
                                     .Credentials = std::move(gateway->credentials),
                                     .Destination = std::move(gateway->destination)};
}

Result<std::string> StringifyVncGateway(const network_records::VncGateway& gateway,
                                        std::string_view secretKey) {
  return stringifyGateway(gateway.Name, gateway.Credentials, gateway.Destination, secretKey);
}

Result<network_records::RdpGateway> ParseRdpGateway(std::string_view item, std::string_view secretKey) {
  auto gateway = parseGateway(item, secretKey);
  if (!gateway) return std::move(gateway).error();
  network_records::RdpGateway rdp{.Name = std::move(gateway->name),
                                  .Credentials = std::move(gateway->credentials),
                                  .Destination = std::move(gateway->destination),
                                  .CertificateSHA256 = {}};
  if (const auto fields = SplitWithoutEscape(item, ';'); fields.size() >= 4) {
    rdp.CertificateSHA256 = UnescapeItemField(fields[3], kGatewayEscapes);
  }
  return rdp;
}

Result<std::string> StringifyRdpGateway(const network_records::RdpGateway& gateway,
                                        std::string_view secretKey) {
  auto text = stringifyGateway(gateway.Name, gateway.Credentials, gateway.Destination, secretKey);
  if (!text) return text;
  if (!gateway.CertificateSHA256.empty()) {
    *text += ";" + EscapeItemField(gateway.CertificateSHA256, kGatewayEscapes);
  }
  return text;
}

namespace {

template <class T>
std::vector<T> ParseKeyedList(std::string_view text, std::string_view secretKey,
                              Result<T> (*reader)(std::string_view, std::string_view)) {
  std::vector<T> items;
  for (const auto& piece : SplitWithoutEscape(text, kListSeparator)) {
    if (auto item = reader(piece, secretKey)) items.push_back(std::move(item).value());
  }
  return items;
}

}  // namespace

std::vector<network_records::VncGateway> ParseVncGatewayList(std::string_view text,
                                                             std::string_view secretKey) {
  return ParseKeyedList<network_records::VncGateway>(text, secretKey, &ParseVncGateway);
}

std::vector<network_records::RdpGateway> ParseRdpGatewayList(std::string_view text,
                                                             std::string_view secretKey) {
  return ParseKeyedList<network_records::RdpGateway>(text, secretKey, &ParseRdpGateway);
}

Result<network_records::DhcpServerRule> ParseDhcpServerRule(std::string_view item) {
  const auto fields = SplitWithoutEscape(item, ';');
  if (fields.size() < 4) return InvalidFormat();
  network_records::DhcpServerRule rule;
  rule.Network = UnescapeItemField(fields[0], kDhcpRuleEscapes);
  const auto range = SplitWithoutEscape(fields[1], '-');
  if (range.size() < 2) return InvalidFormat();
  rule.Range.Start = UnescapeItemField(range[0], kDhcpRuleEscapes);
  rule.Range.End = UnescapeItemField(range[1], kDhcpRuleEscapes);
  if (!IsIPv4(rule.Range.Start) || !IsIPv4(rule.Range.End)) return InvalidFormat();
  rule.Gateway = UnescapeItemField(fields[2], kDhcpRuleEscapes);
  for (const auto& server : SplitWithoutEscape(fields[3], ',')) {
    auto address = UnescapeItemField(server, kDhcpRuleEscapes);
    if (IsIPv4(address)) rule.Dns.push_back(std::move(address));
  }
  return rule;
}

std::string StringifyDhcpServerRule(const network_records::DhcpServerRule& rule) {
  std::string out = EscapeItemField(rule.Network, kDhcpRuleEscapes) + ";" +
                    EscapeItemField(rule.Range.Start, kDhcpRuleEscapes) + "-" +
                    EscapeItemField(rule.Range.End, kDhcpRuleEscapes) + ";" +
                    EscapeItemField(rule.Gateway, kDhcpRuleEscapes) + ";";
  for (std::size_t i = 0; i < rule.Dns.size(); ++i) {
    if (i > 0) out += ',';
    out += EscapeItemField(rule.Dns[i], kDhcpRuleEscapes);
  }
  return out;
}

Result<network_records::DhcpServerReservation> ParseDhcpServerReservation(std::string_view item) {
  const auto fields = SplitWithoutEscape(item, ';');
  if (fields.size() < 4) return InvalidFormat();
  network_records::DhcpServerReservation reservation{
      .MacAddress = UnescapeItemField(fields[0], kPairEscapes),
      .Ip = UnescapeItemField(fields[1], kPairEscapes),
      .Hostname = UnescapeItemField(fields[2], kPairEscapes),
      .LeaseTime = UnescapeItemField(fields[3], kPairEscapes),
  };
  if (!IsIPv4(reservation.Ip)) return InvalidFormat();
  return reservation;
}

std::string StringifyDhcpServerReservation(const network_records::DhcpServerReservation& reservation) {
  return EscapeItemField(reservation.MacAddress, kPairEscapes) + ";" +
         EscapeItemField(reservation.Ip, kPairEscapes) + ";" +
         EscapeItemField(reservation.Hostname, kPairEscapes) + ";" +
         EscapeItemField(reservation.LeaseTime, kPairEscapes);
}

}  // namespace lumora::foundation::preferences
