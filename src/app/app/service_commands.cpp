// Service installation and removal (placeholder until built).

#include "app/app/app.hpp"

namespace lumora::app {

Status App::runServiceCommandWithElevation(std::string_view action, const std::function<Status()>&) {
  return Fail("service command " + std::string(action) + " is not available");
}

Status App::installServiceLocally() { return Fail("service installation is not available"); }

Status App::uninstallServiceLocally() { return Fail("service removal is not available"); }

}  // namespace lumora::app
