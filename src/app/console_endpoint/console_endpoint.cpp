#include "app/console_endpoint/console_endpoint.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/console/client_text.hpp"
#include "channels/console/console.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::console_endpoint {
namespace {

namespace hp = webserver::handler_pattern;
namespace logger = foundation::logger;
namespace console = channels::console;

constexpr std::string_view kConsolePath = "/console";
constexpr std::string_view kErrorParsingData = "Error parsing the data";
constexpr std::string_view kConsoleDisabled = "Remote console disabled";
constexpr std::string_view kConsoleRequiresAuth = "Remote console requires settings authentication";

}  // namespace

ConsoleEndpoint::ConsoleEndpoint(foundation::preferences::Preferences& preferences, endpoint::Access* access,
                                 endpoint::Tasks& tasks,
                                 platform::process_launcher::ProcessLauncher& launcher,
                                 foundation::clock::Clock& clock)
    : preferences_(preferences),
      access_(access),
      tasks_(tasks),
      session_(std::make_shared<console::Session>(launcher, clock)) {}

ConsoleEndpoint::~ConsoleEndpoint() = default;

void ConsoleEndpoint::ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  // The method and the path.
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(kConsolePath, w, r, {"POST"})) return;
  // The remote console on, and the settings behind a login.
  const foundation::preferences::Values prefs = preferences_.Snapshot();
  if (!prefs.RemoteConsoleEnabled) {
    webserver::http::Error(w, kConsoleDisabled, 403);
    return;
  }
  if (!prefs.SettingsRequireAuth) {
    webserver::http::Error(w, kConsoleRequiresAuth, 403);
    return;
  }
  // The caller signed in.
  if (access_ == nullptr) {
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return;
  }
  if (!hp::verifyMiddleware(access_->Gate(), w, r)) return;
  // The command, decoded as a whole before it runs.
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
  // The command's context: it ends when the client goes away, and with
  // the runtime at the latest.
  std::stop_source cancel;
  const std::stop_callback onClientGone(r.done, [&cancel] { cancel.request_stop(); });
  const std::stop_callback onAppStop(tasks_.Context(), [&cancel] { cancel.request_stop(); });
  std::vector<console::Event> events;
  const Status st = session_->Execute(cancel.get_token(), std::move(*request),
                                      [&events](const console::Event& event) { events.push_back(event); });
  // The events made safe for the client, and the error's client text.
  nlohmann::json reply = nlohmann::json::object();
  reply["events"] = nlohmann::json::array();
  for (const console::Event& event : console::sanitizeConsoleEvents(events))
    reply["events"].push_back(console::ToJson(event));
  if (!st) {
    logger::Error(st.error());
    reply["error"] = console::consoleClientError(st);
  }
  hp::writeJSONResult(w, reply);
}

}  // namespace lumora::app::console_endpoint
