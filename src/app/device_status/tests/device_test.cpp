// GET "/device" over loopback HTTP with real users of the store: what each
// capability shows, the interface and list sections rebuilt from the stored
// preferences, the time service and the update status, the legacy mode.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/ports.hpp"
#include "app/local_access/tests/api_fixture.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/preferences/items.hpp"
#include "testing/app_fakes/app_fakes.hpp"

namespace lumora::app::device_status {
namespace {

using namespace local_access::api_test;

namespace nr = foundation::network_records;
namespace prefs = foundation::preferences;
// Member order is part of the replies.
using json = nlohmann::ordered_json;

// An inventory that knows whole entries, and can fail.
class EntryInventory final : public NetworkInventory {
 public:
  Result<std::vector<std::string>> NativeMacAddresses() override {
    return std::vector<std::string>{"02:00:00:00:00:01"};
  }
  Result<std::map<std::string, std::vector<nr::Subnet>>> Interfaces() override {
    auto entries = GetInterfaces();
    if (!entries) return std::move(entries).error();
    std::map<std::string, std::vector<nr::Subnet>> out;
    for (auto& [name, entry] : *entries) out[name] = entry.Subnets;
    return out;
  }
  Result<std::map<std::string, nr::NetworkInterface>> GetInterfaces() override {
    std::lock_guard lock(mu_);
    if (!failure_) return failure_.error();
    return entries_;
  }
  Result<std::vector<std::string>> InterfaceNames() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries_) names.push_back(name);
    return names;
  }

  void Add(const std::string& name, const std::string& ip) {
    std::lock_guard lock(mu_);
    entries_[name] = nr::NetworkInterface{.Name = name + " connection",
                                          .InterfaceName = name,
                                          .Subnets = {{.Ip = ip, .Mask = "24"}},
                                          .Type = "ethernet",
                                          .StateText = "active",
                                          .State = 100,
                                          .StateReason = 0,
                                          .MacAddress = "02:00:00:00:00:0a"};
  }
  void Fail(Status failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }

 private:
  std::mutex mu_;
  std::map<std::string, nr::NetworkInterface> entries_;
  Status failure_;
};

// The time service's state as a test sets it.
class NtpRules final : public NetworkRules {
 public:
  Result<NtpState> GetNtpState() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  Status InitNtp(const std::string&, const std::vector<std::string>&, std::optional<bool>) override {
    return Ok();
  }
  Status ReplaceOneToOneNatRules(const std::string&) override { return Ok(); }
  Status InitPortForwarding() override { return Ok(); }
  Status InitGatewayRoutes() override { return Ok(); }
  Status InitApn() override { return Ok(); }
  Status InitDhcpServer() override { return Ok(); }
  void ScheduleOneToOneNatReconciliation(std::string, std::chrono::seconds) override {}
  void CancelOneToOneNatReconciliation() override {}
  void ResetPortForwarding() override {}
  void ResetOneToOneNat() override {}
  void ResetGatewayRoutes() override {}

  void Set(Result<NtpState> state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }

 private:
  std::mutex mu_;
  Result<NtpState> state_{NtpState{}};
};

std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Every capability the route admits.
const std::vector<std::string> kEveryRight = {"runtime.status.view",
                                              "vpn.use",
                                              "remote-desktop.view",
                                              "remote-console.use",
                                              "task-manager.view",
                                              "vnc-gateway.use",
                                              "rdp-gateway.use",
                                              "web-bookmark.use",
                                              "runtime-update.manage",
                                              "device.manage",
                                              "connections.disconnect",
                                              "connections.manage",
                                              "network.manage",
                                              "routing.manage",
                                              "connection-resources.manage",
                                              "system-settings.manage",
                                              "runtime-service.manage",
                                              "developer.manage"};

