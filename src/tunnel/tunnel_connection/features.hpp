#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tunnel/tunnel_connection/control_routes.hpp"
#include "tunnel/tunnel_connection/envelope.hpp"

namespace lumora::tunnel::webrtc_stack {
class DataChannel;
}  // namespace lumora::tunnel::webrtc_stack

// The parts of a tunnel that the feature subsystems provide: the handlers of
// control messages, the remote-desktop session, file transfer, the
// annotation overlay and the recovery channel. The tunnel drives them
// through these narrow interfaces; each feature's owner fills its slot of
// `Features` with a factory that the tunnel calls once, when it is created.
// An empty slot (or a factory that gives nothing) leaves the feature out:
// its messages are ignored and its channels are not attached.
namespace lumora::tunnel::tunnel_connection {

class TunnelConnection;

// A part of a tunnel that acts on control messages. The tunnel decodes each
// well-formed message on "control" once and hands it, in arrival order, to
// the handlers its routing table gives for the message's type, in the
// tunnel's fixed handler order. Runs in the task that delivered the
// message: a handler that blocks delays the next one.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  // Called once, when the tunnel is made: registers the message types this
  // handler acts on. By default the handler is offered every message and
  // picks out its own types.
  virtual void RegisterControlTypes(ControlRoutes& routes) { routes.AddAll(*this); }
  // `envelope` is the decoded message, `raw` the bytes as received.
  virtual void HandleControl(const Data& envelope, std::string_view raw) = 0;
};

// The VNC or RDP gateways of a tunnel.
class GatewayHandler : public ControlHandler {
 public:
  // Ends the running gateway session (VNC proxy, RDP bridge), if any.
  virtual void Stop() = 0;
};

// The remote-desktop session of a tunnel, with its cursor workers.
class RemoteDesktopHandler : public ControlHandler {
 public:
  // When the peer connects and the user holds "remote-desktop": screen
  // detection, not forced.
  virtual void Initialize() = 0;
  // The browser opened the separate cursor channel (only reaches a user who
  // holds "remote-desktop").
  virtual void AttachCursorChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel) = 0;
  // A data channel of the peer opened (`open`) or closed or failed.
  virtual void DataChannelState(std::string_view label, bool open) = 0;
  // Stops the remote desktop: streams, inputs, workers.
  virtual void Stop() = 0;
};

// The terminal of a tunnel, whose shell is held in the tunnel's terminal
// slot.
class TerminalHandler : public ControlHandler {
 public:
  // Called by the tunnel's end once it has closed the terminal of its slot:
  // returns when the terminal's tasks have ended (all but the calling one,
  // when the tunnel ends on one of them).
  virtual void Stop() = 0;
};

// The file manager and file-transfer engine of a tunnel.
class FileTransferHandler : public ControlHandler {
 public:
  // A "file" or "status" channel of a user with a file-transfer right.
  virtual void AttachChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel) = 0;
  // A channel labelled "file" or "status" closed or failed.
  virtual void ChannelClosed(std::string_view label) { (void)label; }
};

// The on-screen annotation overlay of a tunnel.
class AnnotationOverlay {
 public:
  virtual ~AnnotationOverlay() = default;
  // An overlay can be shown on this device.
  virtual bool Available() = 0;
  // Ends the overlay and its helper process.
  virtual void Close() = 0;
};

// The local administrator recovery channel of a tunnel.
class RecoveryHandler {
 public:
  virtual ~RecoveryHandler() = default;
  // A "local-admin-recovery-v1" channel of a recovery session.
  virtual void AttachChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel) = 0;
};

// Sends one overlay status record to the browser.
using AnnotationStatusSender = std::function<void(const nlohmann::json& status)>;

// The factories of a tunnel's feature parts. The tunnel owns what they make
// and outlives it; a part that keeps the tunnel beyond a call keeps it
// weakly (TunnelConnection::weak_from_this()).
struct Features {
  std::function<std::shared_ptr<GatewayHandler>(TunnelConnection&)> VncGateways;
  std::function<std::shared_ptr<GatewayHandler>(TunnelConnection&)> RdpGateways;
  std::function<std::shared_ptr<RemoteDesktopHandler>(TunnelConnection&)> RemoteDesktop;
  std::function<std::shared_ptr<ControlHandler>(TunnelConnection&)> WebBookmarks;
  std::function<std::shared_ptr<FileTransferHandler>(TunnelConnection&)> FileTransfer;
  std::function<std::shared_ptr<ControlHandler>(TunnelConnection&)> Console;
  std::function<std::shared_ptr<TerminalHandler>(TunnelConnection&)> Terminal;
  std::function<std::shared_ptr<AnnotationOverlay>(AnnotationStatusSender status)> Annotations;
  std::function<std::shared_ptr<RecoveryHandler>(TunnelConnection&)> LocalAdminRecovery;
};

}  // namespace lumora::tunnel::tunnel_connection
