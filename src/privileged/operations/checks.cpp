#include <arpa/inet.h>

#include <string>

#include <fmt/format.h>

#include "foundation/text/text.hpp"
#include "privileged/operations/detail/checks.hpp"
#include "privileged/validation/validation.hpp"

namespace lumora::privileged::operations::detail {
namespace {

namespace validation = privileged::validation;
using foundation::text::TrimSpace;
using nlohmann::json;

constexpr std::string_view kWhyControl = "holds a control character";
constexpr std::string_view kWhyLeadingDash = "must not start with \"-\"";
constexpr std::string_view kWhyParentPart = "must not have a \"..\" part";
constexpr std::string_view kWhyNtpServer = "must be a host name or an IP address";
constexpr std::string_view kWhyRouteArguments =
    "must be the TAP device alone, or a gateway, the TAP device and networks";
constexpr std::string_view kWhyNotObject = "must be an object";
constexpr std::string_view kWhyNotText = "must be a text";
constexpr std::string_view kWhyNotList = "must be a list";

Unexpected Invalid(std::string_view field, std::string_view why) {
  return Fail(fmt::format(fmt::runtime(validation::kErrInvalidField), field, why));
}

std::string Item(std::string_view list, std::size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

std::string Member(std::string_view path, std::string_view name) {
  return std::string(path) + "." + std::string(name);
}

constexpr std::string_view kArgument = "argument";

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

Status CheckNoControl(std::string_view field, std::string_view value) {
  for (const char c : value) {
    if (IsControl(static_cast<unsigned char>(c))) return Invalid(field, kWhyControl);
  }
  return Ok();
}

std::vector<std::string_view> SplitFields(std::string_view item, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = item.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(item.substr(start));
      return parts;
    }
    parts.push_back(item.substr(start, at - start));
    start = at + 1;
  }
}

// A path as the edge manager takes it: absolute, or relative to its
// executable's directory.
Status CheckEdgeManagerPath(std::string_view field, std::string_view value) {
  if (!value.empty() && value.front() == '/') return validation::CheckAbsolutePath(field, value);
  LUMORA_TRY(CheckNoControl(field, value));
  if (!value.empty() && value.front() == '-') return Invalid(field, kWhyLeadingDash);
  for (const std::string_view part : SplitFields(value, '/')) {
    if (part == "..") return Invalid(field, kWhyParentPart);
  }
  return Ok();
}

bool IsIPv6(std::string_view value) {
  const std::string text(value);
  in6_addr address{};
  return value.find('\0') == std::string_view::npos && ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

Status CheckNtpServer(std::string_view field, std::string_view value) {
  std::string_view server = TrimSpace(value);
  LUMORA_TRY(CheckNoControl(field, server));
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') {
    server = server.substr(1, server.size() - 2);
    if (IsIPv6(server)) return Ok();
    return validation::CheckIPv4(field, server);
  }
  if (server.find(':') != std::string_view::npos) {
    if (IsIPv6(server)) return Ok();
    return Invalid(field, kWhyNtpServer);
  }
  if (server.size() > 1 && server.back() == '.') server.remove_suffix(1);
  return validation::CheckHostOrIPv4(field, server);
}

// An optional text member of an object in a caller's JSON value: absent or
// null passes, anything but a text is refused.
Result<const std::string*> OptionalText(const json& object, std::string_view name, std::string_view field) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return static_cast<const std::string*>(nullptr);
  if (!it->is_string()) return Invalid(field, kWhyNotText);
  return &it->get_ref<const std::string&>();
}

Result<const json*> OptionalObject(const json& object, std::string_view name, std::string_view field) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return Invalid(field, kWhyNotObject);
  return &*it;
}

