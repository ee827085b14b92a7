// The local page's plain disconnect requests (placeholder until built).

#include "app/app/app.hpp"
#include "app/routes/routes.hpp"

namespace lumora::app {

void App::BrowserDisconnectVpnHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  routes::NotImplemented(w, r);
}

void App::BrowserDisconnectAllHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  routes::NotImplemented(w, r);
}

}  // namespace lumora::app
