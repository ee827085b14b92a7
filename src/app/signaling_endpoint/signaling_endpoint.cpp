#include "app/signaling_endpoint/signaling_endpoint.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "access_control/store/records.hpp"
#include "access_control/web/principal.hpp"
#include "app/routes/routes.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "tunnel/session_limits/session_limits.hpp"
#include "webserver/browser_trust/browser_trust.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"
#include "webserver/websocket/websocket.hpp"

namespace lumora::app::signaling_endpoint {

namespace {

namespace hp = webserver::handler_pattern;
namespace logger = foundation::logger;
namespace websocket = webserver::websocket;
using foundation::safe_websocket::SafeWebSocket;

// The two rights of the trusted local page's tunnel.
constexpr std::string_view kCapabilityRemoteDesktop = "remote-desktop";
constexpr std::string_view kCapabilityRemoteDesktopInteraction = "remote-desktop-interaction";

// The host part of "host:port" ("[v6]:port" gives v6 without brackets); the
// whole text when it does not split.
std::string RemoteHost(const std::string& address) {
  const auto split = webserver::http::SplitHostPort(address);
  return split ? std::string(split->first) : address;
}

// The name the tray lists the session under: the signed-in user's, else
// the caller's address.
std::string DirectPeerName(const webserver::http::Request& r) {
  using access_control::web::accessPrincipal;
  if (const auto* held =
          r.context.Get<std::shared_ptr<const accessPrincipal>>(access_control::web::accessPrincipalKey);
      held != nullptr && *held && (*held)->User)
    return (*held)->User->Username;
  return RemoteHost(r.remote_addr);
}

// Whose session it is, for the caps: the signed-in user, else the caller's
// address.
std::string DirectSessionOwner(const webserver::http::Request& r) {
  using access_control::web::accessPrincipal;
  if (const auto* held =
          r.context.Get<std::shared_ptr<const accessPrincipal>>(access_control::web::accessPrincipalKey);
      held != nullptr && *held && (*held)->User)
    return "user:" + (*held)->User->ID;
  return "address:" + RemoteHost(r.remote_addr);
}

// One "/signaling" WebSocket and the tunnel it negotiates. The object
// lives until the tunnel has ended (it holds itself from the connection on),
// which may be long after the WebSocket: a tunnel whose peer connected goes
// on over its data channels. It ends, once, when the peer or the WebRTC
// connection closes (a peer that has not connected within the tunnel's
// limit is closed by it), when the tray disconnects it, when the caller's
// login session ends, when the runtime stops, or when the WebSocket ends
// before the peer connected. It holds its place under the caps of the
// direct sessions until then.
class DirectSignaling : public std::enable_shared_from_this<DirectSignaling> {
 public:
  struct Setup {
    DirectTunnelParams params;
    std::string peer;
    // The request, for the login-session watch.
    webserver::http::Request request;
    DirectTunnelFactory makeTunnel;
    // The session's place under the caps.
    tunnel::session_limits::Slot slot;
  };

  DirectSignaling(endpoint::Access& access, Host& host, endpoint::Tasks& tasks, Setup setup,
                  std::shared_ptr<void> hold)
      : access_(access), host_(host), tasks_(tasks), setup_(std::move(setup)), hold_(std::move(hold)) {}

  void OnConnection(Result<std::shared_ptr<websocket::Connection>> conn) {
    if (!conn) {
      logger::Debug("upgrade:", conn.error().message());
      Release();
      return;
    }
    {
      std::lock_guard lock(mu_);
      conn_ = *conn;
      self_ = shared_from_this();
    }
    socket_ = SafeWebSocket::New(*conn);
    // The runtime's shutdown ends the session. Weak: the callback is owned
    // by this object.
    onAppStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        tasks_.Context(), std::function<void()>([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->End();
        }));
    // Making the tunnel waits for its signalling dial: not on the
    // connection's strand.
    if (!tasks_.Start([self = shared_from_this()] { self->Run(); }, endpoint::Tasks::Length::kFinite)) End();
  }