// The rows of one address list of a profile's IPv4 settings ({"Rows": [...]}),
// each row's text members checked with `check` (member name, field, value).
template <typename Check>
Status CheckProfileRows(const json& ipv4, std::string_view name, std::string_view path, Check check) {
  const std::string field = Member(path, name);
  auto list = OptionalObject(ipv4, name, field);
  if (!list) return std::move(list).error();
  if (*list == nullptr) return Ok();
  const std::string rowsField = Member(field, "Rows");
  const auto rows = (*list)->find("Rows");
  if (rows == (*list)->end() || rows->is_null()) return Ok();
  if (!rows->is_array()) return Invalid(rowsField, kWhyNotList);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const json& row = (*rows)[i];
    const std::string rowField = Item(rowsField, i);
    if (!row.is_object()) return Invalid(rowField, kWhyNotObject);
    LUMORA_TRY(check(row, rowField));
  }
  return Ok();
}

Status CheckAddressMember(const json& row, std::string_view name, std::string_view rowField, bool mask) {
  const std::string field = Member(rowField, name);
  auto text = OptionalText(row, name, field);
  if (!text) return std::move(text).error();
  if (*text == nullptr || (*text)->empty()) return Ok();
  return mask ? validation::CheckMask(field, **text) : validation::CheckIPv4(field, **text);
}

Status CheckAddressRow(const json& row, std::string_view rowField) {
  LUMORA_TRY(CheckAddressMember(row, "Address", rowField, false));
  LUMORA_TRY(CheckAddressMember(row, "Mask", rowField, true));
  return CheckAddressMember(row, "Gateway", rowField, false);
}

Status CheckDnsRow(const json& row, std::string_view rowField) {
  return CheckAddressMember(row, "Server", rowField, false);
}

}  // namespace

// Each firewall list item is one script item; empty ones are skipped by
// the scripts.
template <typename Check>
Status CheckItems(const std::vector<std::string>& items, Check check) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].empty()) continue;
    LUMORA_TRY(check(Item(kArgument, i), items[i]));
  }
  return Ok();
}

Status CheckPortForwardingItems(const std::vector<std::string>& items) {
  return CheckItems(items, validation::CheckPortForwardingScriptItem);
}

Status CheckOneToOneNatItems(const std::vector<std::string>& items) {
  return CheckItems(items, validation::CheckOneToOneNatItem);
}

Status CheckGatewayRouteItems(const std::vector<std::string>& items) {
  return CheckItems(items, validation::CheckGatewayRouteItem);
}

Status CheckApnArgument(std::string_view apn) { return validation::CheckApn(kArgument, apn); }

Status CheckDhcpServer(const SetDhcpServerArgs& args) {
  for (std::size_t i = 0; i < args.Rules.size(); ++i) {
    LUMORA_TRY(validation::CheckDhcpServerRule(Item("Rules", i), args.Rules[i]));
  }
  for (std::size_t i = 0; i < args.Reservations.size(); ++i) {
    LUMORA_TRY(validation::CheckDhcpServerReservation(Item("Reservations", i), args.Reservations[i]));
  }
  return Ok();
}

Status CheckNetworkInterface(const SetNetworkInterfaceArgs& args) {
  LUMORA_TRY(validation::CheckInterfaceName("Name", args.Name));
  const json& profile = args.Profile;
  if (profile.is_null()) return Ok();
  if (!profile.is_object()) return Invalid("Profile", kWhyNotObject);
  auto connection = OptionalObject(profile, "Connection", "Profile.Connection");
  if (!connection) return std::move(connection).error();
  if (*connection != nullptr) {
    auto name = OptionalText(**connection, "InterfaceName", "Profile.Connection.InterfaceName");
    if (!name) return std::move(name).error();
    if (*name != nullptr && !(*name)->empty()) {
      LUMORA_TRY(validation::CheckInterfaceName("Profile.Connection.InterfaceName", **name));
    }
  }
  auto ipv4 = OptionalObject(profile, "IPv4", "Profile.IPv4");
  if (!ipv4) return std::move(ipv4).error();
  if (*ipv4 == nullptr) return Ok();
  LUMORA_TRY(CheckProfileRows(**ipv4, "Addresses", "Profile.IPv4", CheckAddressRow));
  LUMORA_TRY(CheckProfileRows(**ipv4, "Dns", "Profile.IPv4", CheckDnsRow));
  return CheckProfileRows(**ipv4, "Routes", "Profile.IPv4", CheckAddressRow);
}

