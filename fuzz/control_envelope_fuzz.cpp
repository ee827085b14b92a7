// The envelope of every control-channel message of a tunnel, as it arrives
// from the browser: {type, id, name, mode, signal, message}.
//
// Properties: no crash, no exception out of the parser; an envelope that
// parses is written (DataJSON) to a text that parses to the same envelope.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "tunnel/tunnel_connection/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tc = lumora::tunnel::tunnel_connection;
  auto envelope = tc::ParseData(lumora::fuzz::AsText(data, size));
  if (!envelope) return 0;
  const std::string once = tc::DataJSON(*envelope);
  auto back = tc::ParseData(once);
  LUMORA_FUZZ_CHECK(back.has_value());
  LUMORA_FUZZ_CHECK(tc::DataJSON(*back) == once);
  LUMORA_FUZZ_CHECK(back->type == envelope->type && back->id == envelope->id &&
                    back->name == envelope->name && back->mode == envelope->mode &&
                    back->signal == envelope->signal);
  return 0;
}