 private:
  void Run() {
    // The tunnel, made on a task: it waits for its signalling dial.
    std::shared_ptr<DirectTunnel> tunnel = setup_.makeTunnel(setup_.params);
    if (!tunnel) {
      logger::Error("the direct tunnel could not be made");
      End();
      return;
    }
    const std::weak_ptr<DirectSignaling> weak = weak_from_this();
    // Listed in the tray; the tray's disconnect: cancel and reset the tunnel, close the
    // WebSocket.
    const std::int64_t id = host_.AddDirectSession(setup_.peer, [weak] {
      if (auto self = weak.lock()) self->End();
    });
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      ended = ended_;
      if (!ended) {
        tunnel_ = tunnel;
        trayId_ = id;
      }
    }
    if (ended) {
      // Ended while the tunnel was being made: End found nothing to end.
      tunnel->Cancel();
      tunnel->Reset();
      host_.UpdateDirectSession(id, false);
      return;
    }
    // The WebRTC connection's connect and close show in the tray.
    tunnel->OnConnectionEvents(
        [weak] {
          if (auto self = weak.lock()) self->OnConnected();
        },
        [weak] {
          if (auto self = weak.lock()) self->OnClosed();
        });
    // The offering peer, its signals written to the WebSocket.
    tunnel->Direct(socket_);
    // The end of the caller's login session ends the session.
    std::function<void()> stopWatch = access_.WatchLocalSession(setup_.request, [weak] {
      if (auto self = weak.lock()) self->End();
    });
    {
      std::lock_guard lock(mu_);
      ended = ended_;
      if (!ended) stopWatch_ = stopWatch;
    }
    if (ended) {
      if (stopWatch) stopWatch();
      return;
    }
    // The peer's close ends the session; a peer that is gone already has closed.
    if (!tunnel->OnPeerClose([weak] {
          if (auto self = weak.lock()) self->End();
        })) {
      End();
      return;
    }
    // The browser's signals, until the WebSocket ends.
    Read();
  }

  void Read() {
    conn_->AsyncRead([self = shared_from_this()](std::error_code ec, websocket::Message message) {
      if (ec) {
        self->OnReadEnded(ec);
        return;
      }
      logger::Debugf("Signaling websocket message received: {} bytes", message.data.size());
      std::shared_ptr<DirectTunnel> tunnel;
      {
        std::lock_guard lock(self->mu_);
        tunnel = self->tunnel_;
      }
      if (tunnel) tunnel->HandleWebSocketMessage(message.data);
      self->Read();
    });
  }

  // The end of the WebSocket's reads: a session whose peer has connected stays; one still negotiating
  // can no longer negotiate and ends now.
  void OnReadEnded(const std::error_code& ec) {
    logger::Debug("READ ERROR:", ec.message());
    bool connected = false;
    std::int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      connected = connected_;
      id = trayId_;
    }
    host_.RemovePendingDirectSession(id);
    if (!connected) End();
  }

  void OnConnected() {
    std::int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      connected_ = true;
      id = trayId_;
    }
    host_.UpdateDirectSession(id, true);
  }

  void OnClosed() {
    std::int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = trayId_;
    }
    host_.UpdateDirectSession(id, false);
    End();
  }

  // Stops the watch, cancels and resets the tunnel, takes the session off
  // the tray and closes the WebSocket; only the first call acts (a tunnel
  // still being made is ended by Run).
  void End() {
    std::shared_ptr<DirectTunnel> tunnel;
    std::function<void()> stopWatch;
    std::shared_ptr<websocket::Connection> conn;
    std::shared_ptr<DirectSignaling> self;
    std::int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      tunnel = tunnel_;
      stopWatch.swap(stopWatch_);
      conn = conn_;
      id = trayId_;
      self = std::move(self_);
    }
    if (stopWatch) stopWatch();
    if (tunnel) {
      tunnel->Cancel();
      tunnel->Reset();
    }
    if (id != 0) host_.UpdateDirectSession(id, false);
    if (conn) conn->CloseNetwork();
    Release();
  }

  void Release() {
    std::lock_guard lock(releaseMu_);
    hold_.reset();
    setup_.slot.reset();
  }

  endpoint::Access& access_;
  Host& host_;
  endpoint::Tasks& tasks_;
  Setup setup_;
  std::mutex releaseMu_;
  std::shared_ptr<void> hold_;  // guarded by releaseMu_, and so is setup_.slot
  std::shared_ptr<SafeWebSocket> socket_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> onAppStop_;

  std::mutex mu_;
  std::shared_ptr<websocket::Connection> conn_;  // guarded by mu_
  std::shared_ptr<DirectSignaling> self_;        // guarded by mu_
  std::shared_ptr<DirectTunnel> tunnel_;         // guarded by mu_
  std::function<void()> stopWatch_;              // guarded by mu_
  std::int64_t trayId_ = 0;                      // guarded by mu_
  bool connected_ = false;                       // guarded by mu_
  bool ended_ = false;                           // guarded by mu_
};

}  // namespace

