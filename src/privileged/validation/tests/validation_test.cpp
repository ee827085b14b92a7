#include "privileged/validation/validation.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/network_records/records.hpp"

namespace lumora::privileged::validation {
namespace {

using namespace std::string_view_literals;
using foundation::network_records::DhcpServerReservation;
using foundation::network_records::DhcpServerRule;
using foundation::network_records::Range;

using TextCheck = Status (*)(std::string_view, std::string_view);

constexpr std::string_view kField = "Value";

std::string Printable(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) {
      out += "\\x";
      out += "0123456789abcdef"[u >> 4];
      out += "0123456789abcdef"[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool HasControlOrHighByte(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return true;
  }
  return false;
}

// Every accepted value passes; every refused one fails with a text that
// names the field, carries no control character and, when the value is
// longer than a few bytes, does not repeat it.
void ExpectTable(TextCheck check, const std::vector<std::string_view>& accepted,
                 const std::vector<std::string_view>& refused) {
  for (const std::string_view value : accepted) {
    const Status status = check(kField, value);
    EXPECT_TRUE(status) << '"' << Printable(value) << "\": " << status.error().message();
  }
  for (const std::string_view value : refused) {
    const Status status = check(kField, value);
    ASSERT_FALSE(status) << '"' << Printable(value) << "\" was accepted";
    const std::string& message = status.error().message();
    EXPECT_TRUE(message.starts_with("invalid Value: ")) << message;
    EXPECT_FALSE(HasControlOrHighByte(message)) << Printable(message);
    if (value.size() > 4) {
      EXPECT_EQ(message.find(value), std::string::npos) << message;
    }
  }
}

// Values that no text field takes.
const std::vector<std::string_view> kHostile = {
    "", ";", "|", "$(x)", "`x`", "a\nb", "a\rb", "\t", "eth\0x"sv, "\x7f", "-x", "a b", "\xc3\xa9",
};

std::vector<std::string_view> With(std::vector<std::string_view> values,
                                   const std::vector<std::string_view>& more) {
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

TEST(Validation, IPv4IsStrictDottedDecimal) {
  ExpectTable(&CheckIPv4, {"0.0.0.0", "1.2.3.4", "192.168.10.1", "255.255.255.255", "10.0.0.10"},
              With(kHostile, {"01.2.3.4", "1.2.3.04", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ",
                              " 1.2.3.4", "1.2.3.4/24", "::ffff:10.0.0.1", "0x7f.0.0.1", "1..3.4", "1.2.3.",
                              ".1.2.3", "+1.2.3.4", "1.2.3.4\n", "1.2.3.4\0"sv, "1000.1.1.1", "١.2.3.4"}));
}

TEST(Validation, CidrIsAnIPv4AndAPrefixLength) {
  ExpectTable(&CheckCidr, {"10.0.0.0/8", "0.0.0.0/0", "192.168.1.7/32", "10.1.0.0/16"},
              With(kHostile, {"1.2.3.4/33", "1.2.3.4", "1.2.3.4/", "1.2.3.4/024", "1.2.3.4/-1",
                              "1.2.3.4/24/1", "01.2.3.4/8", "1.2.3.4/255.0.0.0", "1.2.3.4/ 8", "/8"}));
}

TEST(Validation, MaskIsAPrefixLengthOrAContiguousNetmask) {
  ExpectTable(
      &CheckMask,
      {"0", "24", "32", "255.255.255.0", "255.255.0.0", "0.0.0.0", "255.255.255.255", "255.128.0.0"},
      With(kHostile, {"33", "024", "255.0.255.0", "255.255.255.1", "255.255.256.0", "24 ", "0255.0.0.0"}));
}

TEST(Validation, PortNumbersAndTextsAreOneTo65535) {
  for (const long long port : {1LL, 80LL, 65535LL}) EXPECT_TRUE(CheckPort(kField, port)) << port;
  for (const long long port : {0LL, -1LL, 65536LL, 1LL << 40}) {
    const Status status = CheckPort(kField, port);
    ASSERT_FALSE(status) << port;
    EXPECT_EQ(status.error().message(), "invalid Value: not a port 1-65535");
  }
  ExpectTable(
      &CheckPortText, {"1", "80", "8080", "65535"},
      With(kHostile, {"0", "65536", "80a", "080", "+80", " 80", "80 ", "0x50", "99999999999999999999"}));
}

TEST(Validation, ProtocolsAreTcpUdpOrBoth) {
  ExpectTable(
      &CheckProtocols, {"tcp", "udp", "tcp,udp", "udp,tcp"},
      With(kHostile, {"TCP", "icmp", "tcp,", ",udp", "tcp,tcp", "tcp, udp", "tcp;udp", "tcp,udp,tcp"}));
}

TEST(Validation, InterfaceNames) {
  ExpectTable(
      &CheckInterfaceName,
      {"eth0", "wlan0", "br-0123456789ab", "eth0.100", "eth0:1", "zkl0", "a", "abcdefghijklmno", "..a"},
      With(kHostile, {"-eth0", "eth0;x", "a/b", "abcdefghijklmnop", ".", "..", "eth 0", "eth0\n", "eth0*"}));
}

TEST(Validation, HostNames) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string name254 = name253 + "b";
  ExpectTable(&CheckHostName,
              {"localhost", "pool.ntp.example", "a-b.c1", "1.example", label63, name253, "x1"},
              With(kHostile, {"-a.b", "a..b", "a.b.", ".a", "a-.b", "a.-b", "a_b", label64, name254, "1.2.3",
                              "01.2.3.4", "1.2.3.4", "0x7f000001", "4294967295", "a:b", "a/b"}));
}

TEST(Validation, HostOrIPv4TakesEitherButNoNumericNames) {
  ExpectTable(&CheckHostOrIPv4, {"pool.ntp.example", "192.0.2.1", "ntp1", "time.example1"},
              With(kHostile, {"256.1.1.1", "01.2.3.4", "1.2.3", "1.2.3.4.5", "0x7f.1", "1.2.3.4 ", "-a.b",
                              "a..b", "[::1]", "::1"}));
}

TEST(Validation, MacAddresses) {
  ExpectTable(
      &CheckMac, {"00:11:22:33:44:55", "aa:BB:cc:DD:ee:FF"},
      With(kHostile, {"00:11:22:33:44", "00:11:22:33:44:55:66", "00-11-22-33-44-55", "0011.2233.4455",
                      "00:11:22:33:44:5g", "0:11:22:33:44:55", "00:11:22:33:44:55 ", "001122334455"}));
}

TEST(Validation, HardwareAddressesInTheFormsOfAReservation) {
  ExpectTable(&CheckHardwareAddress,
              {"00:11:22:33:44:55", "00-11-22-33-44-55", "0011.2233.4455", "00:11:22:33:44:55:66:77",
               "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33"},
              With(kHostile, {"00:11:22:33:44", "00:11-22:33:44:55", "00:11:22:33:44:55:66", "0011.2233.445",
                              "00:11:22:33:44:55,x", "00:11:22:33:44:5z"}));
}

TEST(Validation, AccessPointNames) {
  ExpectTable(
      &CheckApn, {"internet", "web.mobile", "Web.Provider-1_x", std::string_view(std::string(100, 'a'))},
      With(kHostile, {".internet", "-internet", "inter net", "apn;x", "apn\"", std::string(101, 'a')}));
}

TEST(Validation, LeaseTimes) {
  ExpectTable(&CheckLeaseTime, {"infinite", "3600", "45m", "12h", "1d", "2w", "30s"},
              With(kHostile, {"h", "12x", "12hh", "Infinite", "1.5h", "12 h", "-12h"}));
}

TEST(Validation, DhcpHostNames) {
  ExpectTable(&CheckDhcpHostName, {"printer", "office-pc", "cam_01", "host.lan", "a1"},
              With(kHostile, {"_cam", "-pc", "a..b", "a,b", "a=b", "24h", "3600", "infinite", "ignore",
                              "1.2.3", "1.2.3.4", std::string(254, 'a')}));
}

TEST(Validation, Labels) {
  const std::string label64(64, 'a');
  const std::string label65(65, 'a');
  ExpectTable(&CheckLabel, {"", "office", "Web server 2", "a-b", "B\xc3\xbcro", label64, "a.b:c/d@e(f)"},
              {label65, "-office", "a;b",  "a|b",  "a,b",  "a\"b",   "a'b",  "a`b",       "$(x)", "a\\b",
               "a=b",   "a#b",     "a\nb", "a\rb", "a\tb", "a\0b"sv, "\x7f", "a\xc2\x85", "\xff", "\xc3"});
}

TEST(Validation, AbsolutePaths) {
  ExpectTable(&CheckAbsolutePath,
              {"/", "/usr/bin/edge", "/opt/zk lumora/edge", "/a/./b", "/a/..b/c", "/a/b.."},
              {"", "edge", "./edge", "-/edge", "/a/../b", "/..", "/a/..", "/a\nb", "/a\0b"sv, "/a\tb",
               std::string(4096, '/')});
}

TEST(Validation, RefusalsNameTheFieldAndEscapeIt) {
  const Status status = CheckIPv4("Rules[0].Range.Start", "1.2.3.4;reboot");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "invalid Rules[0].Range.Start: not a dotted IPv4 address");

  const Status hostile_field = CheckPort("Rules[\n]", 0);
  ASSERT_FALSE(hostile_field);
  EXPECT_FALSE(HasControlOrHighByte(hostile_field.error().message())) << hostile_field.error().message();

  const Status control = CheckInterfaceName("Network", "eth0\nx");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message(), "invalid Network: contains a control character");
}

struct ItemCase {
  std::string_view item;
  // Empty when the item is accepted.
  std::string_view error;
};

void ExpectItems(TextCheck check, const std::vector<ItemCase>& cases) {
  for (const ItemCase& c : cases) {
    const Status status = check("Items[2]", c.item);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << Printable(c.item) << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << Printable(c.item);
      EXPECT_EQ(status.error().message(), c.error) << Printable(c.item);
    }
  }
}

