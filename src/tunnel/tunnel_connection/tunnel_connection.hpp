#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/network_records/records.hpp"
#include "tunnel/emitter/emitter.hpp"
#include "tunnel/emitter/forwarding.hpp"
#include "tunnel/tunnel_connection/announcement.hpp"
#include "tunnel/tunnel_connection/envelope.hpp"
#include "tunnel/tunnel_connection/features.hpp"
#include "tunnel/webrtc_connection/config.hpp"
#include "tunnel/webrtc_connection/webrtc_connection.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio
namespace lumora::channels::console {
class Session;
}  // namespace lumora::channels::console
namespace lumora::channels::terminal {
class Session;
}  // namespace lumora::channels::terminal
namespace lumora::tunnel::streams {
class Streams;
}  // namespace lumora::tunnel::streams
namespace lumora::tunnel::peer {
class Peer;
}  // namespace lumora::tunnel::peer

// One remote session between one browser user and the device over one
// WebRTC peer connection: the session's WebRTC connection (signalling
// socket and peer), the user's rights, the gateway and bookmark lists
// parsed when the peer connects, and the per-session state of every feature
// that runs over the peer. Control messages on "control" go to the feature
// handlers that registered their type, in a fixed order; the connect
// announcement tells the browser what the session offers.
//
// Threads: the tunnel's listeners run in the task that emits the event (the
// WebRTC connection's control strand for data, connect and close, in the
// order the peer reported them; the peer's strand for data-channel events;
// the signalling read task for a service error). Every method may be called
// from any thread; Create and Start block (see WebrtcConnection).
namespace lumora::tunnel::tunnel_connection {

// Log texts.
inline constexpr std::string_view kLogDataChannelCreated = "datachannel created";
inline constexpr std::string_view kLogDataChannelOpen = "datachannel open";
inline constexpr std::string_view kLogDataChannelClose = "datachannel close";
inline constexpr std::string_view kLogDataChannelError = "datachannel error";
inline constexpr std::string_view kLogVncGateways = "VNC gateways:";
inline constexpr std::string_view kLogRdpGateways = "RDP gateways:";
inline constexpr std::string_view kLogWebBookmarks = "Web bookmarks:";

// The envelope type of the annotation overlay's status records.
inline constexpr std::string_view kTypeAnnotationsStatus = "remote-desktop-annotations-status";

// One tunnel's settings; the creator fills them, the tunnel keeps its copy.
struct Config {
  // Signalling URL and peer configuration, shared with the creator and read
  // at each peer creation. Null or empty fields: the compiled-in defaults.
  std::shared_ptr<webrtc_connection::SharedConfig> WebrtcConnectionConfig;
  // The preference texts of the gateway and bookmark lists, and the key the
  // gateway passwords are stored under ("" = plain text).
  std::string VncGatewaysList;
  std::string RdpGatewaysList;
  std::string WebBookmarksList;
  std::string GatewaysSecretKey;
  // The shared stream registry; null: the process-wide default one.
  std::shared_ptr<streams::Streams> RemoteDesktopStreams;
  // The device allows remote input, and console, terminal and task manager.
  bool RemoteDesktopInteraction = false;
  bool RemoteConsoleEnabled = false;
  // The user's rights; absent and present-but-empty differ.
  std::optional<std::vector<std::string>> UserPermissionCodes;
  std::optional<std::map<std::string, bool>> UserCapabilities;
  // This session may reset the local administrator's password, with this
  // hook.
  bool LocalAdminRecovery = false;
  std::function<Status(const std::string& password)> ResetLocalAdminPassword;

