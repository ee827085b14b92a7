#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tunnel/tunnel_connection/features.hpp"

namespace lumora::foundation::io_threads {
class ThreadJoiner;
}  // namespace lumora::foundation::io_threads
namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher

// The terminal of a tunnel: a remote user opens an interactive shell on the
// device with "terminal" control messages ("start", "input", "resize",
// "close") and receives "ready", "output", "exit" and "error" events back
// on "control". Each tunnel holds at most one terminal, in its own slot.
namespace lumora::tunnel::terminal_control {

// The envelope type of both directions.
inline constexpr std::string_view kTypeTerminal = "terminal";

// Limits.
inline constexpr std::size_t kMaxInputBytes = 8192;
inline constexpr std::size_t kOutputChunkBytes = 4096;

// Texts the browser sees.
inline constexpr std::string_view kErrInvalidMessage = "invalid terminal message";
inline constexpr std::string_view kErrUnsupported = "unsupported terminal operation";
inline constexpr std::string_view kErrDisabled = "remote terminal disabled";
inline constexpr std::string_view kErrFailed = "terminal request failed";
inline constexpr std::string_view kErrAlreadyActive = "another terminal session is already active";
inline constexpr std::string_view kErrInputTooLarge = "terminal input chunk too large";
inline constexpr std::string_view kErrNotActive = "terminal session is not active";

// Log texts.
inline constexpr std::string_view kLogStartFailed = "Error starting WebRTC terminal session";

// A request, the `message` of a "terminal" envelope.
struct terminalControlMessage {
  std::string Type;
  std::string Data;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::string Cwd;
};

// The request in `message`: absent unless it is a JSON object whose members
// have the right types (sizes 0 to 65535).
std::optional<terminalControlMessage> parseTerminalControlMessage(const nlohmann::json& message);

// An event, the `message` of a "terminal" envelope; every member but `type`
// is left out when empty or 0.
struct terminalEventMessage {
  std::string Type;
  std::string Data;
  std::string Error;
  int Code = 0;
  std::string Cwd;
  std::string Shell;
  std::string User;
};

// The JSON form; bytes that are not UTF-8 become U+FFFD when it is encoded.
nlohmann::json ToJson(const terminalEventMessage& event);

// The tunnel's terminal handler (the last control handler of a tunnel). The
// output and the exit of its shell are forwarded by two tasks on `threads`
// (the process's joiner, which outlives every tunnel); the tunnel's end
// waits for them. Its shells are started by `launcher`, which outlives the
// tunnel.
std::shared_ptr<tunnel_connection::TerminalHandler> New(
    tunnel_connection::TunnelConnection& tunnel, foundation::io_threads::ThreadJoiner& threads,
    platform::process_launcher::ProcessLauncher& launcher);

// Fills the terminal slot of `features`.
void InstallTerminal(tunnel_connection::Features& features, foundation::io_threads::ThreadJoiner& threads,
                     platform::process_launcher::ProcessLauncher& launcher);

}  // namespace lumora::tunnel::terminal_control