TEST(Validation, PortForwardingItems) {
  ExpectItems(
      &CheckPortForwardingItem,
      {
          {"office;8080;tcp,udp;192.168.1.10:80", ""},
          {"Web server;443;tcp;10.0.0.2:8443", ""},
          {";1;udp;10.0.0.2:65535", ""},
          {"a\\:b;80;tcp;10.0.0.2:80", ""},
          {"a\\;b;80;tcp;10.0.0.2:80", "invalid Items[2].Name: contains a character that is not allowed"},
          {"-x;80;tcp;10.0.0.2:80", "invalid Items[2].Name: starts with \"-\""},
          {"a\x01;80;tcp;10.0.0.2:80", "invalid Items[2].Name: contains a control character"},
          {"web;80x;tcp;10.0.0.1:80", "invalid Items[2]: a port that is not a decimal number"},
          {"web;0;tcp;10.0.0.1:80", "invalid Items[2].SourcePort: not a port 1-65535"},
          {"web;65536;tcp;10.0.0.1:80", "invalid Items[2].SourcePort: not a port 1-65535"},
          {"web;80;tcp;10.0.0.1:0", "invalid Items[2].Destination.Port: not a port 1-65535"},
          {"web;80;icmp;10.0.0.1:80",
           "invalid Items[2].Protocol: not \"tcp\", \"udp\" or both joined by \",\""},
          {"web;80;tcp udp;10.0.0.1:80",
           "invalid Items[2].Protocol: not \"tcp\", \"udp\" or both joined by \",\""},
          {"web;80;tcp;::ffff:10.0.0.1:80", "invalid Items[2]: invalid format"},
          {"web;80;tcp;01.0.0.1:80", "invalid Items[2]: invalid format"},
          {"web;80;tcp;10.0.0.1:80;x y", "invalid Items[2]: has more parts than its kind"},
          {"web;80;tcp;10.0.0.1:80:1", "invalid Items[2]: has more parts than its kind"},
          {"web;80;tcp", "invalid Items[2]: invalid format"},
          {"", "invalid Items[2]: invalid format"},
      });
}

