// nmap's XML report as the host scan reads it: whatever the scanner (or
// something in its place) printed.
//
// Properties: no crash, no exception out of the reader; every host read has
// an IPv4 address; an error text is one printable line (what it quotes of
// the report is escaped).

#include <cstddef>
#include <cstdint>

#include "app/host_scan/report.hpp"
#include "common/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto hosts = lumora::app::host_scan::ReadReport(lumora::fuzz::AsText(data, size));
  if (!hosts) {
    for (const char c : hosts.error().message()) {
      const auto b = static_cast<unsigned char>(c);
      LUMORA_FUZZ_CHECK(b >= 0x20 && b != 0x7f);
    }
    return 0;
  }
  for (const auto& host : *hosts) LUMORA_FUZZ_CHECK(!host.ip.empty());
  return 0;
}