// The members of the full general section, in their order, when every
// value that may be left out is there.
const std::vector<std::string> kFullGeneral = {"version",
                                               "platform",
                                               "dateAndTime",
                                               "updateCompatibility",
                                               "updateVersion",
                                               "updateRelease",
                                               "updateReleases",
                                               "updateCheck",
                                               "lastUpdateResult",
                                               "vpn",
                                               "controlConnectionsAmount",
                                               "systemInfo",
                                               "serviceExists",
                                               "vpnDriverReinstallAvailable",
                                               "timezone",
                                               "webServerPort",
                                               "localWebUiUrl",
                                               "localWebServerPort",
                                               "configuredWebServerPort",
                                               "configuredLocalWebServerPort",
                                               "configuredRpcPort",
                                               "configuredUdpBroadcastPort",
                                               "debugMode",
                                               "silentMode"};

class DeviceTest : public ApiTest {
 protected:
  // Starts the App with the test's inventory and time service.
  void StartDevice(ApiOptions options = {}) {
    inventory_->Add("eth0", "192.0.2.10");
    auto components = std::move(options.components);
    options.components = [this, components](Components& c) {
      c.network = inventory_;
      c.networkRules = rules_;
      if (components) components(c);
    };
    Start(std::move(options));
  }

  json Device(const Caller& caller) {
    const Reply reply = Http("GET", "/device", "", caller);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

  std::shared_ptr<EntryInventory> inventory_ = std::make_shared<EntryInventory>();
  std::shared_ptr<NtpRules> rules_ = std::make_shared<NtpRules>();
};

TEST_F(DeviceTest, EachCapabilityShowsItsOwnKeys) {
  StartDevice({.device = [](foundation::device::Device& d) {
    d.Id = 7;
    d.Password = "device-secret";
  }});
  struct Case {
    std::vector<std::string> codes;
    std::vector<std::string> preferences;
    std::optional<std::vector<std::string>> general;  // none: no section
    bool device = false;
    bool password = false;
  };
  const std::vector<std::string> updates = {"version",         "platform",      "updateCompatibility",
                                            "updateVersion",   "updateRelease", "updateReleases",
                                            "lastUpdateResult"};
  std::vector<std::string> developerGeneral = updates;
  developerGeneral.insert(developerGeneral.end(), {"debugMode", "silentMode"});
  const std::vector<Case> cases = {
      {{"task-manager.view"}, {"remoteConsoleEnabled", "settingsRequireAuth"}, std::nullopt},
      {{"remote-console.use"}, {"remoteConsoleEnabled", "settingsRequireAuth"}, std::nullopt},
      {{"device.manage"}, {}, std::nullopt, true, true},
      {{"runtime.status.view"}, {}, std::vector<std::string>{}, true, false},
      {{"vpn.use"}, {"vpnEnabled", "vpnNetworkInterfaces"}, std::nullopt},
      {{"remote-desktop.view"}, {"webrtcEnabled", "remoteDesktopInteraction"}, std::nullopt},
      {{"connections.manage"},
       {"connectionsEnabled", "vpnEnabled", "webrtcEnabled", "remoteDesktopInteraction",
        "remoteConsoleEnabled"},
       std::nullopt},
      {{"network.manage"},
       {"vpnNetworkInterfaces", "mobileDataApn", "dhcpServerEnabled", "dhcpServerRules",
        "dhcpServerReservations"},
       std::nullopt},
      {{"routing.manage"},
       {"vpnManualRoutes", "vpnWhitelistRanges", "firewallPortForwardings", "firewallOneToOneNatRules",
        "firewallGatewayRoutes"},
       std::nullopt},
      {{"web-bookmark.use"}, {"vpnWebBookmarks"}, std::nullopt},
      {{"vnc-gateway.use"}, {"firewallVncGateways"}, std::nullopt},
      {{"rdp-gateway.use"}, {"firewallRdpGateways"}, std::nullopt},
      {{"connection-resources.manage"},
       {"vpnWebBookmarks", "firewallVncGateways", "firewallRdpGateways"},
       std::nullopt},
      {{"system-settings.manage"},
       {"webServerPort", "localWebServerPort", "rpcPort", "udpBroadcastPort", "ntpClientServers",
        "ntpClientMode", "ntpServerEnabled", "ntpBackend", "ntpServerManaged", "autoRebootEnabled",
        "autoRebootTime"},
       std::vector<std::string>{"dateAndTime", "timezone", "webServerPort", "localWebUiUrl",
                                "localWebServerPort", "configuredWebServerPort",
                                "configuredLocalWebServerPort", "configuredRpcPort",
                                "configuredUdpBroadcastPort"}},
      {{"runtime-service.manage"},
       {},
       std::vector<std::string>{"serviceExists", "vpnDriverReinstallAvailable"}},
      {{"connections.disconnect"}, {}, std::vector<std::string>{"vpn", "controlConnectionsAmount"}},
      {{"runtime-update.manage"}, {}, updates},
      {{"developer.manage"}, {"updaterChannel", "developerModeEnabled"}, developerGeneral},
      // A key granted twice is listed once.
      {{"vpn.use", "network.manage"},
       {"vpnEnabled", "vpnNetworkInterfaces", "mobileDataApn", "dhcpServerEnabled", "dhcpServerRules",
        "dhcpServerReservations"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes.front());
    const json reply = Device(SignIn(c.codes));
    std::vector<std::string> top = {"buildTags"};
    if (c.device) top.push_back("device");
    top.push_back("features");
    if (c.general) top.push_back("general");
    top.push_back("preferences");
    EXPECT_EQ(Keys(reply), top);
    EXPECT_EQ(Keys(reply["preferences"]), c.preferences);
    if (c.general && !c.general->empty()) {
      EXPECT_EQ(Keys(reply["general"]), *c.general);
    }
    if (c.device) {
      EXPECT_EQ(reply["device"].contains("password"), c.password);
    }
    EXPECT_EQ(Keys(reply["features"]),
              (std::vector<std::string>{"dhcpServer", "ntpServer", "apn", "discoverDevices"}));
    EXPECT_EQ(Keys(reply["buildTags"]), (std::vector<std::string>{"remoteDesktop", "systray", "service"}));
  }
}

TEST_F(DeviceTest, PartialGeneralKeepsEmptyValuesAndFullGeneralLeavesThemOut) {
  fakes_.updater = std::make_shared<testing::app_fakes::FakeUpdater>();
  StartDevice();
  const json partial = Device(SignIn({"runtime-update.manage", "system-settings.manage"}))["general"];
  EXPECT_EQ(partial["updateVersion"], "");
  EXPECT_EQ(partial["updateReleases"], json::object());
  EXPECT_TRUE(partial["lastUpdateResult"].is_null());
  EXPECT_EQ(partial["updateRelease"], (json{{"channel", ""}, {"version", ""}}));
  EXPECT_TRUE(partial.contains("localWebUiUrl"));
  EXPECT_FALSE(partial.contains("systemInfo"));
  EXPECT_FALSE(partial.contains("updateCheck"));

  const Caller status = SignIn({"runtime.status.view"});
  json full = Device(status)["general"];
  std::vector<std::string> expected = kFullGeneral;
  std::erase_if(expected, [](const std::string& k) {
    return k == "updateVersion" || k == "updateReleases" || k == "lastUpdateResult";
  });
  EXPECT_EQ(Keys(full), expected);
  EXPECT_EQ(full["updateRelease"], (json{{"channel", ""}, {"version", ""}}));
  EXPECT_EQ(full["vpnDriverReinstallAvailable"], false);
  EXPECT_EQ(full["webServerPort"], app_->WebServer()->RealPort());
  EXPECT_EQ(full["localWebServerPort"], app_->LocalWebServer()->RealPort());
  EXPECT_EQ(full["localWebUiUrl"], "http://localhost:" + std::to_string(app_->WebServer()->RealPort()));
  EXPECT_EQ(full["dateAndTime"].get<std::string>().size(), 19u);
  EXPECT_EQ(full["dateAndTime"].get<std::string>()[10], 'T');

  // The newest of the channels' updates, and the stored attempt.
  UpdateCheckSnapshot snapshot;
  snapshot.available = {{"stable", {"2.3.0"}}, {"beta", {"2.10.1"}}, {"alpha", {"2.9.0"}}};
  snapshot.status.automaticChecks = true;
  fakes_.updater->SetSnapshot(snapshot);
  fakes_.updater->SetLatestResult(UpdateResult{.id = "u1", .status = "installed", .targetVersion = "2.3.0"});
  fakes_.updater->SetCompatibility(HostCapabilities{.os = "linux", .arch = "arm64"});
  full = Device(status)["general"];
  EXPECT_EQ(Keys(full), kFullGeneral);
  EXPECT_EQ(full["updateVersion"], "2.10.1");
  EXPECT_EQ(full["updateRelease"], (json{{"channel", "beta"}, {"version", "2.10.1"}}));
  EXPECT_EQ(full["updateReleases"], (json{{"alpha", "2.9.0"}, {"beta", "2.10.1"}, {"stable", "2.3.0"}}));
  EXPECT_EQ(full["lastUpdateResult"]["id"], "u1");
  EXPECT_EQ(full["updateCompatibility"]["arch"], "arm64");
  EXPECT_EQ(full["updateCheck"]["automaticChecks"], true);
}

TEST_F(DeviceTest, StoredPortsAndTheirConfiguredValues) {
  StartDevice({.preferences = [](prefs::Preferences& p) {
    p.RpcPort = 0;
    p.UdpBroadcastPort = 9000;
  }});
  const json reply = Device(SignIn({"system-settings.manage"}));
  // A stored 0 is shown as stored; the configured port falls back to the
  // setup's.
  EXPECT_EQ(reply["preferences"]["rpcPort"], 0);
  EXPECT_EQ(reply["general"]["configuredRpcPort"], 42588);
  EXPECT_EQ(reply["preferences"]["udpBroadcastPort"], 9000);
  EXPECT_EQ(reply["general"]["configuredUdpBroadcastPort"], 9000);
  EXPECT_EQ(reply["general"]["configuredWebServerPort"], 0);
}

TEST_F(DeviceTest, VpnInterfacesLeaveOutTheTapDeviceHiddenAndVanishedNames) {
  StartDevice({.preferences = [](prefs::Preferences& p) {
    p.HiddenNetworkInterfaces = "wlan0|usb9";
    p.VpnEnabledNetworkInterfaces = "eth1|zkl0|gone0|wlan0";
  }});
  for (const char* name : {"eth1", "zkl0", "wlan0", "br0"}) inventory_->Add(name, "198.51.100.1");
  const json items = Device(SignIn({"network.manage"}))["preferences"]["vpnNetworkInterfaces"];
  ASSERT_TRUE(items.is_array());
  std::vector<std::pair<std::string, bool>> shown;
  for (const json& item : items) shown.emplace_back(item["interfaceName"], item["enabled"]);
  EXPECT_EQ(shown,
            (std::vector<std::pair<std::string, bool>>{{"br0", false}, {"eth0", false}, {"eth1", true}}));
  // The inventory's whole entry, then "enabled".
  EXPECT_EQ(Keys(items[2]), (std::vector<std::string>{"name", "interfaceName", "subnets", "type", "stateText",
                                                      "state", "stateReason", "macAddress", "enabled"}));
  EXPECT_EQ(items[2]["name"], "eth1 connection");
  EXPECT_EQ(items[2]["subnets"], (json::array({{{"ip", "198.51.100.1"}, {"mask", "24"}}})));
}

TEST_F(DeviceTest, NoInterfaceLeftGivesAnEmptyList) {
  StartDevice({.preferences = [](prefs::Preferences& p) { p.HiddenNetworkInterfaces = "eth0"; }});
  inventory_->Add("zkl0", "198.51.100.1");
  const json reply = Device(SignIn({"vpn.use"}));
  EXPECT_EQ(reply["preferences"]["vpnNetworkInterfaces"], json::array());
}

TEST_F(DeviceTest, StoredListsComeBackAsRecordsWithoutTheItemsThatNoLongerRead) {
  const nr::WebBookmark barBookmark{.Name = "wiki|intranet", .Url = "http://10.0.0.5/"};
  const nr::VncGateway barGateway{.Name = "desk|left",
                                  .Credentials = {.Username = "ops", .Password = "pw;1|x"},
                                  .Destination = {.Ip = "10.0.0.7", .Port = 5900}};
  StartDevice({.preferences = [&](prefs::Preferences& p) {
    p.VpnManualRoutes = "10.1.0.0/16|not a route";
    p.VpnWhitelistRanges = "10.2.0.1-10.2.0.9|10.2.0.1";
    p.VpnWebBookmarks = prefs::StringifyWebBookmark(barBookmark) + "|broken";
    p.FirewallPortForwardings = "web;8080;tcp;10.0.0.2:80|web;x;tcp;10.0.0.2:80";
    p.FirewallOneToOneNatRules = "192.0.2.50;10.0.0.50|192.0.2.51";
    p.FirewallGatewayRoutes = "10.3.0.0/24;10.4.0.0/24";
    p.FirewallVncGateways = *prefs::StringifyVncGateway(barGateway, "") + "|no gateway";
    p.FirewallRdpGateways = "";
    p.DhcpServerRules = "eth1;10.5.0.10-10.5.0.20;10.5.0.1;9.9.9.9,not-dns|bad";
    p.DhcpServerReservations = "02:00:00:00:00:05;10.5.0.15;printer;12h|02:00:00:00:00:06;no-ip;x;1h";
  }});
  const json p =
      Device(SignIn({"routing.manage", "connection-resources.manage", "network.manage"}))["preferences"];
  EXPECT_EQ(p["vpnManualRoutes"], (json::array({{{"ip", "10.1.0.0"}, {"mask", "16"}}})));
  EXPECT_EQ(p["vpnWhitelistRanges"], (json::array({{{"start", "10.2.0.1"}, {"end", "10.2.0.9"}}})));
  // A "|" inside a field was written escaped: the item stays one.
  EXPECT_EQ(p["vpnWebBookmarks"], (json::array({{{"name", "wiki|intranet"}, {"url", "http://10.0.0.5/"}}})));
  ASSERT_EQ(p["firewallPortForwardings"].size(), 1u);
  EXPECT_EQ(p["firewallPortForwardings"][0]["sourcePort"], 8080);
  EXPECT_EQ(p["firewallOneToOneNatRules"],
            (json::array({{{"mappedIp", "192.0.2.50"}, {"destinationIp", "10.0.0.50"}}})));
  EXPECT_EQ(p["firewallGatewayRoutes"].size(), 1u);
  ASSERT_EQ(p["firewallVncGateways"].size(), 1u);
  EXPECT_EQ(p["firewallVncGateways"][0]["name"], "desk|left");
  EXPECT_EQ(p["firewallVncGateways"][0]["credentials"]["password"], "pw;1|x");
  // An empty setting is an empty list, never null.
  EXPECT_EQ(p["firewallRdpGateways"], json::array());
  ASSERT_EQ(p["dhcpServerRules"].size(), 1u);
  EXPECT_EQ(p["dhcpServerRules"][0]["dns"], (json::array({"9.9.9.9"})));
  ASSERT_EQ(p["dhcpServerReservations"].size(), 1u);
  EXPECT_EQ(p["dhcpServerReservations"][0]["hostname"], "printer");
}

TEST_F(DeviceTest, AListChangedBetweenTwoReadsComesBackChanged) {
  StartDevice({.preferences = [](prefs::Preferences& p) {
    p.VpnManualRoutes = "10.1.0.0/16";
    p.FirewallVncGateways = "desk;pw;10.0.0.7:5900";
  }});
  const Caller caller = SignIn({"routing.manage", "vnc-gateway.use"});
  json p = Device(caller)["preferences"];
  EXPECT_EQ(p["vpnManualRoutes"].size(), 1u);
  EXPECT_EQ(p["firewallVncGateways"][0]["name"], "desk");
  preferences_->Update([](prefs::Values& v) {
    v.VpnManualRoutes = "10.1.0.0/16|10.2.0.0/16";
    v.FirewallVncGateways = "hall;pw;10.0.0.8:5900";
  });
  p = Device(caller)["preferences"];
  EXPECT_EQ(p["vpnManualRoutes"],
            (json::array({{{"ip", "10.1.0.0"}, {"mask", "16"}}, {{"ip", "10.2.0.0"}, {"mask", "16"}}})));
  EXPECT_EQ(p["firewallVncGateways"][0]["name"], "hall");
}

TEST_F(DeviceTest, GatewayCredentialsGoOnlyToTheirManagers) {
  constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  const nr::VncGateway vnc{.Name = "desk",
                           .Credentials = {.Username = "ops", .Password = "vnc-pw"},
                           .Destination = {.Ip = "10.0.0.7", .Port = 5900}};
  const nr::RdpGateway rdp{.Name = "server",
                           .Credentials = {.Username = "administrator", .Password = "rdp-pw"},
                           .Destination = {.Ip = "10.0.0.8", .Port = 3389}};
  StartDevice({.preferences =
                   [&](prefs::Preferences& p) {
                     // Stored under the device's key, as the runtime writes them.
                     p.FirewallVncGateways = *prefs::StringifyVncGateway(vnc, kKey);
                     p.FirewallRdpGateways = *prefs::StringifyRdpGateway(rdp, kKey);
                   },
               .device = [&](foundation::device::Device& d) { d.SecretKey = std::string(kKey); }});
  struct Case {
    std::vector<std::string> codes;
    bool credentials;
  };
  for (const Case& c :
       {Case{{"vnc-gateway.use", "rdp-gateway.use"}, false}, Case{{"connection-resources.manage"}, true},
        Case{{"vnc-gateway.use", "rdp-gateway.use", "connection-resources.manage"}, true}}) {
    SCOPED_TRACE(c.codes.front());
    const json p = Device(SignIn(c.codes))["preferences"];
    ASSERT_EQ(p["firewallVncGateways"].size(), 1u);
    ASSERT_EQ(p["firewallRdpGateways"].size(), 1u);
    const json& v = p["firewallVncGateways"][0];
    const json& r = p["firewallRdpGateways"][0];
    EXPECT_EQ(v["name"], "desk");
    EXPECT_EQ(v["destination"]["port"], 5900);
    EXPECT_EQ(r["destination"]["ip"], "10.0.0.8");
    if (c.credentials) {
      EXPECT_EQ(v["credentials"], (json{{"username", "ops"}, {"password", "vnc-pw"}}));
      EXPECT_EQ(r["credentials"], (json{{"username", "administrator"}, {"password", "rdp-pw"}}));
    } else {
      EXPECT_EQ(v["credentials"], (json{{"username", ""}, {"password", ""}}));
      EXPECT_EQ(r["credentials"], (json{{"username", ""}, {"password", ""}}));
    }
  }
}

TEST_F(DeviceTest, TimeServiceStateAndItsFailure) {
  StartDevice();
  const Caller caller = SignIn({"system-settings.manage"});
  struct Case {
    const char* name;
    Result<NtpState> state;
    json servers;
    std::string mode;
    std::string backend;
    bool managed;
  };
  const std::vector<Case> cases = {
      {"chrony",
       NtpState{.backend = "chrony",
                .clientMode = "manual-servers",
                .clientServers = {"10.0.0.1", "pool.example"}},
       json::array({"10.0.0.1", "pool.example"}), "manual-servers", "chrony", true},
      {"another backend", NtpState{.backend = "timesyncd", .clientMode = "auto"}, json::array(), "auto",
       "timesyncd", false},
      {"unreadable", Fail("no time service"), json::array(), "manual", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules_->Set(c.state);
    const json p = Device(caller)["preferences"];
    EXPECT_EQ(p["ntpClientServers"], c.servers);
    EXPECT_EQ(p["ntpClientMode"], c.mode);
    EXPECT_EQ(p["ntpBackend"], c.backend);
    EXPECT_EQ(p["ntpServerManaged"], c.managed);
  }
}

TEST_F(DeviceTest, WithoutNetworkRulesTheTimeKeysKeepTheirDefaults) {
  StartDevice({.components = [](Components& c) { c.networkRules = nullptr; }});
  const json p = Device(SignIn({"system-settings.manage"}))["preferences"];
  EXPECT_EQ(p["ntpClientServers"], json::array());
  EXPECT_EQ(p["ntpClientMode"], "manual");
  EXPECT_EQ(p["ntpServerManaged"], false);
}

TEST_F(DeviceTest, AnUnreadableInventoryAnswersPlainText) {
  StartDevice();
  inventory_->Fail(Fail("NetworkManager is not running"));
  const Reply reply = Http("GET", "/device", "", SignIn({"runtime.status.view"}));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Error getting network interfaces\n");
}

TEST_F(DeviceTest, EveryRightGivesEverySection) {
  StartDevice({.device = [](foundation::device::Device& d) {
    d.Id = 9;
    d.Password = "device-secret";
  }});
  const json reply = Device(SignIn(kEveryRight));
  EXPECT_EQ(Keys(reply),
            (std::vector<std::string>{"buildTags", "device", "features", "general", "preferences"}));
  EXPECT_EQ(reply["preferences"].size(), 32u);
  EXPECT_FALSE(reply["preferences"].contains("connectionsPassword"));
  EXPECT_FALSE(reply["preferences"].contains("settingsPassword"));
  const json& device = reply["device"];
  EXPECT_EQ(device["id"], 9);
  EXPECT_EQ(device["password"], "device-secret");
  EXPECT_EQ(device["logged"], false);
  // The cloud's data about the device is left empty here.
  EXPECT_EQ(device["typeCode"], "");
  EXPECT_EQ(device["vpnConnectionsAmount"], 0);
  EXPECT_EQ(device.size(), 24u);
}

// ------------------------------------------------------------ legacy mode

class LegacyDeviceTest : public DeviceTest {
 protected:
  static constexpr std::string_view kSettingsPassword = "legacy-settings-pw";

  void StartLegacy(bool passwordSet) {
    StartDevice({.mode = Mode::kLegacy,
                 .preferences =
                     [passwordSet](prefs::Preferences& p) {
                       p.FirewallVncGateways = "desk;vnc-pw;ops@10.0.0.7:5900";
                       if (passwordSet) {
                         p.SettingsRequireAuth = true;
                         p.SettingsPassword = *foundation::crypto::HashPassword(kSettingsPassword);
                       }
                     },
                 .device =
                     [](foundation::device::Device& d) {
                       d.Id = 4;
                       d.Password = "device-secret";
                     }});
  }

  // Signs in with the settings password.
  Caller LegacyLogin() {
    const Reply login = Http("POST", "/auth/login", json{{"password", kSettingsPassword}}.dump());
    EXPECT_EQ(login.status, 200) << login.body;
    return {login.json().value("token", ""), std::string(32, 'c'), ""};
  }
};

TEST_F(LegacyDeviceTest, AnOpenApiShowsEverySectionButNoSecret) {
  StartLegacy(/*passwordSet=*/false);
  const json reply = Device({});
  EXPECT_EQ(Keys(reply),
            (std::vector<std::string>{"buildTags", "device", "features", "general", "preferences"}));
  EXPECT_EQ(reply["preferences"].size(), 32u);
  EXPECT_EQ(Keys(reply["general"]).size(), kFullGeneral.size() - 3);
  EXPECT_FALSE(reply["device"].contains("password"));
  EXPECT_EQ(reply["preferences"]["firewallVncGateways"][0]["credentials"],
            (json{{"username", ""}, {"password", ""}}));
  EXPECT_EQ(reply["preferences"]["firewallVncGateways"][0]["name"], "desk");
}

TEST_F(LegacyDeviceTest, BehindTheSettingsPasswordTheSecretsAreShown) {
  StartLegacy(/*passwordSet=*/true);
  EXPECT_EQ(Http("GET", "/device").status, 401);
  const json reply = Device(LegacyLogin());
  EXPECT_EQ(reply["device"]["password"], "device-secret");
  EXPECT_EQ(reply["preferences"]["firewallVncGateways"][0]["credentials"],
            (json{{"username", "ops"}, {"password", "vnc-pw"}}));
}

}  // namespace
}  // namespace lumora::app::device_status
