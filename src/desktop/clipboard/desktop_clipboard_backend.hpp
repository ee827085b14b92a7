#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "desktop/clipboard/clipboard_updates.hpp"
#include "foundation/base/result.hpp"

namespace lumora::desktop::clipboard {

// A desktop's text clipboard, as a remote-desktop session keeps it in step
// with the browser's. Texts are byte strings, passed as they are.
//
// Thread contract: every member may be called from any thread.
class desktopClipboardBackend {
 public:
  virtual ~desktopClipboardBackend() = default;

  // Ends the back-end; calling it again has no effect.
  virtual void Close() = 0;

  // The queue of new clipboard texts seen on the desktop. The first call
  // starts the watch, governed by `stop`; later calls return the same
  // queue. The queue is closed when watching ends (`stop` is stopped or the
  // back-end fails).
  virtual std::shared_ptr<ClipboardUpdates> Watch(std::stop_token stop) = 0;

  // Makes the text the desktop's clipboard content.
  virtual Status Write(const std::string& text) = 0;
};

}  // namespace lumora::desktop::clipboard
