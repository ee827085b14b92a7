// The console's requests as they arrive from outside: the body of POST
// "/console" (the bounded parser of the body reader, then the console request)
// and the `message` of a tunnel's "console" envelope.
//
// Properties: no crash, no exception out of the parsers; a tunnel message
// that decodes is a request the console itself accepts, with the same
// members.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "channels/console/console.hpp"
#include "common/fuzz_support.hpp"
#include "foundation/json_input/json_input.hpp"
#include "tunnel/console_channel/console_channel.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumora::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace console = lumora::channels::console;
  namespace cc = lumora::tunnel::console_channel;
  auto body = lumora::foundation::json_input::Parse(lumora::fuzz::AsText(data, size));
  if (!body) return 0;
  auto request = console::ParseRequest(*body);
  auto message = cc::parseConsoleControlMessage(*body);
  if (message) {
    LUMORA_FUZZ_CHECK(request.has_value());
    LUMORA_FUZZ_CHECK(message->ID == request->ID && message->Command == request->Command &&
                      message->Cwd == request->Cwd && message->TimeoutSeconds == request->TimeoutSeconds);
  }
  return 0;
}
