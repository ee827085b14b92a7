#include "desktop/x11_capture/detail/change_watcher.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
// Xlib's Status macro would hide ours.
#undef Status

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "desktop/x11_geometry/x_error.hpp"

namespace lumora::desktop::x11_capture::detail {

using SteadyClock = std::chrono::steady_clock;

struct ChangeWatcher::Impl {
  Display* dp = nullptr;
  Window root = 0;
  Damage damage = 0;
  int damage_event = 0;
  std::optional<int> fixes_event;  // the XFixes event base, when the server has it
  int wake_fd = -1;
  std::chrono::nanoseconds interval{};

  // Touched only by the waiting task.
  bool first = true;
  bool changed = false;
  std::optional<SteadyClock::time_point> last;  // start of the previous capture
  SteadyClock::time_point next_pointer_check{};
  std::optional<std::pair<int, int>> pointer;

  std::atomic<bool> requested{false};
  std::atomic<bool> stopped{false};

  ~Impl() {
    if (dp != nullptr && damage != 0 && !x11_geometry::DisplayLost(dp)) {
      x11_geometry::ErrorTrap trap(dp);
      XDamageDestroy(dp, damage);
      XSync(dp, False);
      (void)trap.Check();
    }
    x11_geometry::CloseDisplay(dp);
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() const {
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = write(wake_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  void DrainWake() const {
    std::uint64_t value;
    ssize_t n;
    do {
      n = read(wake_fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
  }

  // Takes the events the server has sent.
  void TakeEvents() {
    while (XPending(dp) > 0) {
      XEvent ev;
      XNextEvent(dp, &ev);
      if (ev.type == damage_event + XDamageNotify) changed = true;
      if (fixes_event && ev.type == *fixes_event + XFixesCursorNotify) changed = true;
    }
  }

  // A pointer that moved since the last look changes the picture when the
  // pointer is drawn into it, and its reported position otherwise.
  void CheckPointer() {
    Window r = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    x11_geometry::ErrorTrap trap(dp);
    const Bool same = XQueryPointer(dp, root, &r, &child, &x, &y, &wx, &wy, &mask);
    if (!trap.Take()) return;
    const std::optional<std::pair<int, int>> now =
        same ? std::optional<std::pair<int, int>>(std::pair{x, y}) : std::nullopt;
    if (now != pointer) changed = true;
    pointer = now;
  }

  // Starts a capture: what was reported so far is cleared on the server
  // before the capture reads the screen, so that nothing drawn after this
  // point goes unreported. A report that comes in with the clearing is of
  // drawing after it, which the capture may miss and which the server does
  // not report again while it stays uncleared: it is kept for the next
  // capture.
  void Begin(SteadyClock::time_point now) {
    const bool clear = changed || first;
    first = false;
    changed = false;
    if (clear) {
      x11_geometry::ErrorTrap trap(dp);
      XDamageSubtract(dp, damage, None, None);
      XSync(dp, False);
      (void)trap.Take();
      TakeEvents();
    }
    last = now;
    next_pointer_check = now + interval;
  }

  // Waits for the server's connection or a wake-up, at most until `until`
  // (at most a second). The timeout is kept to the nanosecond: a wait
  // rounded up to whole milliseconds would start each capture of
  // continuous motion up to a millisecond after its slot, and the next
  // slot counts from there.
  void PollUntil(SteadyClock::time_point until, bool server = true) {
    const auto left = std::clamp<std::chrono::nanoseconds>(until - SteadyClock::now(),
                                                           std::chrono::seconds(0), std::chrono::seconds(1));
    const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                           static_cast<long>(left.count() % 1000000000)};
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {server ? ConnectionNumber(dp) : -1, POLLIN, 0}};
    const int n = ppoll(fds, server ? 2 : 1, &timeout, nullptr);
    if (n > 0 && (fds[0].revents & POLLIN) != 0) DrainWake();
  }

  bool Wait() {
    for (;;) {
      if (stopped.load()) return false;
      const SteadyClock::time_point now = SteadyClock::now();
      // Before the first capture nothing is due yet: it may start now.
      const SteadyClock::time_point due = last ? *last + interval : now;
      // A lost server no longer reports changes: the capture runs on the
      // interval and finds out.
      const bool lost = x11_geometry::DisplayLost(dp);
      if (!lost) {
        // The pointer is asked first: its round trip may queue events that
        // the poll below would not see.
        if (!first && !changed && now >= next_pointer_check) {
          CheckPointer();
          next_pointer_check = now + interval;
        }
        XFlush(dp);
        TakeEvents();
      }
      if (requested.exchange(false)) changed = true;
      if (first || changed || lost) {
        if (now >= due) {
          if (lost) {
            first = false;
            changed = false;
            last = now;
          } else {
            Begin(now);
          }
          return true;
        }
        if (lost) {
          // Only the stop can cut this short.
          PollUntil(due, false);
          continue;
        }
        // Changed too soon after the last capture: wait out the interval,
        // still taking reports so that the queue does not grow.
        PollUntil(due);
        continue;
      }
      PollUntil(next_pointer_check);
    }
  }
};

ChangeWatcher::ChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChangeWatcher::~ChangeWatcher() = default;

std::unique_ptr<ChangeWatcher> ChangeWatcher::Open(int screen, std::chrono::nanoseconds interval) {
  x11_geometry::InitializeX11();
  auto impl = std::make_unique<Impl>();
  impl->interval = std::max(interval, std::chrono::nanoseconds(1));
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return nullptr;
  impl->dp = x11_geometry::OpenDisplay();
  if (impl->dp == nullptr) return nullptr;
  if (screen < 0 || screen >= XScreenCount(impl->dp)) return nullptr;
  int damage_error = 0;
  if (!XDamageQueryExtension(impl->dp, &impl->damage_event, &damage_error)) return nullptr;
  int major = 1, minor = 1;
  if (!XDamageQueryVersion(impl->dp, &major, &minor)) return nullptr;
  impl->root = XRootWindow(impl->dp, screen);
  x11_geometry::ErrorTrap trap(impl->dp);
  impl->damage = XDamageCreate(impl->dp, impl->root, XDamageReportNonEmpty);
  int fixes_event = 0, fixes_error = 0;
  if (XFixesQueryExtension(impl->dp, &fixes_event, &fixes_error)) {
    XFixesSelectCursorInput(impl->dp, impl->root, XFixesDisplayCursorNotifyMask);
    impl->fixes_event = fixes_event;
  }
  XSync(impl->dp, False);
  if (!trap.Take()) {
    impl->damage = 0;
    return nullptr;
  }
  return std::unique_ptr<ChangeWatcher>(new ChangeWatcher(std::move(impl)));
}

std::chrono::nanoseconds ChangeWatcher::interval() const { return impl_->interval; }

bool ChangeWatcher::Wait() { return impl_->Wait(); }

void ChangeWatcher::Request() {
  impl_->requested.store(true);
  impl_->Wake();
}

void ChangeWatcher::Stop() {
  impl_->stopped.store(true);
  impl_->Wake();
}

}  // namespace lumora::desktop::x11_capture::detail
