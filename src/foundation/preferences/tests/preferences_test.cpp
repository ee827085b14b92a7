#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/crypto/crypto.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::foundation::preferences {
namespace {
namespace fs = std::filesystem;
using namespace lumora::foundation::network_records;

using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;

constexpr const char* kSixteenByteKey = "0123456789abcdef";
// The gateway readers and writers without a key: passwords in plain text.
constexpr std::string_view kNoKey;
Result<VncGateway> ParsePlainVncGateway(std::string_view t) { return ParseVncGateway(t, kNoKey); }
Result<std::string> StringifyPlainVncGateway(const VncGateway& g) { return StringifyVncGateway(g, kNoKey); }
Result<RdpGateway> ParsePlainRdpGateway(std::string_view t) { return ParseRdpGateway(t, kNoKey); }
Result<std::string> StringifyPlainRdpGateway(const RdpGateway& g) { return StringifyRdpGateway(g, kNoKey); }

std::string Text(std::string s) { return s; }
std::string Text(Result<std::string> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

// Every item survives its writer and reader, alone and inside a list.
template <class T, class Writer>
void ExpectRoundTrip(const std::vector<T>& items, Writer writer, Result<T> (*reader)(std::string_view)) {
  for (const auto& item : items) {
    const std::string text = Text(writer(item));
    const auto back = reader(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, item) << text;
  }
  const std::string list = Text(StringifyList(items, writer));
  EXPECT_EQ(ParseList(list, reader), items) << list;
}

// Fields full of separators, escapes and backslashes.
const std::string kNasty = R"(a|b;c:d/e-f,g\h@i\)";
const std::string kEscaped = R"(\|\;\\\:x\)";

// The outcome of a parse without its value.
template <class R>
Status StatusOf(R result) {
  if (result) return Ok();
  return std::move(result).error();
}

class ItemsTest : public ::testing::Test {
 protected:
  // A key in the environment must not matter: the readers and writers use
  // the key they are given and nothing else.
  void SetUp() override { env_.Set(std::string(crypto::kEnvSecretKey), kSixteenByteKey); }
  ScopedEnv env_;
};

TEST_F(ItemsTest, EveryItemKindRoundTripsAnyFieldText) {
  ExpectRoundTrip<Subnet>({{"10.0.0.0", kNasty}, {"::ffff:10.1.0.0", "24"}, {"10.2.0.0", kEscaped}},
                          StringifyManualRoute, ParseManualRoute);
  ExpectRoundTrip<Range>({{"10.0.0.1", "10.0.0.9"}, {"::ffff:10.0.0.1", "::ffff:10.0.0.2"}},
                         StringifyWhitelistRange, ParseWhitelistRange);
  ExpectRoundTrip<WebBookmark>({{kNasty, R"(http://h/a;b|c?x=\1)"}, {"", ""}, {kEscaped, kNasty}},
                               StringifyWebBookmark, ParseWebBookmark);
  ExpectRoundTrip<PortForwarding>(
      {{kNasty, 8080, "tcp,udp", {"::ffff:10.0.0.2", 80}}, {"", -1, kEscaped, {"10.0.0.1", 0}}},
      StringifyPortForwarding, ParsePortForwarding);
  ExpectRoundTrip<OneToOneNatRule>({{"10.0.0.1", "::ffff:10.0.0.2"}}, StringifyOneToOneNatRule,
                                   ParseOneToOneNatRule);
  ExpectRoundTrip<GatewayRoute>({{kNasty, kEscaped}, {"eth0", "eth1"}}, StringifyGatewayRoute,
                                ParseGatewayRoute);
  ExpectRoundTrip<VncGateway>({{kNasty, {kNasty, kEscaped}, {"10.0.0.5", 5900}},
                               {"desk", {"op@corp", "p@ss:w;rd"}, {"::ffff:10.0.0.6", 5901}},
                               {"", {"", ""}, {"10.0.0.7", 1}},
                               {"n", {"@", R"(\)"}, {"10.0.0.8", 2}}},
                              StringifyPlainVncGateway, ParsePlainVncGateway);
  ExpectRoundTrip<RdpGateway>(
      {{kNasty, {kEscaped, kNasty}, {"10.0.0.5", 3389}, kNasty}, {"rdp", {"", "x"}, {"10.0.0.6", 3389}, ""}},
      StringifyPlainRdpGateway, ParsePlainRdpGateway);
  ExpectRoundTrip<DhcpServerRule>(
      {{kNasty, {"10.0.0.10", "10.0.0.99"}, kNasty, {"8.8.8.8", "1.1.1.1"}},
       {"eth1", {"10.0.0.10", "10.0.0.99"}, "", {}},
       {kEscaped, {"::ffff:10.0.0.1", "::ffff:10.0.0.2"}, "10.0.0.1", {"9.9.9.9"}}},
      StringifyDhcpServerRule, ParseDhcpServerRule);
  ExpectRoundTrip<DhcpServerReservation>(
      {{kNasty, "10.0.0.7", kEscaped, kNasty}, {"aa:bb", "10.0.0.8", "", ""}}, StringifyDhcpServerReservation,
      ParseDhcpServerReservation);
}

TEST_F(ItemsTest, WrittenFormsMatchTheFileFormat) {
  EXPECT_EQ(StringifyPortForwarding({"office", 8080, "tcp,udp", {"192.168.1.10", 80}}),
            "office;8080;tcp,udp;192.168.1.10:80");
  EXPECT_EQ(StringifyManualRoute({"10.1.0.0", "255.255.0.0"}), "10.1.0.0/255.255.0.0");
  EXPECT_EQ(StringifyWhitelistRange({"10.0.0.1", "10.0.0.9"}), "10.0.0.1-10.0.0.9");
  EXPECT_EQ(StringifyWebBookmark({"wiki;x", "http://h/a|b"}), R"(wiki\;x;http://h/a\|b)");
  EXPECT_EQ(
      StringifyDhcpServerRule({"br-lan,1", {"10.0.0.10", "10.0.0.99"}, "10.0.0.1", {"8.8.8.8", "1.1.1.1"}}),
      R"(br\-lan\,1;10.0.0.10-10.0.0.99;10.0.0.1;8.8.8.8,1.1.1.1)");
  EXPECT_EQ(StringifyDhcpServerReservation({"aa:bb", "10.0.0.7", "printer", "12h"}),
            "aa:bb;10.0.0.7;printer;12h");
  // A backslash in a field is doubled.
  EXPECT_EQ(StringifyGatewayRoute({R"(a\b)", "c"}), R"(a\\b;c)");
  // The user name is escaped, then the whole destination again.
  EXPECT_EQ(Text(StringifyVncGateway({"g", {"a:b", "p"}, {"10.0.0.5", 5900}}, kNoKey)),
            R"(g;p;a\\\:b@10.0.0.5:5900)");
}

TEST_F(ItemsTest, PortForwardingExampleReadsAndWritesBackIdentically) {
  const std::string text = "office;8080;tcp,udp;192.168.1.10:80";
  const auto forwarding = ParsePortForwarding(text);
  ASSERT_TRUE(forwarding) << forwarding.error().message();
  EXPECT_EQ(*forwarding, (PortForwarding{"office", 8080, "tcp,udp", {"192.168.1.10", 80}}));
  EXPECT_EQ(StringifyPortForwarding(*forwarding), text);
}

TEST_F(ItemsTest, GatewayNameWithSemicolon) {
  const VncGateway gateway{"a;b", {"", "x"}, {"10.0.0.5", 5900}};
  const std::string text = Text(StringifyVncGateway(gateway, kNoKey));
  EXPECT_EQ(text, R"(a\;b;x;10.0.0.5:5900)");
  const auto back = ParseVncGateway(text, kNoKey);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Name, "a;b");
}

TEST_F(ItemsTest, GatewayDestinationWithUserName) {
  const auto gateway = ParseVncGateway("desk;pw;operator@10.0.0.5:5900", kNoKey);
  ASSERT_TRUE(gateway) << gateway.error().message();
  EXPECT_EQ(gateway->Credentials.Username, "operator");
  EXPECT_EQ(gateway->Credentials.Password, "pw");
  EXPECT_EQ(gateway->Destination, (Address{"10.0.0.5", 5900}));
}

TEST_F(ItemsTest, RdpGatewayHasAFourthFieldOnlyWithACertificate) {
  const auto count_fields = [](const std::string& text) {
    return text::SplitWithoutEscape(text, ';').size();
  };
  EXPECT_EQ(count_fields(Text(StringifyRdpGateway({"r", {"u", "p"}, {"10.0.0.6", 3389}, ""}, kNoKey))), 3U);
  EXPECT_EQ(
      count_fields(Text(StringifyRdpGateway({"r", {"u", "p"}, {"10.0.0.6", 3389}, "ab:cd;ef"}, kNoKey))), 4U);
  const auto rdp = ParseRdpGateway(R"(r;p;10.0.0.6:3389;ab\:cd)", kNoKey);
  ASSERT_TRUE(rdp) << rdp.error().message();
  EXPECT_EQ(rdp->CertificateSHA256, "ab:cd");
  // A VNC gateway ignores a fourth field.
  const auto vnc = ParseVncGateway(R"(r;p;10.0.0.6:3389;ab\:cd)", kNoKey);
  ASSERT_TRUE(vnc);
  EXPECT_EQ(vnc->Name, "r");
}

TEST_F(ItemsTest, ManualRouteNeedsAnIPv4Address) {
  const auto route = ParseManualRoute("10.1.0.0/255.255.0.0");
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_EQ(*route, (Subnet{"10.1.0.0", "255.255.0.0"}));
  const auto host = ParseManualRoute("host/24");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message(), "invalid format");
}

