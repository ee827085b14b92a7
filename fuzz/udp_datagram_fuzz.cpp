// The datagrams of local discovery as the endpoint reads them: cut at 1024
// bytes, decoded into {type, message}, the "found" record read from the
// message, and the payload escaped for the log.
//
// Properties: no crash, no exception out of the decoders; a datagram that
// decodes is written (PrepareToSend) to a text that decodes to the same
// datagram; a record that reads is written to JSON that reads back to the
// same record; the escaped payload is valid UTF-8 without control
// characters.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/udp_broadcast/near_runtime.hpp"
#include "app/udp_broadcast/udp_broadcast.hpp"
#include "common/fuzz_support.hpp"
#include "foundation/text/text.hpp"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  lumora::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ub = lumora::app::udp_broadcast;
  const std::string_view payload = lumora::fuzz::AsText(data, size).substr(0, ub::kMaxDatagramSize);

  const std::string escaped = ub::EscapeControl(payload);
  LUMORA_FUZZ_CHECK(lumora::foundation::text::IsValidUtf8(escaped));
  for (const char c : escaped) {
    const auto b = static_cast<unsigned char>(c);
    LUMORA_FUZZ_CHECK(b >= 0x20 && b != 0x7f);
  }

  auto datagram = ub::DecodeDatagram(payload);
  if (!datagram) return 0;
  auto text = ub::UdpBroadcast::PrepareToSend(*datagram);
  LUMORA_FUZZ_CHECK(text.has_value());
  auto back = ub::DecodeDatagram(*text);
  LUMORA_FUZZ_CHECK(back.has_value());
  LUMORA_FUZZ_CHECK(back->type == datagram->type);
  LUMORA_FUZZ_CHECK((back->message == nullptr) == (datagram->message == nullptr));
  if (!datagram->message) return 0;
  LUMORA_FUZZ_CHECK(*back->message == *datagram->message);

  auto record = ub::ParseNearRuntime(*datagram->message);
  if (!record) return 0;
  const nlohmann::ordered_json written = *record;
  auto reread = ub::ParseNearRuntime(written);
  LUMORA_FUZZ_CHECK(reread.has_value());
  LUMORA_FUZZ_CHECK(*reread == *record);
  return 0;
}
