#pragma once

// The two things every web endpoint of the core needs from the App, as
// narrow interfaces: the access control's checks of a request, and the
// tasks whose end the App's shutdown waits for. An endpoint component takes
// these by reference instead of the App itself.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "webserver/http/http.hpp"
#include "webserver/websocket/websocket.hpp"

namespace lumora::webserver::handler_pattern {
class AccessGate;
}  // namespace lumora::webserver::handler_pattern

namespace lumora::app::endpoint {

// The text of an upgrade that no access control can watch.
inline constexpr std::string_view kAccessControlUnavailable = "local access control unavailable";

// What an endpoint asks of the access control about one request.
class Access {
 public:
  virtual ~Access() = default;
  // The store is open (modern mode).
  virtual bool HasStore() = 0;
  // Upgrades a request that passed this access control's wrappers to a
  // WebSocket tied to the caller's login session: the connection of a
  // signed-in user is closed when the session ends. The contract of
  // webserver::websocket::Upgrade otherwise. Without an access control that
  // can watch sessions the upgrade is refused (answered 500 and returned).
  virtual Status UpgradeWebSocket(webserver::http::ResponseWriter& w, webserver::http::Request& r,
                                  webserver::websocket::OriginCheck checkOrigin,
                                  webserver::websocket::ConnectionCallback onConnection);
  // The web API's authentication step of the handlers (verifyMiddleware)
  // reads the mode and the legacy sessions through this gate.
  virtual webserver::handler_pattern::AccessGate& Gate() = 0;
  // Whether the caller holds the capability; every test passes without a
  // store (legacy mode).
  virtual bool RequestAllowed(const webserver::http::Request& r, std::string_view capability) = 0;
  // RequestAllowed for each code, decided at once (the access control may
  // answer them from one view of its store).
  virtual std::vector<bool> RequestAllowedEach(const webserver::http::Request& r,
                                               std::span<const std::string_view> capabilities) {
    std::vector<bool> allowed;
    allowed.reserve(capabilities.size());
    for (std::string_view code : capabilities) allowed.push_back(RequestAllowed(r, code));
    return allowed;
  }
  // True when the caller holds every code (the empty one: any signed-in
  // user), or there is no store. Otherwise it has answered (401
  // "ERR_UNAUTHORIZED" / 403 "ERR_PERMISSION_DENIED") with an "authorize"
  // audit record.
  virtual bool RequireCapabilities(webserver::http::ResponseWriter& w, const webserver::http::Request& r,
                                   const std::vector<std::string>& capabilities) = 0;
  // An audit record for the request, its actor the principal the wrapper
  // put into the request's context; nothing without a store.
  virtual void AuditRequest(const webserver::http::Request& r, std::string_view action,
                            std::string_view resource, std::string_view result, std::string_view reason) = 0;
  // The feature rights that a direct tunnel opened by the request hands its
  // caller, one member per tunnel feature; without a store every feature.
  // An access control that cannot tell grants none.
  virtual std::map<std::string, bool> LocalTunnelCapabilities(const webserver::http::Request& r) {
    (void)r;
    return {};
  }
  // Ties something the request opened to the caller's login session:
  // `close` runs once, on a task of its own, as soon as that session is no
  // longer active. Returns the stop function (idempotent); a caller without
  // a user and a session is not watched.
  virtual std::function<void()> WatchLocalSession(const webserver::http::Request& r,
                                                  std::function<void()> close) {
    (void)r;
    (void)close;
    return [] {};
  }
};

// The tasks of the App's context: the shutdown stops the context and then
// waits for every task started here and every hold still held.
class Tasks {
 public:
  // How long a task runs, which decides where it runs.
  enum class Length {
    // Until it returns, which may be as long as the context: a thread of
    // the process's joiner.
    kLong,
    // A bounded piece of blocking work: the process's blocking pool, or as
    // a long task when the pool refuses it or there is none.
    kFinite,
  };
  virtual ~Tasks() = default;
  // False, with `fn` not run, once the shutdown has begun or when no thread
  // could take it (logged).
  virtual bool Start(std::function<void()> fn, Length length) = 0;
  // Counts as a running task until the returned value is released, without
  // a thread. Null once the shutdown has begun.
  virtual std::shared_ptr<void> Hold() = 0;
  // Stopped when the shutdown begins.
  virtual std::stop_token Context() const = 0;
};

}  // namespace lumora::app::endpoint
