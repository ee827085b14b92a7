#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/network_records/ipv4.hpp"
#include "foundation/network_records/records.hpp"

namespace lumora::foundation::network_records {
namespace {

using std::chrono::system_clock;

TEST(IsIPv4Test, AcceptsDottedAddressesInAnyForm) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"::ffff:10.0.0.1", true},  // IPv4-mapped IPv6 contains a "."
      {"fe80::1", false},         // IPv6 without a "."
      {"::1", false},
      {"10.0.0", false},
      {"10.0.0.256", false},
      {"010.0.0.1", false},  // leading zero
      {"10.0.0.1 ", false},
      {" 10.0.0.1", false},
      {"10.0.0.1/24", false},
      {"host.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPv4(c.text), c.want) << '"' << c.text << '"';
  }
  EXPECT_FALSE(IsIPv4(std::string("10.0.0.1\0x", 10)));
}

TEST(ReplaceIpTest, ReplacesTrailingParts) {
  struct Case {
    const char* ip;
    int amount;
    const char* replacement;
    const char* want;
  } cases[] = {
      {"192.168.1.7", 1, "0", "192.168.1.0"}, {"10.1.2.3", 2, "255", "10.1.255.255"},
      {"10.1.2.3", 0, "x", "10.1.2.3"},       {"10.1.2.3", -3, "x", "10.1.2.3"},
      {"10.1.2.3", 4, "x", "x.x.x.x"},        {"10.1.2.3", 9, "x", "x.x.x.x"},
      {"1.2.3.4.5", 1, "x", "1.2.3.x.x"},     {"1.2", 3, "0", "1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceIp(c.ip, c.amount, c.replacement), c.want) << c.ip << " " << c.amount;
  }
}

TEST(Ip4TextTest, ToTextPutsLowestByteFirst) {
  EXPECT_EQ(ip4ToText(0x0a01a8c0U, false), "192.168.1.10");
  EXPECT_EQ(ip4ToText(0xffffffffU, true), "255.255.255.255");
  EXPECT_EQ(ip4ToText(0, false), "0.0.0.0");
  EXPECT_EQ(ip4ToText(0, true), "");
}

TEST(Ip4TextTest, FromTextAcceptsBlanksAroundParts) {
  struct Case {
    const char* text;
    bool emptyIsZero;
    std::uint32_t want;
  } cases[] = {
      {"192.168.1.10", false, 0x0a01a8c0U},
      {" 10. 0 .0.1", false, 0x0100000aU},
      {"0.0.0.0", false, 0},
      {"255.255.255.255", false, 0xffffffffU},
      {"", true, 0},
  };
  for (const auto& c : cases) {
    const auto got = ip4FromText(c.text, c.emptyIsZero);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_EQ(ip4ToText(*ip4FromText(" 10. 0 .0.1", false), false), "10.0.0.1");
}

TEST(Ip4TextTest, FromTextRejectsMalformedAddresses) {
  for (const char* text :
       {"10.0.0.256", "10.0.0.-1", "10.0.0", "10.0.0.1.5", "a.b.c.d", "10..0.1", "", "10.0.0.1x"}) {
    const auto got = ip4FromText(text, false);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), std::string("invalid address ") + text);
  }
}

