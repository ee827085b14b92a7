#include "webserver/browser_trust/browser_trust.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/crypto/crypto.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::webserver::browser_trust {
namespace {

using foundation::text::TrimSpace;

std::string_view TrimBrackets(std::string_view s) { return foundation::text::Trim(s, "[]"); }

std::string_view DropTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLoopbackIP(const std::string& text) {
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4[0] == 127;
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
  const bool zero_prefix = std::all_of(v6.begin(), v6.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix && v6[10] == 0xff && v6[11] == 0xff) return v6[12] == 127;  // IPv4-mapped
  return zero_prefix && v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0 &&
         v6[15] == 1;
}

// A decimal integer with an optional sign; nullopt when malformed or out of
// range.
std::optional<long long> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool ValidHostByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=<>\"").find(c) != std::string_view::npos;
}

// The parts of an absolute URL that the origin rules look at.
struct ParsedURL {
  std::string scheme;    // lower case, empty when the text has none
  std::string host;      // authority without user information ("h:1", "[::1]:2")
  std::string hostname;  // host without port and brackets, as written
  std::string port;      // digits, empty when none is given
};

std::optional<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  ParsedURL out;
  std::string_view rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      out.scheme = foundation::text::ToLower(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (out.scheme.empty() || !rest.starts_with("//")) return out;  // no authority
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view hostname;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(authority.substr(close + 1))) return std::nullopt;
    hostname = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    const bool literal = std::all_of(hostname.begin(), hostname.end(), [](char c) {
      return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
    if (!literal) return std::nullopt;
  } else {
    const auto colon = authority.rfind(':');
    hostname = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon);
      if (!ValidOptionalPort(port)) return std::nullopt;
    }
    if (hostname.find(':') != std::string_view::npos) return std::nullopt;
    if (!std::all_of(hostname.begin(), hostname.end(), ValidHostByte)) return std::nullopt;
  }
  if (!port.empty()) port.remove_prefix(1);
  out.host = std::string(authority);
  out.hostname = std::string(hostname);
  out.port = std::string(port);
  return out;
}

// The parsed Origin together with the authority and port that rule O drops.
struct OriginParts {
  BrowserClientOrigin origin;
  std::string authority;
  std::string port;
};

OriginParts ParseOrigin(std::string_view origin) {
  OriginParts parts;
  auto url = ParseURL(TrimSpace(origin));
  if (!url || (url->scheme != "https" && url->scheme != "http")) return parts;
  std::string host = foundation::text::ToLower(DropTrailingDot(url->hostname));
  if (host.empty()) return parts;
  parts.origin = {url->scheme, std::move(host), true};
  parts.authority = std::move(url->host);
  parts.port = std::move(url->port);
  return parts;
}

bool TrustedParsedOrigin(const BrowserClientOrigin& o) {
  if (isLoopbackHost(o.host)) return true;
  return o.scheme == "https" && isTrustedLumoraBrowserHost(o.host);
}

std::string RequestHost(const http::Request& r) { return r.host.empty() ? r.headers.Get("Host") : r.host; }

// The port a URL with this scheme uses when it names none.
std::string_view DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

bool SamePort(std::string_view a, std::string_view b) {
  auto x = ParseDecimal(a);
  auto y = ParseDecimal(b);
  return x && y && *x == *y && *x >= 0;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  const std::string h = foundation::text::ToLower(TrimSpace(TrimBrackets(host)));
  if (h == "localhost") return true;
  return !h.empty() && IsLoopbackIP(h);
}

bool isLoopbackHostPort(std::string_view host_header, int expected_port) {
  auto split = http::SplitHostPort(host_header);
  if (!split) return false;
  auto port = ParseDecimal(split->second);
  if (!port || *port != expected_port) return false;
  return isLoopbackHost(split->first);
}

BrowserClientOrigin parseBrowserClientOrigin(std::string_view origin) { return ParseOrigin(origin).origin; }

bool isTrustedLumoraBrowserHost(std::string_view host) {
  const std::string h = foundation::text::ToLower(DropTrailingDot(TrimSpace(host)));
  if (h.empty()) return false;
  const auto hosts = TrustedLumoraWebHosts();
  return std::find(hosts.begin(), hosts.end(), h) != hosts.end();
}

bool isTrustedBrowserClientOrigin(std::string_view origin) {
  if (TrimSpace(origin).empty()) return true;
  const BrowserClientOrigin o = parseBrowserClientOrigin(origin);
  return o.ok && TrustedParsedOrigin(o);
}

