#pragma once

#include <memory>

#include "foundation/base/result.hpp"

// Xlib's connection type, declared here so that no X11 header reaches the
// users of this header.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)

// Process-wide X11 set-up shared by the desktop's X11 components.
namespace lumora::x11_geometry {

// Calls XInitThreads and installs the process's X error handler, once per
// process; later calls do nothing. The handler records errors of
// connections watched by an ErrorTrap and logs any other error, instead of
// ending the process as Xlib's default handler does. Every X11 function of
// the desktop components calls it before its first Xlib call; it also runs
// when the program starts.
void InitializeX11();

// Opens a connection to the display `name` (DISPLAY when null), trying
// again a few times within some milliseconds when the server refuses a
// connection for the moment (a busy server resets or refuses rapid
// connection attempts); null when it cannot be opened. Calls
// InitializeX11 first.
_XDisplay* OpenDisplay(const char* name = nullptr);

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
  Status Check();
  // The same without waiting for the server.
  Status Take();

  // What one trap has recorded (defined in the implementation).
  struct Slot;

 private:
  _XDisplay* display_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace lumora::x11_geometry
