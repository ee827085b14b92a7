#pragma once

// Text forms of the structured items kept in list preferences. A list
// preference holds its items' texts joined by "|"; each item kind has a reader
// (text to item) and a writer (item to text).
//
// Escaping: a writer puts a backslash before every character of its field's
// escape set and before every backslash; a reader splits at the separators no
// backslash escapes and undoes exactly those escapes (a backslash before any
// other character stays as it is, so texts written by earlier versions, which
// did not double backslashes, read as before). Every field therefore
// round-trips, whatever characters it holds.
//
// Readers never log. A structural failure is "invalid format"; a port that is
// not a decimal integer gives the number parser's error; a gateway password
// that does not decrypt gives the decryption error.
//
// Gateway passwords are encrypted with the device's secret key, which the
// caller hands in (and decrypted with it on reading); with an empty key they
// are kept in plain text. The key is never taken from the process
// environment: changing that while other threads read it is not safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/collections.hpp"

namespace lumora::foundation::preferences {

inline constexpr std::string_view kInvalidFormat = "invalid format";
inline constexpr char kListSeparator = '|';

// Backslash before every character of `escaped` and before every backslash.
std::string EscapeItemField(std::string_view text, std::string_view escaped);
// Undoes EscapeItemField: a backslash followed by a backslash or a character
// of `escaped` becomes that character; every other backslash is kept.
std::string UnescapeItemField(std::string_view text, std::string_view escaped);

// A decimal integer with an optional sign. Fails with
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
Result<int> ParseItemNumber(std::string_view text);

// VPN manual route: Ip "/" Mask; Ip must be IPv4.
Result<network_records::Subnet> ParseManualRoute(std::string_view item);
std::string StringifyManualRoute(const network_records::Subnet& route);

// VPN whitelist range: Start "-" End; both IPv4.
Result<network_records::Range> ParseWhitelistRange(std::string_view item);
std::string StringifyWhitelistRange(const network_records::Range& range);

// VPN web bookmark: Name ";" Url.
Result<network_records::WebBookmark> ParseWebBookmark(std::string_view item);
std::string StringifyWebBookmark(const network_records::WebBookmark& bookmark);

// Port forwarding: Name ";" source port ";" Protocol ";" IP ":" port.
Result<network_records::PortForwarding> ParsePortForwarding(std::string_view item);
std::string StringifyPortForwarding(const network_records::PortForwarding& forwarding);

// 1:1 NAT rule: MappedIp ";" DestinationIp; both IPv4.
Result<network_records::OneToOneNatRule> ParseOneToOneNatRule(std::string_view item);
std::string StringifyOneToOneNatRule(const network_records::OneToOneNatRule& rule);

// Gateway route: SourceNetwork ";" DestinationNetwork.
Result<network_records::GatewayRoute> ParseGatewayRoute(std::string_view item);
std::string StringifyGatewayRoute(const network_records::GatewayRoute& route);

// Remote-desktop gateway: name ";" password ";" destination ":" port, where the
// destination is the IP, or the user name (escaped), "@" and the IP; the
// destination is then escaped as a whole. The password is encrypted with
// `secretKey` unless it is empty. Fails when the password cannot be
// encrypted (an empty password is never stored in its place).
Result<std::string> stringifyGateway(std::string_view name, const network_records::Credentials& credentials,
                                     const network_records::Address& destination, std::string_view secretKey);

// The readers decrypt the password with `secretKey` unless it is empty.
Result<network_records::VncGateway> ParseVncGateway(std::string_view item, std::string_view secretKey);
Result<std::string> StringifyVncGateway(const network_records::VncGateway& gateway,
                                        std::string_view secretKey);

// RDP gateway: the gateway form, then ";" and the certificate fingerprint when
// it is not empty.
Result<network_records::RdpGateway> ParseRdpGateway(std::string_view item, std::string_view secretKey);
Result<std::string> StringifyRdpGateway(const network_records::RdpGateway& gateway,
                                        std::string_view secretKey);

// The gateways of a list preference read with the key, as ParseList does.
std::vector<network_records::VncGateway> ParseVncGatewayList(std::string_view text,
                                                             std::string_view secretKey);
std::vector<network_records::RdpGateway> ParseRdpGatewayList(std::string_view text,
                                                             std::string_view secretKey);

// DHCP rule: Network ";" start "-" end ";" Gateway ";" DNS servers joined by
// ","; start and end must be IPv4, DNS entries that are not are dropped.
Result<network_records::DhcpServerRule> ParseDhcpServerRule(std::string_view item);
std::string StringifyDhcpServerRule(const network_records::DhcpServerRule& rule);

// DHCP reservation: MacAddress ";" Ip ";" Hostname ";" LeaseTime; Ip must be IPv4.
Result<network_records::DhcpServerReservation> ParseDhcpServerReservation(std::string_view item);
std::string StringifyDhcpServerReservation(const network_records::DhcpServerReservation& reservation);

// The items of a list preference, split at every unescaped "|"; pieces that do
// not read are skipped, so an empty text gives no items.
template <class T>
std::vector<T> ParseList(std::string_view text, Result<T> (*reader)(std::string_view)) {
  return utils::Reduce(
      text::SplitWithoutEscape(text, kListSeparator),
      [reader](std::vector<T> items, const std::string& piece) {
        if (auto item = reader(piece)) items.push_back(std::move(item).value());
        return items;
      },
      std::vector<T>{});
}

// The text of a list preference: the items' texts joined by "|".
template <class T>
std::string StringifyList(const std::vector<T>& items, std::string (*writer)(const T&)) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += kListSeparator;
    out += writer(items[i]);
  }
  return out;
}

// As above for writers that can fail; the first failure is returned.
template <class T>
Result<std::string> StringifyList(const std::vector<T>& items, Result<std::string> (*writer)(const T&)) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = writer(items[i]);
    if (!text) return std::move(text).error();
    if (i > 0) out += kListSeparator;
    out += *text;
  }
  return out;
}

}  // namespace lumora::foundation::preferences
