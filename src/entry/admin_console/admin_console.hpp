#pragma once

#include <ostream>
#include <string>
#include <string_view>

// The console tool that shows the built-in administrator's generated first
// password to a person at the device's own terminal, so that the first
// login to the web interface is possible without any other channel. The
// password goes to that terminal only: it is never logged.
namespace lumora::entry::admin_console {

inline constexpr std::string_view kShowRefused =
    "Initial administrator credentials require an interactive local terminal, without other service or "
    "recovery actions.";
inline constexpr std::string_view kShowUnavailable =
    "Initial administrator password unavailable. Stop the Runtime service and retry from the same data "
    "directory; an already changed password cannot be displayed.";
inline constexpr std::string_view kAdministratorLine = "Local administrator: admin";

// What the process is and where its data lives when the tool runs.
struct ShowRequest {
  std::string dataPath;  // the data directory after the runtime path policy
  bool resetLocalAdmin = false;
  bool serviceControlMode = false;
  bool fromService = false;
  bool privilegedHelper = false;
  bool stdoutIsTerminal = false;
};

// Prints the administrator's name and the generated password on `out`
// and returns 0; refuses (status 1, a text on `err`) unless the process is
// a plain one whose standard output is a terminal, and when the password
// cannot be read (already changed, another data directory, store busy).
int showInitialAdminPassword(const ShowRequest& request, std::ostream& out, std::ostream& err);

}  // namespace lumora::entry::admin_console
