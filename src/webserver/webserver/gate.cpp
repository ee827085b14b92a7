// The request gates of the plain side of a TLS port and the security
// headers of every reply.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

#include "webserver/webserver/webserver.hpp"

#include "foundation/text/text.hpp"

namespace lumora::webserver {
namespace {

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Characters of a registered name or IPv4 host in a URL authority.
bool HostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// "host:port" or "[v6]:port" as the peer and local addresses are written.
// A port is required, in digits.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  const auto split = http::SplitHostPort(s);
  if (!split || split->second.empty() || !AllDigits(split->second)) return false;
  *host = std::string(split->first);
  *port = std::string(split->second);
  return true;
}

struct Ip {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<Ip> ParseIp(std::string_view text) {
  const std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

struct Url {
  std::string scheme;  // lower case
  std::string authority;
  bool has_user = false;
  bool has_path = false;
  bool has_query = false;
  bool has_fragment = false;
};

// The parts of an absolute URL "scheme://authority[/path][?query][#frag]".
std::optional<Url> ParseUrl(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  Url u;
  u.scheme = foundation::text::ToLower(scheme);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    const auto hash = tail.find('#');
    u.has_fragment = hash != std::string_view::npos;
    tail = tail.substr(0, hash);
    const auto q = tail.find('?');
    u.has_query = q != std::string_view::npos;
    u.has_path = !tail.substr(0, q).empty();
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    authority = authority.substr(at + 1);
  }
  u.authority = std::string(authority);
  return u;
}

const std::string* FirstHeader(const http::Request& r, std::string_view name, std::string* storage) {
  if (!r.headers.Has(name)) return nullptr;
  *storage = r.headers.Get(name);
  return storage;
}

}  // namespace

std::optional<Authority> ParseAuthority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_of("@/?#") != std::string_view::npos) return std::nullopt;
  Authority a;
  std::string_view port_part;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.hostname = std::string(text.substr(1, close - 1));
    auto ip = ParseIp(a.hostname);
    if (!ip || ip->v4) return std::nullopt;
    port_part = text.substr(close + 1);
    if (!port_part.empty() && port_part.front() != ':') return std::nullopt;
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;  // an unbracketed IPv6 address
    }
    const std::string_view host = text.substr(0, colon);
    if (!std::all_of(host.begin(), host.end(), HostChar)) return std::nullopt;
    a.hostname = std::string(host);
    if (colon != std::string_view::npos) port_part = text.substr(colon);
  }
  if (!port_part.empty()) {
    port_part.remove_prefix(1);
    if (!AllDigits(port_part)) return std::nullopt;
    a.port = std::string(port_part);
  }
  if (a.hostname.empty()) return std::nullopt;
  return a;
}

bool IsIPAddress(std::string_view text) { return ParseIp(text).has_value(); }

