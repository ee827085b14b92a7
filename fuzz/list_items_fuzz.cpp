// The item grammars of the list preferences (routes, ranges, bookmarks,
// port forwardings, NAT rules, gateway routes, VNC and RDP gateways, DHCP
// rules and reservations) and the "|"-separated list around them, as the
// preferences, the web interface and the tunnel's announcement read them.
//
// Properties: no crash; every item that reads is written to a text that
// reads back to the same item, and a list read, written and read again
// gives the same items.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fuzz_support.hpp"
#include "foundation/preferences/items.hpp"

namespace {

namespace prefs = lumora::foundation::preferences;

template <class T, class Writer>
void Check(std::string_view text, lumora::Result<T> (*reader)(std::string_view), Writer writer) {
  const std::vector<T> items = prefs::ParseList<T>(text, reader);
  std::string written;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string one;
    if constexpr (std::is_same_v<decltype(writer(items[i])), std::string>) {
      one = writer(items[i]);
    } else {
      auto w = writer(items[i]);
      // Without a key nothing is encrypted, so writing cannot fail.
      LUMORA_FUZZ_CHECK(w.has_value());
      one = std::move(*w);
    }
    auto back = reader(one);
    LUMORA_FUZZ_CHECK(back.has_value());
    LUMORA_FUZZ_CHECK(*back == items[i]);
    if (i > 0) written += prefs::kListSeparator;
    written += one;
  }
  LUMORA_FUZZ_CHECK(prefs::ParseList<T>(written, reader) == items);
}

// Gateway passwords stay in plain text (no key), so that writing an item
// never depends on one.
lumora::Result<lumora::foundation::network_records::VncGateway> ParseVncPlain(std::string_view item) {
  return prefs::ParseVncGateway(item, "");
}
lumora::Result<std::string> StringifyVncPlain(const lumora::foundation::network_records::VncGateway& g) {
  return prefs::StringifyVncGateway(g, "");
}
lumora::Result<lumora::foundation::network_records::RdpGateway> ParseRdpPlain(std::string_view item) {
  return prefs::ParseRdpGateway(item, "");
}
lumora::Result<std::string> StringifyRdpPlain(const lumora::foundation::network_records::RdpGateway& g) {
  return prefs::StringifyRdpGateway(g, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);
  Check(text, &prefs::ParseManualRoute, prefs::StringifyManualRoute);
  Check(text, &prefs::ParseWhitelistRange, prefs::StringifyWhitelistRange);
  Check(text, &prefs::ParseWebBookmark, prefs::StringifyWebBookmark);
  Check(text, &prefs::ParsePortForwarding, prefs::StringifyPortForwarding);
  Check(text, &prefs::ParseOneToOneNatRule, prefs::StringifyOneToOneNatRule);
  Check(text, &prefs::ParseGatewayRoute, prefs::StringifyGatewayRoute);
  Check(text, &ParseVncPlain, StringifyVncPlain);
  Check(text, &ParseRdpPlain, StringifyRdpPlain);
  Check(text, &prefs::ParseDhcpServerRule, prefs::StringifyDhcpServerRule);
  Check(text, &prefs::ParseDhcpServerReservation, prefs::StringifyDhcpServerReservation);
  // Escapes undone by the field reader are the ones the writer adds.
  constexpr std::string_view kEscaped = ";:@|";
  LUMORA_FUZZ_CHECK(prefs::UnescapeItemField(prefs::EscapeItemField(text, kEscaped), kEscaped) == text);
  (void)prefs::ParseItemNumber(text);
  return 0;
}
