#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/base/result.hpp"

namespace lumora::update::http_fetch {

inline constexpr std::string_view kUserAgent = "ZK Lumora";
// The error text of a request or read ended by its stop token.
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kErrInvalidUrl = "invalid URL";

// Parts of an absolute "http" or "https" URL.
struct Url {
  std::string scheme;    // "http" or "https", lower case
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // the given port or the scheme's default
  std::string target;    // path and query, "/" when empty; the fragment dropped
  std::string userinfo;  // the text before "@", as written
  bool has_userinfo = false;
  bool has_fragment = false;
};

// Parses `text`; anything but an absolute http(s) URL with a host fails
// with "invalid URL".
Result<Url> ParseUrl(std::string_view text);

// `location` (absolute, scheme-relative, path-absolute or relative) taken
// against `base`.
Result<std::string> ResolveReference(std::string_view base, std::string_view location);

struct Options {
  // Extra trusted CA certificates (PEM file) besides the system's; empty
  // for the system's alone. Peer and host-name verification always stay on
  // and TLS 1.2 is the least version offered.
  std::string ca_file;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed before the
  // request fails with "stopped after N redirects"; 0 gives the 3xx answer
  // itself back.
  int max_redirects = 10;
  // Whole-exchange limit of each connection, from its start to the body's
  // end; zero for none. Past it the exchange fails with "context deadline
  // exceeded".
  std::chrono::milliseconds timeout{0};
  // Limit of each of connecting, the TLS handshake and the wait for the
  // answer's header; zero for none.
  std::chrono::milliseconds phase_timeout{0};
  // Whether the standard proxy environment variables are followed.
  bool proxy_from_environment = true;
};

// The proxy for `target` under the standard environment variables:
// HTTPS_PROXY or https_proxy for https, HTTP_PROXY or http_proxy for http
// (an address without a scheme taken as http), none when NO_PROXY or
// no_proxy ("*", host names and their subdomains, ".domain" for
// subdomains only, IP addresses and CIDR ranges, each with an optional
// port) covers the target; "localhost" and loopback addresses are never
// proxied. Only http proxies are supported.
Result<std::optional<Url>> ProxyFromEnvironment(const Url& target);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An answer whose header has arrived; the body is read with Read.
//
// Thread contract: Open, Read and the destructor run on one strand (or a
// one-thread io_context), the one the opening coroutine runs on; the stop
// token may be triggered from any thread: the connection is then closed on
// that executor and the pending or next operation fails with "context
// canceled".
class Response {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int StatusCode() const;
  // The status line's text, as "404 Not Found".
  const std::string& Status() const;
  // The declared length, when the answer declares one.
  std::optional<std::uint64_t> ContentLength() const;
  // The first value of the header `name` (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
  // The URL that gave this answer (after redirects).
  const std::string& FinalUrl() const;

  // Reads the next piece of the body into `buffer`: the count of bytes
  // stored, 0 once the body has ended. A failure names what broke.
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer);

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends `request` and waits for the answer's header, following redirects
// as `options` allow. A URL that does not parse, a failed connection or
// handshake and a broken answer fail as `Method "url": reason`.
boost::asio::awaitable<Result<std::unique_ptr<Response>>> Open(Request request, Options options,
                                                               std::stop_token stop);

}  // namespace lumora::update::http_fetch
