#pragma once

// The HTTP machinery under WebServer: the listener with its connection
// multiplexer, the HTTP servers of one run (one per side of the port) and
// their connections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "foundation/base/result.hpp"
#include "webserver/certificates/certificate_store.hpp"
#include "webserver/http/http.hpp"
#include "webserver/webserver/detail/handler_lane.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::webserver::detail {

// A signal that is closed once and waited for by any number of threads.
class Event {
 public:
  void Close();
  bool IsClosed() const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// A connection as its server's registry sees it. Both calls may come from
// any thread; the connection acts on its own strand.
class TrackedConnection {
 public:
  virtual ~TrackedConnection() = default;
  // Closes the connection when it is waiting for a request.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

// The live connections of a server or of the multiplexer.
class ConnectionSet {
 public:
  // False (the connection is not added) once the set is closed.
  bool Add(const std::shared_ptr<TrackedConnection>& c);
  void Remove(const TrackedConnection* c);
  std::vector<std::shared_ptr<TrackedConnection>> Snapshot() const;
  // True once the set is empty; false when the deadline passed first.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline) const;
  // Refuses further connections and closes every present one.
  void CloseAll();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::unordered_map<const TrackedConnection*, std::weak_ptr<TrackedConnection>> conns_;
  bool closed_ = false;
};

// The caps of one run, shared by both sides of its port: connections open
// at once, in all and per peer address, and the bytes of request bodies
// being received. Any thread.
class RunLimits : public std::enable_shared_from_this<RunLimits> {
 public:
  RunLimits(std::size_t max_connections, std::size_t max_per_peer, std::size_t max_in_flight_bytes,
            std::size_t max_in_flight_bytes_per_peer)
      : max_connections_(max_connections),
        max_per_peer_(max_per_peer),
        max_in_flight_(max_in_flight_bytes),
        max_in_flight_per_peer_(max_in_flight_bytes_per_peer) {}

  // A connection slot for a peer (the limits are held by shared_ptr), given
  // back when the last copy is gone; null when the run or the peer already
  // has all the connections it may. `run_full` (optional) tells that the
  // run's cap, not the peer's, refused. With `overdraft` the run may go a
  // quarter over its cap: for a newcomer admitted while idle connections
  // are being closed to make room for it.
  std::shared_ptr<void> AdmitConnection(const boost::asio::ip::address& peer, bool* run_full = nullptr,
                                        bool overdraft = false);
  // Takes bytes of the in-flight budget for a peer address; false, taking
  // nothing, when they do not fit into the run's budget or the peer's
  // share of it.
  bool Reserve(const std::string& peer, std::size_t bytes);
  void Release(const std::string& peer, std::size_t bytes);

  std::size_t connections() const;
  std::size_t in_flight() const;

 private:
  void ReleaseConnection(const std::string& peer);

  const std::size_t max_connections_;
  const std::size_t max_per_peer_;
  const std::size_t max_in_flight_;
  const std::size_t max_in_flight_per_peer_;
  mutable std::mutex mu_;
  std::size_t connections_ = 0;
  std::unordered_map<std::string, std::size_t> per_peer_;
  std::size_t in_flight_ = 0;
  // Only peers holding bytes; each holds them through a connection.
  std::unordered_map<std::string, std::size_t> in_flight_per_peer_;
};

struct ServerSettings {
  std::string name;
  http::Handler handler;
  // True when `handler` never blocks for the request: it then runs on the
  // connection's strand instead of `blocking`. Empty: always `blocking`.
  std::function<bool(const http::Request&)> non_blocking;
  bool tls = false;
  Timeouts timeouts;
  // The largest body of any request, and of a request for its route
  // (empty: max_body_bytes); the smaller one applies.
  std::size_t max_body_bytes = 0;
  std::function<std::size_t(const http::Request&)> body_limit;
  std::size_t max_header_bytes = 0;
  // Runs on the head of a request that carries a body, before the body is
  // read, where the handler would run (see non_blocking). False, with the
  // reply written, refuses the request and closes the connection; an
  // admitted head may have its body limit lowered (http::LowerBodyLimit).
  // Empty: every head is admitted.
  http::HeadGate head_gate;
  // The caps of the run; never null.
  std::shared_ptr<RunLimits> limits;
  // Where blocking handler work runs; never null.
  std::shared_ptr<HandlerLane> blocking;
  // The TLS side only.
  std::shared_ptr<certificates::CertificateStore> store;
  std::shared_ptr<boost::asio::ssl::context> ssl;
};

// One HTTP server of a run: it serves the connections handed to it and
// stops gracefully (Shutdown) or at once (Close).
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  explicit HttpServer(ServerSettings settings) : settings_(std::move(settings)) {}

