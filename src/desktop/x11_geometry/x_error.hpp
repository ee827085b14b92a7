#pragma once

#include <memory>
#include <string_view>

#include "foundation/base/result.hpp"

// Xlib's connection type, declared here so that no X11 header reaches the
// users of this header.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)

// Process-wide X11 set-up shared by the desktop's X11 components.
namespace lumora::desktop::x11_geometry {

// The error of every use of a connection whose X server has gone away.
inline constexpr std::string_view kErrDisplayLost = "X display connection lost";

// Calls XInitThreads and installs the process's X error handlers, once per
// process; later calls do nothing. The protocol error handler records
// errors of connections watched by an ErrorTrap and logs any other error,
// instead of ending the process as Xlib's default handler does. The I/O
// error handler logs the loss of a connection and returns, so that the
// connection's exit handler (installed by OpenDisplay) runs. Every X11
// function of the desktop components calls it before its first Xlib call;
// it also runs when the program starts.
void InitializeX11();

// Opens a connection to the display `name` (DISPLAY when null), trying
// again a few times within some milliseconds when the server refuses a
// connection for the moment (a busy server resets or refuses rapid
// connection attempts); null when it cannot be opened. Calls
// InitializeX11 first.
//
// When the server of the connection goes away, Xlib's default would end
// the whole process. A connection opened here instead gets an I/O error
// exit handler that marks it lost and returns: Xlib then leaves the
// connection dead (every later request on it is dropped and every reply
// is missing), DisplayLost answers true and ErrorTrap::Check/Take fail
// with kErrDisplayLost, so its user stops with that error while the rest
// of the process carries on. Close every connection opened here with
// CloseDisplay, lost or not.
_XDisplay* OpenDisplay(const char* name = nullptr);

// Closes a connection opened by OpenDisplay (nothing for null) and forgets
// its lost mark; safe on a lost connection.
void CloseDisplay(_XDisplay* display);

// True once the server of a connection opened by OpenDisplay has gone
// away. Safe from any thread.
bool DisplayLost(_XDisplay* display);

// Deleter for holding an OpenDisplay connection in a std::unique_ptr.
struct DisplayCloser {
  void operator()(_XDisplay* display) const { CloseDisplay(display); }
};

// Watches one connection for X errors from construction until destruction.
// Traps of one connection may nest; each sees the errors raised while it
// exists. A trap is used by the task that uses its connection.
class ErrorTrap {
 public:
  explicit ErrorTrap(_XDisplay* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far (XSync),
  // then answers the first error recorded since construction or the last
  // Check, as "X error <name> (request <major>.<minor>)", and forgets it.
  // Fails with kErrDisplayLost once the connection is lost.
  Status Check();
  // The same without waiting for the server.
  Status Take();

  // What one trap has recorded (defined in the implementation).
  struct Slot;

 private:
  _XDisplay* display_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace lumora::desktop::x11_geometry
