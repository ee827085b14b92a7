#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "entry/dispatch/dispatch.hpp"
#include "entry/tray/tray.hpp"
#include "foundation/base/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

// The tray with the real parts: the status-notifier item, xdg-open, the
// privileged RPC's service command with the own-service control as the
// fallback, and the process values (application record, service state, the
// stop signal and its close).
namespace lumora::entry::tray {

// The item's name on the session bus.
inline constexpr std::string_view kIndicatorId = "zk-lumora-runtime";

// The service command over the privileged RPC on `io` (the process's
// io_context; the calls are made while the caller waits, so never from one
// of its threads), and the service manager of this process.
ServiceCommands SystemServiceCommands(boost::asio::io_context& io);

struct SystemTrayOptions {
  // The preferences' WebServerEnabled when the tray starts.
  bool webServerEnabled = true;
  // The main web server's LocalUIURL.
  std::function<std::string()> localUIURL;
};

// Shows the tray for `source` on this (the main) thread until the process's
// stop signal closes, or the handler ends (it closes the signal itself).
// Fails at once, having shown nothing, when the desktop cannot be reached.
// Only the tray touches `values.serviceInstalled` while it runs.
Status RunSystemTray(TraySource& source, dispatch::ProcessValues& values, boost::asio::io_context& io,
                     SystemTrayOptions options);

}  // namespace lumora::entry::tray
