#include "tunnel/webrtc_connection/detail/url.hpp"

#include <charconv>

#include "foundation/text/text.hpp"

namespace lumora::tunnel::webrtc_connection::detail {

Result<WsUrl> ParseWsUrl(std::string_view url) {
  WsUrl out;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Fail("signalling URL without a scheme");
  const std::string scheme = foundation::text::ToLower(url.substr(0, scheme_end));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return Fail("signalling URL scheme must be ws or wss");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (path_start != std::string_view::npos) {
    std::string_view target = rest.substr(path_start);
    target = target.substr(0, target.find('#'));
    if (target.empty() || target.front() == '?') {
      out.target = "/" + std::string(target);
    } else {
      out.target = std::string(target);
    }
  }
  if (authority.find('@') != std::string_view::npos) return Fail("signalling URL with user information");
  out.host_header = std::string(authority);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("signalling URL with a malformed IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("signalling URL with a malformed host");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Fail("signalling URL without a host");
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return Fail("signalling URL with an invalid port");
    out.port = std::string(port);
  }
  return out;
}

}  // namespace lumora::tunnel::webrtc_connection::detail
