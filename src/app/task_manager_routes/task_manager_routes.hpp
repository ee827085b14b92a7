#pragma once

// The task manager's web endpoints: the process list, ending a process and
// the reboot, for a logged-in local user behind the settings password.

#include "app/endpoint/endpoint.hpp"
#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "webserver/http/http.hpp"

namespace lumora::foundation::preferences {
class Preferences;
}  // namespace lumora::foundation::preferences
namespace lumora::foundation::utils {
class StopSignal;
}  // namespace lumora::foundation::utils

namespace lumora::app::task_manager_routes {

class TaskManagerEndpoints {
 public:
  // `access` may be null: every request is then refused (503); `stopChan`
  // is closed after a successful reboot; `clock` stamps the listings. All
  // must outlive the endpoints.
  TaskManagerEndpoints(foundation::preferences::Preferences& preferences, endpoint::Access* access,
                       foundation::utils::StopSignal* stopChan, foundation::clock::Clock& clock);
  TaskManagerEndpoints(const TaskManagerEndpoints&) = delete;
  TaskManagerEndpoints& operator=(const TaskManagerEndpoints&) = delete;

  // GET "/task-manager", POST "/task-manager/kill", POST
  // "/task-manager/reboot".
  void List(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void Kill(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void Reboot(webserver::http::ResponseWriter& w, webserver::http::Request& r);

  // Reboots the machine and, on success, closes the stop signal.
  Status RebootDevice();

 private:
  // The checks of every endpoint; false when answered.
  bool VerifyLocalAccess(webserver::http::ResponseWriter& w, webserver::http::Request& r,
                         std::string_view path, std::string_view method);

  foundation::preferences::Preferences& preferences_;
  endpoint::Access* const access_;
  foundation::utils::StopSignal* const stopChan_;
  foundation::clock::Clock& clock_;
};

}  // namespace lumora::app::task_manager_routes
