#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::webserver::certificates {

// An IP address as it goes into a certificate: an IPv4 address (also one
// given in IPv4-mapped IPv6 form) is kept in its 4-byte form, any other in
// its 16-byte form. A default-constructed address is empty.
class IpAddress {
 public:
  IpAddress() = default;

  // Dotted IPv4 or IPv6 text; nullopt when the text is neither.
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress FromV4(const std::array<std::uint8_t, 4>& bytes);
  // An IPv4-mapped address becomes the IPv4 address.
  static IpAddress FromV6(const std::array<std::uint8_t, 16>& bytes);

  bool empty() const { return size_ == 0; }
  bool IsV4() const { return size_ == 4; }
  // 4 or 16 bytes; none when empty.
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), size_}; }
  // "192.0.2.1", "fe80::1"; "" when empty.
  std::string ToString() const;

  friend bool operator==(const IpAddress& a, const IpAddress& b) {
    return a.size_ == b.size_ && a.bytes_ == b.bytes_;
  }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace lumora::webserver::certificates
