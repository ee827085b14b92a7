#pragma once

// POST "/console": one shell command of a logged-in local user, run in the
// endpoint's own console session, its whole event stream in one JSON reply.
// The session is shared by every request: commands run one at a time and
// share the remembered working directory.

#include <memory>

#include "app/endpoint/endpoint.hpp"
#include "foundation/clock/clock.hpp"
#include "webserver/http/http.hpp"

namespace lumora::channels::console {
class Session;
}  // namespace lumora::channels::console
namespace lumora::foundation::preferences {
class Preferences;
}  // namespace lumora::foundation::preferences
namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher

namespace lumora::app::console_endpoint {

class ConsoleEndpoint {
 public:
  // `access` may be null: every request is then refused (503). All must
  // outlive the endpoint; a command ends when its client goes away or the
  // App's context (through `tasks`) stops. The commands' programs are
  // started with `launcher`, their events stamped by `clock`.
  ConsoleEndpoint(foundation::preferences::Preferences& preferences, endpoint::Access* access,
                  endpoint::Tasks& tasks, platform::process_launcher::ProcessLauncher& launcher,
                  foundation::clock::Clock& clock);
  ~ConsoleEndpoint();
  ConsoleEndpoint(const ConsoleEndpoint&) = delete;
  ConsoleEndpoint& operator=(const ConsoleEndpoint&) = delete;

  // Blocks for the whole command and answers its events in one JSON reply,
  // every error text made client-safe.
  void ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r);

 private:
  foundation::preferences::Preferences& preferences_;
  endpoint::Access* const access_;
  endpoint::Tasks& tasks_;
  const std::shared_ptr<channels::console::Session> session_;
};

}  // namespace lumora::app::console_endpoint
