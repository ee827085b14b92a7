#include "tunnel/tunnel_connection/tunnel_connection.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "channels/console/console.hpp"
#include "channels/terminal/terminal.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/printable/printable.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "tunnel/capabilities/capabilities.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/streams/streams.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::tunnel::tunnel_connection {
namespace {

namespace tc = capabilities;
namespace wc = webrtc_connection;

// The process-wide default stream registry.
const std::shared_ptr<streams::Streams>& DefaultStreams() {
  static const std::shared_ptr<streams::Streams> registry = std::make_shared<streams::Streams>();
  return registry;
}

std::string_view AsText(const emitter::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A browser-chosen label, safe for a log line.
std::string LogLabel(std::string_view label) { return foundation::printable::SanitizePrintable(label); }

// The gateways as the log shows them: without their passwords.
template <typename Gateway>
nlohmann::ordered_json LoggedGateways(std::vector<Gateway> list) {
  for (Gateway& g : list) g.Credentials.Password.clear();
  return list;
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.RemoteDesktopStreams = DefaultStreams();
  return c;
}

void MergeDefaults(Config& config) {
  if (!config.RemoteDesktopStreams) config.RemoteDesktopStreams = DefaultConfig().RemoteDesktopStreams;
}

// ---- creation ----

std::shared_ptr<TunnelConnection> Create(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                                         Config config) {
  // A tunnel made on the device itself has exactly the rights it was given.
  if (!config.CloudRequested && !config.UserCapabilities && !config.UserPermissionCodes)
    config.UserCapabilities.emplace();
  std::shared_ptr<TunnelConnection> t(new TunnelConnection(io, media, std::move(config)));
  t->MakeFeatures();
  t->initListeners();
  return t;
}

TunnelConnection::TunnelConnection(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                                   lumora::tunnel::tunnel_connection::Config config)
    : io_(io), media_(media), config_(std::move(config)) {
  config_.Clock = foundation::clock::Required(std::move(config_.Clock), "the tunnel");
  // The tunnel's context is ctx_, a root of its own. The WebRTC connection
  // dials the signalling service and waits for the dial.
  auto connection_config = config_.WebrtcConnectionConfig;
  if (!connection_config) connection_config = std::make_shared<wc::SharedConfig>();
  conn_ = wc::Create(io_, media_, std::move(connection_config), config_.WebrtcTiming);
  // The process-wide stream registry when the configuration names none.
  MergeDefaults(config_);
  // The tunnel's own console session.
  runtimeConsoleSession_ = std::make_unique<channels::console::Session>(
      platform::process_launcher::SystemLauncher(), *config_.Clock);
}

TunnelConnection::~TunnelConnection() {
  EndTerminal();
  // The connection may still be in use by an event it is emitting (the last
  // owner of a tunnel can let go in one of its listeners): it then ends with
  // that event, on the shared io_context, which outlives every tunnel.
  conn_.reset();
}

void TunnelConnection::MakeFeatures() {
  const Features& f = config_.Handlers;
  // File transfer first, then the annotation overlay, whose status goes to
  // the browser, then the remote desktop with its cursor workers, then the
  // rest.
  if (f.FileTransfer) fileTransfer_ = f.FileTransfer(*this);
  if (f.Annotations) {
    std::weak_ptr<TunnelConnection> weak = weak_from_this();
    remoteDesktopAnnotations_ = f.Annotations([weak](const nlohmann::json& status) {
      std::shared_ptr<TunnelConnection> t = weak.lock();
      if (!t) return;
      Data d;
      d.type = std::string(kTypeAnnotationsStatus);
      d.message = status;
      if (Status sent = t->Send(d); !sent)
        foundation::logger::Debug("cannot send the annotation status:", sent.error());
    });
  }
  if (f.RemoteDesktop) remoteDesktop_ = f.RemoteDesktop(*this);
  if (f.VncGateways) vnc_ = f.VncGateways(*this);
  if (f.RdpGateways) rdp_ = f.RdpGateways(*this);
  if (f.WebBookmarks) webBookmarks_ = f.WebBookmarks(*this);
  if (f.Console) console_ = f.Console(*this);
  if (f.Terminal) terminal_ = f.Terminal(*this);
  if (f.LocalAdminRecovery) recovery_ = f.LocalAdminRecovery(*this);
  // The control handlers register their types in the fixed order, which is
  // the order in which the handlers of one type are offered a message.
  for (ControlHandler* h :
       {static_cast<ControlHandler*>(vnc_.get()), static_cast<ControlHandler*>(rdp_.get()),
        static_cast<ControlHandler*>(remoteDesktop_.get()), webBookmarks_.get(),
        static_cast<ControlHandler*>(fileTransfer_.get()), console_.get(),
        static_cast<ControlHandler*>(terminal_.get())}) {
    if (h != nullptr) h->RegisterControlTypes(controlRoutes_);
  }
}

void TunnelConnection::initListeners() {
  const std::weak_ptr<TunnelConnection> weak = weak_from_this();
  auto cancel = [weak] {
    if (std::shared_ptr<TunnelConnection> t = weak.lock()) t->ctx_.request_stop();
  };
  (void)conn_->On(wc::kEventError, cancel);
  (void)conn_->On(wc::kEventClose, cancel);
  (void)conn_->On(wc::kEventConnect, [weak] {
    if (std::shared_ptr<TunnelConnection> t = weak.lock()) t->OnConnect();
  });
  (void)conn_->On(wc::kEventData, [weak](const emitter::Bytes& bytes) {
    if (std::shared_ptr<TunnelConnection> t = weak.lock()) t->OnData(bytes);
  });
  (void)conn_->On(wc::kEventPeer, [weak](const std::shared_ptr<peer::Peer>& p) {
    if (std::shared_ptr<TunnelConnection> t = weak.lock()) t->OnPeer(p);
  });
}

// ---- the connect announcement ----

void TunnelConnection::SendAnnouncement(std::string_view type, nlohmann::ordered_json message) {
  // The records keep their member order on the wire. As with Send, nothing
  // goes out while the peer is missing or not connected, and nothing is
  // retried.
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope[std::string(wc::kKeyType)] = type;
  envelope[std::string(wc::kKeyMessage)] = std::move(message);
  std::shared_ptr<peer::Peer> p = conn_->Peer();
  if (!p || !p->Connected()) return;
  if (Status sent = p->Send(Dump(envelope)); !sent)
    foundation::logger::Debug("cannot send", type, ":", sent.error());
}

void TunnelConnection::OnConnect() {
  // The remote desktop detects its screens for a user who holds the right.
  if (remoteDesktopAllowed() && remoteDesktop_) remoteDesktop_->Initialize();
  // The VNC and RDP gateway lists and the web bookmarks, parsed now and
  // announced. Without the right a list is empty, and is sent all the same.
  std::vector<foundation::network_records::VncGateway> vnc;
  if (CapabilityAllowed(tc::kVncGateways)) {
    vnc = ParseVncGatewayList(config_.VncGatewaysList, config_.GatewaysSecretKey);
  }
  std::vector<foundation::network_records::RdpGateway> rdp;
  if (CapabilityAllowed(tc::kRdpGateways)) {
    rdp = ParseRdpGatewayList(config_.RdpGatewaysList, config_.GatewaysSecretKey);
  }
  std::vector<foundation::network_records::WebBookmark> bookmarks;
  if (CapabilityAllowed(tc::kWebBookmarks)) bookmarks = ParseWebBookmarkList(config_.WebBookmarksList);
  {
    std::lock_guard lock(listsMu_);
    vncGateways_ = vnc;
    rdpGateways_ = rdp;
    webBookmarks_list_ = bookmarks;
  }
  foundation::logger::Info(kLogVncGateways, Dump(LoggedGateways(vnc)), vnc.size());
  SendAnnouncement(kTypeVncGateways, nlohmann::ordered_json(vnc));
  foundation::logger::Info(kLogRdpGateways, Dump(LoggedGateways(rdp)), rdp.size());
  SendAnnouncement(kTypeRdpGateways, nlohmann::ordered_json(rdp));
  foundation::logger::Info(kLogWebBookmarks, Dump(nlohmann::ordered_json(bookmarks)), bookmarks.size());
  SendAnnouncement(kTypeWebBookmarks, nlohmann::ordered_json(bookmarks));
  // Last, what the session offers this user: the runtime capabilities.
  CapabilityInputs in;
  in.allowed = [this](std::string_view code) { return CapabilityAllowed(code); };
  in.fileTransferRead = fileTransferReadAllowed();
  in.fileTransferWrite = fileTransferWriteAllowed();
  in.remoteDesktopInteraction = config_.RemoteDesktopInteraction;
  in.remoteConsoleEnabled = config_.RemoteConsoleEnabled;
  in.overlayAvailable = remoteDesktopAnnotations_ && remoteDesktopAnnotations_->Available();
  SendAnnouncement(kTypeRuntimeCapabilities, nlohmann::ordered_json(ComputeRuntimeCapabilities(in)));
}

// ---- dispatch ----

void TunnelConnection::OnData(const emitter::Bytes& bytes) {
  const std::string_view raw = AsText(bytes);
  Result<Data> envelope = ParseData(raw);
  if (!envelope) {
    foundation::logger::Error(envelope.error());
    return;
  }
  // The handlers of the message's type, in the fixed order; a type that no
  // handler registered reaches only those offered every message.
  for (ControlHandler* h : controlRoutes_.For(envelope->type)) h->HandleControl(*envelope, raw);
}

// ---- data channels ----

void TunnelConnection::OnPeer(const std::shared_ptr<peer::Peer>& p) {
  if (!p) return;
  const std::weak_ptr<TunnelConnection> weak = weak_from_this();
  (void)p->On(peer::kEventDataChannel, [weak](const std::shared_ptr<webrtc_stack::DataChannel>& channel) {
    if (std::shared_ptr<TunnelConnection> t = weak.lock()) t->OnDataChannel(channel);
  });
  (void)p->On(peer::kEventDataChannelOpen, [weak](const std::string& label) {
    foundation::logger::Debug(kLogDataChannelOpen, LogLabel(label));
    if (std::shared_ptr<TunnelConnection> t = weak.lock()) t->TellCursorLogic(label, true);
  });
  (void)p->On(peer::kEventDataChannelClose, [weak](const std::string& label) {
    foundation::logger::Debug(kLogDataChannelClose, LogLabel(label));
    if (std::shared_ptr<TunnelConnection> t = weak.lock()) t->TellCursorLogic(label, false);
  });
  (void)p->On(peer::kEventDataChannelError, [weak](const std::string& label, const Status& err) {
    if (!err) {
      foundation::logger::Error(kLogDataChannelError, LogLabel(label), err.error().message());
    } else {
      foundation::logger::Error(kLogDataChannelError, LogLabel(label));
    }
    if (std::shared_ptr<TunnelConnection> t = weak.lock()) t->TellCursorLogic(label, false);
  });
}

void TunnelConnection::TellCursorLogic(std::string_view label, bool open) {
  if (remoteDesktop_) remoteDesktop_->DataChannelState(label, open);
  // The file transfer learns of its channels' end here too.
  if (!open && fileTransfer_ && (label == kChannelFile || label == kChannelStatus))
    fileTransfer_->ChannelClosed(label);
}

void TunnelConnection::OnDataChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel) {
  if (!channel) return;
  const std::string label = channel->Label();
  foundation::logger::Debug(kLogDataChannelCreated, LogLabel(label));
  if (label == kChannelFile || label == kChannelStatus) {
    if (!fileTransferAnyAllowed()) {
      channel->Close();
      return;
    }
    if (fileTransfer_) fileTransfer_->AttachChannel(channel);
  } else if (label == kChannelCursor) {
    // Closed here for a user without the right, whoever owns the cursor.
    if (!remoteDesktopAllowed()) {
      channel->Close();
      return;
    }
    if (remoteDesktop_) remoteDesktop_->AttachCursorChannel(channel);
  } else if (label == kChannelLocalAdminRecovery) {
    if (!config_.LocalAdminRecovery || !config_.ResetLocalAdminPassword) {
      channel->Close();
      return;
    }
    if (recovery_) recovery_->AttachChannel(channel);
  }
  // Any other label is left alone.
}

// ---- teardown ----

void TunnelConnection::EndTerminal() {
  closeTerminalSession();
  if (terminal_) terminal_->Stop();
}

void TunnelConnection::Cancel() {
  ctx_.request_stop();
  EndTerminal();
  if (remoteDesktopAnnotations_) remoteDesktopAnnotations_->Close();
}

Status TunnelConnection::Reset() {
  ctx_.request_stop();
  EndTerminal();
  (void)conn_->Reset();
  if (vnc_) vnc_->Stop();
  if (rdp_) rdp_->Stop();
  if (remoteDesktop_) remoteDesktop_->Stop();
  if (remoteDesktopAnnotations_) remoteDesktopAnnotations_->Close();
  return Ok();
}

// ---- rights ----

bool TunnelConnection::CapabilityAllowed(std::string_view code) const {
  return tc::CapabilityAllowed(&config_, code);
}
bool TunnelConnection::remoteDesktopAllowed() const { return tc::remoteDesktopAllowed(&config_); }
bool TunnelConnection::remoteDesktopInteractionAllowed() const {
  return tc::remoteDesktopInteractionAllowed(&config_);
}
bool TunnelConnection::remoteConsoleAllowed() const { return tc::remoteConsoleAllowed(&config_); }
bool TunnelConnection::taskManagerAllowed() const { return tc::taskManagerAllowed(&config_); }
bool TunnelConnection::fileTransferReadAllowed() const { return tc::fileTransferReadAllowed(&config_); }
bool TunnelConnection::fileTransferWriteAllowed() const { return tc::fileTransferWriteAllowed(&config_); }
bool TunnelConnection::fileTransferAnyAllowed() const { return tc::fileTransferAnyAllowed(&config_); }

// ---- lists ----

std::vector<foundation::network_records::VncGateway> TunnelConnection::VncGateways() const {
  std::lock_guard lock(listsMu_);
  return vncGateways_;
}
std::vector<foundation::network_records::RdpGateway> TunnelConnection::RdpGateways() const {
  std::lock_guard lock(listsMu_);
  return rdpGateways_;
}
std::vector<foundation::network_records::WebBookmark> TunnelConnection::WebBookmarks() const {
  std::lock_guard lock(listsMu_);
  return webBookmarks_list_;
}

// ---- terminal slot ----

bool TunnelConnection::SetTerminalSession(std::shared_ptr<channels::terminal::Session> session,
                                          std::shared_ptr<std::stop_source> cancel) {
  std::lock_guard lock(runtimeTerminalMu);
  if (runtimeTerminalSession) return false;
  runtimeTerminalSession = std::move(session);
  runtimeTerminalCancel = std::move(cancel);
  return true;
}

std::shared_ptr<channels::terminal::Session> TunnelConnection::currentTerminalSession() const {
  std::lock_guard lock(runtimeTerminalMu);
  return runtimeTerminalSession;
}

void TunnelConnection::clearTerminalSession(const std::shared_ptr<channels::terminal::Session>& session) {
  std::shared_ptr<channels::terminal::Session> held;
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(runtimeTerminalMu);
    if (!session || runtimeTerminalSession != session) return;
    held = std::move(runtimeTerminalSession);
    cancel = std::move(runtimeTerminalCancel);
  }
  if (cancel) cancel->request_stop();
  (void)held->Close();
}

