// The values of the web API's request bodies that are read beyond their
// JSON type: the clock's new time, a time-zone name, an RDP gateway's
// certificate fingerprint and the time-service mode and servers.
//
// Properties: no crash; a fingerprint that reads is canonical (64
// lower-case hexadecimal digits, or empty) and reads back to itself; an
// accepted server list is within its limit and holds no repeats.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_support.hpp"
#include "netconfig/clock/clock.hpp"
#include "netconfig/ntp/validate.hpp"
#include "tunnel/rdpbridge/fingerprint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);
  (void)lumora::netconfig::clock::ParseRFC3339(text);
  (void)lumora::netconfig::clock::ValidTimezoneName(text);

  if (auto canonical = lumora::tunnel::rdpbridge::NormalizeFingerprint(text)) {
    LUMORA_FUZZ_CHECK(canonical->empty() || canonical->size() == 64);
    for (char c : *canonical) LUMORA_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    auto again = lumora::tunnel::rdpbridge::NormalizeFingerprint(*canonical);
    LUMORA_FUZZ_CHECK(again.has_value() && *again == *canonical);
  }

  // The first line is the mode, every further line a server.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string mode = lines.front();
  lines.erase(lines.begin());
  if (auto servers = lumora::netconfig::ntp::ValidateNtpConfiguration(mode, lines)) {
    LUMORA_FUZZ_CHECK(servers->size() <= 16);
    LUMORA_FUZZ_CHECK(std::set<std::string>(servers->begin(), servers->end()).size() == servers->size());
  }
  return 0;
}