TEST_F(ItemsTest, DhcpRuleKeepsOnlyIPv4DnsServers) {
  const auto rule = ParseDhcpServerRule("eth1;10.0.0.10-10.0.0.99;10.0.0.1;8.8.8.8,dns.example,1.1.1.1");
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->Network, "eth1");
  EXPECT_EQ(rule->Range, (Range{"10.0.0.10", "10.0.0.99"}));
  EXPECT_EQ(rule->Gateway, "10.0.0.1");
  EXPECT_EQ(rule->Dns, (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  const auto no_dns = ParseDhcpServerRule("eth1;10.0.0.10-10.0.0.99;;");
  ASSERT_TRUE(no_dns);
  EXPECT_TRUE(no_dns->Dns.empty());
}

TEST_F(ItemsTest, StructuralFailuresAreInvalidFormat) {
  struct Case {
    const char* what;
    Status (*read)(std::string_view);
    const char* text;
  };
  const Case cases[] = {
      {"route one piece", [](std::string_view t) { return StatusOf(ParseManualRoute(t)); }, "10.0.0.0"},
      {"route escaped slash", [](std::string_view t) { return StatusOf(ParseManualRoute(t)); },
       R"(10.0.0.0\/24)"},
      {"range not IPv4", [](std::string_view t) { return StatusOf(ParseWhitelistRange(t)); },
       "10.0.0.1-host"},
      {"bookmark one piece", [](std::string_view t) { return StatusOf(ParseWebBookmark(t)); }, "name"},
      {"forwarding three pieces", [](std::string_view t) { return StatusOf(ParsePortForwarding(t)); },
       "a;1;tcp"},
      {"forwarding no port", [](std::string_view t) { return StatusOf(ParsePortForwarding(t)); },
       "a;1;tcp;10.0.0.1"},
      {"forwarding not IPv4", [](std::string_view t) { return StatusOf(ParsePortForwarding(t)); },
       "a;1;tcp;fe80::1:80"},
      {"nat not IPv4", [](std::string_view t) { return StatusOf(ParseOneToOneNatRule(t)); }, "10.0.0.1;host"},
      {"route one field", [](std::string_view t) { return StatusOf(ParseGatewayRoute(t)); }, "eth0"},
      {"gateway two fields", [](std::string_view t) { return StatusOf(ParseVncGateway(t, kNoKey)); }, "n;p"},
      {"gateway no port", [](std::string_view t) { return StatusOf(ParseVncGateway(t, kNoKey)); },
       "n;p;10.0.0.5"},
      {"gateway not IPv4", [](std::string_view t) { return StatusOf(ParseRdpGateway(t, kNoKey)); },
       "n;p;op@host:5900"},
      {"rule three fields", [](std::string_view t) { return StatusOf(ParseDhcpServerRule(t)); },
       "eth1;10.0.0.1-10.0.0.2;x"},
      {"rule bad range", [](std::string_view t) { return StatusOf(ParseDhcpServerRule(t)); },
       "eth1;10.0.0.1;x;"},
      {"reservation not IPv4", [](std::string_view t) { return StatusOf(ParseDhcpServerReservation(t)); },
       "aa:bb;printer;host;12h"},
      {"reservation three fields", [](std::string_view t) { return StatusOf(ParseDhcpServerReservation(t)); },
       "aa:bb;10.0.0.7;host"},
      {"empty", [](std::string_view t) { return StatusOf(ParseVncGateway(t, kNoKey)); }, ""},
  };
  for (const auto& c : cases) {
    const Status status = c.read(c.text);
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error().message(), "invalid format") << c.what;
  }
}

