#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "webserver/http/http.hpp"

// Taking over the connection of a request: how a WebSocket upgrade leaves
// the HTTP server. The server runs every request through the handler chain,
// upgrade requests too; a handler that accepts the upgrade claims the
// connection, and once it returns the server hands the stream over instead
// of writing the reply.
namespace lumora::webserver {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A connection handed over by the server. Its executor is the connection's
// strand; the time limits of the server are switched off.
struct TakenConnection {
  std::variant<PlainStream, TlsStream> stream;
  // Bytes already received after the request.
  boost::beast::flat_buffer buffer;
  // The request as it was read (for websocket::stream::async_accept).
  boost::beast::http::request<boost::beast::http::string_body> request;
  // The reply headers the handler chain set (the security headers among
  // them), for the upgrade reply.
  http::Headers headers;
  // Keeps what the stream needs alive (the TLS context); keep it as long as
  // the stream.
  std::shared_ptr<void> keep;
};

class ConnectionTakeover {
 public:
  virtual ~ConnectionTakeover() = default;
  // Claims the connection. When the handler returns, the server writes
  // nothing of the reply, stops tracking the connection (a graceful stop no
  // longer waits for it) and calls `take` on the connection's strand. A
  // later claim replaces an earlier one.
  virtual void Claim(std::function<void(TakenConnection)> take) = 0;
};

// The key under which the request context holds a
// std::shared_ptr<ConnectionTakeover>. Present only on requests with an
// "Upgrade" header that came through a WebServer.
inline constexpr std::string_view kTakeoverKey = "webserver.takeover";

// The takeover of the request, or null.
inline ConnectionTakeover* TakeoverOf(const http::Request& r) {
  const auto* p = r.context.Get<std::shared_ptr<ConnectionTakeover>>(kTakeoverKey);
  return p == nullptr ? nullptr : p->get();
}

}  // namespace lumora::webserver