TEST(Validation, PortForwardingScriptItems) {
  ExpectItems(
      &CheckPortForwardingScriptItem,
      {
          {"8080;tcp;192.168.1.10:80", ""},
          {"53;udp;10.0.0.53:53", ""},
          {"8080;tcp,udp;192.168.1.10:80", "invalid Items[2].Protocol: not \"tcp\" or \"udp\""},
          {"080;tcp;192.168.1.10:80", "invalid Items[2].SourcePort: not a port 1-65535"},
          {"+80;tcp;192.168.1.10:80", "invalid Items[2].SourcePort: not a port 1-65535"},
          {"80;tcp;192.168.1.10:80 81;tcp;10.0.0.1:22", "invalid Items[2]: has more parts than its kind"},
          {"80;tcp;192.168.1.10:80 x", "invalid Items[2].Destination.Port: not a port 1-65535"},
          {"80;tcp;192.168.1.10:80;x", "invalid Items[2]: has more parts than its kind"},
          {"80;tcp;192.168.1.10:80:1", "invalid Items[2]: has more parts than its kind"},
          {"80;tcp;192.168.1.10", "invalid Items[2]: invalid format"},
          {"80;tcp", "invalid Items[2]: invalid format"},
          {"80;tcp;1.2.3.4:8\n0", "invalid Items[2]: contains a control character"},
          {"-80;tcp;1.2.3.4:80", "invalid Items[2].SourcePort: not a port 1-65535"},
      });
}

