// The signalling messages: the service's responses, the messages of a
// caller's direct socket and the negotiation payload inside them.
//
// Properties: no crash, no exception out of a parser; what parses is
// written to JSON that parses to the same JSON again; the redacted log form
// of a response never carries its password.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "tunnel/peer/signal.hpp"
#include "tunnel/webrtc_connection/messages.hpp"

namespace {

namespace wc = lumora::tunnel::webrtc_connection;

template <class T, class ParseFn>
void RoundTrip(const T& value, ParseFn parse) {
  const std::string once =
      nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto back = parse(once);
  LUMORA_FUZZ_CHECK(back.has_value());
  const std::string twice =
      nlohmann::json(*back).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  LUMORA_FUZZ_CHECK(once == twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);
  if (auto response = wc::ParseResponse(text)) {
    RoundTrip(*response, wc::ParseResponse);
    if (!response->password.empty()) {
      auto redacted = wc::ParseResponse(wc::RedactedResponse(*response));
      LUMORA_FUZZ_CHECK(redacted.has_value() && redacted->password != response->password);
    }
  }
  if (auto message = wc::ParseDirectMessage(text)) RoundTrip(*message, wc::ParseDirectMessage);
  if (auto signal = lumora::tunnel::peer::ParseSignal(text)) {
    auto back = lumora::tunnel::peer::ParseSignal(lumora::tunnel::peer::SignalJSON(*signal));
    LUMORA_FUZZ_CHECK(back.has_value() && *back == *signal);
  }
  return 0;
}
