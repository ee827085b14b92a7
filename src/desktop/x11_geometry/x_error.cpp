#include "desktop/x11_geometry/x_error.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xinerama.h>
// Xlib's Status macro would hide ours.
#undef Status

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"

namespace lumora::desktop::x11_geometry {

struct ErrorTrap::Slot {
  std::optional<std::string> first;  // guarded by Mu()
};

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

// Xlib's shared-memory, XTEST and Xinerama libraries keep process-wide
// records of the connections that use them: a connection is entered on its
// first call into one of them and taken out again when it closes. Entering
// one connection while another closes, on another thread, corrupts the
// heap, even on connections of their own. So every connection is entered
// into all three while it opens, and that and every close take this lock;
// later calls need nothing.
std::mutex& ConnectionsMu() {
  static std::mutex mu;
  return mu;
}

// A connection lost meanwhile is entered no further: a record first made
// on a lost connection can crash its close.
void EnterExtensions(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (DisplayLost(display)) return;
  XShmQueryExtension(display);
  if (DisplayLost(display)) return;
  XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  if (DisplayLost(display)) return;
  XineramaQueryExtension(display, &event_base, &error_base);
}

// The traps of each watched connection, innermost last. Guarded by Mu().
std::unordered_map<Display*, std::vector<std::shared_ptr<ErrorTrap::Slot>>>& Traps() {
  static std::unordered_map<Display*, std::vector<std::shared_ptr<ErrorTrap::Slot>>> traps;
  return traps;
}

// The connections opened by OpenDisplay whose server has gone away, until
// they are closed. Guarded by Mu().
std::unordered_set<Display*>& Lost() {
  static std::unordered_set<Display*> lost;
  return lost;
}

std::string Describe(Display* display, const XErrorEvent& event) {
  char name[128] = {};
  XGetErrorText(display, event.error_code, name, sizeof name);
  return fmt::format("X error {} (request {}.{})", name, static_cast<int>(event.request_code),
                     static_cast<int>(event.minor_code));
}

int RecordError(Display* display, XErrorEvent* event) {
  std::string text = Describe(display, *event);
  {
    std::lock_guard lock(Mu());
    auto it = Traps().find(display);
    if (it != Traps().end() && !it->second.empty()) {
      for (auto& slot : it->second) {
        if (!slot->first) slot->first = text;
      }
      return 0;
    }
  }
  foundation::logger::Error("Unexpected X11 error:", text);
  return 0;
}

// Xlib calls this first when a connection breaks (the server went away or
// the socket failed), without the display lock. Returning lets Xlib go on to
// the connection's exit handler.
int ReportLostDisplay(Display* display) {
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  foundation::logger::Error(std::string(kErrDisplayLost) + " (" + (name != nullptr ? name : "?") + ")");
  return 0;
}

// The exit handler of every connection opened by OpenDisplay: instead of
// ending the process (Xlib's default) it marks the connection lost and
// returns, which leaves the connection dead but the process running. Xlib
// has already flagged the connection, so later calls on it return at once
// without talking to a server.
void MarkLost(Display* display, void* /*user_data*/) {
  std::lock_guard lock(Mu());
  Lost().insert(display);
}

// Runs when the program starts, so that Xlib is ready for threads before
// any connection is opened.
const bool kInitializedAtStart = [] {
  InitializeX11();
  return true;
}();

}  // namespace

void InitializeX11() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(RecordError);
    XSetIOErrorHandler(ReportLostDisplay);
  });
}

_XDisplay* OpenDisplay(const char* name) {
  InitializeX11();
  constexpr int kAttempts = 4;
  for (int attempt = 0;; ++attempt) {
    if (Display* display = XOpenDisplay(name); display != nullptr) {
      XSetIOErrorExitHandler(display, MarkLost, nullptr);
      {
        // A new connection may have the address of a closed one.
        std::lock_guard lock(Mu());
        Lost().erase(display);
      }
      std::lock_guard connections(ConnectionsMu());
      EnterExtensions(display);
      return display;
    }
    if (attempt + 1 == kAttempts) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 << attempt));
  }
}

void CloseDisplay(_XDisplay* display) {
  if (display == nullptr) return;
  // On a lost connection Xlib skips every request and reply of the close
  // and only frees the connection.
  {
    std::lock_guard connections(ConnectionsMu());
    XCloseDisplay(display);
  }
  std::lock_guard lock(Mu());
  Lost().erase(display);
}

bool DisplayLost(_XDisplay* display) {
  std::lock_guard lock(Mu());
  return Lost().contains(display);
}

ErrorTrap::ErrorTrap(_XDisplay* display) : display_(display), slot_(std::make_shared<Slot>()) {
  InitializeX11();
  std::lock_guard lock(Mu());
  Traps()[display_].push_back(slot_);
}

ErrorTrap::~ErrorTrap() {
  std::lock_guard lock(Mu());
  auto it = Traps().find(display_);
  if (it == Traps().end()) return;
  auto& slots = it->second;
  slots.erase(std::remove(slots.begin(), slots.end(), slot_), slots.end());
  if (slots.empty()) Traps().erase(it);
}

Status ErrorTrap::Check() {
  if (DisplayLost(display_)) return Fail(std::string(kErrDisplayLost));
  XSync(display_, False);
  return Take();
}

Status ErrorTrap::Take() {
  std::lock_guard lock(Mu());
  if (Lost().contains(display_)) return Fail(std::string(kErrDisplayLost));
  if (!slot_->first) return Ok();
  Error e(std::move(*slot_->first));
  slot_->first.reset();
  return Fail(std::move(e));
}

}  // namespace lumora::desktop::x11_geometry
