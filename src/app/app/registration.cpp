// "/register", "/device-details", "/runtime-mode" (placeholder until built).

#include "app/app/app.hpp"
#include "app/routes/routes.hpp"

namespace lumora::app {

void App::DeviceDetailsHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  routes::NotImplemented(w, r);
}

void App::RegisterHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  routes::NotImplemented(w, r);
}

void App::RuntimeModeHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  routes::NotImplemented(w, r);
}

}  // namespace lumora::app