SignalingEndpoint::SignalingEndpoint(Config config, Host& host, endpoint::Tasks& tasks)
    : config_(std::move(config)), host_(host), tasks_(tasks) {}

void SignalingEndpoint::ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  Serve(w, r, false);
}

void SignalingEndpoint::ServeLocalHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!host_.LocalBrowserAllowed(r)) {
    webserver::http::Error(w, webserver::http::StatusText(403), 403);
    return;
  }
  Serve(w, r, true);
}

void SignalingEndpoint::Serve(webserver::http::ResponseWriter& w, webserver::http::Request& r,
                              bool localBrowser) {
  if (!config_.makeTunnel) {
    routes::NotImplemented(w, r);
    return;
  }
  if (config_.access == nullptr) {
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return;
  }
  endpoint::Access& access = *config_.access;
  std::shared_ptr<void> hold = tasks_.Hold();
  if (!hold) {
    w.WriteHeader(503);
    return;
  }
  // The caps, before anything is made: over them the request is answered
  // and no WebSocket opens.
  Result<tunnel::session_limits::Slot> slot = config_.limits->Admit(DirectSessionOwner(r));
  if (!slot) {
    logger::Debug("direct session refused:", slot.error().message());
    const int status = slot.error().message() == tunnel::session_limits::kErrTooManyForUser ? 429 : 503;
    hp::writeAccessError(w, status, slot.error().code(), slot.error().message());
    return;
  }
  // The preferences as they are when the WebSocket opens; the local page
  // never gets the gateways.
  DirectSignaling::Setup setup;
  DirectTunnelParams& params = setup.params;
  TunnelSettings settings = host_.Settings(!localBrowser);
  params.vncGateways = std::move(settings.vncGateways);
  params.rdpGateways = std::move(settings.rdpGateways);
  params.secretKey = std::move(settings.secretKey);
  const bool interaction = settings.remoteDesktopInteraction;
  const bool console = settings.remoteConsoleEnabled;
  if (localBrowser) {
    params.remoteDesktopInteraction = interaction;
    params.remoteConsoleEnabled = false;
    params.capabilities = {{std::string(kCapabilityRemoteDesktop), true},
                           {std::string(kCapabilityRemoteDesktopInteraction), interaction}};
  } else {
    params.remoteDesktopInteraction = interaction && access.RequestAllowed(r, "remote-desktop.control");
    params.remoteConsoleEnabled = console && access.RequestAllowed(r, "remote-console.use");
    params.capabilities = access.LocalTunnelCapabilities(r);
  }
  setup.peer = DirectPeerName(r);
  setup.request = r;
  setup.makeTunnel = config_.makeTunnel;
  setup.slot = std::move(*slot);
  auto session = std::make_shared<DirectSignaling>(access, host_, tasks_, std::move(setup), std::move(hold));
  // The local route has proven its page already; the Origin must still
  // name this server.
  const Status st = access.UpgradeWebSocket(w, r, webserver::browser_trust::webServerWebSocketOriginAllowed,
                                            [session](Result<std::shared_ptr<websocket::Connection>> conn) {
                                              session->OnConnection(std::move(conn));
                                            });
  if (!st) logger::Debug("upgrade:", st.error().message());
}

}  // namespace lumora::app::signaling_endpoint
