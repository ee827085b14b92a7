// POST "/command" (placeholder until built).

#include "app/app/app.hpp"
#include "app/routes/routes.hpp"

namespace lumora::app {

void App::CommandHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  routes::NotImplemented(w, r);
}

}  // namespace lumora::app