TEST_F(ItemsTest, BadPortsGiveTheNumberParserError) {
  const auto source = ParsePortForwarding("web;80x;tcp;10.0.0.1:80");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(), R"(parsing "80x": invalid syntax)");
  const auto destination = ParsePortForwarding("web;80;tcp;10.0.0.1:");
  ASSERT_FALSE(destination);
  EXPECT_EQ(destination.error().message(), R"(parsing "": invalid syntax)");
  const auto gateway = ParseVncGateway("n;p;10.0.0.5:99999999999", kNoKey);
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().message(), R"(parsing "99999999999": value out of range)");
}

TEST_F(ItemsTest, EarlierFilesReadAsBefore) {
  // Writers used not to double backslashes; a backslash before a character
  // outside the item's escape set stays.
  const auto bookmark = ParseWebBookmark(R"(C:\share\x;http://h/\d)");
  ASSERT_TRUE(bookmark);
  EXPECT_EQ(*bookmark, (WebBookmark{R"(C:\share\x)", R"(http://h/\d)"}));
  const auto route = ParseGatewayRoute(R"(eth\:0;eth\-1)");
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (GatewayRoute{R"(eth\:0)", R"(eth\-1)"}));
}

TEST_F(ItemsTest, ListsSkipPiecesThatDoNotRead) {
  EXPECT_TRUE(ParseList<Subnet>("", ParseManualRoute).empty());
  EXPECT_EQ(ParseList<Subnet>("10.0.0.0/8|host/24||10.1.0.0/16", ParseManualRoute),
            (std::vector<Subnet>{{"10.0.0.0", "8"}, {"10.1.0.0", "16"}}));
  EXPECT_EQ(StringifyList<Subnet>({}, StringifyManualRoute), "");
  EXPECT_EQ(StringifyList<GatewayRoute>({{"a|b", "c"}, {"d", "e"}}, StringifyGatewayRoute), R"(a\|b;c|d;e)");
}

