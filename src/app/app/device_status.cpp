// GET "/device" (placeholder until built).

#include "app/app/app.hpp"
#include "app/routes/routes.hpp"

namespace lumora::app {

void App::DeviceHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  routes::NotImplemented(w, r);
}

}  // namespace lumora::app