bool browserClientTokenValid(std::string_view presented, std::string_view expected) {
  presented = TrimSpace(presented);
  expected = TrimSpace(expected);
  if (presented.empty() || expected.empty() || presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

bool browserClientTokenRequestAllowed(const http::Request& r, int expected_port) {
  return isLoopbackHostPort(RequestHost(r), expected_port) &&
         isTrustedBrowserClientOrigin(r.headers.Get("Origin"));
}

bool browserClientRequestAllowed(const http::Request& r, int expected_port, std::string_view expected_token) {
  return browserClientTokenRequestAllowed(r, expected_port) &&
         browserClientTokenValid(r.QueryValue(kTokenParameter), expected_token);
}

void addBrowserClientTokenCORSHeaders(http::ResponseWriter& w, const http::Request& r) {
  const std::string origin(TrimSpace(r.headers.Get("Origin")));
  if (origin.empty() || !isTrustedBrowserClientOrigin(origin)) return;
  http::Headers& h = w.Header();
  h.Set("Access-Control-Allow-Origin", origin);
  h.Add("Vary", "Origin");
  h.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Content-Type, Origin, Accept");
  h.Set("Access-Control-Max-Age", "600");
  if (r.headers.Get("Access-Control-Request-Private-Network") == "true") {
    h.Set("Access-Control-Allow-Private-Network", "true");
  }
}

HostPort normalizeHostPort(std::string_view host_port) {
  HostPort out;
  const std::string_view text = TrimSpace(host_port);
  if (text.empty()) return out;
  std::string_view host = text;
  std::string_view port;
  if (auto split = http::SplitHostPort(text)) {
    host = split->first;
    port = split->second;
  }
  out.host = std::string(DropTrailingDot(foundation::text::ToLower(TrimSpace(TrimBrackets(host)))));
  if (out.host.empty()) return out;
  out.port = std::string(port);
  out.ok = true;
  return out;
}

bool sameHostPort(std::string_view a, std::string_view b) {
  const HostPort x = normalizeHostPort(a);
  const HostPort y = normalizeHostPort(b);
  if (!x.ok || !y.ok || x.host != y.host) return false;
  return x.port == y.port || x.port.empty() || y.port.empty();
}

bool isLoopbackRequestHost(std::string_view host_header) {
  const HostPort hp = normalizeHostPort(host_header);
  return hp.ok && isLoopbackHost(hp.host);
}

bool webServerWebSocketOriginAllowed(const http::Request& r) {
  const std::string raw = r.headers.Get("Origin");
  if (TrimSpace(raw).empty()) return true;
  const OriginParts parts = ParseOrigin(raw);
  if (!parts.origin.ok) return false;
  const std::string host_header = RequestHost(r);

  if (isLoopbackHost(parts.origin.host)) {
    // Only the server's own origin: scheme of the connection, host of the
    // Host header, and the same port once default ports are filled in.
    const std::string_view scheme = r.tls ? "https" : "http";
    if (parts.origin.scheme != scheme) return false;
    const HostPort request = normalizeHostPort(host_header);
    if (!request.ok || request.host != parts.origin.host) return false;
    const std::string_view origin_port = parts.port.empty() ? DefaultPort(scheme) : parts.port;
    const std::string_view request_port = request.port.empty() ? DefaultPort(scheme) : request.port;
    return SamePort(origin_port, request_port);
  }
  if (sameHostPort(parts.authority, host_header)) return true;
  return parts.origin.scheme == "https" && isTrustedLumoraBrowserHost(parts.origin.host);
}

bool nonBrowserWebSocketOrigin(const http::Request& r) { return TrimSpace(r.headers.Get("Origin")).empty(); }

std::string newBrowserClientToken() { return newBrowserClientToken(foundation::crypto::GenerateRandomBytes); }

std::string newBrowserClientToken(const RandomSource& random) {
  Result<std::string> bytes = random(kBrowserClientTokenBytes);
  if (!bytes || bytes->size() != kBrowserClientTokenBytes) {
    foundation::logger::Info("Error generating browser client token");
    foundation::logger::Error(bytes ? Error("short read from the random source") : bytes.error());
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes->size() * 2);
  for (char c : *bytes) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0x0f]);
  }
  return out;
}

http::Handler BrowserClientTokenHandler(std::function<int()> expected_port, std::string token) {
  return [expected_port = std::move(expected_port), token = std::move(token)](http::ResponseWriter& w,
                                                                              http::Request& r) {
    if (!browserClientTokenRequestAllowed(r, expected_port())) {
      http::Error(w, http::StatusText(403), 403);
      return;
    }
    addBrowserClientTokenCORSHeaders(w, r);
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    if (r.method != "GET") {
      w.Header().Set("Allow", "GET, OPTIONS");
      http::Error(w, http::StatusText(405), 405);
      return;
    }
    if (token.empty()) {
      http::Error(w, http::StatusText(503), 503);
      return;
    }
    // The token is hexadecimal: its JSON text needs no HTML escaping.
    const nlohmann::json body = {{"token", token}};
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body.dump() + "\n");
  };
}

}  // namespace lumora::webserver::browser_trust
