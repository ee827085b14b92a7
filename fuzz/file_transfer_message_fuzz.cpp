// What a browser sends to the file transfer: binary frames on "file" and
// the JSON records of "file-transfer" envelopes on "control".
//
// Properties: no crash, no exception; a frame that decodes whole is
// written again byte for byte, and its payload lies inside the input.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "file_transfer/protocol/control_message.hpp"
#include "file_transfer/protocol/frame.hpp"
#include "foundation/json_input/json_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = lumora::file_transfer::protocol;
  const std::string text(lumora::fuzz::AsText(data, size));

  const protocol::DecodedFrame decoded = protocol::DecodeFrame(text);
  if (decoded.frame) {
    const protocol::Frame& f = *decoded.frame;
    LUMORA_FUZZ_CHECK(f.Payload.empty() ||
                      (f.Payload.data() >= text.data() && f.Payload.data() + f.Payload.size() <= text.data() + text.size()));
    if (decoded.status) {
      LUMORA_FUZZ_CHECK(protocol::EncodeFrame(f.Type, f.TransferID, f.Offset, f.Payload) == text);
    }
  }

  (void)protocol::ParseFileHeader(std::string_view(text));
  auto parsed = lumora::foundation::json_input::Parse(text);
  if (!parsed) return 0;
  auto message = protocol::ParseControlMessage(*parsed);
  if (message) {
    nlohmann::ordered_json written;
    protocol::to_json(written, *message);
    (void)written.dump();
  }
  return 0;
}