void TunnelConnection::closeTerminalSession() {
  std::shared_ptr<channels::terminal::Session> held;
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(runtimeTerminalMu);
    held = std::move(runtimeTerminalSession);
    cancel = std::move(runtimeTerminalCancel);
  }
  if (cancel) cancel->request_stop();
  if (held) (void)held->Close();
}

bool TunnelConnection::RunLocalAdminRecoveryOnce(const std::function<void()>& request) {
  bool ran = false;
  std::call_once(localAdminRecoveryOnce, [&] {
    ran = true;
    if (request) request();
  });
  return ran;
}

// ---- the WebRTC connection's operations ----

Result<std::string> TunnelConnection::Start(std::string_view id, std::string_view name,
                                            std::string_view password) {
  return conn_->Start(id, name, password);
}
void TunnelConnection::Create(std::string_view name, std::string_view room, std::string_view password,
                              bool visible) {
  conn_->Create(name, room, password, visible);
}
void TunnelConnection::Join(std::string_view room, std::string_view password) { conn_->Join(room, password); }
void TunnelConnection::SetPassword(std::string_view password) { conn_->SetPassword(password); }
void TunnelConnection::Direct(bool initiator,
                              std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client) {
  conn_->Direct(initiator, std::move(client));
}
void TunnelConnection::HandleWebSocketMessage(std::string_view bytes) {
  conn_->HandleWebSocketMessage(bytes);
}
Status TunnelConnection::Send(const Data& envelope) { return conn_->Send(envelope); }
Status TunnelConnection::Send(const nlohmann::json& value) { return conn_->Send(value); }
Status TunnelConnection::Send(const nlohmann::ordered_json& value) { return conn_->Send(value); }
bool TunnelConnection::WsConnecting() const { return conn_->WsConnecting(); }
std::shared_ptr<peer::Peer> TunnelConnection::Peer() const { return conn_->Peer(); }

}  // namespace lumora::tunnel::tunnel_connection