bool IsLoopbackIP(std::string_view text) {
  const auto ip = ParseIp(text);
  if (!ip) return false;
  const auto& b = ip->bytes;
  if (ip->v4) return b[0] == 127;
  const bool zero10 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (zero10 && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;  // IPv4-mapped
  return zero10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
}

std::optional<PlainHTTPTarget> plainHTTPAddresses(const http::Request& r) {
  if (r.tls) return std::nullopt;
  PlainHTTPTarget t;
  std::string remote_port;
  if (!SplitHostPort(r.remote_addr, &t.remote_ip, &remote_port) || !IsIPAddress(t.remote_ip)) {
    return std::nullopt;
  }
  // "http://" + Host must be a URL whose authority is exactly the Host.
  const auto url = ParseUrl("http://" + r.host);
  if (!url || url->authority != r.host || url->has_user || url->has_path || url->has_query ||
      url->has_fragment) {
    return std::nullopt;
  }
  const auto authority = ParseAuthority(r.host);
  if (!authority) return std::nullopt;
  std::string local_host;
  std::string local_port;
  if (!SplitHostPort(r.local_addr, &local_host, &local_port)) return std::nullopt;
  const std::string host_port = authority->port.empty() ? "80" : authority->port;
  if (host_port != local_port) return std::nullopt;
  t.host = r.host;
  t.hostname = authority->hostname;
  t.port = authority->port;
  return t;
}

bool IsLocalHTTPRequest(const http::Request& r) {
  const auto t = plainHTTPAddresses(r);
  if (!t || !IsLoopbackIP(t->remote_ip)) return false;
  return foundation::text::EqualFold(t->hostname, "localhost") || t->hostname == "127.0.0.1" ||
         t->hostname == "::1";
}

bool localHTTPOriginAllowed(const http::Request& r) {
  if (r.headers.Get("Sec-Fetch-Site") == "cross-site") {
    const bool navigation = r.method == "GET" && (r.path == "/" || r.path == "/login") &&
                            r.headers.Get("Sec-Fetch-Mode") == "navigate" &&
                            r.headers.Get("Sec-Fetch-Dest") == "document";
    if (!navigation) return false;
  }
  const std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return true;
  const auto url = ParseUrl(origin);
  if (!url || url->scheme != "http" || url->has_user || url->has_path || url->has_query ||
      url->has_fragment) {
    return false;
  }
  return foundation::text::EqualFold(url->authority, r.host);
}

bool redirectRemoteHTTP(http::ResponseWriter& w, const http::Request& r) {
  const auto t = plainHTTPAddresses(r);
  if (!t || IsLoopbackIP(t->remote_ip)) return false;
  if (r.headers.Has("Origin") || r.headers.Has("Upgrade")) return false;
  if (r.method != "GET" && r.method != "HEAD") return false;

  std::string name = t->hostname;
  if (!name.empty() && name.back() == '.') name.pop_back();
  name = foundation::text::ToLower(name);
  if (name == "localhost" || name.ends_with(".localhost") || IsLoopbackIP(name)) return false;

  std::string mode_s, dest_s, site_s;
  const std::string* mode = FirstHeader(r, "Sec-Fetch-Mode", &mode_s);
  const std::string* dest = FirstHeader(r, "Sec-Fetch-Dest", &dest_s);
  const std::string* site = FirstHeader(r, "Sec-Fetch-Site", &site_s);
  const bool navigation = mode != nullptr && *mode == "navigate" && dest != nullptr && *dest == "document";
  const bool plain_fetch = mode == nullptr && dest == nullptr && (site == nullptr || *site == "none");
  if (!navigation && !plain_fetch) return false;

  std::string target = "https://" + r.host + r.raw_path;
  if (!r.raw_query.empty() || r.force_query) target += "?" + r.raw_query;
  w.Header().Set("Cache-Control", "no-store");
  http::Redirect(w, r, target, 307);
  return true;
}

http::Handler localHTTPOnly(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (IsLocalHTTPRequest(r) && localHTTPOriginAllowed(r)) {
      next(w, r);
      return;
    }
    if (redirectRemoteHTTP(w, r)) return;
    http::Error(w, "Forbidden", 403);
  };
}

void setDefaultHeader(http::Headers& headers, std::string_view name, std::string_view value) {
  if (!headers.Has(name)) headers.Set(name, std::string(value));
}

void addSecurityHeaders(http::ResponseWriter& w, const http::Request& r) {
  http::Headers& h = w.Header();
  setDefaultHeader(h, "X-Content-Type-Options", "nosniff");
  setDefaultHeader(h, "Referrer-Policy", "no-referrer");
  setDefaultHeader(h, "X-Frame-Options", "DENY");
  setDefaultHeader(h, "Content-Security-Policy", kContentSecurityPolicy);
  // Only over TLS: sent over plain HTTP it would bind nothing, and the
  // plain side of a port serves the machine's own pages.
  if (r.tls) setDefaultHeader(h, "Strict-Transport-Security", kStrictTransportSecurity);
}

http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    addSecurityHeaders(w, r);
    next(w, r);
  };
}

bool IsOwnOrigin(const http::Request& r) {
  const std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return false;
  const auto url = ParseUrl(origin);
  if (!url || url->has_user || url->has_path || url->has_query || url->has_fragment) return false;
  const std::string_view scheme = r.tls ? "https" : "http";
  if (url->scheme != scheme) return false;
  const auto own = ParseAuthority(url->authority);
  const auto host = ParseAuthority(r.host);
  if (!own || !host) return false;
  const std::string default_port = r.tls ? "443" : "80";
  const std::string own_port = own->port.empty() ? default_port : own->port;
  const std::string host_port = host->port.empty() ? default_port : host->port;
  return foundation::text::EqualFold(own->hostname, host->hostname) && own_port == host_port;
}

}  // namespace lumora::webserver
