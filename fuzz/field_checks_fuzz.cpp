// The root side's field checks on arbitrary bytes: every value check, every
// list-item check and the DHCP record checks (on the records the item
// readers make), with the input also as the field's name.
//
// Properties: no crash; a refusal reads "invalid <field>: <why>" as one
// printable line of bounded size, so it does not repeat the value; an accepted value holds
// no control character and does not start with "-"; an accepted IPv4
// address is the canonical text of its address; an accepted list item that
// goes to a script holds no white space.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/fuzz_support.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/preferences/items.hpp"
#include "privileged/validation/validation.hpp"

namespace {

namespace validation = lumora::privileged::validation;
namespace prefs = lumora::foundation::preferences;

using TextCheck = lumora::Status (*)(std::string_view, std::string_view);

bool IsControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

bool HasControl(std::string_view text) {
  for (const char c : text) {
    if (IsControl(c)) return true;
  }
  return false;
}

// Field names and reasons are short; a refusal that repeated the value
// would grow with it.
constexpr std::size_t kMaxRefusal = 100;

void CheckRefusal(const lumora::Status& status) {
  if (status) return;
  const std::string& message = status.error().message();
  LUMORA_FUZZ_CHECK(message.starts_with("invalid "));
  LUMORA_FUZZ_CHECK(!HasControl(message));
  LUMORA_FUZZ_CHECK(message.size() <= kMaxRefusal);
}

// A value check: its refusal is well formed; what it accepts is one plain
// argument.
bool Value(TextCheck check, std::string_view value) {
  const lumora::Status status = check("Value", value);
  CheckRefusal(status);
  if (!status) return false;
  LUMORA_FUZZ_CHECK(!HasControl(value));
  LUMORA_FUZZ_CHECK(value.empty() || value.front() != '-');
  return true;
}

// An item check; items that reach a script whole hold no white space.
void Item(TextCheck check, std::string_view item, bool to_script) {
  const lumora::Status status = check("Items[0]", item);
  CheckRefusal(status);
  if (!status) return;
  LUMORA_FUZZ_CHECK(!HasControl(item));
  if (to_script) LUMORA_FUZZ_CHECK(item.find(' ') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);

  if (Value(&validation::CheckIPv4, text)) {
    const std::string copy(text);
    in_addr address{};
    LUMORA_FUZZ_CHECK(::inet_pton(AF_INET, copy.c_str(), &address) == 1);
    std::array<char, INET_ADDRSTRLEN> back{};
    LUMORA_FUZZ_CHECK(::inet_ntop(AF_INET, &address, back.data(), back.size()) != nullptr);
    LUMORA_FUZZ_CHECK(text == back.data());
  }
  for (const TextCheck check :
       {&validation::CheckCidr, &validation::CheckMask, &validation::CheckPortText, &validation::CheckProtocols,
        &validation::CheckInterfaceName, &validation::CheckHostName, &validation::CheckHostOrIPv4,
        &validation::CheckMac, &validation::CheckApn, &validation::CheckLeaseTime, &validation::CheckLabel,
        &validation::CheckAbsolutePath, &validation::CheckHardwareAddress, &validation::CheckDhcpHostName}) {
    (void)Value(check, text);
  }
  if (size >= sizeof(long long)) {
    long long port = 0;
    std::memcpy(&port, data, sizeof port);
    const lumora::Status status = validation::CheckPort("Port", port);
    LUMORA_FUZZ_CHECK(status.has_value() == (port >= 1 && port <= 65535));
  }

  Item(&validation::CheckPortForwardingItem, text, false);
  Item(&validation::CheckPortForwardingScriptItem, text, true);
  Item(&validation::CheckOneToOneNatItem, text, true);
  Item(&validation::CheckGatewayRouteItem, text, true);
  Item(&validation::CheckManualRouteItem, text, true);
  Item(&validation::CheckWhitelistRangeItem, text, true);
  Item(&validation::CheckDhcpServerRuleItem, text, false);
  Item(&validation::CheckDhcpServerReservationItem, text, false);
  if (auto rule = prefs::ParseDhcpServerRule(text)) {
    CheckRefusal(validation::CheckDhcpServerRule("Rules[0]", *rule));
  }
  if (auto reservation = prefs::ParseDhcpServerReservation(text)) {
    CheckRefusal(validation::CheckDhcpServerReservation("Reservations[0]", *reservation));
  }

  // A hostile field name is escaped, never copied as it is.
  const lumora::Status named = validation::CheckPort(text, 0);
  LUMORA_FUZZ_CHECK(!named.has_value() && !HasControl(named.error().message()));
  return 0;
}
