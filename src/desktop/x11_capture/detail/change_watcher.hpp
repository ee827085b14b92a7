#pragma once

#include <atomic>
#include <chrono>
#include <memory>

// Capture on change: a screen recording waits for the picture to change
// instead of capturing on every tick.
namespace lumora::desktop::x11_capture::detail {

// Decides when a recording captures, from what changed on the screen: the
// DAMAGE extension's reports on the root window, pointer-shape changes
// (XFixes) and pointer moves (asked once an interval while nothing else
// happens), all on a display connection of its own.
//
// Wait returns at once for the first frame; after that when the screen
// changed or a frame was requested, but never sooner than one interval
// after the start of the previous capture: a change after a still period is
// captured at once, continuous changes at the interval's rate. A screen
// that does not change is not captured again until RequestFrame.
//
// Wait is called by one task at a time (the recording's reader); Request and
// Stop from any task.
class ChangeWatcher {
 public:
  // Nothing when the display cannot be opened, the screen does not exist or
  // the server has no DAMAGE extension.
  static std::unique_ptr<ChangeWatcher> Open(int screen, std::chrono::nanoseconds interval);
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  std::chrono::nanoseconds interval() const;

  // Waits until the next capture is due; false once the watcher is stopped
  // (also when it is stopped while waiting). The change reports taken so far
  // are cleared before it returns true, so a change made during the capture
  // that follows is reported again.
  bool Wait();
  // The next Wait returns as soon as the interval allows, changed or not.
  void Request();
  // Ends the waiting: the current and every later Wait return false.
  void Stop();

 private:
  struct Impl;
  explicit ChangeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::desktop::x11_capture::detail
