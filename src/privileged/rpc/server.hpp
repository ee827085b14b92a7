#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "privileged/rpc/registry.hpp"

namespace boost::asio {
class io_context;
}

namespace lumora::foundation::io_threads {
class BlockingPool;
}

namespace lumora::privileged::rpc {

// Any local process can connect without the token, so the handshake phase
// is bounded so that no number of such peers keeps out a client that
// answers: every peer on loopback comes from 127.0.0.1, which is why the
// limits go by what a connection has done rather than by its address.
struct ServerOptions {
  // Limit of one connection's whole handshake.
  std::chrono::milliseconds handshake_timeout{3000};
  // A peer that sends nothing this long after its challenge is cut.
  std::chrono::milliseconds first_bytes_timeout{750};
  // Connections that have not begun their handshake (nothing received yet,
  // or waiting for a handshake slot). When one more is accepted, the one
  // that has waited longest is cut: a real client answers within a round
  // trip of its challenge, so a flood of silent peers only cuts its own.
  // Each holds a descriptor; the cap is large so that a client slowed down
  // by a busy machine still answers before that many newer peers arrive.
  std::size_t max_silent = 512;
  // Handshakes under way at once. A connection takes a slot when its first
  // bytes arrive and keeps it to the end of its handshake while it makes
  // progress, whatever silent peers arrive meanwhile; when all are taken, it
  // waits for one within its handshake limit, still counted as silent.
  std::size_t max_handshakes = 8;
  // A handshake makes progress when it takes its slot and when each line of
  // the peer's answer arrives. One that has made none for this long gives
  // its slot to a connection waiting for one and is cut: a real client sends
  // its whole answer at once, so a peer that begins and then stalls holds a
  // slot only this long while others wait.
  std::chrono::milliseconds stall_timeout{250};
};

// The privileged RPC server: a TCP listener on 127.0.0.1 whose connections
// must first prove the token (see detail/handshake.hpp), and then carry one
// call each:
//
//   client -> server  {"method":"Handler.Ping","params":<value>}  one line
//   server -> client  {"result":<value>} or {"error":"<text>"}    one line
//
// after which the server closes the connection. Each connection runs on its
// own strand of the io_context, its handshake within the limits above, so
// a silent or misbehaving peer holds up no other connection. The listener
// keeps accepting through errors such as running out of descriptors: it
// waits a moment and tries again, and ends only with Stop. Operations run
// on the process's blocking pool, never on an io thread; an operation the
// pool refuses (full or stopped) fails its call with "privileged RPC server
// is busy". Nothing is logged: a refused peer is closed without a message.
class Server {
 public:
  // Listens on 127.0.0.1 at `port` ("0" for any free port; empty means
  // "42588") and starts accepting on `io`, which must be running for the
  // server to work; the operations run on `blocking`. Both outlive the
  // server. `token` is the token peers must prove (trimmed; an empty one
  // refuses every peer); `operations` is looked up at each call.
  static Result<std::unique_ptr<Server>> Start(boost::asio::io_context& io,
                                               foundation::io_threads::BlockingPool& blocking,
                                               std::string_view port, std::string token,
                                               std::shared_ptr<const Registry> operations,
                                               ServerOptions options = {});

  // Stops accepting, refuses the operations of connections still open
  // ("privileged RPC server is stopping") and waits for the running ones to
  // end. Must run before the io_context is destroyed, and not on a thread of
  // the blocking pool.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the listener is bound to.
  std::uint16_t port() const;

  // Closes the listener: new connections are refused by the system, while
  // the connections already accepted are still served to their end. Waits
  // until the close has run on the listener's strand, so it must not be
  // called from a handler of the io_context unless other threads run it (or
  // from the listener's own strand, where it closes at once). Calling it
  // again does nothing.
  Status Stop();

  class Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumora::privileged::rpc
