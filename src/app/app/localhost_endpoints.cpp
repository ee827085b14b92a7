// "/disconnect-vpn" and "/disconnect-all" of the local web server: plain GET
// requests by which the trusted browser page on this machine stops one VPN
// connection or the VPN client, without an open channel. They carry no
// login, so each request proves the page by its Host, Origin and token.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "app/app/app.hpp"
#include "foundation/logger/logger.hpp"
#include "vpn/vpn_log/log.hpp"
#include "vpn/vpn_log/redact.hpp"
#include "webserver/browser_trust/browser_trust.hpp"
#include "webserver/http/http.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {

namespace {

namespace http = webserver::http;
namespace vpn_log = vpn::vpn_log;

constexpr std::string_view kConnectionIdParameter = "connectionId";
constexpr std::string_view kInvalidConnectionId = "invalid connectionId";
constexpr std::string_view kAllowed = "GET, OPTIONS";
constexpr std::string_view kStopStarted = "vpn-stop-started";
constexpr std::string_view kStopCompleted = "vpn-stop-completed";
constexpr std::string_view kStopError = "vpn-stop-error";

// A connection number: decimal digits only (no sign, no blanks, no
// exponent) and at least 1; 0 otherwise.
std::int64_t ConnectionNumber(std::string_view text) {
  if (text.empty()) return 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

vpn_log::Log StatusLog(std::string_view message) {
  return {.Kind = std::string(vpn_log::kKindStatus), .Message = std::string(message)};
}

}  // namespace

bool App::browserDisconnectRequestAdmitted(http::ResponseWriter& w, http::Request& r) {
  // The port is read at each request: the server may have moved to another
  // free port when it started.
  const int port = localWebServer_ ? localWebServer_->RealPort() : 0;
  if (!webserver::browser_trust::browserClientRequestAllowed(r, port, browserClientToken_)) {
    http::Error(w, http::StatusText(403), 403);
    return false;
  }
  webserver::browser_trust::addBrowserClientTokenCORSHeaders(w, r);
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return false;
  }
  if (r.method != "GET") {
    w.Header().Set("Allow", std::string(kAllowed));
    http::Error(w, http::StatusText(405), 405);
    return false;
  }
  return true;
}

void App::answerBrowserDisconnect(http::ResponseWriter& w, std::int64_t connectionId, const Status& result) {
  if (!result) {
    // The controller's text may quote the edge's command line or the
    // connection record: only its redacted form is logged, sent and shown.
    const std::string text = vpn_log::RedactSensitiveText(result.error().message());
    foundation::logger::Info("Error disconnecting the VPN from the local page");
    foundation::logger::Error(text);
    writeVpnStopLog(
        nullptr, std::nullopt, connectionId,
        {.Kind = std::string(vpn_log::kKindError), .Message = std::string(kStopError), .Error = text});
    http::Error(w, text, 500);
    return;
  }
  writeVpnStopLog(nullptr, std::nullopt, connectionId, StatusLog(kStopCompleted));
  broadcastBrowserInfo(false);
  w.WriteHeader(200);
}

void App::BrowserDisconnectVpnHandler(http::ResponseWriter& w, http::Request& r) {
  if (!browserDisconnectRequestAdmitted(w, r)) return;
  const std::int64_t id = ConnectionNumber(r.QueryValue(kConnectionIdParameter));
  if (id < 1) {
    http::Error(w, kInvalidConnectionId, 400);
    return;
  }
  // Only a start of this very connection is cancelled; another one goes on.
  cancelVpnClientStartMatching(id, std::nullopt);
  writeVpnStopLog(nullptr, std::nullopt, id, StatusLog(kStopStarted));
  // Without a controller no connection runs, so none matches: no error.
  const Status result = vpn_ ? vpn_->DisconnectConnection(id) : Ok();
  answerBrowserDisconnect(w, id, result);
}

void App::BrowserDisconnectAllHandler(http::ResponseWriter& w, http::Request& r) {
  if (!browserDisconnectRequestAdmitted(w, r)) return;
  cancelVpnClientStart();
  writeVpnStopLog(nullptr, std::nullopt, 0, StatusLog(kStopStarted));
  // The client role only: the connections this device serves stay up.
  const Status result = vpn_ ? vpn_->DisconnectClient() : Ok();
  answerBrowserDisconnect(w, 0, result);
}

}  // namespace lumora::app
