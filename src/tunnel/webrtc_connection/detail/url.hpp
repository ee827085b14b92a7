#pragma once

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

namespace lumora::tunnel::webrtc_connection::detail {

// The parts of a ws or wss URL.
struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;  // "80" or "443" when the URL has none
  std::string target = "/";
  // The Host header value: the host as written, with its port when given.
  std::string host_header;
};

// Splits "ws[s]://host[:port][/path][?query]". A URL with another scheme,
// user information or an empty host is refused.
Result<WsUrl> ParseWsUrl(std::string_view url);

}  // namespace lumora::tunnel::webrtc_connection::detail
