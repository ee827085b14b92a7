#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/bounded_queue/bounded_queue.hpp"
#include "tunnel/emitter/emitter.hpp"
#include "tunnel/emitter/forwarding.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/webrtc_connection/config.hpp"
#include "tunnel/webrtc_connection/limits.hpp"
#include "tunnel/webrtc_connection/messages.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::foundation::safe_websocket {
class SafeWebSocket;
class WebSocketConnection;
}  // namespace lumora::foundation::safe_websocket
namespace lumora::tunnel::webrtc_stack {
class MediaLoop;
class SerialExecutor;
}  // namespace lumora::tunnel::webrtc_stack

// The transport of one tunnel: a client of the cloud's signalling WebSocket
// and the tunnel's WebRTC peer.
//
// For a session the cloud requests, the connection dials the signalling
// service at creation, asks it for a room (Start), and when a browser joins
// ("request") makes its peer as the offering side with the main data
// channel "control", negotiating over the socket. For a local session the
// caller hands in a WebSocket of its own (Direct) and the connection
// negotiates over it. Once the peer connects the signalling socket is
// closed; later negotiation travels on "control".
//
// Threads: the socket, its read task and the ping timer live on a strand of
// the given io_context; the peers run on the given media loop, and their
// events arrive on a strand of that io_context of their own, which only
// checks the control limits and queues what passed (see
// kControlQueueCapacity), so that slow handlers never hold up the peer. Both
// executors are the process's and outlive every connection made on them.
// The connection's events are emitted as follows: "room" and a service
// "error" in the read task, "peer" in the call that made the peer, and the
// peer's "connect", "close", "error" and "data" on the connection's control
// strand (another strand of the io_context), in the order the peer reported
// them. Every method may be called
// from any thread; Start blocks, and so does the dial inside Create, which
// therefore must not run on a thread of the io_context unless other
// threads run it too.
namespace lumora::tunnel::webrtc_connection {

// Events.
inline constexpr std::string_view kEventRoom = "room";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventPeer = "peer";
inline constexpr std::string_view kEventConnect = "connect";
inline constexpr std::string_view kEventClose = "close";
inline constexpr std::string_view kEventData = "data";

// The main data channel.
inline constexpr std::string_view kControlChannel = "control";

inline constexpr std::string_view kErrStartTimeout = "timeout starting webrtc";
inline constexpr std::string_view kErrStartCanceled = "context canceled";
inline constexpr std::string_view kErrConnectTimeout = "the peer did not connect in time";

// Log texts.
inline constexpr std::string_view kLogServerClosedEarly =
    "connection with server closed before peer connection";
inline constexpr std::string_view kLogWsClosed = "WS connection closed";
inline constexpr std::string_view kLogPongMissed = "no pong from the signalling service";

// The times of the connection; tests shorten them.
struct Timing {
  // Limit of the signalling dial (resolve, connect, TLS and WebSocket
  // handshakes).
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};
  // Delay of the one "ping" armed at the dial and by each "pong".
  std::chrono::milliseconds ping_interval{std::chrono::seconds(10)};
  // Time the service has to answer a ping. A socket whose pong is missing
  // by then is taken for lost and closed: a peer that vanished without
  // closing its TCP connection would otherwise keep it open for good.
  std::chrono::milliseconds pong_timeout{std::chrono::seconds(10)};
  // Time limit of Start.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(10)};
  // The same limit for every peer the connection makes (Direct's, Join's
  // and the one a "request" of the service asks for): one that has not
  // connected by then is destroyed with kErrConnectTimeout, which closes
  // the connection ("error", then "close"), so that a caller who never
  // answers holds nothing.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

class WebrtcConnection;

// Merges the defaults into `config`, makes the connection and dials the
// signalling service, waiting for the dial. Never fails: a failed dial
// leaves the connection without a socket.
std::shared_ptr<WebrtcConnection> Create(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                                         std::shared_ptr<SharedConfig> config, Timing timing = {});
std::shared_ptr<WebrtcConnection> Create(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                                         Config config, Timing timing = {});

class WebrtcConnection final : public emitter::ForwardingEmitter,
                               public std::enable_shared_from_this<WebrtcConnection> {
 public:
  // Closes the socket and destroys the peer, without events.
  ~WebrtcConnection() override;
  WebrtcConnection(const WebrtcConnection&) = delete;
  WebrtcConnection& operator=(const WebrtcConnection&) = delete;

  // Asks the service for a room and waits for the first of: the room
  // ("created"), an "error" (its message), the peer's connection (no room),
  // Cancel() (kErrStartCanceled) or the time limit (kErrStartTimeout).
  // `id` is not used.
  Result<std::string> Start(std::string_view id, std::string_view name, std::string_view password);
  // Ends a running Start with kErrStartCanceled.
  void Cancel();

  // Sends "create"; a failure is only logged.
  void Create(std::string_view name, std::string_view room, std::string_view password, bool visible);
  // Makes an answering peer and sends "join".
  void Join(std::string_view room, std::string_view password);
  // Sends "password".
  void SetPassword(std::string_view password);

  // Local signalling over the caller's socket: makes the peer (offering
  // when `initiator`), whose signals go to `client` until it connects, and
  // which must connect within Timing::connect_timeout.
  void Direct(bool initiator, std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client);
  // One message of the caller's socket ({type, signal}); "signal" goes to
  // the peer made by Direct, other types are ignored.
  void HandleWebSocketMessage(std::string_view bytes);

  // Sends `value` as JSON in one binary message on "control" while the peer
  // exists and is connected; otherwise drops it and returns no error.
  Status Send(const nlohmann::json& value);
  Status Send(const nlohmann::ordered_json& value);
  Status Send(const Data& envelope);
  Status Send(const Request& request);

  // Closes the signalling socket, stops the ping timer and destroys the
  // peer. Always succeeds.
  Status Reset();

  // The signalling socket is open.
  bool WsConnecting() const;
  // The current peer, or null.
  std::shared_ptr<peer::Peer> Peer() const;
  // The browser sent "disconnect".
  bool GracefulDisconnect() const { return gracefulDisconnect.load(); }

 private:
  emitter::IEventEmitter& ForwardedEmitter() const override { return *emitter_; }

  struct Net;
  struct Socket;
  struct StartWait;
  friend std::shared_ptr<WebrtcConnection> webrtc_connection::Create(boost::asio::io_context&,
                                                                     webrtc_stack::MediaLoop&,
                                                                     std::shared_ptr<SharedConfig>, Timing);
  friend struct Socket;

  WebrtcConnection(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                   std::shared_ptr<SharedConfig> config, Timing timing);

  void Dial();
  // The read task's work on one message; false ends the task.
  bool OnServiceMessage(std::uint64_t socket_id, std::string_view text);
  // The socket ended: a close frame (its code) or a lost connection.
  void OnSocketEnded(std::uint64_t socket_id, int code, const std::string& text);
  // Forgets the socket when it is the one given (0: any) and closes it;
  // false when there was none.
  bool CloseSocket(std::uint64_t socket_id);
  void onWsClose(int code, const std::string& text);
  void WriteSignalling(const Request& request, bool log_failure);
  // Arms the next ping of the socket; once sent, the pong deadline.
  void ArmPing(std::uint64_t socket_id);
  void StopPing();
  // Arms the connect limit of a peer made by Direct; Reset stops it.
  void ArmConnectDeadline(const std::shared_ptr<peer::Peer>& p);
  void StopConnectDeadline();

  void MakePeer(bool initiator, std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client);
  void RegisterPeerListeners(const std::shared_ptr<peer::Peer>& p,
                             std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client);
  bool IsCurrent(const std::shared_ptr<peer::Peer>& p) const;
  bool IsReplaced(const std::shared_ptr<peer::Peer>& p) const;
  void OnPeerData(const std::shared_ptr<peer::Peer>& p, const emitter::Bytes& bytes);
  // Takes the oldest queued control message on the control strand.
  void HandleQueuedControl();
  bool allowIncomingMessage(std::size_t size);
  void EmitLogged(std::string_view event, emitter::Args args);
  // Runs `task` on the control strand, after what is queued there, while
  // the connection lives.
  void PostControl(std::function<void(WebrtcConnection&)> task);

  boost::asio::io_context& io_;
  webrtc_stack::MediaLoop& media_;
  const std::shared_ptr<SharedConfig> config_;
  const Timing timing_;
  std::unique_ptr<emitter::EventEmitter> emitter_;
  // The strand, the socket's executor and the ping timer; shared with the
  // handlers that outlive a call.
  std::shared_ptr<Net> net_;

  // Guards ws and its id.
  mutable std::mutex wsMutex;
  std::shared_ptr<Socket> ws;
  std::uint64_t next_socket_id_ = 0;

  // Guards Peer_.
  mutable std::mutex peer_mu_;
  std::shared_ptr<peer::Peer> Peer_;

  std::atomic<bool> gracefulDisconnect{false};

  // Guards Cancel_ (the running Start's wait).
  std::mutex start_mu_;
  std::shared_ptr<StartWait> Cancel_;

  // The rate window of incoming control messages; guarded by its lock,
  // since a replaced peer may still deliver from its own strand.
  std::mutex limiter_mu_;
  ControlLimiter limiter_;
  WindowedReport queue_full_report_;  // guarded by limiter_mu_

  // The control messages that passed the limits (the peer they came from,
  // their bytes), bounded, dropping the newest when full; and the strand
  // that handles them and emits the peer's events.
  struct QueuedControl {
    std::weak_ptr<peer::Peer> from;
    emitter::Bytes bytes;
  };
  foundation::bounded_queue::BoundedQueue<QueuedControl> control_queue_{
      kControlQueueCapacity, foundation::bounded_queue::Overflow::kDropNew};
  std::shared_ptr<webrtc_stack::SerialExecutor> control_;
};

}  // namespace lumora::tunnel::webrtc_connection
