#pragma once

// "/signaling": a browser that reaches the device directly (over the local
// network, or the trusted page on this machine) negotiates a tunnel over
// this WebSocket instead of the cloud service's signalling service. Once
// the tunnel's peer connects, everything goes over its data channels; the
// WebSocket may then end without ending the tunnel.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/endpoint/endpoint.hpp"
#include "webserver/http/http.hpp"

namespace lumora::foundation::safe_websocket {
class SafeWebSocket;
}  // namespace lumora::foundation::safe_websocket
namespace lumora::tunnel::session_limits {
class SessionLimits;
}  // namespace lumora::tunnel::session_limits

namespace lumora::app::signaling_endpoint {

// The settings of a tunnel that a browser negotiates with the runtime
// directly, over a WebSocket of the runtime's own ("/signaling"), with no
// cloud service in between.
struct DirectTunnelParams {
  // The gateway preference texts as stored, and the device key their
  // passwords are stored under ("" = plain).
  std::string vncGateways;
  std::string rdpGateways;
  std::string secretKey;
  bool remoteDesktopInteraction = false;
  bool remoteConsoleEnabled = false;
  // Decides every feature of the tunnel alone (a missing key is false).
  std::map<std::string, bool> capabilities;
};

// One such tunnel. It belongs to its creator; nothing else holds it. The
// listeners run in the tasks of the tunnel's WebRTC connection and peer.
class DirectTunnel {
 public:
  virtual ~DirectTunnel() = default;
  // Listeners of the WebRTC connection's "connect" and "close".
  virtual void OnConnectionEvents(std::function<void()> connected, std::function<void()> closed) = 0;
  // Makes the offering peer with the main data channel "control"; its
  // signals are written to `client` until it connects.
  virtual void Direct(std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client) = 0;
  // A listener of the "close" of the peer that Direct made; false when
  // there is no peer (it is gone already).
  virtual bool OnPeerClose(std::function<void()> closed) = 0;
  // One message of the client socket; malformed ones are logged and
  // dropped.
  virtual void HandleWebSocketMessage(std::string_view bytes) = 0;
  virtual void Cancel() = 0;
  virtual void Reset() = 0;
};

using DirectTunnelFactory = std::function<std::shared_ptr<DirectTunnel>(const DirectTunnelParams&)>;

// What a direct tunnel starts from in the preferences.
struct TunnelSettings {
  // The gateway lists as stored, with the device key they were stored
  // under; empty unless asked for.
  std::string vncGateways;
  std::string rdpGateways;
  std::string secretKey;
  bool remoteDesktopInteraction = false;
  bool remoteConsoleEnabled = false;
};

// What the endpoint reaches in the rest of the runtime.
class Host {
 public:
  virtual ~Host() = default;
  // The preferences as they are now; the gateway lists and the key only
  // `withGateways`, read together under the lock that keeps them so.
  virtual TunnelSettings Settings(bool withGateways) = 0;
  // The tray's list of direct sessions: a session that is connecting is
  // added with the peer's display name and the function that ends it, and
  // gets an id below 0; Update marks it connected or forgets it; a pending
  // one is forgotten by RemovePending unless connected.
  virtual std::int64_t AddDirectSession(std::string_view peer, std::function<void()> close) = 0;
  virtual void UpdateDirectSession(std::int64_t id, bool connected) = 0;
  virtual void RemovePendingDirectSession(std::int64_t id) = 0;
  // The trusted local page's proof (its Host, Origin and token) for the
  // local server as it listens now.
  virtual bool LocalBrowserAllowed(const webserver::http::Request& r) = 0;
};

struct Config {
  // The web API's access checks; null answers 503.
  endpoint::Access* access = nullptr;
  // Makes a tunnel; empty in a build without them (501).
  DirectTunnelFactory makeTunnel;
  // The caps of the direct sessions, per owner and in total.
  tunnel::session_limits::SessionLimits* limits = nullptr;
};

class SignalingEndpoint {
 public:
  // Everything given must outlive the endpoint; the App's shutdown
  // (through `tasks`) ends every session and waits for them.
  SignalingEndpoint(Config config, Host& host, endpoint::Tasks& tasks);
  SignalingEndpoint(const SignalingEndpoint&) = delete;
  SignalingEndpoint& operator=(const SignalingEndpoint&) = delete;

  // The main server's route: the tunnel gets what the caller's rights
  // allow.
  void ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // The local server's route: the trusted page on this machine (its Host,
  // Origin and token proven) gets the remote desktop only.
  void ServeLocalHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r);

 private:
  void Serve(webserver::http::ResponseWriter& w, webserver::http::Request& r, bool localBrowser);

  const Config config_;
  Host& host_;
  endpoint::Tasks& tasks_;
};

}  // namespace lumora::app::signaling_endpoint