TEST_F(ItemsTest, GatewayPasswordsAreEncryptedWithTheGivenKey) {
  const VncGateway gateway{"desk", {"op", "s3cret"}, {"10.0.0.5", 5900}};
  const std::string plain = Text(StringifyVncGateway(gateway, kNoKey));
  EXPECT_EQ(plain, "desk;s3cret;op@10.0.0.5:5900");

  const std::string sealed = Text(StringifyVncGateway(gateway, kSixteenByteKey));
  const auto ciphertext = crypto::Encrypt("s3cret", kSixteenByteKey);
  ASSERT_TRUE(ciphertext);
  EXPECT_EQ(sealed, "desk;" + EscapeItemField(*ciphertext, "|;:") + ";op@10.0.0.5:5900");
  const auto back = ParseVncGateway(sealed, kSixteenByteKey);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, gateway);
  EXPECT_EQ(ParseVncGatewayList(sealed + "|not a gateway|" + sealed, kSixteenByteKey),
            (std::vector<VncGateway>{gateway, gateway}));

  // With a key every stored password is ciphertext: a text that does not
  // decode fails the read with the decryption error.
  const auto not_base64 = ParseVncGateway("desk;%%%;10.0.0.5:5900", kSixteenByteKey);
  ASSERT_FALSE(not_base64);
  EXPECT_NE(not_base64.error().message(), "invalid format");

  const auto unkeyed = ParseVncGateway(sealed, kNoKey);
  ASSERT_TRUE(unkeyed);
  EXPECT_EQ(unkeyed->Credentials.Password, *ciphertext);
}

