// The login manager's answers as the desktop session discovery reads them:
// the session listing, the "Name=value" properties of a session or user,
// and the display names taken from them.
//
// Properties: no crash; every listed id is a non-empty blank-free field
// that never starts with "-"; every property name is free of "=" and line
// breaks and starts with no blank; a normalised display is stable.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz_support.hpp"
#include "entry/desktop_sessions/desktop_sessions.hpp"
#include "entry/desktop_sessions/loginctl.hpp"

namespace ds = lumora::entry::desktop_sessions;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  lumora::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);
  for (const std::string& id : ds::ParseSessionIds(text)) {
    LUMORA_FUZZ_CHECK(!id.empty() && id.front() != '-');
    LUMORA_FUZZ_CHECK(id.find_first_of(" \t\n\v\f\r") == std::string::npos);
  }
  for (const auto& [name, value] : ds::ParseLoginctlProperties(text)) {
    LUMORA_FUZZ_CHECK(name.find_first_of("=\n") == std::string::npos);
    LUMORA_FUZZ_CHECK(name.empty() || (name.front() != ' ' && name.front() != '\t'));
    LUMORA_FUZZ_CHECK(value.find('\n') == std::string::npos);
    const std::string display = ds::normalizeXDisplay(value);
    LUMORA_FUZZ_CHECK(ds::normalizeXDisplay(display) == display);
  }
  const std::string display = ds::normalizeXDisplay(text);
  LUMORA_FUZZ_CHECK(ds::normalizeXDisplay(display) == display);
  return 0;
}
