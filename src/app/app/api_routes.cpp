// The web API's handlers that the App serves, by route path. The route
// table (app/routes) puts each behind its authorisation wrapper; the
// servers are stopped before the App goes, so the handlers may hold it.

#include <string>

#include "app/app/app.hpp"
#include "app/routes/routes.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app {

void App::bindApiHandlers(routes::Handlers& handlers) {
  using Method = void (App::*)(webserver::http::ResponseWriter&, webserver::http::Request&);
  auto bind = [this](std::map<std::string, webserver::http::Handler, std::less<>>& table, std::string path,
                     Method method) {
    // A handler given by the components stays.
    table.try_emplace(std::move(path),
                      [this, method](webserver::http::ResponseWriter& w, webserver::http::Request& r) {
                        (this->*method)(w, r);
                      });
  };
  bind(handlers.main, "/device", &App::DeviceHandler);
  bind(handlers.main, "/device-details", &App::DeviceDetailsHandler);
  bind(handlers.main, "/register", &App::RegisterHandler);
  bind(handlers.main, "/preferences", &App::PreferencesHandler);
  bind(handlers.main, "/runtime-mode", &App::RuntimeModeHandler);
  bind(handlers.main, "/command", &App::CommandHandler);
  bind(handlers.main, "/console", &App::ConsoleHandler);
  bind(handlers.main, "/task-manager", &App::TaskManagerHandler);
  bind(handlers.main, "/task-manager/kill", &App::TaskManagerKillHandler);
  bind(handlers.main, "/task-manager/reboot", &App::TaskManagerRebootHandler);
  bind(handlers.main, "/terminal", &App::TerminalHandler);
  bind(handlers.main, "/update", &App::UpdateHandler);
  bind(handlers.main, "/latest-releases", &App::LatestReleasesHandler);
  bind(handlers.main, "/releases", &App::ReleasesHandler);
  bind(handlers.main, "/disconnect-all", &App::DisconnectAllHandler);
  bind(handlers.main, "/signaling", &App::SignalingServerHandler);
  bind(handlers.local, "/signaling", &App::LocalSignalingServerHandler);
  bind(handlers.local, "/disconnect-vpn", &App::BrowserDisconnectVpnHandler);
  bind(handlers.local, "/disconnect-all", &App::BrowserDisconnectAllHandler);
}

}  // namespace lumora::app