TEST_F(ItemsTest, FailedEncryptionFailsTheWrite) {
  constexpr std::string_view kBadKey = "ten-bytes!";
  const VncGateway vnc{"desk", {"op", "s3cret"}, {"10.0.0.5", 5900}};
  EXPECT_FALSE(StringifyVncGateway(vnc, kBadKey));
  EXPECT_FALSE(StringifyRdpGateway({"rdp", {"op", "s3cret"}, {"10.0.0.6", 3389}, "ab"}, kBadKey));
  EXPECT_FALSE(StringifyList<VncGateway>({vnc}, [](const VncGateway& g) -> Result<std::string> {
    return StringifyVncGateway(g, "ten-bytes!");
  }));
}

// --- the record ---

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Keys in the environment would override the file.
    Preferences p;
    for (const auto& field : p.Fields()) env_.Unset(std::string(field.envName));
    env_.Unset(std::string(crypto::kEnvSecretKey));
  }

  std::string PathOf(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  ScopedEnv env_;
  testing::test_support::LogCapture capture_;
};

TEST_F(PreferencesTest, EmptyFileGivesTheDefaults) {
  const std::string path = PathOf(std::string(kPreferencesFileName));
  std::ofstream(path).close();
  Status status;
  const Preferences p = Preferences::New(path, &status);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(p.fileName, path);
  EXPECT_EQ(nlohmann::ordered_json(p).dump(),
            R"({"connectionsEnabled":true,"connectionsPassword":"","vpnEnabled":true,)"
            R"("vpnEnabledNetworkInterfaces":"","vpnManualRoutes":"","vpnWhitelistRanges":"",)"
            R"("vpnWebBookmarks":"","firewallPortForwardings":"","firewallOneToOneNatRules":"",)"
            R"("firewallGatewayRoutes":"","firewallVncGateways":"","firewallRdpGateways":"",)"
            R"("webrtcEnabled":true,"remoteDesktopInteraction":true,"remoteConsoleEnabled":false,)"
            R"("webServerEnabled":true,"webServerPort":3000,"localWebServerPort":4000,"rpcPort":0,)"
            R"("udpBroadcastPort":0,"settingsRequireAuth":false,"settingsPassword":"",)"
            R"("preferredSupernodeUrl":"","mobileDataApn":"","ntpServerEnabled":false,)"
            R"("dhcpServerEnabled":false,"dhcpServerRules":"","dhcpServerReservations":"",)"
            R"("hiddenNetworkInterfaces":"","autoRebootEnabled":false,"autoRebootTime":"01:00",)"
            R"("updaterChannel":"stable","developerModeEnabled":false})");
  // A record that was never loaded holds the same defaults.
  Preferences fresh;
  fresh.fileName = path;
  EXPECT_EQ(fresh, p);
}

TEST_F(PreferencesTest, FieldsBindEveryKeyInOrder) {
  Preferences p;
  std::vector<std::string> keys;
  for (const auto& field : p.Fields()) keys.emplace_back(field.envName);
  EXPECT_EQ(keys, (std::vector<std::string>{"CONNECTIONS_ENABLED",
                                            "CONNECTIONS_PASSWORD",
                                            "VPN_ENABLED",
                                            "VPN_ENABLED_NETWORK_INTERFACES",
                                            "VPN_MANUAL_ROUTES",
                                            "VPN_WHITELIST_RANGES",
                                            "VPN_WEB_BOOKMARKS",
                                            "FIREWALL_PORT_FORWARDINGS",
                                            "FIREWALL_ONE_TO_ONE_NAT_RULES",
                                            "FIREWALL_GATEWAY_ROUTES",
                                            "FIREWALL_VNC_GATEWAYS",
                                            "FIREWALL_RDP_GATEWAYS",
                                            "WEBRTC_ENABLED",
                                            "REMOTE_DESKTOP_INTERACTION",
                                            "REMOTE_CONSOLE_ENABLED",
                                            "WEB_SERVER_ENABLED",
                                            "WEB_SERVER_PORT",
                                            "LOCAL_WEB_SERVER_PORT",
                                            "RPC_PORT",
                                            "UDP_BROADCAST_PORT",
                                            "SETTINGS_REQUIRE_AUTH",
                                            "SETTINGS_PASSWORD",
                                            "PREFERRED_SUPERNODE_URL",
                                            "MOBILE_DATA_APN",
                                            "NTP_SERVER_ENABLED",
                                            "DHCP_SERVER_ENABLED",
                                            "DHCP_SERVER_RULES",
                                            "DHCP_SERVER_RESERVATIONS",
                                            "HIDDEN_NETWORK_INTERFACES",
                                            "AUTO_REBOOT_ENABLED",
                                            "AUTO_REBOOT_TIME",
                                            "UPDATER_CHANNEL",
                                            "DEVELOPER_MODE_ENABLED"}));
}

