#include "privileged/operations/records.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "foundation/json_input/members.hpp"

namespace lumora::privileged::operations {
namespace {

using nlohmann::json;
namespace nr = network_records;
namespace json_input = foundation::json_input;

constexpr std::string_view kAnObject = "an object";
constexpr std::string_view kAText = "a text";
constexpr std::string_view kABoolean = "a boolean";
constexpr std::string_view kAnInteger = "a 64-bit integer";
constexpr std::string_view kAList = "a list";

// " <path>" for a member, nothing for the value itself.
std::string Where(std::string_view path) { return path.empty() ? std::string() : " " + std::string(path); }

Unexpected WrongType(std::string_view what, std::string_view path, std::string_view kind) {
  return Fail(fmt::format(fmt::runtime(what), Where(path), kind));
}

std::string Member(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return std::string(path) + "." + std::string(name);
}

std::string Item(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

// The members of one object read by name (foundation/json_input's rule: a
// member that is absent or null leaves the field as it is), with this
// family's error texts.
class Fields {
 public:
  Fields(const json& value, std::string_view what, std::string path)
      : value_(value), what_(what), path_(std::move(path)) {}

  // The value must be an object (the first check of every record).
  Status Object() const {
    if (!value_.is_object()) return WrongType(what_, path_, kAnObject);
    return Ok();
  }

  const json* Find(std::string_view name) const { return json_input::Member(value_, name); }

  Status Text(std::string_view name, std::string& out) const {
    return Checked(json_input::Text(value_, name, out), name, kAText);
  }

  Status Bool(std::string_view name, bool& out) const {
    return Checked(json_input::Bool(value_, name, out), name, kABoolean);
  }

  Status Int64(std::string_view name, std::int64_t& out) const {
    return Checked(json_input::Int64(value_, name, out), name, kAnInteger);
  }

  Status TextList(std::string_view name, std::vector<std::string>& out) const {
    const json* v = Find(name);
    if (v == nullptr) return Ok();
    return ReadTextList(*v, Member(path_, name), out);
  }

  // A list of records, each read by `read` (value, its path, the record).
  template <typename T, typename Read>
  Status List(std::string_view name, std::vector<T>& out, Read read) const {
    const json* v = Find(name);
    if (v == nullptr) return Ok();
    const std::string path = Member(path_, name);
    if (!v->is_array()) return WrongType(what_, path, kAList);
    std::vector<T> items;
    items.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      T item;
      LUMORA_TRY(read((*v)[i], what_, Item(path, i), item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return Ok();
  }

  // A nested record, read by `read`.
  template <typename T, typename Read>
  Status Record(std::string_view name, T& out, Read read) const {
    const json* v = Find(name);
    if (v == nullptr) return Ok();
    return read(*v, what_, Member(path_, name), out);
  }

  Status ReadTextList(const json& v, const std::string& path, std::vector<std::string>& out) const {
    std::size_t bad = std::string::npos;
    if (json_input::TextList(v, out, &bad) != json_input::Taken::kWrongType) return Ok();
    if (bad == std::string::npos) return WrongType(what_, path, kAList);
    return WrongType(what_, Item(path, bad), kAText);
  }

 private:
  Status Checked(json_input::Taken taken, std::string_view name, std::string_view kind) const {
    if (taken == json_input::Taken::kWrongType) return WrongType(what_, Member(path_, name), kind);
    return Ok();
  }

  const json& value_;
  std::string_view what_;
  std::string path_;
};

Status ReadRange(const json& value, std::string_view what, const std::string& path, nr::Range& out) {
  const Fields f(value, what, path);
  LUMORA_TRY(f.Object());
  LUMORA_TRY(f.Text("Start", out.Start));
  return f.Text("End", out.End);
}

Status ReadRule(const json& value, std::string_view what, const std::string& path, nr::DhcpServerRule& out) {
  const Fields f(value, what, path);
  LUMORA_TRY(f.Object());
  LUMORA_TRY(f.Text("Network", out.Network));
  LUMORA_TRY(f.Record("Range", out.Range, ReadRange));
  LUMORA_TRY(f.Text("Gateway", out.Gateway));
  return f.TextList("Dns", out.Dns);
}

Status ReadReservation(const json& value, std::string_view what, const std::string& path,
                       nr::DhcpServerReservation& out) {
  const Fields f(value, what, path);
  LUMORA_TRY(f.Object());
  LUMORA_TRY(f.Text("MacAddress", out.MacAddress));
  LUMORA_TRY(f.Text("Ip", out.Ip));
  LUMORA_TRY(f.Text("Hostname", out.Hostname));
  return f.Text("LeaseTime", out.LeaseTime);
}

Status ReadLease(const json& value, std::string_view what, const std::string& path, nr::DhcpLease& out) {
  const Fields f(value, what, path);
  LUMORA_TRY(f.Object());
  std::int64_t nanoseconds = 0;
  LUMORA_TRY(f.Int64("Expiration", nanoseconds));
  out.Expiration = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
  LUMORA_TRY(f.Text("MacAddress", out.MacAddress));
  LUMORA_TRY(f.Text("Ip", out.Ip));
  LUMORA_TRY(f.Text("Hostname", out.Hostname));
  return f.Text("ClientId", out.ClientId);
}

json TextList(const std::vector<std::string>& items) {
  json list = json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

json ToRpc(const nr::DhcpServerRule& v) {
  return json{{"Network", v.Network},
              {"Range", json{{"Start", v.Range.Start}, {"End", v.Range.End}}},
              {"Gateway", v.Gateway},
              {"Dns", TextList(v.Dns)}};
}

json ToRpc(const nr::DhcpServerReservation& v) {
  return json{
      {"MacAddress", v.MacAddress}, {"Ip", v.Ip}, {"Hostname", v.Hostname}, {"LeaseTime", v.LeaseTime}};
}

json ToRpc(const nr::DhcpLease& v) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(v.Expiration.time_since_epoch()).count();
  return json{{"Expiration", static_cast<std::int64_t>(nanoseconds)},
              {"MacAddress", v.MacAddress},
              {"Ip", v.Ip},
              {"Hostname", v.Hostname},
              {"ClientId", v.ClientId}};
}

json ToRpc(const SetDhcpServerArgs& v) {
  json rules = json::array();
  for (const auto& rule : v.Rules) rules.push_back(ToRpc(rule));
  json reservations = json::array();
  for (const auto& reservation : v.Reservations) reservations.push_back(ToRpc(reservation));
  return json{{"Enabled", v.Enabled}, {"Rules", std::move(rules)}, {"Reservations", std::move(reservations)}};
}

json ToRpc(const SetNetworkInterfaceArgs& v) {
  return json{{"Name", v.Name}, {"Profile", v.Profile.is_null() ? json::object() : v.Profile}};
}

json ToRpc(const SetChronyArgs& v) {
  return json{{"ClientMode", v.ClientMode},
              {"ClientServers", TextList(v.ClientServers)},
              {"ServerEnabled", v.ServerEnabled}};
}

json ToRpc(const SetNtpArgs& v) {
  return json{{"ClientMode", v.ClientMode},
              {"ClientServers", TextList(v.ClientServers)},
              {"ServerEnabled", v.ServerEnabled},
              {"ServerEnabledSet", v.ServerEnabledSet}};
}

json ToRpc(const SetNtpServersLegacyArgs& v) {
  return json{{"Automatic", v.Automatic}, {"Servers", TextList(v.Servers)}};
}

json ToRpc(const ServiceCommandArgs& v) { return json{{"Action", v.Action}}; }

json ToRpc(const UpdateHelperArgs& v) {
  return json{{"TargetExecutable", v.TargetExecutable},
              {"Channel", v.Channel},
              {"Version", v.Version},
              {"ConnectionID", v.ConnectionID}};
}

json ToRpc(const UpdateFilesystemArgs& v) { return json{{"TargetExecutable", v.TargetExecutable}}; }

json ToRpc(const MarkUpdateHealthyArgs& v) { return json{{"Version", v.Version}}; }

json ToRpc(const VpnFirewallArgs& v) {
  return json{{"Tap", v.Tap},
              {"NetworkInterfaces", TextList(v.NetworkInterfaces)},
              {"ManualRoutes", TextList(v.ManualRoutes)},
              {"WhitelistRanges", TextList(v.WhitelistRanges)}};
}

json ToRpc(const VpnStartEdgeArgs& v) {
  return json{{"EdgePath", v.EdgePath}, {"Args", TextList(v.Args)}, {"PidFile", v.PidFile}};
}

json ToRpc(const VpnStartEdgeReply& v) { return json{{"Pid", v.Pid}}; }

json ToRpc(const VpnObserveEdgePathArgs& v) { return json{{"PeerIP", v.PeerIP}}; }

json ToRpc(const VpnObserveEdgePathReply& v) {
  return json{{"Path", v.Path},
              {"Reason", v.Reason},
              {"LastSeenUnix", v.LastSeenUnix},
              {"LastP2PUnix", v.LastP2PUnix}};
}

json ToRpc(const VpnEnsureEdgeFirewallRuleArgs& v) {
  return json{{"ExePath", v.ExePath}, {"AppName", v.AppName}};
}

Status FromRpc(const json& value, nr::DhcpLease& out, std::string_view what) {
  nr::DhcpLease lease;
  LUMORA_TRY(ReadLease(value, what, "", lease));
  out = std::move(lease);
  return Ok();
}

Status FromRpc(const json& value, SetDhcpServerArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  SetDhcpServerArgs v;
  LUMORA_TRY(f.Bool("Enabled", v.Enabled));
  LUMORA_TRY(f.List("Rules", v.Rules, ReadRule));
  LUMORA_TRY(f.List("Reservations", v.Reservations, ReadReservation));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, SetNetworkInterfaceArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  SetNetworkInterfaceArgs v;
  LUMORA_TRY(f.Text("Name", v.Name));
  if (const json* profile = f.Find("Profile"); profile != nullptr) {
    if (!profile->is_object()) return WrongType(what, "Profile", kAnObject);
    v.Profile = *profile;
  }
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, SetChronyArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  SetChronyArgs v;
  LUMORA_TRY(f.Text("ClientMode", v.ClientMode));
  LUMORA_TRY(f.TextList("ClientServers", v.ClientServers));
  LUMORA_TRY(f.Bool("ServerEnabled", v.ServerEnabled));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, SetNtpArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  SetNtpArgs v;
  LUMORA_TRY(f.Text("ClientMode", v.ClientMode));
  LUMORA_TRY(f.TextList("ClientServers", v.ClientServers));
  LUMORA_TRY(f.Bool("ServerEnabled", v.ServerEnabled));
  LUMORA_TRY(f.Bool("ServerEnabledSet", v.ServerEnabledSet));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, SetNtpServersLegacyArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  SetNtpServersLegacyArgs v;
  LUMORA_TRY(f.Bool("Automatic", v.Automatic));
  LUMORA_TRY(f.TextList("Servers", v.Servers));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, ServiceCommandArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  ServiceCommandArgs v;
  LUMORA_TRY(f.Text("Action", v.Action));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, UpdateHelperArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  UpdateHelperArgs v;
  LUMORA_TRY(f.Text("TargetExecutable", v.TargetExecutable));
  LUMORA_TRY(f.Text("Channel", v.Channel));
  LUMORA_TRY(f.Text("Version", v.Version));
  LUMORA_TRY(f.Int64("ConnectionID", v.ConnectionID));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, MarkUpdateHealthyArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  MarkUpdateHealthyArgs v;
  LUMORA_TRY(f.Text("Version", v.Version));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, UpdateFilesystemArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  UpdateFilesystemArgs v;
  LUMORA_TRY(f.Text("TargetExecutable", v.TargetExecutable));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, VpnFirewallArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  VpnFirewallArgs v;
  LUMORA_TRY(f.Text("Tap", v.Tap));
  LUMORA_TRY(f.TextList("NetworkInterfaces", v.NetworkInterfaces));
  LUMORA_TRY(f.TextList("ManualRoutes", v.ManualRoutes));
  LUMORA_TRY(f.TextList("WhitelistRanges", v.WhitelistRanges));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, VpnStartEdgeArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  VpnStartEdgeArgs v;
  LUMORA_TRY(f.Text("EdgePath", v.EdgePath));
  LUMORA_TRY(f.TextList("Args", v.Args));
  LUMORA_TRY(f.Text("PidFile", v.PidFile));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, VpnStartEdgeReply& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  VpnStartEdgeReply v;
  LUMORA_TRY(f.Int64("Pid", v.Pid));
  out = v;
  return Ok();
}

Status FromRpc(const json& value, VpnObserveEdgePathArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  VpnObserveEdgePathArgs v;
  LUMORA_TRY(f.Text("PeerIP", v.PeerIP));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, VpnObserveEdgePathReply& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  VpnObserveEdgePathReply v;
  LUMORA_TRY(f.Text("Path", v.Path));
  LUMORA_TRY(f.Text("Reason", v.Reason));
  LUMORA_TRY(f.Int64("LastSeenUnix", v.LastSeenUnix));
  LUMORA_TRY(f.Int64("LastP2PUnix", v.LastP2PUnix));
  out = std::move(v);
  return Ok();
}

Status FromRpc(const json& value, VpnEnsureEdgeFirewallRuleArgs& out, std::string_view what) {
  const Fields f(value, what, "");
  LUMORA_TRY(f.Object());
  VpnEnsureEdgeFirewallRuleArgs v;
  LUMORA_TRY(f.Text("ExePath", v.ExePath));
  LUMORA_TRY(f.Text("AppName", v.AppName));
  out = std::move(v);
  return Ok();
}

Result<std::string> TextFromRpc(const json& value, std::string_view what) {
  if (!value.is_string()) return WrongType(what, "", kAText);
  return value.get<std::string>();
}

Result<bool> BoolFromRpc(const json& value, std::string_view what) {
  if (!value.is_boolean()) return WrongType(what, "", kABoolean);
  return value.get<bool>();
}

Result<std::vector<std::string>> TextListFromRpc(const json& value, std::string_view what) {
  std::vector<std::string> items;
  LUMORA_TRY(Fields(value, what, "").ReadTextList(value, "", items));
  return items;
}

Result<std::vector<nr::DhcpLease>> LeasesFromRpc(const json& value, std::string_view what) {
  if (!value.is_array()) return WrongType(what, "", kAList);
  std::vector<nr::DhcpLease> leases;
  leases.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    nr::DhcpLease lease;
    LUMORA_TRY(ReadLease(value[i], what, Item("", i), lease));
    leases.push_back(std::move(lease));
  }
  return leases;
}

json LeasesToRpc(const std::vector<nr::DhcpLease>& leases) {
  json list = json::array();
  for (const auto& lease : leases) list.push_back(ToRpc(lease));
  return list;
}

}  // namespace lumora::privileged::operations
