#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "webserver/http/http.hpp"

// Trust decisions for requests that come from a browser page: the browser
// page on this machine (which drives the local web server's endpoints without
// a login and proves itself by its Host, its Origin and the per-process
// browser-client token) and the Origin rules of the main server's WebSockets.
// Every predicate is a pure function of its arguments; malformed Host or
// Origin values simply fail the predicate.
namespace lumora::webserver::browser_trust {

// The query parameter that carries the browser-client token.
inline constexpr std::string_view kTokenParameter = "token";
// Number of random bytes behind a browser-client token (64 hex characters).
inline constexpr std::size_t kBrowserClientTokenBytes = 32;

// The three trusted web hosts of the cloud service, lower case (build-time
// setting).
std::span<const std::string_view> TrustedLumoraWebHosts();
// The HTTPS origin of the cloud service's web application (build-time
// setting).
std::string_view LumoraWebOrigin();

// "localhost" (any case) or a loopback IP literal (127.0.0.0/8, ::1, or an
// IPv4-mapped address in 127.0.0.0/8), after removing surrounding brackets
// and white space. Nothing is resolved: "localhost." is not loopback.
bool isLoopbackHost(std::string_view host);

// The Host header splits into host and port, the port is the expected one and
// the host is loopback.
bool isLoopbackHostPort(std::string_view host_header, int expected_port);

// An Origin value split by the browser-origin rules: scheme "http" or
// "https" (lower case) and a non-empty host without port, brackets and one
// trailing dot, lower case.
struct BrowserClientOrigin {
  std::string scheme;
  std::string host;
  bool ok = false;
};
BrowserClientOrigin parseBrowserClientOrigin(std::string_view origin);

// One of the three trusted web hosts, after trimming, dropping one trailing
// dot and lower-casing.
bool isTrustedLumoraBrowserHost(std::string_view host);

// An empty Origin, a loopback host with either scheme and any port, or a
// trusted web host over https.
bool isTrustedBrowserClientOrigin(std::string_view origin);

// Both tokens, trimmed, are non-empty, equally long and equal; the
// comparison takes the same time wherever the first difference lies.
bool browserClientTokenValid(std::string_view presented, std::string_view expected);

// The request's Host is loopback on the expected port and its Origin is
// trusted.
bool browserClientTokenRequestAllowed(const http::Request& r, int expected_port);
// As browserClientTokenRequestAllowed, and the first "token" query value
// matches the expected token.
bool browserClientRequestAllowed(const http::Request& r, int expected_port, std::string_view expected_token);

// The CORS headers of the browser-client endpoints, written only for a
// non-empty trusted Origin.
void addBrowserClientTokenCORSHeaders(http::ResponseWriter& w, const http::Request& r);

// A host:port text split and normalised: the host lower case without
// brackets, white space and one trailing dot; the port the text after the
// last colon, empty when there is none.
struct HostPort {
  std::string host;
  std::string port;
  bool ok = false;
};
HostPort normalizeHostPort(std::string_view host_port);

// Both texts normalise, their hosts are equal and their ports are equal or
// at least one of them is empty.
bool sameHostPort(std::string_view a, std::string_view b);

// The Host header normalises and names a loopback host (any port or none).
bool isLoopbackRequestHost(std::string_view host_header);

// The Origin check of the main server's WebSockets. Allowed: no Origin; a
// non-loopback Origin whose host and port are the request's Host; an https
// Origin on a trusted web host. A loopback Origin is allowed only when it is
// the server's own origin: same scheme as the connection, same host as the
// Host header and the same port (default ports filled in), so that a page
// served by another program on another local port cannot open the
// runtime's sockets with the user's cookies.
bool webServerWebSocketOriginAllowed(const http::Request& r);

// True only when the request carries no Origin (absent or white space).
bool nonBrowserWebSocketOrigin(const http::Request& r);

// n bytes from a random source.
using RandomSource = std::function<Result<std::string>(std::size_t n)>;

// The browser-client token: 32 bytes of the operating system's
// cryptographic random source as 64 lower-case hex characters. On a failure
// of the source it logs the error and returns the empty text, which every
// check refuses.
std::string newBrowserClientToken();
std::string newBrowserClientToken(const RandomSource& random);
inline std::string NewBrowserClientToken() { return newBrowserClientToken(); }

// The reply of the token endpoint: {"token": "..."}.
struct BrowserClientTokenResponse {
  std::string token;
};

// The "/client-token" endpoint of the local server. expected_port is called
// at each request and gives the local server's actual listening port.
http::Handler BrowserClientTokenHandler(std::function<int()> expected_port, std::string token);

}  // namespace lumora::webserver::browser_trust
