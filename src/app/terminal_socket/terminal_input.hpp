#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the browser sends to "/terminal": the sizes of its query and its
// messages on the WebSocket.
namespace lumora::app::terminal_socket {

// A size of the query: decimal 0 to 65535, anything else 0.
std::uint16_t queryUint16(const std::string& text);

// A browser message of the terminal.
struct terminalClientMessage {
  std::string Type;
  std::string Data;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
};

// The message in `text`: absent unless it is a JSON object (nested no
// deeper than the outside-input limit) whose members have the right types
// (sizes 0 to 65535; absent or null members are empty).
std::optional<terminalClientMessage> DecodeClientMessage(std::string_view text);

}  // namespace lumora::app::terminal_socket
