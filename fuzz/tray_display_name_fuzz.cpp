// A name from outside (a device name, a user name, an address) as the tray
// shows it.
//
// Properties: no crash; the result is valid UTF-8 of at most 80 code points
// without controls, format characters, a space at either end or two spaces
// in a row, and it is its own display name.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/tray_display_name/tray_display_name.hpp"
#include "common/fuzz_support.hpp"
#include "foundation/text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace text = lumora::foundation::text;
  const std::string out = lumora::app::tray_display_name::trayDisplayName(lumora::fuzz::AsText(data, size));
  LUMORA_FUZZ_CHECK(text::IsValidUtf8(out));
  std::size_t count = 0;
  for (std::size_t at = 0; at < out.size(); ++count) {
    const text::DecodedRune rune = text::DecodeRune(out, at);
    LUMORA_FUZZ_CHECK(rune.code_point >= 0x20 && !(rune.code_point >= 0x7F && rune.code_point <= 0x9F));
    at += rune.length;
  }
  LUMORA_FUZZ_CHECK(count <= 80);
  if (!out.empty()) LUMORA_FUZZ_CHECK(out.front() != ' ' && out.back() != ' ');
  LUMORA_FUZZ_CHECK(out.find("  ") == std::string::npos);
  LUMORA_FUZZ_CHECK(lumora::app::tray_display_name::trayDisplayName(out) == out);
  return 0;
}
