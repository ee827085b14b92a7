// The plain helpers of the browser-client services: the choice of a fast VPN
// server's shared network, the VPN client summary a page may see, and the
// JSON form of the info message.

#include "app/app/browser_clients.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/records.hpp"

namespace lumora::app {
namespace {

using foundation::network_records::Subnet;
using ordered = nlohmann::ordered_json;

TEST(SelectFastVpnSharedNetworkTest, OnlyAListedSubnetMatchesExactly) {
  const std::map<std::string, std::vector<Subnet>> available = {
      {"eth0", {{"192.0.2.10", "24"}, {"10.0.0.1", "8"}}},
      {"wlan0", {{"198.51.100.7", "26"}}},
  };
  struct Case {
    const char* name;
    std::optional<fastVpnSharedNetwork> selection;
    bool ok;
    std::vector<std::string> names;  // when ok
    std::map<std::string, std::vector<SubnetWithConflict>> networks;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true, {}, {}},
      {"blank fields", fastVpnSharedNetwork{"", " ", "\t"}, true, {}, {}},
      {"listed, padded",
       fastVpnSharedNetwork{" eth0 ", " 10.0.0.1", "8 "},
       true,
       {"eth0"},
       {{"eth0", {{"10.0.0.1", "8", false}}}}},
      {"second interface",
       fastVpnSharedNetwork{"wlan0", "198.51.100.7", "26"},
       true,
       {"wlan0"},
       {{"wlan0", {{"198.51.100.7", "26", false}}}}},
      {"dotted mask", fastVpnSharedNetwork{"eth0", "192.0.2.10", "255.255.255.0"}, false, {}, {}},
      {"TAP device", fastVpnSharedNetwork{"zkl0", "192.0.2.10", "24"}, false, {}, {}},
      {"IPv6", fastVpnSharedNetwork{"eth0", "fe80::1", "64"}, false, {}, {}},
      {"non-numeric mask", fastVpnSharedNetwork{"eth0", "192.0.2.10", "abc"}, false, {}, {}},
      {"subnet of another interface", fastVpnSharedNetwork{"wlan0", "192.0.2.10", "24"}, false, {}, {}},
      {"no interface name", fastVpnSharedNetwork{"", "192.0.2.10", "24"}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the absent and the blank selections ask for nothing.
    EXPECT_EQ(fastVpnSharedNetworkRequested(c.selection), !c.ok || !c.names.empty());
    auto chosen = selectFastVpnSharedNetwork(c.selection, available);
    ASSERT_EQ(chosen.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(chosen.error().message(), kSharedNetworkUnavailable);
      continue;
    }
    EXPECT_EQ(chosen->interfaceNames, c.names);
    EXPECT_EQ(chosen->networks, c.networks);
  }
}

TEST(SelectFastVpnSharedNetworkTest, ChosenSubnetCarriesNoConflict) {
  const ordered j = SubnetWithConflict{"10.0.0.1", "8", false};
  EXPECT_EQ(j.dump(), R"({"ip":"10.0.0.1","mask":"8","conflict":false})");
}

TEST(RedactedVpnRuntimeConnectionTest, KeepsOnlyWhatAPageMaySee) {
  const auto record = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"connectionId", 7},
      {"historyObservationToken", "tok-0123"},
      {"deviceId", 3},
      {"deviceName", "gateway"},
      {"supernodeUrl", "sn.example:7654"},
      {"supernodeUrls", {"other.example:7654"}},
      {"supernodeVersion", "3.4"},
      {"edgeExecutablePath", "/opt/edge"},
      {"edgeExecutableSha256", "ab12"},
      {"community", "community-secret"},
      {"subnet", "10.77.0.0/24"},
      {"password", "vpn-password"},
      {"serverIp", "10.77.0.1"},
      {"clientIp", "10.77.0.2"},
      {"networkInterfaces", {{"eth0", {{{"ip", "192.0.2.1"}, {"mask", "24"}, {"conflict", false}}}}}},
      {"manualRoutes", {"10.9.0.0/16"}},
      {"webServerPort", 8443},
      {"sslEnabled", true},
      {"serverCaCertificatePem", "-----BEGIN CERTIFICATE-----"},
      {"socketStatus", "connected"},
      {"socketAttempt", 2},
      {"socketMaxAttempts", 5},
      {"socketLatency", 12345678901LL},
      {"socketQuality", "good"},
      {"transport", "udp-p2p"},
      {"transportStatus", "ok"},
      {"observedPath", "p2p"},
      {"fallbackReason", ""},
      {"userCapabilities", {{"vpn.use", true}}},
  });
  const auto summary = redactedVpnRuntimeConnection(record);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->dump(),
            R"({"connectionId":7,"supernodeUrl":"sn.example:7654","supernodeVersion":"3.4",)"
            R"("subnet":"10.77.0.0/24","serverIp":"10.77.0.1","clientIp":"10.77.0.2","webServerPort":8443,)"
            R"("sslEnabled":true,"socketStatus":"connected","socketAttempt":2,"socketMaxAttempts":5,)"
            R"("socketLatency":12345678901,"socketQuality":"good","transport":"udp-p2p",)"
            R"("transportStatus":"ok","observedPath":"p2p"})");
}

TEST(RedactedVpnRuntimeConnectionTest, EdgeCasesOfTheRecord) {
  struct Case {
    const char* name;
    nlohmann::json record;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"empty record", nlohmann::json::object(), R"({"sslEnabled":false})"},
      {"address from the list",
       {{"supernodeUrl", ""}, {"supernodeUrls", {"first.example:1", "second.example:2"}}},
       R"({"supernodeUrl":"first.example:1","sslEnabled":false})"},
      {"empty list", {{"supernodeUrls", nlohmann::json::array()}}, R"({"sslEnabled":false})"},
      // What the cloud service sent is kept as it came: a member of another
      // type is left out, never an error.
      {"members of other types",
       {{"connectionId", "7"}, {"sslEnabled", "yes"}, {"socketLatency", 1.5}, {"supernodeUrls", {3}}},
       R"({"sslEnabled":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = redactedVpnRuntimeConnection(std::make_shared<const nlohmann::json>(c.record));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->dump(), c.summary);
  }
  EXPECT_EQ(redactedVpnRuntimeConnection(nullptr), nullptr);
  EXPECT_EQ(redactedVpnRuntimeConnection(std::make_shared<const nlohmann::json>(nullptr)), nullptr);
}

TEST(InfoMessageJSONTest, EmptyStatusHasItsFixedMembers) {
  const ordered j = App::InfoMessage{.version = "1.2.3"};
  EXPECT_EQ(j["clientConnectionData"], nullptr);
  EXPECT_EQ(j["updateRelease"].dump(), R"({"channel":"","version":""})");
  EXPECT_EQ(j["fastVpn"].dump(), R"({"protocol":"mobile-handoff-v1","client":"runtime","server":"runtime"})");
  EXPECT_EQ(j["vpn"].dump(), R"({"connected":false,"connectedClient":false,"connectedServer":false,)"
                             R"("clientConnectionsAmount":0,"serverConnectionsAmount":0})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "updateCompatibility", "fastVpn", "updateRelease",
                                            "updateCheck", "vpn", "clientConnectionData",
                                            "clientConnectionsAmount", "serverConnectionsAmount"}));
}

}  // namespace
}  // namespace lumora::app
