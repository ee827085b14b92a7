#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// The console tools for the built-in administrator of the access-control
// store, for a person at the device's own terminal: showing the generated
// first password, so that the first login to the web interface is possible
// without any other channel, and setting a new password when it is lost.
// Passwords go to and come from that terminal only: they are never logged.
//
// Thread contract: both tools run on the starting thread of a process that
// does nothing else; they block while they read, hash and write.
namespace lumora::entry::admin_console {

inline constexpr std::string_view kShowRefused =
    "Initial administrator credentials require an interactive local terminal, without other service or "
    "recovery actions.";
inline constexpr std::string_view kShowUnavailable =
    "Initial administrator password unavailable. Stop the Runtime service and retry from the same data "
    "directory; an already changed password cannot be displayed.";
inline constexpr std::string_view kAdministratorLine = "Local administrator: admin";

inline constexpr std::string_view kNewPasswordPrompt = "New local administrator password: ";
inline constexpr std::string_view kConfirmPasswordPrompt = "Confirm local administrator password: ";
inline constexpr std::string_view kConfirmationMismatch = "password confirmation does not match";
inline constexpr std::string_view kProvideTwice = "provide the password twice on standard input";
inline constexpr std::string_view kOpenStoreContext =
    "open local access-control database (stop the runtime service before retrying)";
inline constexpr std::string_view kWriteShadowContext = "write legacy access-control shadow";
inline constexpr std::string_view kResetAuditAction = "user.password.reset";
inline constexpr std::string_view kResetAuditResult = "success";
inline constexpr std::string_view kResetAuditReason = "local console recovery";

// The most bytes read from an input that is not a terminal.
inline constexpr std::size_t kMaxPipedPasswordInput = 1024;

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

// The log line of a start while the generated first password is in force:
// the command that prints it (never the password), with the executable and
// the data directory quoted for a POSIX shell where they need it.
std::string initialPasswordHint(std::string_view executable, std::string_view dataPath);

// Where the new password is read from and the prompts go.
struct PasswordSource {
  int input = 0;    // standard input
  int prompts = 2;  // standard error
};

// The new password, given twice. On a terminal: each of the two prompts is
// written to `prompts`, the line is read with echo off (the terminal's
// settings are restored afterwards) and a line break follows; the two must
// be the same, else kConfirmationMismatch. Otherwise: the first two lines
// within the first kMaxPipedPasswordInput bytes (a line ends at a line
// feed, a carriage return before it is dropped, a last line may lack its
// line feed), which must be equal, else kProvideTwice; later lines are
// ignored. A read error is returned (the end of input is none).
Result<std::string> readLocalAdministratorPassword(const PasswordSource& source);
Result<std::string> readLocalAdministratorPassword();

// What the reset acts on.
struct ResetRequest {
  std::string dataPath;  // the prepared data directory of the process's mode
  PasswordSource source;
  // How long the store's lock is waited for (another process holds it
  // while a runtime runs).
  std::chrono::milliseconds lockWait{2000};
  // Flush the store's commits to stable storage (tests turn it off).
  bool durable = true;
};

// Sets a new password for the built-in administrator: reads it
// (readLocalAdministratorPassword), checks it against the password rule,
// stores it in the access-control store of the data directory, writes its
// bcrypt hash to the preferences as the older single-password mode's
// password (with that mode's login required), and records the reset in the
// audit log. Stops at the first error, which is returned; what was written
// before it stays written. The store is closed again on every way out.
Status resetLocalAdministratorPassword(const ResetRequest& request);

}  // namespace lumora::entry::admin_console
