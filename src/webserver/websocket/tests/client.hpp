#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "webserver/websocket/websocket.hpp"

// A WebSocket client for tests against a real web server on a loopback
// port: every operation runs on the client's own io_context with a
// deadline, after which it is cancelled.
namespace lumora::webserver::websocket::test_client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct ReadResult {
  bool completed = false;  // false: the deadline passed first
  boost::system::error_code ec;
  std::string data;
  bool text = true;
};

// A loopback port that was free a moment ago.
inline int FreePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

using TlsSocket = beast::ssl_stream<tcp::socket>;

// Over plain TCP (NextLayer = tcp::socket) or TLS (TlsSocket; the server's
// certificate is not checked).
template <class NextLayer>
class BasicClient {
 public:
  static constexpr bool kTls = std::is_same_v<NextLayer, TlsSocket>;

  // Changes the handshake request after the stream has filled it in.
  using Decorate = std::function<void(bws::request_type&)>;

  // Connects to 127.0.0.1:port and runs the handshake for `target`.
  BasicClient(int port, std::string target, Decorate decorate = {}, std::chrono::milliseconds deadline = 10s)
      : ws_(MakeStream()) {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
      error_ = ec;
      return;
    }
    if constexpr (kTls) {
      bool tls_done = false;
      ws_.next_layer().async_handshake(net::ssl::stream_base::client, [&](boost::system::error_code e) {
        error_ = e;
        tls_done = true;
      });
      if (!Run(tls_done, deadline)) error_ = net::error::timed_out;
      if (error_) return;
    }
    if (decorate) ws_.set_option(bws::stream_base::decorator(std::move(decorate)));
    bool done = false;
    ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), target,
                        [&](boost::system::error_code e) {
                          error_ = e;
                          done = true;
                        });
    if (!Run(done, deadline)) error_ = net::error::timed_out;
  }

  // The handshake succeeded.
  bool ok() const { return !error_; }
  boost::system::error_code error() const { return error_; }
  // The server's reply to the handshake (the refusal when !ok()).
  const bws::response_type& response() const { return response_; }

  // Writes one message; false when it failed or the deadline passed.
  bool Write(std::string_view data, bool binary = false, std::chrono::milliseconds deadline = 10s) {
    ws_.binary(binary);
    bool done = false;
    boost::system::error_code result;
    ws_.async_write(net::buffer(data), [&](boost::system::error_code e, std::size_t) {
      result = e;
      done = true;
    });
    return Run(done, deadline) && !result;
  }

  // Writes one message as one frame per part, the last one final.
  bool WriteFrames(const std::vector<std::string>& parts, std::chrono::milliseconds deadline = 10s) {
    ws_.binary(true);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      bool done = false;
      boost::system::error_code result;
      ws_.async_write_some(i + 1 == parts.size(), net::buffer(parts[i]),
                           [&](boost::system::error_code e, std::size_t) {
                             result = e;
                             done = true;
                           });
      if (!Run(done, deadline) || result) return false;
    }
    return true;
  }

  // Reads one message, or the error that ended the connection.
  ReadResult Read(std::chrono::milliseconds deadline = 10s) {
    ReadResult r;
    beast::flat_buffer buffer;
    bool done = false;
    ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
      r.ec = e;
      done = true;
    });
    r.completed = Run(done, deadline);
    if (r.completed && !r.ec) {
      r.data = beast::buffers_to_string(buffer.data());
      r.text = ws_.got_text();
    }
    return r;
  }

  // Writes `data` and reads its echo.
  bool Echo(const std::string& data, std::chrono::milliseconds deadline = 10s) {
    if (!Write(data, false, deadline)) return false;
    const ReadResult r = Read(deadline);
    return r.completed && !r.ec && r.data == data;
  }

  // The close status the server sent, once a read failed with
  // bws::error::closed.
  const bws::close_reason& reason() const { return ws_.reason(); }
  bws::stream<NextLayer>& stream() { return ws_; }

 private:
  bws::stream<NextLayer> MakeStream() {
    if constexpr (kTls) {
      return bws::stream<NextLayer>(ioc_, tls_);
    } else {
      return bws::stream<NextLayer>(ioc_);
    }
  }

  // Runs the io_context until `done` or the deadline; on the deadline the
  // operation is cancelled and run to its end, and false is returned.
  bool Run(const bool& done, std::chrono::milliseconds deadline) {
    ioc_.restart();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done && ioc_.run_one_until(end) != 0) {
    }
    if (done) return true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
    ioc_.restart();
    while (!done && ioc_.run_one() != 0) {
    }
    return false;
  }

  net::io_context ioc_;
  net::ssl::context tls_{net::ssl::context::tls_client};
  bws::stream<NextLayer> ws_;
  bws::response_type response_;
  boost::system::error_code error_;
};

using Client = BasicClient<tcp::socket>;
using TlsClient = BasicClient<TlsSocket>;

// The server side of the echo tests: every message goes back with its type
// until the connection ends.
inline void EchoLoop(const std::shared_ptr<Connection>& conn) {
  conn->AsyncRead([conn](std::error_code ec, Message m) {
    if (ec) return;
    conn->AsyncWrite(std::move(m), {});
    EchoLoop(conn);
  });
}

}  // namespace lumora::webserver::websocket::test_client
