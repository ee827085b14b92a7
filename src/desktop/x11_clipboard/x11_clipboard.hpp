#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

namespace lumora::foundation::io_threads {
class ThreadJoiner;
}  // namespace lumora::foundation::io_threads

// The text clipboard of an X display: the "CLIPBOARD" selection in the
// "UTF8_STRING" form, read and taken with our own X clients.
namespace lumora::desktop::x11_clipboard {

// The most text taken or given in either direction.
inline constexpr std::size_t kX11ClipboardLimit = 1048576;
// How long the other client has for each step of a transfer, and a write
// for taking the selection.
inline constexpr std::chrono::seconds kX11ClipboardTimeout{3};
// The most transfers in increments served at once; a further request for
// a large text is refused.
inline constexpr std::size_t kX11ClipboardIncrementalTransfers = 8;

inline constexpr std::string_view kErrNoDisplay = "cannot open the X display";
inline constexpr std::string_view kErrClosed = "X11 clipboard is closed";
inline constexpr std::string_view kErrTransferTimedOut = "X11 clipboard transfer timed out";
inline constexpr std::string_view kErrReadTooLarge = "X11 clipboard text exceeds 1048576 bytes";
inline constexpr std::string_view kErrWriteTooLarge = "clipboard text exceeds 1048576 bytes";
inline constexpr std::string_view kErrOwnershipRefused = "X11 clipboard ownership could not be taken";
inline constexpr std::string_view kErrWriteTimedOut = "X11 clipboard write timed out";

// One X display's clipboard. Reading asks the selection's owner for its
// text on a connection of the reader's own, following a transfer in
// increments ("INCR") for a large text. Writing takes the selection on
// another connection, whose serving loop runs on a thread of `threads`
// for as long as the selection is ours: it answers every client that
// pastes (the text's targets, its time, the text itself, in increments
// when large) until another client takes the selection, then ends and
// closes its connection; the next write opens a new one.
//
// Thread contract: Read, Write and Close may be called from any thread;
// reads are served one at a time, writes one at a time. Close ends an
// ongoing read, refuses further calls and waits for the serving loop to
// end; the destructor closes. Once the X server is found gone, every later
// read and write fails with the display's loss (x11_geometry::
// kErrDisplayLost): the clipboard stays with the server it was opened on,
// not a later one of the same display name.
class X11Clipboard {
 public:
  // Opens the reader's connection to `display` (DISPLAY when empty). The
  // writer's connections go to the same display. `threads` outlives the
  // clipboard.
  static Result<std::shared_ptr<X11Clipboard>> Open(foundation::io_threads::ThreadJoiner& threads,
                                                    const std::string& display = {});
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // The clipboard's text: nothing when the selection has no owner or its
  // owner has no text form. A text over the limit fails with
  // kErrReadTooLarge (the transfer is still taken to its end, so that the
  // owner is free again); while the selection has not changed since (the
  // server tells through its XFixes extension), later reads fail the same
  // way without a transfer. Ends early, with an error, when `stop` is
  // stopped.
  Result<std::optional<std::string>> Read(std::stop_token stop = {});

  // Makes the text the clipboard's content; fails when the selection could
  // not be taken. A text over the limit is refused (kErrWriteTooLarge).
  Status Write(const std::string& text);

  void Close();

  struct Impl;

 private:
  explicit X11Clipboard(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumora::desktop::x11_clipboard
