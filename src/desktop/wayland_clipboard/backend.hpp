#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/clipboard/desktop_clipboard_backend.hpp"
#include "foundation/base/result.hpp"

namespace lumora::foundation::io_threads {
class TaskGroup;
class ThreadJoiner;
}  // namespace lumora::foundation::io_threads

namespace lumora::desktop::wayland_clipboard {

// Text MIME types, most wanted first.
inline constexpr std::array<std::string_view, 5> waylandClipboardTextMIMEs = {
    "text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
// The most text taken or given in either direction.
inline constexpr std::size_t kWaylandClipboardLimit = 1048576;
// The most transfers to pasting clients one offered text serves at once.
inline constexpr int kWaylandClipboardServeSlots = 8;

inline constexpr std::string_view kNotWayland = "Wayland clipboard requires XDG_SESSION_TYPE=wayland";
inline constexpr std::string_view kNoDisplay =
    "Wayland clipboard requires XDG_RUNTIME_DIR and WAYLAND_DISPLAY";
inline constexpr std::string_view kBackendClosed = "Wayland clipboard backend is closed";
inline constexpr std::string_view kTransferTimedOut = "Wayland clipboard transfer timed out";
inline constexpr std::string_view kDeviceInvalidated =
    "Wayland data-control device was invalidated by the compositor";
inline constexpr std::string_view kOwnershipCancelled =
    "Wayland clipboard ownership was cancelled before it was established";
inline constexpr std::string_view kSendWithoutFd =
    "Wayland clipboard send event did not include a file descriptor";
inline constexpr std::string_view kWatchStopped = "Wayland clipboard watch stopped";
inline constexpr std::string_view kSelectionUnreadable = "Wayland clipboard selection could not be read";

// The clipboard of a Wayland desktop, through the compositor's data-control
// protocol on connections of its own: one for the watch, one per offered
// text, and a short probe at creation. It needs no window and no focus. The
// regular selection is watched (the primary selection never); a text it
// wrote itself is recognised when the compositor announces it and is not
// delivered back.
//
// Thread contract: Close, Watch and Write may be called from any thread.
// The back-end runs its blocking loops as a group of tasks on the process's
// `threads`: the watch, one serving loop per offered text and up to 8
// transfers per text. Close ends the watch and the offered text; the
// destructor closes and then waits for every task of its own (a transfer
// in progress ends within 3 s). Once `threads` is stopped nothing new
// starts: a watch then ends at once and a write fails. Lock order: the
// write lock before the state lock and before the clipboard lock; the
// state and clipboard locks are never held together.
class waylandDesktopClipboardBackend final : public clipboard::desktopClipboardBackend {
 public:
  struct State;

  ~waylandDesktopClipboardBackend() override;
  waylandDesktopClipboardBackend(const waylandDesktopClipboardBackend&) = delete;
  waylandDesktopClipboardBackend& operator=(const waylandDesktopClipboardBackend&) = delete;

  void Close() override;
  std::shared_ptr<clipboard::ClipboardUpdates> Watch(std::stop_token stop) override;
  Status Write(const std::string& text) override;

 private:
  friend Result<std::unique_ptr<waylandDesktopClipboardBackend>> newWaylandDesktopClipboardBackend(
      foundation::io_threads::ThreadJoiner& threads);
  explicit waylandDesktopClipboardBackend(foundation::io_threads::ThreadJoiner& threads);

  // Shared with every offered text, whose serving loop starts the transfers.
  std::shared_ptr<foundation::io_threads::TaskGroup> tasks_;
  std::shared_ptr<State> state_;
};

// Checks the session's environment and probes the compositor for a
// data-control device; the probe's error is the result. `threads` outlives
// the back-end.
Result<std::unique_ptr<waylandDesktopClipboardBackend>> newWaylandDesktopClipboardBackend(
    foundation::io_threads::ThreadJoiner& threads);

}  // namespace lumora::desktop::wayland_clipboard
