#include "foundation/network_records/ipv4.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <limits>
#include <optional>

#include "foundation/network_records/records.hpp"
#include "foundation/text/text.hpp"

namespace lumora::foundation::network_records {
namespace {

using text::TrimSpace;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

// A decimal integer with an optional sign, nothing else around it.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<int> PrefixBitsOf(std::string_view octet) {
  for (const auto& [text, bits] : textToPrefixBits) {
    if (text == octet) return bits;
  }
  return std::nullopt;
}

}  // namespace

bool IsIPv4(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return false;
  const std::string copy(text);
  if (copy.find('\0') != std::string::npos) return false;
  in6_addr buffer{};
  return ::inet_pton(AF_INET, copy.c_str(), &buffer) == 1 ||
         ::inet_pton(AF_INET6, copy.c_str(), &buffer) == 1;
}

std::string ReplaceIp(std::string_view ip, int amount, std::string_view replacement) {
  std::string out;
  const auto parts = Split(ip, '.');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    if (static_cast<long long>(i) >= 4LL - amount) {
      out += replacement;
    } else {
      out += parts[i];
    }
  }
  return out;
}

std::string ip4ToText(std::uint32_t number, bool zeroIsEmpty) {
  if (number == 0 && zeroIsEmpty) return {};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string((number >> (8 * i)) & 0xffU);
  }
  return out;
}

Result<std::uint32_t> ip4FromText(std::string_view text, bool emptyIsZero) {
  if (text.empty() && emptyIsZero) return std::uint32_t{0};
  const auto parts = Split(text, '.');
  if (parts.size() != 4) return Fail("invalid address " + std::string(text));
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto value = ParseDecimal(TrimSpace(parts[i]));
    if (!value || *value < 0 || *value > 255) return Fail("invalid address " + std::string(text));
    number |= static_cast<std::uint32_t>(*value) << (8 * i);
  }
  return number;
}

Result<std::int64_t> ip4PrefixFromText(std::string_view text) {
  const auto trimmed = TrimSpace(text);
  if (const auto value = ParseDecimal(trimmed)) return *value;
  const auto invalid = [&] { return Fail("invalid prefix or netmask " + std::string(trimmed)); };
  const auto parts = Split(trimmed, '.');
  if (parts.size() != 4) return invalid();
  std::int64_t prefix = 0;
  std::size_t i = 0;
  for (; i < parts.size(); ++i) {
    const auto bits = PrefixBitsOf(TrimSpace(parts[i]));
    if (!bits) return invalid();
    prefix += *bits;
    if (*bits < 8) break;
  }
  // Every part after the first partial octet must be 0.
  for (++i; i < parts.size(); ++i) {
    if (TrimSpace(parts[i]) != "0") return invalid();
  }
  return prefix;
}

AddressRow ip4AddressFromNM(const std::vector<std::uint32_t>& numbers) {
  if (numbers.size() < 3) return {};
  return AddressRow{
      .Address = ip4ToText(numbers[0], false),
      .Mask = std::to_string(static_cast<std::int32_t>(numbers[1])),
      .Gateway = ip4ToText(numbers[2], true),
  };
}

std::vector<std::uint32_t> ip4AddressToNM(const AddressRow& row) {
  return {
      ip4FromText(row.Address, false).value_or(0U),
      static_cast<std::uint32_t>(ip4PrefixFromText(row.Mask).value_or(0)),
      ip4FromText(row.Gateway, true).value_or(0U),
  };
}

RouteRow ip4RouteFromNM(const std::vector<std::uint32_t>& numbers) {
  if (numbers.size() < 4) return {};
  return RouteRow{
      .Address = ip4ToText(numbers[0], false),
      .Mask = std::to_string(numbers[1]),
      .Gateway = ip4ToText(numbers[2], true),
      .Metric = std::to_string(numbers[3]),
  };
}

std::vector<std::uint32_t> ip4RouteToNM(const RouteRow& row) {
  return {
      ip4FromText(row.Address, false).value_or(0U),
      static_cast<std::uint32_t>(ip4PrefixFromText(row.Mask).value_or(0)),
      ip4FromText(row.Gateway, true).value_or(0U),
      static_cast<std::uint32_t>(ParseDecimal(row.Metric).value_or(0)),
  };
}

}  // namespace lumora::foundation::network_records
