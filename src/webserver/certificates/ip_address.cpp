#include "webserver/certificates/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace lumora::webserver::certificates {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string; a NUL inside the text is refused.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return FromV4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return FromV6(v6);
  return std::nullopt;
}

IpAddress IpAddress::FromV4(const std::array<std::uint8_t, 4>& bytes) {
  IpAddress ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.size_ = 4;
  return ip;
}

IpAddress IpAddress::FromV6(const std::array<std::uint8_t, 16>& bytes) {
  if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin())) {
    return FromV4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  IpAddress ip;
  ip.bytes_ = bytes;
  ip.size_ = 16;
  return ip;
}

std::string IpAddress::ToString() const {
  if (empty()) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = IsV4() ? AF_INET : AF_INET6;
  if (::inet_ntop(family, bytes_.data(), buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

}  // namespace lumora::webserver::certificates
