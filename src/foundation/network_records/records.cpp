#include "foundation/network_records/records.hpp"

#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/json_input/members.hpp"

namespace lumora::foundation::network_records {
namespace {

using std::chrono::system_clock;
namespace json_input = foundation::json_input;

// JSON member names.
constexpr std::string_view kIp = "ip";
constexpr std::string_view kMask = "mask";
constexpr std::string_view kStart = "start";
constexpr std::string_view kEnd = "end";
constexpr std::string_view kPort = "port";
constexpr std::string_view kUsername = "username";
constexpr std::string_view kPassword = "password";
constexpr std::string_view kName = "name";
constexpr std::string_view kInterfaceName = "interfaceName";
constexpr std::string_view kSubnets = "subnets";
constexpr std::string_view kType = "type";
constexpr std::string_view kStateText = "stateText";
constexpr std::string_view kState = "state";
constexpr std::string_view kStateReason = "stateReason";
constexpr std::string_view kMacAddress = "macAddress";
constexpr std::string_view kSourcePort = "sourcePort";
constexpr std::string_view kProtocol = "protocol";
constexpr std::string_view kDestination = "destination";
constexpr std::string_view kSourceNetwork = "sourceNetwork";
constexpr std::string_view kDestinationNetwork = "destinationNetwork";
constexpr std::string_view kMappedIp = "mappedIp";
constexpr std::string_view kDestinationIp = "destinationIp";
constexpr std::string_view kCredentials = "credentials";
constexpr std::string_view kCertificateSHA256 = "certificateSHA256";
constexpr std::string_view kUrl = "url";
constexpr std::string_view kNetwork = "network";
constexpr std::string_view kRange = "range";
constexpr std::string_view kGateway = "gateway";
constexpr std::string_view kDns = "dns";
constexpr std::string_view kHostname = "hostname";
constexpr std::string_view kLeaseTime = "leaseTime";
constexpr std::string_view kExpiration = "expiration";
constexpr std::string_view kClientId = "clientId";
constexpr std::string_view kPath = "path";
constexpr std::string_view kPrimaryPort = "primaryPort";

// RFC 3339 in UTC: "2006-01-02T15:04:05Z", with the fraction of seconds (no
// trailing zeros) only when it is not zero.
std::string FormatTime(system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  const sys_days day = floor<days>(sys_time<nanoseconds>(ns));
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> tod(ns - day.time_since_epoch());
  char buffer[64];
  int n =
      std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                    static_cast<long long>(tod.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (const long long fraction = tod.subseconds().count(); fraction != 0) {
    n = std::snprintf(buffer, sizeof buffer, ".%09lld", fraction);
    std::string digits(buffer, static_cast<std::size_t>(n));
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += 'Z';
  return out;
}

// Reads exactly `count` digits at `pos`.
std::optional<int> Digits(std::string_view s, std::size_t& pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// RFC 3339 date and time with "Z" or a numeric offset.
std::optional<system_clock::time_point> ParseTime(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = Digits(s, pos, 4);
  if (!y || !Expect(s, pos, '-')) return std::nullopt;
  const auto mo = Digits(s, pos, 2);
  if (!mo || !Expect(s, pos, '-')) return std::nullopt;
  const auto d = Digits(s, pos, 2);
  if (!d || !Expect(s, pos, 'T')) return std::nullopt;
  const auto h = Digits(s, pos, 2);
  if (!h || !Expect(s, pos, ':')) return std::nullopt;
  const auto mi = Digits(s, pos, 2);
  if (!mi || !Expect(s, pos, ':')) return std::nullopt;
  const auto sec = Digits(s, pos, 2);
  if (!sec) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;

  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    long long value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9) value = value * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    fraction = nanoseconds(value);
  }

  minutes offset{0};
  if (Expect(s, pos, 'Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = Digits(s, pos, 2);
    if (!oh || !Expect(s, pos, ':')) return std::nullopt;
    const auto om = Digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = minutes(sign * (*oh * 60 + *om));
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Whole seconds first: the clock's nanosecond count spans only the years
  // 1678 to 2262.
  const sys_seconds whole = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*sec) - offset;
  constexpr auto kLimit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (whole.time_since_epoch().count() > kLimit || whole.time_since_epoch().count() < -kLimit) {
    return std::nullopt;
  }
  return system_clock::time_point(duration_cast<system_clock::duration>(whole.time_since_epoch() + fraction));
}

// --- reading helpers ---

template <class J>
void RequireObject(const J& j) {
  if (!j.is_object()) {
    throw J::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
  }
}

// Takes the member when given (json_input::Member: present and not null);
// otherwise leaves `out` alone. The value converts as nlohmann converts it,
// whose type errors are this family's texts.
template <class J, class V>
void Read(const J& j, std::string_view key, V& out) {
  if (const J* v = json_input::Member(j, key)) out = v->template get<V>();
}

template <class J>
void ReadTime(const J& j, std::string_view key, system_clock::time_point& out) {
  const J* v = json_input::Member(j, key);
  if (v == nullptr) return;
  const auto text = v->template get<std::string>();
  const auto parsed = ParseTime(text);
  if (!parsed) throw J::other_error::create(501, "invalid RFC 3339 time \"" + text + "\"", v);
  out = *parsed;
}

template <class J>
J Object() {
  return J::object();
}

// --- per-record forms ---

template <class J>
void Write(J& j, const Subnet& v) {
  j = Object<J>();
  j[kIp] = v.Ip;
  j[kMask] = v.Mask;
}
template <class J>
void ReadInto(const J& j, Subnet& v) {
  Read(j, kIp, v.Ip);
  Read(j, kMask, v.Mask);
}

template <class J>
void Write(J& j, const Range& v) {
  j = Object<J>();
  j[kStart] = v.Start;
  j[kEnd] = v.End;
}
template <class J>
void ReadInto(const J& j, Range& v) {
  Read(j, kStart, v.Start);
  Read(j, kEnd, v.End);
}

template <class J>
void Write(J& j, const Address& v) {
  j = Object<J>();
  j[kIp] = v.Ip;
  j[kPort] = v.Port;
}
template <class J>
void ReadInto(const J& j, Address& v) {
  Read(j, kIp, v.Ip);
  Read(j, kPort, v.Port);
}

template <class J>
void Write(J& j, const Credentials& v) {
  j = Object<J>();
  j[kUsername] = v.Username;
  j[kPassword] = v.Password;
}
template <class J>
void ReadInto(const J& j, Credentials& v) {
  Read(j, kUsername, v.Username);
  Read(j, kPassword, v.Password);
}

template <class J>
void Write(J& j, const NetworkInterface& v) {
  j = Object<J>();
  j[kName] = v.Name;
  j[kInterfaceName] = v.InterfaceName;
  j[kSubnets] = J::array();
  for (const auto& subnet : v.Subnets) j[kSubnets].push_back(subnet);
  j[kType] = v.Type;
  j[kStateText] = v.StateText;
  j[kState] = v.State;
  j[kStateReason] = v.StateReason;
  j[kMacAddress] = v.MacAddress;
}
template <class J>
void ReadInto(const J& j, NetworkInterface& v) {
  Read(j, kName, v.Name);
  Read(j, kInterfaceName, v.InterfaceName);
  Read(j, kSubnets, v.Subnets);
  Read(j, kType, v.Type);
  Read(j, kStateText, v.StateText);
  Read(j, kState, v.State);
  Read(j, kStateReason, v.StateReason);
  Read(j, kMacAddress, v.MacAddress);
}

template <class J>
void Write(J& j, const PortForwarding& v) {
  j = Object<J>();
  j[kName] = v.Name;
  j[kSourcePort] = v.SourcePort;
  j[kProtocol] = v.Protocol;
  j[kDestination] = v.Destination;
}
template <class J>
void ReadInto(const J& j, PortForwarding& v) {
  Read(j, kName, v.Name);
  Read(j, kSourcePort, v.SourcePort);
  Read(j, kProtocol, v.Protocol);
  Read(j, kDestination, v.Destination);
}

template <class J>
void Write(J& j, const GatewayRoute& v) {
  j = Object<J>();
  j[kSourceNetwork] = v.SourceNetwork;
  j[kDestinationNetwork] = v.DestinationNetwork;
}
template <class J>
void ReadInto(const J& j, GatewayRoute& v) {
  Read(j, kSourceNetwork, v.SourceNetwork);
  Read(j, kDestinationNetwork, v.DestinationNetwork);
}

template <class J>
void Write(J& j, const OneToOneNatRule& v) {
  j = Object<J>();
  j[kMappedIp] = v.MappedIp;
  j[kDestinationIp] = v.DestinationIp;
}
template <class J>
void ReadInto(const J& j, OneToOneNatRule& v) {
  Read(j, kMappedIp, v.MappedIp);
  Read(j, kDestinationIp, v.DestinationIp);
}

template <class J>
void Write(J& j, const VncGateway& v) {
  j = Object<J>();
  j[kName] = v.Name;
  j[kCredentials] = v.Credentials;
  j[kDestination] = v.Destination;
}
template <class J>
void ReadInto(const J& j, VncGateway& v) {
  Read(j, kName, v.Name);
  Read(j, kCredentials, v.Credentials);
  Read(j, kDestination, v.Destination);
}

template <class J>
void Write(J& j, const RdpGateway& v) {
  j = Object<J>();
  j[kName] = v.Name;
  j[kCredentials] = v.Credentials;
  j[kDestination] = v.Destination;
  if (!v.CertificateSHA256.empty()) j[kCertificateSHA256] = v.CertificateSHA256;
}
template <class J>
void ReadInto(const J& j, RdpGateway& v) {
  Read(j, kName, v.Name);
  Read(j, kCredentials, v.Credentials);
  Read(j, kDestination, v.Destination);
  Read(j, kCertificateSHA256, v.CertificateSHA256);
}

template <class J>
void Write(J& j, const WebBookmark& v) {
  j = Object<J>();
  j[kName] = v.Name;
  j[kUrl] = v.Url;
}
template <class J>
void ReadInto(const J& j, WebBookmark& v) {
  Read(j, kName, v.Name);
  Read(j, kUrl, v.Url);
}

template <class J>
void Write(J& j, const DhcpServerRule& v) {
  j = Object<J>();
  j[kNetwork] = v.Network;
  j[kRange] = v.Range;
  j[kGateway] = v.Gateway;
  j[kDns] = J::array();
  for (const auto& server : v.Dns) j[kDns].push_back(server);
}
template <class J>
void ReadInto(const J& j, DhcpServerRule& v) {
  Read(j, kNetwork, v.Network);
  Read(j, kRange, v.Range);
  Read(j, kGateway, v.Gateway);
  Read(j, kDns, v.Dns);
}

template <class J>
void Write(J& j, const DhcpServerReservation& v) {
  j = Object<J>();
  j[kMacAddress] = v.MacAddress;
  j[kIp] = v.Ip;
  j[kHostname] = v.Hostname;
  j[kLeaseTime] = v.LeaseTime;
}
template <class J>
void ReadInto(const J& j, DhcpServerReservation& v) {
  Read(j, kMacAddress, v.MacAddress);
  Read(j, kIp, v.Ip);
  Read(j, kHostname, v.Hostname);
  Read(j, kLeaseTime, v.LeaseTime);
}

template <class J>
void Write(J& j, const DhcpLease& v) {
  j = Object<J>();
  j[kExpiration] = FormatTime(v.Expiration);
  j[kMacAddress] = v.MacAddress;
  j[kIp] = v.Ip;
  j[kHostname] = v.Hostname;
  j[kClientId] = v.ClientId;
}
template <class J>
void ReadInto(const J& j, DhcpLease& v) {
  ReadTime(j, kExpiration, v.Expiration);
  Read(j, kMacAddress, v.MacAddress);
  Read(j, kIp, v.Ip);
  Read(j, kHostname, v.Hostname);
  Read(j, kClientId, v.ClientId);
}

template <class J>
void Write(J& j, const NetworkModem& v) {
  j = Object<J>();
  j[kPath] = v.Path;
  j[kPrimaryPort] = v.PrimaryPort;
  j[kInterfaceName] = v.InterfaceName;
}
template <class J>
void ReadInto(const J& j, NetworkModem& v) {
  Read(j, kPath, v.Path);
  Read(j, kPrimaryPort, v.PrimaryPort);
  Read(j, kInterfaceName, v.InterfaceName);
}

template <class J>
void Write(J& j, const NetworkModemPort& v) {
  j = Object<J>();
  j[kName] = v.Name;
  j[kType] = v.Type;
}
template <class J>
void ReadInto(const J& j, NetworkModemPort& v) {
  Read(j, kName, v.Name);
  Read(j, kType, v.Type);
}

// A null value leaves the record as it is; anything else must be an object.
template <class J, class T>
void FromJson(const J& j, T& v) {
  if (j.is_null()) return;
  RequireObject(j);
  ReadInto(j, v);
}

}  // namespace

bool NetworkInterface::IsManaged() const {
  return (Ip4Connectivity || Managed) && Type != "loopback" && Name != "lo";
}

#define LUMORA_NETWORK_DEFINE_JSON(Type)                                  \
  void to_json(nlohmann::json& j, const Type& v) { Write(j, v); }         \
  void from_json(const nlohmann::json& j, Type& v) { FromJson(j, v); }    \
  void to_json(nlohmann::ordered_json& j, const Type& v) { Write(j, v); } \
  void from_json(const nlohmann::ordered_json& j, Type& v) { FromJson(j, v); }

LUMORA_NETWORK_DEFINE_JSON(Subnet)
LUMORA_NETWORK_DEFINE_JSON(Range)
LUMORA_NETWORK_DEFINE_JSON(Address)
LUMORA_NETWORK_DEFINE_JSON(Credentials)
LUMORA_NETWORK_DEFINE_JSON(NetworkInterface)
LUMORA_NETWORK_DEFINE_JSON(PortForwarding)
LUMORA_NETWORK_DEFINE_JSON(GatewayRoute)
LUMORA_NETWORK_DEFINE_JSON(OneToOneNatRule)
LUMORA_NETWORK_DEFINE_JSON(VncGateway)
LUMORA_NETWORK_DEFINE_JSON(RdpGateway)
LUMORA_NETWORK_DEFINE_JSON(WebBookmark)
LUMORA_NETWORK_DEFINE_JSON(DhcpServerRule)
LUMORA_NETWORK_DEFINE_JSON(DhcpServerReservation)
LUMORA_NETWORK_DEFINE_JSON(DhcpLease)
LUMORA_NETWORK_DEFINE_JSON(NetworkModem)
LUMORA_NETWORK_DEFINE_JSON(NetworkModemPort)

#undef LUMORA_NETWORK_DEFINE_JSON

}  // namespace lumora::foundation::network_records
