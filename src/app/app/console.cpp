// POST "/console": one shell command of a logged-in local user, run in the
// App's own console session, its whole event stream in one JSON reply. The
// session is shared by every request: commands run one at a time and share
// the remembered working directory.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "channels/console/client_text.hpp"
#include "channels/console/console.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app {
namespace {

namespace hp = webserver::handler_pattern;
namespace logger = foundation::logger;
namespace console = channels::console;

constexpr std::string_view kConsolePath = "/console";
constexpr std::string_view kErrorParsingData = "Error parsing the data";
constexpr std::string_view kConsoleDisabled = "Remote console disabled";
constexpr std::string_view kConsoleRequiresAuth = "Remote console requires settings authentication";

}  // namespace

std::shared_ptr<channels::console::Session> App::NewConsoleSession() const {
  return std::make_shared<console::Session>(context_.launcher());
}

void App::ConsoleHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  // 1.
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(kConsolePath, w, r, {"POST"})) return;
  // 2. and 3.
  const foundation::preferences::Values prefs = Preferences_->Snapshot();
  if (!prefs.RemoteConsoleEnabled) {
    webserver::http::Error(w, kConsoleDisabled, 403);
    return;
  }
  if (!prefs.SettingsRequireAuth) {
    webserver::http::Error(w, kConsoleRequiresAuth, 403);
    return;
  }
  // 4.
  if (!accessControl_) {
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return;
  }
  if (!hp::verifyMiddleware(accessControl_->Gate(), w, r)) return;
  // 5.
  Result<console::Request> request = [&]() -> Result<console::Request> {
    auto body = hp::parseBody(r.body);
    if (!body) return std::move(body).error();
    return console::ParseRequest(*body);
  }();
  if (!request) {
    logger::Info(kErrorParsingData);
    logger::Error(request.error());
    webserver::http::Error(w, kErrorParsingData, 500);
    return;
  }
  // 6. The command's context: it ends when the client goes away, and with
  // the runtime at the latest.
  std::stop_source cancel;
  const std::stop_callback onClientGone(r.done, [&cancel] { cancel.request_stop(); });
  const std::stop_callback onAppStop(ctx_.get_token(), [&cancel] { cancel.request_stop(); });
  std::vector<console::Event> events;
  const Status st =
      consoleSession_->Execute(cancel.get_token(), std::move(*request),
                               [&events](const console::Event& event) { events.push_back(event); });
  // 7.
  nlohmann::json reply = nlohmann::json::object();
  reply["events"] = nlohmann::json::array();
  for (const console::Event& event : console::sanitizeConsoleEvents(events))
    reply["events"].push_back(console::ToJson(event));
  if (!st) {
    logger::Error(st.error());
    reply["error"] = console::consoleClientError(st);
  }
  // 8.
  hp::writeJSONResult(w, reply);
}

}  // namespace lumora::app
