#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/clipboard/desktop_clipboard_backend.hpp"
#include "foundation/base/result.hpp"
#include "remote_desktop/session/remote_desktop_session.hpp"

namespace lumora::foundation::io_threads {
class ThreadJoiner;
}  // namespace lumora::foundation::io_threads
namespace lumora::desktop::x11_clipboard {
class X11Clipboard;
}  // namespace lumora::desktop::x11_clipboard
namespace lumora::tunnel::tunnel_connection {
class TunnelConnection;
}  // namespace lumora::tunnel::tunnel_connection

// The text clipboard of a tunnel's remote desktop, kept in step with the
// browser's: texts copied on the device go to the browser as "clipboard"
// messages on "control", the browser's "clipboard" messages replace the
// device's text. It runs while the tunnel's remote desktop runs: every
// permitted start makes a back-end and its watcher when there is none, the
// stop (and the tunnel's reset) ends them, and the tunnel's end ends the
// watch.
namespace lumora::remote_desktop::clipboard {

using desktop::clipboard::desktopClipboardBackend;

inline constexpr std::string_view kTypeClipboard = "clipboard";

inline constexpr std::string_view kLogClipboardNotSupported = "Clipboard not supported";
inline constexpr std::string_view kErrClipboardUnavailable = "desktop clipboard is unavailable";
inline constexpr std::string_view kErrWaylandClipboardUnavailable = "Wayland clipboard unavailable: ";

// The process's clipboard back-ends: on a Wayland session (XDG_SESSION_TYPE,
// trimmed, is "wayland" in any case) a new data-control client each time,
// with no fall-back to X11; otherwise an X11 back-end over the display's
// clipboard, which is opened once, at the first creation, whose result
// (the clipboard or the error) every later creation returns.
//
// Thread contract: newDesktopClipboardBackend may be called from any
// thread. Every back-end's threads and the X11 clipboard's serving loop
// run on `threads`, which outlives this object and every back-end made;
// the X11 clipboard closes when the last of them goes.
class DesktopClipboardBackends {
 public:
  explicit DesktopClipboardBackends(foundation::io_threads::ThreadJoiner& threads);
  ~DesktopClipboardBackends();
  DesktopClipboardBackends(const DesktopClipboardBackends&) = delete;
  DesktopClipboardBackends& operator=(const DesktopClipboardBackends&) = delete;

  Result<std::shared_ptr<desktopClipboardBackend>> newDesktopClipboardBackend();
  foundation::io_threads::ThreadJoiner& Threads() { return threads_; }

 private:
  foundation::io_threads::ThreadJoiner& threads_;
  std::once_flag x11Once_;
  std::optional<Result<std::shared_ptr<desktop::x11_clipboard::X11Clipboard>>> x11_;
};

// What the clipboard needs of its tunnel.
class ClipboardHost {
 public:
  virtual ~ClipboardHost() = default;
  // "remote-desktop-interaction" with the interaction preference, at each
  // use.
  virtual bool remoteDesktopInteractionAllowed() = 0;
  // Sends {"type": type, "message": message} on "control"; from any thread.
  virtual Status Send(std::string_view type, const nlohmann::json& message) = 0;
};

// The host over a tunnel, kept weakly: once the tunnel goes, nothing is
// allowed and nothing is sent.
std::shared_ptr<ClipboardHost> TunnelClipboardHost(tunnel::tunnel_connection::TunnelConnection& tunnel);

// One tunnel's clipboard.
//
// Thread contract: every member may be called from any thread. The
// watcher runs on a thread of the back-ends' joiner and sends through the
// host concurrently with the tunnel's other senders. The back-end field is
// guarded by remoteDesktopClipboardMu, taken for writing only to test and
// set (or take) it and for reading only to fetch it; back-end calls run
// outside it. stopRemoteDesktopClipboard and the destructor wait for the
// watcher to end, except on the watcher's own thread (the tunnel can end
// there, when it lets go of the tunnel's last reference).
class RemoteDesktopClipboard {
 public:
  // `done` is the tunnel's end.
  RemoteDesktopClipboard(std::shared_ptr<ClipboardHost> host,
                         std::shared_ptr<DesktopClipboardBackends> backends, std::stop_token done);
  ~RemoteDesktopClipboard();
  RemoteDesktopClipboard(const RemoteDesktopClipboard&) = delete;
  RemoteDesktopClipboard& operator=(const RemoteDesktopClipboard&) = delete;

  // Makes the back-end and starts its watch and watcher, unless there is a
  // back-end already. A back-end that cannot be made is logged ("Clipboard
  // not supported", then the error); the next start tries again. The text
  // present on the desktop now is not sent.
  void initRemoteDesktopClipboard();
  // Writes the browser's text through the back-end; "desktop clipboard is
  // unavailable" without one.
  Status writeRemoteDesktopClipboard(std::string_view text);
  // Ends the watch and the watcher and closes the back-end; the next start
  // makes a new one.
  void stopRemoteDesktopClipboard();

  // The watch of one back-end (defined in the implementation).
  struct Watch;

 private:
  const std::shared_ptr<ClipboardHost> host_;
  const std::shared_ptr<DesktopClipboardBackends> backends_;
  const std::stop_token done_;

  std::shared_mutex remoteDesktopClipboardMu;
  std::shared_ptr<desktopClipboardBackend> remoteDesktopClipboard;  // guarded by remoteDesktopClipboardMu
  std::shared_ptr<Watch> watch_;                                    // guarded by remoteDesktopClipboardMu
};

// Adds the clipboard's start, write and stop to a session's hooks.
void AddClipboardHooks(session::Hooks& hooks, std::shared_ptr<RemoteDesktopClipboard> clipboard);
// The same for a tunnel's session, over the tunnel.
void AddClipboardHooks(session::Hooks& hooks, tunnel::tunnel_connection::TunnelConnection& tunnel,
                       std::shared_ptr<DesktopClipboardBackends> backends);

}  // namespace lumora::remote_desktop::clipboard
