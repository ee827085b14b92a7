#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "tunnel/tunnel_connection/features.hpp"

namespace lumora::channels::console {
class Session;
struct Event;
}  // namespace lumora::channels::console
namespace lumora::foundation::io_threads {
class BlockingPool;
}  // namespace lumora::foundation::io_threads

// The line console of a tunnel: control messages of type "console" run
// shell commands in the tunnel's own console session, and every event of a
// command goes back to the browser as {"type":"console","message":event}
// the moment it is made, its texts unchanged.
namespace lumora::tunnel::console_channel {

inline constexpr std::string_view kTypeConsole = "console";
inline constexpr std::string_view kOpExec = "exec";
inline constexpr std::string_view kOpCancel = "cancel";

inline constexpr std::string_view kErrInvalidMessage = "invalid console message";
inline constexpr std::string_view kErrUnsupportedOp = "unsupported console operation";
inline constexpr std::string_view kErrDisabled = "remote console disabled";
inline constexpr std::string_view kLogExecuteFailed = "Error executing remote console command";

// One console request of a tunnel (the envelope's `message`).
struct consoleControlMessage {
  std::string Op;  // "exec" (also when empty) or "cancel"
  std::string ID;
  std::string Command;
  std::string Cwd;
  std::int64_t TimeoutSeconds = 0;
};

// The request from the envelope's `message`: nothing unless it is a JSON
// object whose known members have the right types.
std::optional<consoleControlMessage> parseConsoleControlMessage(const nlohmann::json& message);

// What the console needs of its tunnel while it handles one message.
struct Tunnel {
  channels::console::Session* session = nullptr;
  // Ends with the tunnel's context; cancels a running command.
  std::stop_token done;
  // The device's console switch is on and the user holds "remote-console".
  bool allowed = false;
  // Sends one control message to the browser; failures are not reported.
  std::function<void(const nlohmann::json& envelope)> send;
  // Keeps the session's owner while a command runs.
  std::shared_ptr<const void> keepAlive;
};
// Gives the tunnel, or nothing once it is gone.
using TunnelSource = std::function<std::optional<Tunnel>()>;

// The handler of "console" messages. Never blocks the dispatch: a command
// runs as one job of `pool`, which outlives the handler's jobs (its owner
// ends the tunnels, and with them their commands, before the pool stops).
class ConsoleChannel final : public tunnel_connection::ControlHandler {
 public:
  ConsoleChannel(TunnelSource tunnel, foundation::io_threads::BlockingPool& pool);

  // manageConsole: acts only on type "console", the one type it registers.
  void RegisterControlTypes(tunnel_connection::ControlRoutes& routes) override;
  void HandleControl(const tunnel_connection::Data& envelope, std::string_view raw) override;

 private:
  void executeConsoleCommand(const Tunnel& tunnel, const consoleControlMessage& request);

  TunnelSource tunnel_;
  foundation::io_threads::BlockingPool& pool_;
};

// Wraps one event as {"type":"console","message":event}.
nlohmann::json ConsoleEnvelope(const channels::console::Event& event);

// The tunnel's `Features::Console` slot: a ConsoleChannel over the tunnel's
// console session, its context, its console right and its send operation.
std::function<std::shared_ptr<tunnel_connection::ControlHandler>(tunnel_connection::TunnelConnection&)>
Factory(foundation::io_threads::BlockingPool& pool);

}  // namespace lumora::tunnel::console_channel