Preferences FullRecord(const std::string& path) {
  Preferences p;
  p.fileName = path;
  p.ConnectionsEnabled = false;
  p.ConnectionsPassword = "$2a$10$abcdefghijklmnopqrstuu5Zx1234567890ABCDEFGHIJKLMNOPQRS";
  p.VpnEnabled = false;
  p.VpnEnabledNetworkInterfaces = "eth0 wlan0";
  p.VpnManualRoutes =
      StringifyList<Subnet>({{"10.1.0.0", "16"}, {"10.2.0.0", "255.255.0.0"}}, StringifyManualRoute);
  p.VpnWhitelistRanges = StringifyWhitelistRange({"10.0.0.1", "10.0.0.9"});
  p.VpnWebBookmarks = StringifyWebBookmark({"say \"hi\" $HOME `x` !", "http://h/a|b\nc"});
  p.FirewallPortForwardings = StringifyPortForwarding({"office", 8080, "tcp,udp", {"192.168.1.10", 80}});
  p.FirewallOneToOneNatRules = StringifyOneToOneNatRule({"10.0.0.50", "192.168.1.50"});
  p.FirewallGatewayRoutes = StringifyGatewayRoute({R"(eth0\)", "eth1"});
  p.FirewallVncGateways = *StringifyVncGateway({"a;b", {"op", "x"}, {"10.0.0.5", 5900}}, kNoKey);
  p.FirewallRdpGateways = *StringifyRdpGateway({"r", {"", "y"}, {"10.0.0.6", 3389}, "ab:cd"}, kNoKey);
  p.WebrtcEnabled = false;
  p.RemoteDesktopInteraction = false;
  p.RemoteConsoleEnabled = true;
  p.WebServerEnabled = false;
  p.WebServerPort = 8443;
  p.LocalWebServerPort = 4001;
  p.RpcPort = 42600;
  p.UdpBroadcastPort = -5;
  p.SettingsRequireAuth = true;
  p.SettingsPassword = "plain";
  p.PreferredSupernodeUrl = "sn.example:7777";
  p.MobileDataApn = "internet";
  p.NtpServerEnabled = true;
  p.DhcpServerEnabled = true;
  p.DhcpServerRules = StringifyDhcpServerRule({"eth1", {"10.0.0.10", "10.0.0.99"}, "10.0.0.1", {"8.8.8.8"}});
  p.DhcpServerReservations = StringifyDhcpServerReservation({"aa:bb", "10.0.0.7", "printer", "12h"});
  p.HiddenNetworkInterfaces = "docker0";
  p.AutoRebootEnabled = true;
  p.AutoRebootTime = "03:30";
  p.UpdaterChannel = "beta";
  p.DeveloperModeEnabled = true;
  return p;
}

TEST_F(PreferencesTest, SaveAndLoadRoundTripTheWholeRecord) {
  const std::string path = PathOf(std::string(kPreferencesFileName));
  Preferences p = FullRecord(path);
  ASSERT_TRUE(p.Save());
  EXPECT_NE(capture_.Text().find("Saving preferences..."), std::string::npos) << capture_.Text();

  Status status;
  const Preferences back = Preferences::New(path, &status);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(back, p);
  EXPECT_EQ(ParseVncGatewayList(back.FirewallVncGateways, kNoKey),
            (std::vector<VncGateway>{{"a;b", {"op", "x"}, {"10.0.0.5", 5900}}}));

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("WEB_SERVER_PORT=8443\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("UPDATER_CHANNEL=\"beta\"\n"), std::string::npos) << text.str();
}

