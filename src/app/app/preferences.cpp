// POST "/preferences" (placeholder until built).

#include "app/app/app.hpp"
#include "app/routes/routes.hpp"

namespace lumora::app {

void App::PreferencesHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  routes::NotImplemented(w, r);
}

}  // namespace lumora::app
