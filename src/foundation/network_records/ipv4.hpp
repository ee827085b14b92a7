#pragma once

// Small IPv4 helpers, among them the conversion between dotted IPv4 text and
// NetworkManager's 32-bit address numbers. NetworkManager keeps addresses in
// network byte order and hands them out as native 32-bit numbers, so on the
// wire the first octet is the lowest byte: 192.168.1.10 is 0x0a01a8c0.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

namespace lumora::foundation::network_records {

// One IPv4 address row of a connection profile.
struct AddressRow {
  std::string Address;
  std::string Mask;  // prefix length or dotted netmask
  std::string Gateway;
  friend bool operator==(const AddressRow&, const AddressRow&) = default;
};

// One IPv4 route row of a connection profile.
struct RouteRow {
  std::string Address;
  std::string Mask;  // prefix length or dotted netmask
  std::string Gateway;
  std::string Metric;
  friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

// True when text is an IP address in any textual form (IPv4 without leading
// zeros, or IPv6) and contains a "."; so "::ffff:10.0.0.1" passes and
// "fe80::1" does not.
bool IsIPv4(std::string_view text);

// Splits ip at ".", replaces every part at index i (from 0) with
// i >= 4 - amount by replacement and joins the parts again:
// ReplaceIp("192.168.1.7", 1, "0") is "192.168.1.0".
std::string ReplaceIp(std::string_view ip, int amount, std::string_view replacement);

// The four bytes of number, lowest first, as dotted text; 0 gives "" when
// zeroIsEmpty is set.
std::string ip4ToText(std::uint32_t number, bool zeroIsEmpty);

// Dotted text (blanks around each part allowed) to the number whose lowest
// byte is the first octet. "" gives 0 when emptyIsZero is set. Fails with
// "invalid address <text>".
Result<std::uint32_t> ip4FromText(std::string_view text, bool emptyIsZero);

// A prefix length ("24", returned as it is without a range check) or a dotted
// netmask ("255.255.255.0" gives 24). Fails with
// "invalid prefix or netmask <trimmed text>".
Result<std::int64_t> ip4PrefixFromText(std::string_view text);

// NetworkManager's legacy address triple [address, prefix, gateway] to a row;
// fewer than 3 numbers give an empty row.
AddressRow ip4AddressFromNM(const std::vector<std::uint32_t>& numbers);
// A row to [address, prefix, gateway]; a value that does not convert is 0.
std::vector<std::uint32_t> ip4AddressToNM(const AddressRow& row);

// NetworkManager's legacy route quadruple [destination, prefix, next hop,
// metric] to a row; fewer than 4 numbers give an empty row.
RouteRow ip4RouteFromNM(const std::vector<std::uint32_t>& numbers);
// A row to [destination, prefix, next hop, metric]; a value that does not
// convert is 0.
std::vector<std::uint32_t> ip4RouteToNM(const RouteRow& row);

}  // namespace lumora::foundation::network_records
