#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop/clipboard/desktop_clipboard_backend.hpp"
#include "desktop/x11_clipboard/x11_clipboard.hpp"
#include "foundation/base/result.hpp"

namespace lumora::foundation::io_threads {
class ThreadJoiner;
}  // namespace lumora::foundation::io_threads

namespace lumora::desktop::x11_clipboard {

// How often a watch reads the clipboard.
inline constexpr std::chrono::seconds kX11ClipboardPollInterval{1};

inline constexpr std::string_view kErrBackendClosed = "X11 clipboard backend is closed";
inline constexpr std::string_view kLogSelectionUnreadable = "X11 clipboard selection could not be read";
inline constexpr std::string_view kLogWatchStopped = "X11 clipboard watch stopped";

// The clipboard of an X11 desktop as a remote desktop keeps it in step,
// over the display's X11Clipboard (shared by every back-end of the
// process).
//
// The watch reads the text present when Watch is first called, on the
// caller's thread, and does not deliver it; then it reads once a second
// on a thread of `threads` and delivers each non-empty text that differs
// from the last one: the last delivered, the one present at the start or
// the last one written here (the browser's own text is not sent back to
// it). A text read across a write is dropped. A text that cannot be
// read (too large, an owner that does not answer) is skipped and logged
// once, until a read succeeds again. The watch ends when its stop token
// is stopped, the back-end closes or the display is lost; it then closes
// the queue.
//
// Thread contract: every member may be called from any thread. Close ends
// the watch and refuses further writes; the destructor closes and waits
// for the watch's thread to let go.
class nativeDesktopClipboardBackend final : public clipboard::desktopClipboardBackend {
 public:
  struct State;

  // `threads` outlives the back-end.
  nativeDesktopClipboardBackend(std::shared_ptr<X11Clipboard> clipboard,
                                foundation::io_threads::ThreadJoiner& threads);
  ~nativeDesktopClipboardBackend() override;
  nativeDesktopClipboardBackend(const nativeDesktopClipboardBackend&) = delete;
  nativeDesktopClipboardBackend& operator=(const nativeDesktopClipboardBackend&) = delete;

  void Close() override;
  std::shared_ptr<clipboard::ClipboardUpdates> Watch(std::stop_token stop) override;
  // The clipboard's write: its failure is the result.
  Status Write(const std::string& text) override;

 private:
  foundation::io_threads::ThreadJoiner& threads_;
  std::shared_ptr<State> state_;
};

}  // namespace lumora::desktop::x11_clipboard
