#pragma once

// "/terminal", the web interface's interactive shell: one pseudo-terminal
// shell on the device at a time, typed into and read over a WebSocket.

#include <mutex>

#include "app/endpoint/endpoint.hpp"
#include "webserver/http/http.hpp"

namespace lumora::foundation::preferences {
class Preferences;
}  // namespace lumora::foundation::preferences

namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher

namespace lumora::app::terminal_socket {

class TerminalEndpoint {
 public:
  // `access` may be null: the terminal is then refused (503). All must
  // outlive the endpoint; the App's shutdown (through `tasks`) waits for
  // every open terminal. The shells are started with `launcher`.
  TerminalEndpoint(foundation::preferences::Preferences& preferences, endpoint::Access* access,
                   endpoint::Tasks& tasks, platform::process_launcher::ProcessLauncher& launcher);
  TerminalEndpoint(const TerminalEndpoint&) = delete;
  TerminalEndpoint& operator=(const TerminalEndpoint&) = delete;

  // GET "/terminal": only with the remote console on and the settings
  // behind a login, for a caller the access control lets in.
  void ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r);

  // The slot: one terminal at a time. False when it is taken.
  bool BeginSession();
  void EndSession();

 private:
  foundation::preferences::Preferences& preferences_;
  endpoint::Access* const access_;
  endpoint::Tasks& tasks_;
  platform::process_launcher::ProcessLauncher& launcher_;
  std::mutex mu_;
  bool active_ = false;  // guarded by mu_
};

}  // namespace lumora::app::terminal_socket
