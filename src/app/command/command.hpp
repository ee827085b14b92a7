#pragma once

// POST "/command": one system action of the web interface (reboot, restart,
// service installation and removal, certificate repair, the two network
// searches, the time zone and the clock). The route's wrapper tests no
// capability; the endpoint takes it from the command's type, so that one
// endpoint can serve actions of very different weight.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/endpoint/endpoint.hpp"
#include "foundation/base/result.hpp"
#include "webserver/http/http.hpp"

namespace lumora::foundation::clock {
class Clock;
}  // namespace lumora::foundation::clock
namespace lumora::foundation::utils {
class StopSignal;
}  // namespace lumora::foundation::utils
namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher

namespace lumora::app::command {

// What the commands act on in the rest of the runtime.
class Actions {
 public:
  virtual ~Actions() = default;
  // "install" and "uninstall" of the runtime's service, through the
  // privileged helper where one is needed.
  virtual Status InstallService() = 0;
  virtual Status UninstallService() = 0;
  // Makes sure the main server's certificate covers this device's names and
  // addresses; true when a new one was made.
  virtual Result<bool> RepairCertificates() = 0;
  // The updater's restart; empty without an updater.
  virtual std::function<void()> Restarter() = 0;
  // The scan of the networks of the named interfaces (blocks while it
  // runs), and its stop. HasHostScan is false when the build has none.
  virtual bool HasHostScan() = 0;
  virtual Status DiscoverDevices(const std::vector<std::string>& interfaceNames) = 0;
  virtual void StopDiscoverDevices() = 0;
  // The search for other runtimes nearby, and its stop. HasNearRuntimeSearch
  // is false when the build has none.
  virtual bool HasNearRuntimeSearch() = 0;
  virtual Status SearchNearRuntimes() = 0;
  virtual void StopSearchNearRuntimes() = 0;
};

struct Config {
  // The web API's access checks; null answers 503.
  endpoint::Access* access = nullptr;
  // Closed once the machine reboots or the service takes over.
  foundation::utils::StopSignal* stopChan = nullptr;
  // The wait between the reply of "restart" and the restart, on `clock`.
  std::chrono::milliseconds restartDelay{500};
};

class CommandEndpoint {
 public:
  // Everything given must outlive the endpoint; the system tools (time
  // zone, clock) are started with `launcher`.
  CommandEndpoint(Config config, Actions& actions, endpoint::Tasks& tasks, foundation::clock::Clock& clock,
                  platform::process_launcher::ProcessLauncher& launcher);
  CommandEndpoint(const CommandEndpoint&) = delete;
  CommandEndpoint& operator=(const CommandEndpoint&) = delete;

  // One request: its checks, then the action its "type" names.
  void ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r);

 private:
  // Each answers the request when it fails or replies early; true when the
  // common 200 reply is still to be written.
  bool Reboot(webserver::http::ResponseWriter& w);
  bool Restart(webserver::http::ResponseWriter& w, std::string_view type);
  bool ServiceCommand(webserver::http::ResponseWriter& w, bool install);
  bool GenerateCertificates(webserver::http::ResponseWriter& w);
  bool DiscoverDevices(const std::vector<std::string>& names);
  bool StopDiscoverDevices();
  bool SearchNearRuntimes(webserver::http::ResponseWriter& w);
  bool StopSearchNearRuntimes();
  bool EditTimezone(webserver::http::ResponseWriter& w, const std::string& timezone);
  bool EditDateAndTime(webserver::http::ResponseWriter& w, const std::optional<std::string>& time);

  const Config config_;
  Actions& actions_;
  endpoint::Tasks& tasks_;
  foundation::clock::Clock& clock_;
  platform::process_launcher::ProcessLauncher& launcher_;
};

// The reply of a command that goes on after it: 200, "Content-Type"
// "application/json", {"status":"accepted","command":<command>} and a
// newline.
void writeCommandAccepted(webserver::http::ResponseWriter& w, std::string_view command);

}  // namespace lumora::app::command