Status CheckNtp(std::string_view modeField, std::string_view mode, std::string_view serversField,
                const std::vector<std::string>& servers) {
  LUMORA_TRY(CheckNoControl(modeField, mode));
  for (std::size_t i = 0; i < servers.size(); ++i) {
    LUMORA_TRY(CheckNtpServer(Item(serversField, i), servers[i]));
  }
  return Ok();
}

Status CheckUpdateHelper(const UpdateHelperArgs& args) {
  LUMORA_TRY(CheckUpdateFilesystem(UpdateFilesystemArgs{args.TargetExecutable}));
  if (const std::string_view channel = TrimSpace(args.Channel); !channel.empty()) {
    LUMORA_TRY(validation::CheckLabel("Channel", channel));
  }
  if (const std::string_view version = TrimSpace(args.Version); !version.empty()) {
    LUMORA_TRY(validation::CheckLabel("Version", version));
  }
  return Ok();
}

Status CheckMarkUpdateHealthy(const MarkUpdateHealthyArgs& args) {
  const std::string_view version = TrimSpace(args.Version);
  if (version.empty()) return Fail(Error("invalid Version: empty"));
  return validation::CheckLabel("Version", version);
}

Status CheckUpdateFilesystem(const UpdateFilesystemArgs& args) {
  const std::string_view target = TrimSpace(args.TargetExecutable);
  if (target.empty()) return Ok();
  return validation::CheckAbsolutePath("TargetExecutable", target);
}

Status CheckVpnFirewall(const VpnFirewallArgs& args) {
  LUMORA_TRY(validation::CheckInterfaceName("Tap", args.Tap));
  for (std::size_t i = 0; i < args.NetworkInterfaces.size(); ++i) {
    if (args.NetworkInterfaces[i].empty()) continue;
    LUMORA_TRY(validation::CheckInterfaceName(Item("NetworkInterfaces", i), args.NetworkInterfaces[i]));
  }
  for (std::size_t i = 0; i < args.ManualRoutes.size(); ++i) {
    if (args.ManualRoutes[i].empty()) continue;
    LUMORA_TRY(validation::CheckManualRouteItem(Item("ManualRoutes", i), args.ManualRoutes[i]));
  }
  for (std::size_t i = 0; i < args.WhitelistRanges.size(); ++i) {
    if (args.WhitelistRanges[i].empty()) continue;
    LUMORA_TRY(validation::CheckWhitelistRangeItem(Item("WhitelistRanges", i), args.WhitelistRanges[i]));
  }
  return Ok();
}

Status CheckVpnRoutes(const std::vector<std::string>& args) {
  if (args.empty()) return Ok();
  if (args.size() == 1) return validation::CheckInterfaceName(Item(kArgument, 0), args[0]);
  LUMORA_TRY(validation::CheckIPv4(Item(kArgument, 0), args[0]));
  LUMORA_TRY(validation::CheckInterfaceName(Item(kArgument, 1), args[1]));
  if (args.size() == 2) return Invalid(kArgument, kWhyRouteArguments);
  for (std::size_t i = 2; i < args.size(); ++i) {
    LUMORA_TRY(validation::CheckCidr(Item(kArgument, i), args[i]));
  }
  return Ok();
}

Status CheckTapIpArguments(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    LUMORA_TRY(validation::CheckInterfaceName(Item(kArgument, i), args[i]));
  }
  return Ok();
}

Status CheckStartEdge(const VpnStartEdgeArgs& args) {
  LUMORA_TRY(CheckEdgeManagerPath("EdgePath", args.EdgePath));
  for (std::size_t i = 0; i < args.Args.size(); ++i) {
    // Values such as the community's password are free text: only what
    // could not be one argument of a command line is refused, and the
    // refusal does not echo the value.
    LUMORA_TRY(CheckNoControl(Item("Args", i), args.Args[i]));
  }
  if (TrimSpace(args.PidFile).empty()) return Ok();
  return CheckEdgeManagerPath("PidFile", args.PidFile);
}

Status CheckObserveEdgePath(const VpnObserveEdgePathArgs& args) {
  return validation::CheckIPv4("PeerIP", args.PeerIP);
}

}  // namespace lumora::privileged::operations::detail
