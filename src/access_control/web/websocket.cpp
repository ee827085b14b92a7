#include "access_control/web/websocket.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace lumora::access_control::web {
namespace {

namespace websocket = webserver::websocket;

// What ties a watch to a connection that exists only once the handler has
// returned: the watch may end the session before the connection arrives,
// and the connection may end before the watch's stop function is known.
class WatchedLink : public std::enable_shared_from_this<WatchedLink> {
 public:
  // The watch's close action: closes the connection's network connection
  // now, or as soon as it arrives.
  void CloseNetwork() {
    std::shared_ptr<websocket::Connection> conn;
    {
      std::lock_guard lock(mu_);
      close_requested_ = true;
      conn = conn_.lock();
    }
    if (conn) conn->CloseNetwork();
  }

  void SetStop(std::function<void()> stop) {
    bool run = false;
    {
      std::lock_guard lock(mu_);
      run = ended_;
      if (!run) stop_ = stop;
    }
    if (run) stop();
  }

  // The connection arrived: a close asked for meanwhile happens now, and
  // the watch stops when the connection ends.
  void Attach(const std::shared_ptr<websocket::Connection>& conn) {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      conn_ = conn;
      close = close_requested_;
    }
    if (close) conn->CloseNetwork();
    conn->OnEnd([self = shared_from_this()] { self->End(); });
  }

  // The connection ended, or never came: the watch stops.
  void End() {
    std::function<void()> stop;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      stop.swap(stop_);
    }
    if (stop) stop();
  }

 private:
  std::mutex mu_;
  std::weak_ptr<websocket::Connection> conn_;  // guarded by mu_
  bool close_requested_ = false;               // guarded by mu_
  bool ended_ = false;                         // guarded by mu_
  std::function<void()> stop_;                 // guarded by mu_
};

}  // namespace

const websocket::Upgrader& upgraderTemplate() {
  static const websocket::Upgrader kTemplate{};
  return kTemplate;
}

Status upgradeWebSocket(WebAccessControl& access, http::ResponseWriter& w, http::Request& r,
                        websocket::OriginCheck checkOrigin, websocket::ConnectionCallback onConnection) {
  websocket::Upgrader upgrader = upgraderTemplate();
  upgrader.CheckOrigin = std::move(checkOrigin);
  auto link = std::make_shared<WatchedLink>();
  auto upgraded = websocket::Upgrade(
      upgrader, w, r,
      [link, onConnection = std::move(onConnection)](Result<std::shared_ptr<websocket::Connection>> conn) {
        if (conn) {
          link->Attach(*conn);
        } else {
          link->End();
        }
        if (onConnection) onConnection(std::move(conn));
      });
  if (!upgraded) return upgraded;
  // No cycle: the watch holds the link, the link only the watch's stop
  // function (which holds the watch weakly) and the connection weakly; the
  // connection holds the link until it ends.
  link->SetStop(access.watchLocalSession(r, [link] { link->CloseNetwork(); }));
  return Ok();
}

}  // namespace lumora::access_control::web