TEST_F(PreferencesTest, FailedLoadStillGivesARecordWithDefaults) {
  // A directory cannot be read as a settings file.
  Status status;
  const Preferences p = Preferences::New(dir_.path().string(), &status);
  EXPECT_FALSE(status);
  Preferences defaults;
  defaults.fileName = dir_.path().string();
  EXPECT_EQ(p, defaults);
}

TEST_F(PreferencesTest, SaveReportsAFailedWrite) {
  Preferences p = FullRecord(PathOf("missing/" + std::string(kPreferencesFileName)));
  EXPECT_FALSE(p.Save());
}

TEST_F(PreferencesTest, JsonFormReadsBackAndLeavesMissingMembers) {
  const Preferences full = FullRecord("");
  const nlohmann::json j = full;
  EXPECT_FALSE(j.contains("fileName"));
  EXPECT_EQ(j.get<Preferences>(), full);

  Preferences p;
  nlohmann::json::parse(R"({"webServerPort":5000,"updaterChannel":null,"vpnManualRoutes":"10.0.0.0/8"})")
      .get_to(p);
  EXPECT_EQ(p.WebServerPort, 5000);
  EXPECT_EQ(p.UpdaterChannel, "stable");
  EXPECT_EQ(p.VpnManualRoutes, "10.0.0.0/8");
  EXPECT_TRUE(p.ConnectionsEnabled);
  EXPECT_THROW(nlohmann::json::parse(R"({"vpnManualRoutes":"x","webServerPort":"80"})").get_to(p),
               nlohmann::json::exception);
  EXPECT_EQ(p.VpnManualRoutes, "10.0.0.0/8") << "a failed read changes nothing";
  EXPECT_EQ(p.WebServerPort, 5000);
}

// Several threads change and read one shared record (the web handlers, the
// poller, the login): every reader sees each change whole, copies and JSON
// forms are consistent, and after the last save the file holds the record.
// Meant to run under ThreadSanitizer too (the tsan preset).
TEST_F(PreferencesTest, ConcurrentChangesAreSeenWholeAndSaved) {
  Preferences shared;
  shared.fileName = PathOf(std::string(kPreferencesFileName));
  // A change sets three values that belong together.
  auto consistent = [](const Values& v) {
    return v.LocalWebServerPort == v.WebServerPort + 1000 &&
           v.UpdaterChannel == std::to_string(v.WebServerPort);
  };
  shared.Update([](Values& v) {
    v.WebServerPort = 1;
    v.LocalWebServerPort = 1001;
    v.UpdaterChannel = "1";
  });

  constexpr int kWriters = 3;
  constexpr int kChanges = 300;
  std::atomic<int> torn{0};
  std::atomic<int> failedSaves{0};
  std::atomic<bool> writing{true};
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        while (writing.load()) {
          bool ok = false;
          switch (r) {
            case 0:
              ok = consistent(shared.Snapshot());
              break;
            case 1:
              ok = shared.Read([&](const Values& v) { return consistent(v); });
              break;
            default: {
              const Preferences copy = shared;
              const nlohmann::json j = shared;
              ok = consistent(copy) && consistent(j.get<Values>());
            }
          }
          if (!ok) ++torn;
        }
      });
    }
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kChanges; ++i) {
          const int port = 2 + w * kChanges + i;
          shared.Update([port](Values& v) {
            v.WebServerPort = port;
            v.LocalWebServerPort = port + 1000;
            v.UpdaterChannel = std::to_string(port);
          });
          if (i % 50 == 0 && !shared.Save()) ++failedSaves;
        }
      });
    }
    writers.clear();  // joins
    writing = false;
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failedSaves.load(), 0);

  ASSERT_TRUE(shared.Save());
  const Preferences onFile = Preferences::New(shared.fileName);
  EXPECT_EQ(onFile, shared);
  EXPECT_TRUE(consistent(onFile));
}

}  // namespace
}  // namespace lumora::foundation::preferences
