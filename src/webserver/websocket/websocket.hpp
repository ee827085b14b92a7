#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/base/result.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "webserver/http/http.hpp"

// The server side of WebSockets on the web servers: the upgrade of a request
// that came through a WebServer (the server hands the connection over after
// the handler returns), the connection the endpoints read and write, and
// the client-safe close of a gateway socket.
namespace lumora::webserver::websocket {

// The largest incoming message an upgraded connection accepts by default.
inline constexpr std::size_t kDefaultReadLimit = 1'048'576;

// Decides whether a handshake may go on; true admits it.
using OriginCheck = std::function<bool(const http::Request&)>;

// The settings of one upgrade. A default-constructed Upgrader is the
// template every endpoint starts from: no handshake time-out, the stream's
// own buffer sizes, no sub-protocols, no compression, the read limit above.
struct Upgrader {
  // Empty: DefaultOriginAllowed.
  OriginCheck CheckOrigin;
  std::size_t ReadLimit = kDefaultReadLimit;
};

// The Origin check of an Upgrader without one: a request without an Origin
// (not sent by a browser) or whose Origin is the server's own
// (IsOwnOrigin).
bool DefaultOriginAllowed(const http::Request& r);

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// Close status codes used here.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// One upgraded connection. Every call may be made from any thread; the work
// runs on the connection's strand, where every callback runs too. One read
// may be outstanding at a time, together with any number of queued writes;
// writes go out one at a time in call order. CloseNetwork only closes the
// socket, which is safe at any moment: the read and the write in progress
// then fail, later ones fail at once.
class Connection : public foundation::safe_websocket::WebSocketConnection {
 public:
  // Reads the next whole message. Fails with an error once the connection
  // has ended: the peer closed it (the close reply has been sent), a message
  // went over the read limit (the peer got close status 1009), the network
  // failed or was closed. A second read while one is outstanding fails with
  // std::errc::operation_in_progress.
  virtual void AsyncRead(std::function<void(std::error_code, Message)> done) = 0;

  // Queues one message. `done` (may be empty) runs once it is written or
  // has failed, never from within this call.
  virtual void AsyncWrite(Message message, std::function<void(std::error_code)> done) = 0;

  // Queues a close message with `code` and `reason` (cut to the 123 bytes a
  // close frame holds) after the writes queued before it, then closes the
  // network connection: as soon as the peer has answered, and after
  // kCloseGrace at the latest, so that a peer that never answers cannot
  // hold it. `done` (may be empty) runs when the socket is closed.
  virtual void AsyncClose(std::uint16_t code, std::string reason, std::function<void()> done) = 0;

  // The largest incoming message from the next read on.
  virtual void SetReadLimit(std::size_t bytes) = 0;

  // Runs `fn` once the connection has ended: its socket was closed (here,
  // by the peer or by a failure seen by a read or a write), or the last
  // reference to it went away. Runs at once, on the calling thread, when it
  // has already ended; otherwise on the strand, or on the thread that drops
  // the last reference.
  virtual void OnEnd(std::function<void()> fn) = 0;
  virtual bool Ended() const = 0;

  // The peer's address as "ip:port".
  virtual const std::string& RemoteAddr() const = 0;

  // The longest AsyncClose waits for the peer's close reply.
  static constexpr std::chrono::milliseconds kCloseGrace{1000};
};

using ConnectionCallback = std::function<void(Result<std::shared_ptr<Connection>>)>;

// Upgrades the request to a WebSocket, in the handler of a request that
// came through a WebServer. The handshake is checked at once; a refusal is
// answered on `w` and returned: 405 for a method other than GET, 400 for
// missing or malformed upgrade fields, 426 (with "Sec-WebSocket-Version:
// 13") for another protocol version, 403 when the Origin check refuses, 500
// when the request did not come through a WebServer. Otherwise the
// connection is claimed and Ok returned; `done` then runs exactly once,
// after the handler has returned, on the connection's strand: with the
// connection once the upgrade reply (with the reply headers the handler
// chain set) is written, or with the error that stopped the upgrade. When
// the server never hands the connection over (the handler failed, the
// server stopped), `done` gets an error on the thread that drops the claim.
// The handler must write nothing more after an Ok.
Status Upgrade(const Upgrader& upgrader, http::ResponseWriter& w, http::Request& r, ConnectionCallback done);

// ------------------------------------------------------ gateway close reason
//
// A gateway bridge reports its failures as errors that carry a short code
// meant for the viewer ("RDP_AUTH"): code() is that code and sys() holds the
// bridge's native error number in an error category named
// kBridgeErrorCategoryName. Error::Wrap keeps both, so the mark survives
// the context added on the way up. The category is recognised by its name,
// so a bridge that cannot include this header may define its own.
inline constexpr std::string_view kBridgeErrorCategoryName = "rdp-bridge";
// One such category.
const std::error_category& BridgeErrorCategory();
// An error of the bridge with its public message, short code and native
// error number.
Error BridgeError(std::string message, std::string code, std::uint32_t nativeCode);
// The short code of a bridge error, or "" for any other error.
std::string BridgeErrorCode(const Error& err);

// The close reason sent for every error that is not a bridge error.
inline constexpr std::string_view kClientErrorReason = "connection failed";

// Ends a gateway socket with a reason the client may see: close status 1000
// with the bridge's code when `err` is a bridge error, else "connection
// failed" (also for Ok); the error's message is never sent. The network
// connection is then closed without waiting for the peer (see AsyncClose).
// Nothing happens for a null connection.
void closeWebSocketWithClientError(const std::shared_ptr<Connection>& conn, const Status& err);

}  // namespace lumora::webserver::websocket