  const ServerSettings& settings() const { return settings_; }
  bool KeepAlivesEnabled() const { return keep_alives_.load(); }
  void SetKeepAlivesEnabled(bool on) { keep_alives_.store(on); }
  bool ShuttingDown() const { return shutting_down_.load(); }
  ConnectionSet& connections() { return conns_; }

  // Serves a connection whose first bytes (if any) are already in `buffer`;
  // ServeTls begins with the TLS handshake. `slot` (RunLimits) is held
  // until the connection ends or is taken over.
  void ServePlain(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                  std::shared_ptr<void> slot);
  void ServeTls(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                std::shared_ptr<void> slot);

  // Stops taking requests: idle connections are closed at once, active ones
  // after their reply. True when every connection ended before `deadline`.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes every connection at once.
  void Close();

 private:
  ServerSettings settings_;
  std::atomic<bool> keep_alives_{true};
  std::atomic<bool> shutting_down_{false};
  ConnectionSet conns_;
};

// The bound TCP listener of a run and its accept loop. With two servers it
// is the connection multiplexer: each new connection is classified by its
// first bytes, a TLS handshake record going to the first server and an
// HTTP/1.x request line to the second; anything else is closed.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens. `address` is the text used in errors. The listener
  // runs on a strand of `io`, and each connection on a strand of its own.
  static Result<std::shared_ptr<Listener>> Bind(boost::asio::io_context& io, const std::string& host,
                                                int port);

  int Port() const { return port_; }
  const std::string& address() const { return address_; }

  // Starts the accept loop; `done` runs once it has ended, with no error
  // when the listener was closed. An error accepting one connection (no
  // descriptor left, a connection reset before it was taken) never ends
  // the loop: it waits a little longer after each one and tries again.
  // A connection over the caps of `limits` is answered 503 and closed at
  // once.
  void Serve(std::shared_ptr<HttpServer> primary, std::shared_ptr<HttpServer> plain,
             std::chrono::milliseconds classify, std::shared_ptr<RunLimits> limits,
             std::function<void(boost::system::error_code)> done);
  // Closes the listener and every connection still being classified. Any
  // thread.
  void Close();

 private:
  Listener(boost::asio::io_context& io, std::string address);

  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;
  int port_ = 0;
  ConnectionSet pending_;
};

// The TLS settings of the HTTPS side: TLS 1.2 at least, the six TLS 1.2
// suites in the server's order, ALPN "http/1.1". The certificate is set per
// connection.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext();

// "ip:port", IPv6 as "[ip]:port", an IPv4-mapped address in IPv4 form.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& e);

// The request line of an HTTP/1.x request, without its line end.
bool IsHTTP1RequestLine(std::string_view line);

// An error of accept() that ends the accept loop: the listening socket
// itself is unusable. Everything else concerns one connection or a passing
// shortage (descriptors, memory) and is retried.
bool FatalAcceptError(const boost::system::error_code& ec);

// The largest header a connection reads. Beast refuses a single field of
// 64 KiB or more by throwing from inside its read operation, so no header
// (and no trailer, which the connection's buffer bounds) may come near it.
inline constexpr std::size_t kMaxHeaderLimit = 48 * 1024;

}  // namespace lumora::webserver::detail
