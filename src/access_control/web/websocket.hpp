#pragma once

#include <cstddef>
#include <memory>

#include "access_control/web/web_access_control.hpp"
#include "foundation/base/result.hpp"
#include "webserver/http/http.hpp"
#include "webserver/websocket/websocket.hpp"

// The one way the runtime's WebSocket endpoints upgrade a request: the
// handshake of the web server's WebSocket facility from the runtime's
// upgrader template, tied to the caller's login session.
namespace lumora::access_control::web {

// The upgrader template every endpoint starts from (the facility's
// defaults, read limit 1,048,576 bytes); never changed, each upgrade works
// on a copy.
const webserver::websocket::Upgrader& upgraderTemplate();

// Upgrades the request with the template and the caller's Origin check
// (webserver::websocket::Upgrade: a refusal is answered and returned, and
// nothing is started). On Ok the connection arrives later, through
// `onConnection`, after the handler has returned. A signed-in local user's
// connection is watched (WebAccessControl::watchLocalSession): when the session
// ends its network connection is closed, which ends the owner's reads and
// writes as a dropped connection would; the watch stops when the connection
// ends or the upgrade fails. Guests, legacy and failed-closed modes are not
// watched.
Status upgradeWebSocket(WebAccessControl& access, http::ResponseWriter& w, http::Request& r,
                        webserver::websocket::OriginCheck checkOrigin,
                        webserver::websocket::ConnectionCallback onConnection);

// The session watches alive in the process (running, or stopped and not
// yet released by their timer); for diagnostics and tests.
std::size_t RunningSessionWatches();

}  // namespace lumora::access_control::web
