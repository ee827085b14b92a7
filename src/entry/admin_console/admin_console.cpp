#include "entry/admin_console/admin_console.hpp"

#include "access_control/store/store.hpp"

namespace lumora::entry::admin_console {

int showInitialAdminPassword(const ShowRequest& request, std::ostream& out, std::ostream& err) {
  // Only a person at the terminal gets the password: never a service's log,
  // a pipe or a run that does something else at the same time.
  if (request.resetLocalAdmin || request.serviceControlMode || request.fromService ||
      request.privilegedHelper || !request.stdoutIsTerminal) {
    err << kShowRefused << '\n' << std::flush;
    return 1;
  }
  auto password = access_control::store::ReadInitialAdminPassword(request.dataPath);
  if (!password) {
    err << kShowUnavailable << '\n' << std::flush;
    return 1;
  }
  out << kAdministratorLine << '\n' << *password << '\n' << std::flush;
  return 0;
}

}  // namespace lumora::entry::admin_console
