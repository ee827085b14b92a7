#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"
#include "webserver/certificates/certificate_store.hpp"
#include "webserver/http/http.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::foundation::io_threads {
class BlockingPool;
}  // namespace lumora::foundation::io_threads

// The runtime's HTTP(S) server: one TCP port that carries HTTPS and, for the
// device itself, plain HTTP (or plain HTTP only), with the router of its
// routes, the loopback gate of the plain side, the security headers of every
// reply, graceful stopping and the certificate of the device's own authority.
namespace lumora::webserver {

inline constexpr std::string_view kDefaultName = "web server";
inline constexpr int kDefaultPort = 8080;

// The configuration of one server. Zero fields (empty text, port 0) get the
// defaults below when the server is built; a false flag stays false.
struct Config {
  std::string Name;                  // "web server"; used in every log line of the server
  std::string Host;                  // address to bind; empty means all interfaces
  int Port = 0;                      // 8080
  bool RetryFirstAvailable = false;  // when Port cannot be bound, bind a port the system picks
  bool SslEnabled = false;           // HTTPS with loopback-only plain HTTP on the same port
  std::string CertFile;              // "cert.crt"
  std::string KeyFile;               // "key.pem"
  std::string CAFile;                // "ca.crt"
  std::string CAKeyFile;             // "ca.key"
};

// `config` with every zero field set to its default.
Config WithDefaults(Config config);

// The time limits of every connection.
struct Timeouts {
  // From the first byte of a request to its last body byte.
  std::chrono::milliseconds read{10'000};
  // From the first byte of a request to the end of its header; also the
  // limit of the TLS handshake and of the first request of a connection.
  std::chrono::milliseconds read_header{5'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle{15'000};
  // Writing one reply to a peer that has stopped reading.
  std::chrono::milliseconds write{30'000};
  // A new connection on a TLS port showing whether it speaks TLS or HTTP.
  std::chrono::milliseconds classify{5'000};
  // Graceful stop: active requests may finish within this time.
  std::chrono::milliseconds shutdown{5'000};
};

// Runs a piece of blocking work (the start of a run) on some thread other
// than the network threads: true once it is queued, false when it is
// refused, and refused work is never run.
using BlockingExecutor = std::function<bool(std::function<void()>)>;

// The source of the reachable addresses in the console listing after a
// start: each interface's Name and the Ip of each of its subnets.
using InterfaceSource = std::function<Result<std::vector<foundation::network_records::NetworkInterface>>()>;

// The IPv4 addresses of the machine's interfaces (getifaddrs), one entry per
// interface.
Result<std::vector<foundation::network_records::NetworkInterface>> SystemIPv4Interfaces();

// How the server runs; nothing here changes what it serves.
struct Options {
  // At most this many of the server's handlers (and head gates) run at
  // once on the blocking pool, as that many pool jobs that each run the
  // handlers waiting one after the other. Handlers run there (they may
  // block), except those registered as http::HandlerKind::kNonBlocking,
  // which run on the strand of their connection. Each connection has at
  // most one request in its handler, so the work waiting is bounded by the
  // number of connections. A request whose handler work the pool refuses
  // (and that none of the server's running jobs would take) gets 503. A
  // handler that waits for something slow leaves its reply for later
  // (http::DeferReply) instead of holding a pool thread.
  int handler_threads = 8;
  // The start of a run (binding the port, making the certificate when it
  // is missing) runs here. When empty, or when it refuses, it runs on the
  // thread that calls Start.
  BlockingExecutor startup;
  // Requests whose body is longer get 413 without reaching a handler. Each
  // route has its own, smaller limit (http::RouteOptions): this one caps
  // them all.
  std::size_t max_body_bytes = 8u << 20;
  // Requests whose header is longer get 431. At most 48 KiB whatever is
  // set here: the parser cannot hold a field of 64 KiB.
  std::size_t max_header_bytes = 32u << 10;
  // Connections open at once on the port, in all and from one peer
  // address. A connection over either cap gets 503 and is closed at once.
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 32;
  // Bytes of request bodies being received at once on the port. A request
  // whose body does not fit (its Content-Length, or its route's limit when
  // chunked) gets 503 and the connection is closed.
  std::size_t max_in_flight_body_bytes = 16u << 20;
  // The share of that budget that the requests of one peer address may
  // hold at once (a quarter of the default budget); a body that does not
  // fit gets 503 in the same way.
  std::size_t max_in_flight_body_bytes_per_peer = 4u << 20;
  Timeouts timeouts;
  // Defaults to SystemIPv4Interfaces.
  InterfaceSource interfaces;
  // Machine-fact sources and subject fields of the certificate store; the
  // four paths and Host are always taken from the Config. Its clock, which
  // dates the certificates, is required: the process's.
  certificates::Options certificate_options;
  // Colours in the console listing; empty means "when standard output is a
  // terminal".
  std::optional<bool> colour_console;
};

// One HTTP(S) server with its router. Register the routes, then Start; Stop
// (or the destructor) ends the run. Start, Stop and the readers may be
// called from any thread except the network threads and (for Stop) the
// server's handlers, which Stop would wait for. The server has no thread of
// its own: its connections run on strands of the process's io_context, its
// blocking handlers on the process's blocking pool (both outlive the
// server), and the start of a run on the caller's thread or
// Options::startup. The destructor waits for the handlers still running.
class WebServer {
 public:
  WebServer(Config config, boost::asio::io_context& io, foundation::io_threads::BlockingPool& blocking,
            Options options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The configuration with its defaults filled in.
  const Config& config() const;

  // The router. Routes are registered before Start; it is not locked. A
  // route whose handler never blocks may say so (kNonBlocking): it then
  // runs on the strand of the connection instead of the blocking pool.
  http::ServeMux& router();
  void AddHandler(std::string path, http::Handler handler,
                  http::HandlerKind kind = http::HandlerKind::kBlocking);
  void AddHandlerFunc(std::string path, std::function<void(http::ResponseWriter&, http::Request&)> handler,
                      http::HandlerKind kind = http::HandlerKind::kBlocking);

  // Starts a run: binds the port and gets the certificate ready (on the
  // calling thread unless Options::startup takes it), then the network
  // threads serve. A start that cannot listen is logged and ends its run.
  // Does nothing while a run exists (starting, serving or stopping).
  void Start();
  // Ends the current run and returns when it has finished: the listener is
  // closed, active requests get up to Timeouts::shutdown to finish, then
  // every connection is closed. Concurrent calls all return after the one
  // shutdown. Does nothing without a run.
  void Stop();

  // "http://localhost:<port>" with RealPort, or with Config.Port while
  // RealPort is 0.
  std::string LocalUIURL() const;
  // The port bound by the current or last run; 0 before the first listen.
  int RealPort() const;

  // The certificate of the HTTPS side (see certificates::CertificateStore).
  Status GenerateCertificates(bool force);
  Result<bool> GenerateCertificatesChangedForSubjects(bool force,
                                                      const std::vector<std::string>& extraDNSNames,
                                                      const std::vector<certificates::IpAddress>& extraIPs);
  Result<std::string> CACertificatePEM();
  Result<std::string> CurrentCACertificatePEM() const;
  Result<std::string> CurrentServerCertificateSHA256() const;
  certificates::CertificateStore& certificateStore();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// ------------------------------------------------------------ request gates
//
// The plain side of a TLS port serves only the device itself: requests from
// a loopback address naming a loopback host on the port they arrived on,
// from the server's own origin. Browsers on the network asking for a page
// get a redirect to HTTPS; everything else gets 403 "Forbidden".

// What plainHTTPAddresses found in a plain-HTTP request.
struct PlainHTTPTarget {
  std::string remote_ip;  // the peer's address, without brackets or port
  std::string host;       // the Host value as sent (the URL's authority)
  std::string hostname;   // its host part, IPv6 brackets removed
  std::string port;       // its port, "" when it has none
};

// The peer's address and the Host of a plain-HTTP request, when the request
// arrived without TLS, its addresses split, its Host is a bare authority
// (no user part, path, query or fragment, a non-empty host) and the Host's
// port (80 when it has none) is the port the connection arrived on.
std::optional<PlainHTTPTarget> plainHTTPAddresses(const http::Request& r);

// plainHTTPAddresses holds, the peer is a loopback address and the Host
// names "localhost" (any case), "127.0.0.1" or "::1".
bool IsLocalHTTPRequest(const http::Request& r);

// The browser context of a local plain-HTTP request is acceptable: a
// cross-site request only as a top-level navigation to "/" or "/login", and
// an Origin only when it is this server's own origin: scheme http, the same
// host and port as the Host (any letter case), nothing else.
bool localHTTPOriginAllowed(const http::Request& r);

// Answers a remote browser's top-level page navigation over plain HTTP with
// 307 to the same address over HTTPS ("Cache-Control: no-store"). False,
// with nothing written, for every other request.
bool redirectRemoteHTTP(http::ResponseWriter& w, const http::Request& r);

// The gate of the plain side of a TLS port around `next`.
http::Handler localHTTPOnly(http::Handler next);

// The policy of every reply: the embedded interface loads its scripts,
// styles, fonts and images from the server itself, talks to it alone (its
// WebSockets included: 'self' covers ws: and wss: to the same host), and is
// framed by no page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kStrictTransportSecurity = "max-age=31536000";

// Sets "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
// "X-Frame-Options: DENY" and kContentSecurityPolicy, and over TLS
// "Strict-Transport-Security: max-age=31536000", each unless already present.
void addSecurityHeaders(http::ResponseWriter& w, const http::Request& r);
// addSecurityHeaders on the reply before `next` runs; `next` may replace
// them.
http::Handler securityHeaders(http::Handler next);
void setDefaultHeader(http::Headers& headers, std::string_view name, std::string_view value);

// The request's Origin is this server's own origin: scheme https over TLS
// and http otherwise, and the same host and port as the Host header (letter
// case aside; a missing port is the scheme's default), with no user part,
// path, query or fragment. An absent Origin is not an own origin. For the
// Origin check of WebSocket upgrades that a browser page on the device can
// reach: a page served from another local port is refused.
bool IsOwnOrigin(const http::Request& r);

// The host:port split of a URL authority ("[::1]:80", "host", "host:") with
// the checks of plainHTTPAddresses: no user part, path, query or fragment, a
// non-empty host, a decimal port or none, an IPv6 literal only in brackets.
struct Authority {
  std::string hostname;  // brackets removed
  std::string port;      // "" when absent
};
std::optional<Authority> ParseAuthority(std::string_view text);

// True for a literal loopback address: 127.0.0.0/8, ::1, or ::ffff:127.x.x.x.
bool IsLoopbackIP(std::string_view text);
// True for a literal IPv4 or IPv6 address.
bool IsIPAddress(std::string_view text);

}  // namespace lumora::webserver