TEST(Ip4PrefixTest, ReadsPrefixLengthsAndNetmasks) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"24", 24},
      {" 16 ", 16},
      {"33", 33},  // no range check on a plain number
      {"-1", -1},
      {"255.255.255.0", 24},
      {"255.255.128.0", 17},
      {"255.255.255.255", 32},
      {"0.0.0.0", 0},
      {"255.255.255.254", 31},
      {"255. 240 .0.0", 12},
  };
  for (const auto& c : cases) {
    const auto got = ip4PrefixFromText(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Ip4PrefixTest, RejectsNonContiguousOrMalformedMasks) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"255.0.255.0", "invalid prefix or netmask 255.0.255.0"},
      {"255.255.255.1", "invalid prefix or netmask 255.255.255.1"},
      {"255.255.0", "invalid prefix or netmask 255.255.0"},
      {" abc ", "invalid prefix or netmask abc"},
      {"", "invalid prefix or netmask "},
  };
  for (const auto& c : cases) {
    const auto got = ip4PrefixFromText(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(Ip4NetworkManagerTest, AddressRowsConvertBothWays) {
  EXPECT_EQ(ip4AddressToNM({"192.168.1.10", "24", ""}), (std::vector<std::uint32_t>{0x0a01a8c0U, 24, 0}));
  EXPECT_EQ(ip4AddressToNM({"192.168.1.10", "255.255.0.0", "192.168.1.1"}),
            (std::vector<std::uint32_t>{0x0a01a8c0U, 16, 0x0101a8c0U}));
  // Conversion failures become 0 and are not reported.
  EXPECT_EQ(ip4AddressToNM({"192.168.1", "bad", "nope"}), (std::vector<std::uint32_t>{0, 0, 0}));

  EXPECT_EQ(ip4AddressFromNM({0x0a01a8c0U, 24, 0}), (AddressRow{"192.168.1.10", "24", ""}));
  EXPECT_EQ(ip4AddressFromNM({0, 0xffffffffU, 0x0101a8c0U}), (AddressRow{"0.0.0.0", "-1", "192.168.1.1"}));
  EXPECT_EQ(ip4AddressFromNM({1, 2}), AddressRow{});
}

TEST(Ip4NetworkManagerTest, RouteRowsConvertBothWays) {
  EXPECT_EQ(ip4RouteToNM({"10.1.0.0", "255.255.0.0", "192.168.1.1", "100"}),
            (std::vector<std::uint32_t>{0x0000010aU, 16, 0x0101a8c0U, 100}));
  EXPECT_EQ(ip4RouteToNM({"10.1.0.0", "16", "", "x"}), (std::vector<std::uint32_t>{0x0000010aU, 16, 0, 0}));
  EXPECT_EQ(ip4RouteFromNM({0x0000010aU, 16, 0, 100}), (RouteRow{"10.1.0.0", "16", "", "100"}));
  EXPECT_EQ(ip4RouteFromNM({1, 2, 3}), RouteRow{});
}

TEST(NetworkInterfaceTest, IsManaged) {
  struct Case {
    const char* name;
    const char* type;
    bool connectivity;
    bool managed;
    bool want;
  } cases[] = {
      {"eth0", "ethernet", false, true, true},
      {"eth0", "ethernet", true, false, true},  // kernel-only entries report connectivity
      {"eth0", "ethernet", false, false, false},
      {"lo", "ethernet", true, true, false},
      {"lo0", "loopback", true, true, false},
  };
  for (const auto& c : cases) {
    NetworkInterface iface;
    iface.Name = c.name;
    iface.Type = c.type;
    iface.Ip4Connectivity = c.connectivity;
    iface.Managed = c.managed;
    EXPECT_EQ(iface.IsManaged(), c.want) << c.name << " " << c.type;
  }
}

TEST(NetworkRecordsJsonTest, WritesTheWireKeysInFieldOrder) {
  RdpGateway rdp{.Name = "rdp",
                 .Credentials = {.Username = "u", .Password = "p"},
                 .Destination = {.Ip = "10.0.0.2", .Port = 3389},
                 .CertificateSHA256 = ""};
  EXPECT_EQ(nlohmann::ordered_json(rdp).dump(),
            R"({"name":"rdp","credentials":{"username":"u","password":"p"},)"
            R"("destination":{"ip":"10.0.0.2","port":3389}})");
  rdp.CertificateSHA256 = "ab:cd";
  EXPECT_EQ(nlohmann::ordered_json(rdp)["certificateSHA256"], "ab:cd");

  NetworkInterface iface;
  iface.Name = "eth0";
  iface.Path = "/org/freedesktop/NetworkManager/Devices/2";
  iface.Managed = true;
  EXPECT_EQ(nlohmann::ordered_json(iface).dump(),
            R"({"name":"eth0","interfaceName":"","subnets":[],"type":"","stateText":"","state":0,)"
            R"("stateReason":0,"macAddress":""})");

  const PortForwarding forwarding{.Name = "web",
                                  .SourcePort = 8080,
                                  .Protocol = "tcp,udp",
                                  .Destination = {.Ip = "10.0.0.5", .Port = 80}};
  EXPECT_EQ(
      nlohmann::ordered_json(forwarding).dump(),
      R"({"name":"web","sourcePort":8080,"protocol":"tcp,udp","destination":{"ip":"10.0.0.5","port":80}})");

  const DhcpServerRule rule{.Network = "eth1", .Range = {"10.0.0.10", "10.0.0.99"}, .Gateway = "", .Dns = {}};
  EXPECT_EQ(nlohmann::ordered_json(rule).dump(),
            R"({"network":"eth1","range":{"start":"10.0.0.10","end":"10.0.0.99"},"gateway":"","dns":[]})");
}

TEST(NetworkRecordsJsonTest, ReadsBackAndKeepsFieldsOfMissingMembers) {
  const VncGateway vnc{.Name = "desk",
                       .Credentials = {.Username = "op", .Password = "secret"},
                       .Destination = {.Ip = "10.0.0.5", .Port = 5900}};
  EXPECT_EQ(nlohmann::json(vnc).get<VncGateway>(), vnc);

  const DhcpServerReservation reservation{
      .MacAddress = "aa:bb:cc:dd:ee:ff", .Ip = "10.0.0.7", .Hostname = "printer", .LeaseTime = "12h"};
  EXPECT_EQ(nlohmann::ordered_json(reservation).get<DhcpServerReservation>(), reservation);

  NetworkModemPort port{.Name = "wwan0", .Type = 2};
  EXPECT_EQ(nlohmann::json(port).dump(), R"({"name":"wwan0","type":2})");

  Address address{.Ip = "keep", .Port = 7};
  nlohmann::json::parse(R"({"port":9,"ip":null})").get_to(address);
  EXPECT_EQ(address, (Address{.Ip = "keep", .Port = 9}));

  EXPECT_THROW(nlohmann::json::parse(R"({"port":"80"})").get<Address>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"("10.0.0.1")").get<Address>(), nlohmann::json::exception);
}

TEST(DhcpLeaseJsonTest, ExpirationIsRfc3339Utc) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point at;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{seconds(1700000000)}, "2023-11-14T22:13:20Z"},
      {system_clock::time_point{seconds(1700000000) + milliseconds(500)}, "2023-11-14T22:13:20.5Z"},
      {system_clock::time_point{seconds(1700000000) + nanoseconds(1)}, "2023-11-14T22:13:20.000000001Z"},
      {system_clock::time_point{seconds(-1)}, "1969-12-31T23:59:59Z"},
      {system_clock::time_point{sys_days(year(2024) / February / 29)}, "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const DhcpLease lease{
        .Expiration = c.at, .MacAddress = "m", .Ip = "10.0.0.9", .Hostname = "*", .ClientId = "*"};
    const nlohmann::ordered_json j = lease;
    EXPECT_EQ(j["expiration"], c.text);
    EXPECT_EQ(j.get<DhcpLease>(), lease) << c.text;
  }
  EXPECT_EQ(nlohmann::ordered_json(DhcpLease{}).dump(),
            R"({"expiration":"1970-01-01T00:00:00Z","macAddress":"","ip":"","hostname":"","clientId":""})");
}

