// The retention registry's document "uploads.json", as read back from the
// data directory at start-up.
//
// Properties: no crash, no exception; a document that decodes is valid,
// writes out within the size limit, and reads back to the same document.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz_support.hpp"
#include "file_transfer/retention/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace retention = lumora::file_transfer::retention;
  auto decoded = retention::decodeUploadRegistry(lumora::fuzz::AsText(data, size));
  if (!decoded) {
    const std::string& message = decoded.error().message();
    LUMORA_FUZZ_CHECK(message == retention::kErrRegistryInvalid ||
                      message == retention::kErrRegistryTrailing);
    return 0;
  }
  LUMORA_FUZZ_CHECK(retention::validUploadRegistry(*decoded));
  auto encoded = retention::encodeUploadRegistry(*decoded);
  LUMORA_FUZZ_CHECK(encoded.has_value());
  LUMORA_FUZZ_CHECK(encoded->size() <= retention::kMaxUploadRegistryBytes);
  auto again = retention::decodeUploadRegistry(*encoded);
  LUMORA_FUZZ_CHECK(again.has_value());
  auto reencoded = retention::encodeUploadRegistry(*again);
  LUMORA_FUZZ_CHECK(reencoded.has_value() && *reencoded == *encoded);
  return 0;
}