TEST(Validation, OneToOneNatItems) {
  ExpectItems(
      &CheckOneToOneNatItem,
      {
          {"203.0.113.10;192.168.1.10", ""},
          {"203.0.113.10;192.168.1.256", "invalid Items[2]: invalid format"},
          {"203.0.113.10;::ffff:10.0.0.1", "invalid Items[2].DestinationIp: not a dotted IPv4 address"},
          {"::ffff:203.0.113.10;192.168.1.10", "invalid Items[2].MappedIp: not a dotted IPv4 address"},
          {"203.0.113.10;192.168.1.10;x", "invalid Items[2]: has more parts than its kind"},
          {"203.0.113.10", "invalid Items[2]: invalid format"},
      });
}

TEST(Validation, GatewayRouteItems) {
  ExpectItems(&CheckGatewayRouteItem,
              {
                  {"eth0;wlan0", ""},
                  {"br-lan;eth1.100", ""},
                  {"-eth0;wlan0", "invalid Items[2].SourceNetwork: starts with \"-\""},
                  {"eth0;wlan0 eth1", "invalid Items[2].DestinationNetwork: not an interface name"},
                  {"eth0\\;x;wlan0", "invalid Items[2].SourceNetwork: not an interface name"},
                  {"eth0;$(reboot)", "invalid Items[2].DestinationNetwork: not an interface name"},
                  {"eth0;", "invalid Items[2].DestinationNetwork: empty"},
                  {"eth0;wlan0;eth1", "invalid Items[2]: has more parts than its kind"},
                  {"eth0", "invalid Items[2]: invalid format"},
              });
}

TEST(Validation, ManualRouteItems) {
  ExpectItems(
      &CheckManualRouteItem,
      {
          {"10.1.0.0/255.255.0.0", ""},
          {"10.1.0.0/16", ""},
          {"host/24", "invalid Items[2]: invalid format"},
          {"10.1.0.0/33", "invalid Items[2].Mask: not a prefix length 0-32 or a contiguous netmask"},
          {"10.1.0.0/16 10.2.0.0", "invalid Items[2].Mask: not a prefix length 0-32 or a contiguous netmask"},
          {"10.1.0.0/16/8", "invalid Items[2]: has more parts than its kind"},
          {"::ffff:10.1.0.0/16", "invalid Items[2].Ip: not a dotted IPv4 address"},
      });
}

TEST(Validation, WhitelistRangeItems) {
  ExpectItems(
      &CheckWhitelistRangeItem,
      {
          {"192.168.1.10-192.168.1.20", ""},
          {"192.168.1.10-192.168.1.20-192.168.1.30", "invalid Items[2]: has more parts than its kind"},
          {"192.168.1.10-::ffff:1.2.3.4", "invalid Items[2].End: not a dotted IPv4 address"},
          {"192.168.1.10", "invalid Items[2]: invalid format"},
      });
}