TEST(DhcpLeaseJsonTest, ReadsOffsetsAndRejectsBadTimes) {
  using namespace std::chrono;
  const auto read = [](const char* text) {
    return nlohmann::json{{"expiration", text}}.get<DhcpLease>().Expiration;
  };
  EXPECT_EQ(read("2023-11-14T23:13:20+01:00"), system_clock::time_point{seconds(1700000000)});
  EXPECT_EQ(read("2023-11-14T21:43:20.25-00:30"),
            system_clock::time_point{seconds(1700000000) + milliseconds(250)});
  for (const char* bad : {"2023-11-14 22:13:20Z", "2023-02-30T00:00:00Z", "2023-11-14T24:00:00Z",
                          "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z", "9999-01-01T00:00:00Z", ""}) {
    EXPECT_THROW(read(bad), nlohmann::json::exception) << bad;
  }
}

TEST(NetworkPatternsTest, PatternsCompileAndAnchor) {
  const std::regex bridge{std::string(dockerBridgeNamePattern)};
  EXPECT_TRUE(std::regex_match("br-0123456789ab", bridge));
  EXPECT_FALSE(std::regex_match("br-0123456789a", bridge));
  const std::regex lease{std::string(dhcpLeaseTimePattern)};
  for (const char* ok : {"infinite", "12h", "3600"}) EXPECT_TRUE(std::regex_match(ok, lease)) << ok;
  for (const char* bad : {"12x", "h", "infinite1", ""}) EXPECT_FALSE(std::regex_match(bad, lease)) << bad;
  const std::regex host{std::string(dhcpHostnamePattern)};
  EXPECT_TRUE(std::regex_match("printer-1.lan", host));
  EXPECT_FALSE(std::regex_match("-printer", host));
  const std::regex iface{std::string(dhcpInterfaceNamePattern)};
  EXPECT_TRUE(std::regex_match("eth0.100", iface));
  EXPECT_FALSE(std::regex_match("eth0;rm", iface));
}

}  // namespace
}  // namespace lumora::foundation::network_records