  // The cloud service asked for this session and handed over its rights.
  // Only then do absent rights mean every right: a tunnel made on the
  // device itself without rights has none.
  bool CloudRequested = false;
  // The feature parts of the tunnel.
  tunnel_connection::Features Handlers;
  // The WebRTC connection's times.
  webrtc_connection::Timing WebrtcTiming;
  // The process's clock (required): it stamps the events of the tunnel's
  // console session.
  std::shared_ptr<foundation::clock::Clock> Clock;
};

// The tunnel package's defaults: the process-wide default stream registry,
// nothing else.
Config DefaultConfig();
// Fills the fields of `config` that DefaultConfig sets and that are empty.
void MergeDefaults(Config& config);

class TunnelConnection;

// Builds a tunnel: its context, its WebRTC connection (dialling the
// signalling service at once and waiting for the dial), its feature parts
// and its listeners. Never fails: a failed dial leaves the tunnel without a
// signalling socket. Its sockets and timers run on `io`, the process's
// shared io_context, which outlives every tunnel made on it (its owner joins
// its threads only after the last tunnel is gone); its peers run on `media`,
// the process's media loop, which outlives them too. Must not run on one of
// `io`'s threads.
std::shared_ptr<TunnelConnection> Create(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                                         Config config);

class TunnelConnection final : public emitter::ForwardingEmitter,
                               public std::enable_shared_from_this<TunnelConnection> {
 public:
  ~TunnelConnection() override;
  TunnelConnection(const TunnelConnection&) = delete;
  TunnelConnection& operator=(const TunnelConnection&) = delete;

  const lumora::tunnel::tunnel_connection::Config& Config() const { return config_; }
  // The shared io_context the tunnel runs on (it outlives the tunnel): for
  // the timers of the tunnel's parts.
  boost::asio::io_context& Io() const { return io_; }
  const std::shared_ptr<webrtc_connection::WebrtcConnection>& WebrtcConnection() const { return conn_; }

  // Ends the tunnel's context and stops what does not need the peer: the
  // terminal and the annotation overlay. The WebRTC connection stays.
  void Cancel();
  // Tears the whole tunnel down: context, terminal, WebRTC connection, VNC
  // proxy, RDP session, remote desktop, annotation overlay. Always succeeds.
  Status Reset();
  // Stopped when the tunnel's context ends (Cancel, Reset, or an error or
  // close of the WebRTC connection).
  std::stop_token Done() const { return ctx_.get_token(); }

  // The rights checks of this tunnel.
  bool CapabilityAllowed(std::string_view code) const;
  bool remoteDesktopAllowed() const;
  bool remoteDesktopInteractionAllowed() const;
  bool remoteConsoleAllowed() const;
  bool taskManagerAllowed() const;
  bool fileTransferReadAllowed() const;
  bool fileTransferWriteAllowed() const;
  bool fileTransferAnyAllowed() const;

  // The lists parsed at the last connect (empty before it).
  std::vector<foundation::network_records::VncGateway> VncGateways() const;
  std::vector<foundation::network_records::RdpGateway> RdpGateways() const;
  std::vector<foundation::network_records::WebBookmark> WebBookmarks() const;

  // The tunnel's console session.
  channels::console::Session& runtimeConsoleSession() { return *runtimeConsoleSession_; }

  // The tunnel's one terminal slot. Set stores `session` with the stop
  // source of its context when the slot is free (else false, and nothing
  // changes); Clear empties the slot only when it still holds `session`
  // and then stops its context and closes it; closeTerminalSession empties
  // it whatever it holds, stops the context and closes the terminal.
  bool SetTerminalSession(std::shared_ptr<channels::terminal::Session> session,
                          std::shared_ptr<std::stop_source> cancel);
  std::shared_ptr<channels::terminal::Session> currentTerminalSession() const;
  void clearTerminalSession(const std::shared_ptr<channels::terminal::Session>& session);
  void closeTerminalSession();

  // Runs the recovery request at most once per tunnel; false when it ran.
  bool RunLocalAdminRecoveryOnce(const std::function<void()>& request);

  // The WebRTC connection's operations.
  Result<std::string> Start(std::string_view id, std::string_view name, std::string_view password);
  void Create(std::string_view name, std::string_view room, std::string_view password, bool visible);
  void Join(std::string_view room, std::string_view password);
  void SetPassword(std::string_view password);
  void Direct(bool initiator, std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client);
  void HandleWebSocketMessage(std::string_view bytes);
  Status Send(const Data& envelope);
  Status Send(const nlohmann::json& value);
  Status Send(const nlohmann::ordered_json& value);
  bool WsConnecting() const;
  std::shared_ptr<peer::Peer> Peer() const;

 private:
  // The tunnel's events are the WebRTC connection's ("room", "error",
  // "peer", "connect", "close", "data").
  emitter::IEventEmitter& ForwardedEmitter() const override { return *conn_; }

  friend std::shared_ptr<TunnelConnection> tunnel_connection::Create(
      boost::asio::io_context&, webrtc_stack::MediaLoop&, lumora::tunnel::tunnel_connection::Config);

  TunnelConnection(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                   lumora::tunnel::tunnel_connection::Config config);

  void MakeFeatures();
  void initListeners();
  void OnConnect();
  void OnData(const emitter::Bytes& bytes);
  void OnPeer(const std::shared_ptr<peer::Peer>& p);
  void OnDataChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel);
  void TellCursorLogic(std::string_view label, bool open);
  void SendAnnouncement(std::string_view type, nlohmann::ordered_json message);
  // Closes the terminal of the slot and waits for its tasks.
  void EndTerminal();

  boost::asio::io_context& io_;
  webrtc_stack::MediaLoop& media_;
  lumora::tunnel::tunnel_connection::Config config_;
  std::shared_ptr<webrtc_connection::WebrtcConnection> conn_;
  std::stop_source ctx_;

  // The feature parts; fixed after creation.
  std::shared_ptr<GatewayHandler> vnc_;
  std::shared_ptr<GatewayHandler> rdp_;
  std::shared_ptr<RemoteDesktopHandler> remoteDesktop_;
  std::shared_ptr<ControlHandler> webBookmarks_;
  std::shared_ptr<FileTransferHandler> fileTransfer_;
  std::shared_ptr<ControlHandler> console_;
  std::shared_ptr<TerminalHandler> terminal_;
  std::shared_ptr<AnnotationOverlay> remoteDesktopAnnotations_;
  std::shared_ptr<RecoveryHandler> recovery_;
  // The control handlers by message type; filled with the feature parts.
  ControlRoutes controlRoutes_;

  std::unique_ptr<channels::console::Session> runtimeConsoleSession_;

  // Guards the three lists.
  mutable std::mutex listsMu_;
  std::vector<foundation::network_records::VncGateway> vncGateways_;
  std::vector<foundation::network_records::RdpGateway> rdpGateways_;
  std::vector<foundation::network_records::WebBookmark> webBookmarks_list_;

  // Guards the terminal slot; never held while a terminal closes.
  mutable std::mutex runtimeTerminalMu;
  std::shared_ptr<channels::terminal::Session> runtimeTerminalSession;
  std::shared_ptr<std::stop_source> runtimeTerminalCancel;

  std::once_flag localAdminRecoveryOnce;
};

}  // namespace lumora::tunnel::tunnel_connection
