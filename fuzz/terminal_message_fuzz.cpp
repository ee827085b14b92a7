// What a browser sends to a terminal: the cols and rows of the "/terminal"
// query, the messages on its WebSocket, and the `message` of a tunnel's
// "terminal" envelope.
//
// Properties: no crash, no exception; a query size is the decimal value of
// the text when that is 0 to 65535, else 0; a tunnel request that decodes
// gives back its type and data through the event form.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/terminal_socket/terminal_input.hpp"
#include "common/fuzz_support.hpp"
#include "foundation/json_input/json_input.hpp"
#include "tunnel/terminal_control/terminal_control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tc = lumora::tunnel::terminal_control;
  const std::string text(lumora::fuzz::AsText(data, size));

  const std::uint16_t query = lumora::app::terminal_socket::queryUint16(text);
  if (query != 0) LUMORA_FUZZ_CHECK(std::to_string(query) == text.substr(text.find_first_not_of('0')));

  (void)lumora::app::terminal_socket::DecodeClientMessage(text);

  auto parsed = lumora::foundation::json_input::Parse(text);
  if (!parsed) return 0;
  auto request = tc::parseTerminalControlMessage(*parsed);
  if (!request) return 0;
  const nlohmann::json event = tc::ToJson(tc::terminalEventMessage{.Type = request->Type, .Data = request->Data});
  auto back = tc::parseTerminalControlMessage(event);
  LUMORA_FUZZ_CHECK(back.has_value());
  LUMORA_FUZZ_CHECK(back->Type == request->Type && back->Data == request->Data);
  return 0;
}