TEST(Validation, DhcpServerRules) {
  const DhcpServerRule good{.Network = "eth1",
                            .Range = Range{.Start = "192.168.10.100", .End = "192.168.10.200"},
                            .Gateway = "192.168.10.1",
                            .Dns = {"8.8.8.8", "", "1.1.1.1"}};
  EXPECT_TRUE(CheckDhcpServerRule("Rules[0]", good));

  const auto with = [&](auto change) {
    DhcpServerRule rule = good;
    change(rule);
    return rule;
  };
  struct Case {
    DhcpServerRule rule;
    std::string_view error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      // Blanks around values are not part of them; no gateway, no DNS.
      {with([](DhcpServerRule& r) {
         r.Network = " eth1 ";
         r.Gateway = " ";
         r.Dns.clear();
       }),
       ""},
      {with([](DhcpServerRule& r) { r.Range.End = r.Range.Start; }), ""},
      {with([](DhcpServerRule& r) { r.Network = "eth1\ndhcp-range=x"; }),
       "invalid Rules[0].Network: contains a control character"},
      {with([](DhcpServerRule& r) { r.Network = "abcdefghijklmnop"; }), "invalid Rules[0].Network: too long"},
      {with([](DhcpServerRule& r) { r.Network = "eth 1"; }),
       "invalid Rules[0].Network: not an interface name"},
      {with([](DhcpServerRule& r) { r.Network = ""; }), "invalid Rules[0].Network: empty"},
      {with([](DhcpServerRule& r) { r.Range.Start = "::ffff:192.168.10.100"; }),
       "invalid Rules[0].Range.Start: not a dotted IPv4 address"},
      {with([](DhcpServerRule& r) { r.Range.End = "192.168.10.200,12h\nx"; }),
       "invalid Rules[0].Range.End: contains a control character"},
      {with([](DhcpServerRule& r) { std::swap(r.Range.Start, r.Range.End); }),
       "invalid Rules[0].Range: ends before it starts"},
      {with([](DhcpServerRule& r) { r.Gateway = "192.168.10.1,6,1.2.3.4"; }),
       "invalid Rules[0].Gateway: not a dotted IPv4 address"},
      {with([](DhcpServerRule& r) {
         r.Dns = {"8.8.8.8", "", "dns.example"};
       }),
       "invalid Rules[0].Dns[2]: not a dotted IPv4 address"},
  };
  for (const Case& c : cases) {
    const Status status = CheckDhcpServerRule("Rules[0]", c.rule);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.error;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(Validation, DhcpServerReservations) {
  struct Case {
    DhcpServerReservation reservation;
    std::string_view error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"00:11:22:33:44:55", "192.168.10.5", "printer", "24h"}, ""},
      {{" 00-11-22-33-44-55 ", " 192.168.10.5 ", "", ""}, ""},
      {{"00:11:22:33:44:55", "192.168.10.5", "", "infinite"}, ""},
      {{"00:11:22:33:44:55,x", "192.168.10.5", "", ""},
       "invalid Reservations[1].MacAddress: not a MAC address"},
      {{"00:11:22:33:44:55", "192.168.10.05", "", ""},
       "invalid Reservations[1].Ip: not a dotted IPv4 address"},
      {{"00:11:22:33:44:55", "192.168.10.5", "pc,ignore", ""},
       "invalid Reservations[1].Hostname: not a host name"},
      {{"00:11:22:33:44:55", "192.168.10.5", "pc\nport=53", ""},
       "invalid Reservations[1].Hostname: contains a control character"},
      {{"00:11:22:33:44:55", "192.168.10.5", "12h", ""},
       "invalid Reservations[1].Hostname: a lease time or a keyword, not a host name"},
      {{"00:11:22:33:44:55", "192.168.10.5", "pc", "12 h"},
       "invalid Reservations[1].LeaseTime: not a lease time"},
  };
  for (const Case& c : cases) {
    const Status status = CheckDhcpServerReservation("Reservations[1]", c.reservation);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.error;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(Validation, DhcpItems) {
  ExpectItems(
      &CheckDhcpServerRuleItem,
      {
          {"eth1;192.168.10.100-192.168.10.200;192.168.10.1;8.8.8.8,1.1.1.1", ""},
          {"eth1;192.168.10.100-192.168.10.200;;", ""},
          {"eth1;192.168.10.200-192.168.10.100;;", "invalid Items[2].Range: ends before it starts"},
          {"eth1;192.168.10.100-192.168.10.200-192.168.10.250;;",
           "invalid Items[2]: has more parts than its kind"},
          {"eth1;::ffff:1.2.3.4-192.168.10.200;;", "invalid Items[2].Range.Start: not a dotted IPv4 address"},
          {"eth1;192.168.10.100-192.168.10.200;gw;", "invalid Items[2].Gateway: not a dotted IPv4 address"},
          {"eth1;192.168.10.100-192.168.10.200", "invalid Items[2]: invalid format"},
      });
  ExpectItems(&CheckDhcpServerReservationItem,
              {
                  {"00:11:22:33:44:55;192.168.10.5;printer;24h", ""},
                  {"00:11:22:33:44:55;192.168.10.5;;", ""},
                  {"00:11:22:33:44:55;192.168.10.5;pc\\;x;", "invalid Items[2].Hostname: not a host name"},
                  {"00:11:22:33:44:55;192.168.10.5;pc;;x", "invalid Items[2]: has more parts than its kind"},
                  {"00:11:22:33:44:55;host;pc;", "invalid Items[2]: invalid format"},
              });
}

}  // namespace
}  // namespace lumora::privileged::validation
