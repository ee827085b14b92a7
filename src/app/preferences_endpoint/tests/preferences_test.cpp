// POST "/preferences" over loopback HTTP against a serving App with the real
// access control: capabilities, the checks that refuse a request before
// anything changes, the changes and their effect on the (fake) network
// rules, the vault and the audit record.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/store/store.hpp"
#include "app/app/app.hpp"
#include "app/local_access/tests/api_fixture.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::preferences_endpoint {
namespace {

using namespace local_access::api_test;

using nlohmann::json;
namespace prefs = foundation::preferences;

// Every capability a preferences body can ask for, except local
// authentication's.
const std::vector<std::string> kAllSettings = {"connections.manage",     "routing.manage",
                                               "network.manage",         "connection-resources.manage",
                                               "system-settings.manage", "developer.manage"};

constexpr std::string_view kDeviceKey = "0123456789abcdefABCDEFGHIJKLMNOP";

// A TCP listener of the test on a port the system picks (every address).
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin6_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int FreePort() {
  Listener l;
  return l.port();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PreferencesTest : public ApiTest {
 protected:
  // Starts with fixed ports for both servers (so that the stored values
  // are the ones they hold) and the rules reading the shared record.
  void StartPreferences(ApiOptions options = {}) {
    auto more = options.preferences;
    options.preferences = [more](prefs::Preferences& p) {
      p.WebServerPort = FreePort();
      p.LocalWebServerPort = FreePort();
      if (more) more(p);
    };
    auto device = options.device;
    options.device = [device](foundation::device::Device& d) {
      d.SecretKey = std::string(kDeviceKey);
      if (device) device(d);
    };
    Start(options);
    rules().SetPreferences(preferences_);
    // The App installs the stored rules at start, in tasks of its own;
    // the tests look at what the requests do.
    const std::size_t startup = 3 + (features_->Apn ? 1 : 0) + (features_->DhcpServer ? 1 : 0);
    ASSERT_TRUE(testing::test_support::Eventually([&] { return rules().Calls().size() >= startup; },
                                                  testing::test_support::Scaled(10s)));
    rules().ClearCalls();
  }

  testing::app_fakes::FakeNetworkRules& rules() { return *fakes_.networkRules; }
  prefs::Values values() { return preferences_->Snapshot(); }

  Reply Post(const json& body, const Caller& caller) {
    return Http("POST", "/preferences", body.dump(), caller);
  }
  Reply PostText(const std::string& body, const Caller& caller) {
    return Http("POST", "/preferences", body, caller);
  }

  std::vector<access_control::store::AuditEvent> UpdateAudits() {
    auto page = store().AuditPage(1, 100);
    EXPECT_TRUE(page) << page.error().message();
    std::vector<access_control::store::AuditEvent> out;
    if (!page) return out;
    for (const auto& e : page->events) {
      if (e.Action == "preferences.update") out.push_back(e);
    }
    return out;
  }

  // The vault entry, or "<none>".
  std::string SecretOr(std::string_view name) {
    auto secret = store().Secret(name);
    return secret ? *secret : std::string("<none>");
  }
};

TEST_F(PreferencesTest, ARequestThatChangesNothingLeavesTheFileAloneAndIsAudited) {
  StartPreferences();
  const Caller caller = SignIn({"connections.manage"});
  const prefs::Values before = values();
  std::filesystem::remove(preferences_->fileName);
  const json unchanged[] = {json::object(), {{"vpnEnabled", before.VpnEnabled}}};
  for (const json& body : unchanged) {
    const Reply reply = Post(body, caller);
    EXPECT_EQ(reply.status, 200) << body.dump() << ": " << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(values(), before);
    EXPECT_FALSE(std::filesystem::exists(preferences_->fileName)) << body.dump();
  }
  const auto audits = UpdateAudits();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1].Resource, "");
  EXPECT_EQ(audits[0].Resource, "connections.manage");
  EXPECT_EQ(audits[0].Result, "success");
  EXPECT_EQ(audits[0].ActorUserID, caller.userId);
  EXPECT_TRUE(rules().Calls().empty());

  // A change is written.
  ASSERT_EQ(Post({{"vpnEnabled", !before.VpnEnabled}}, caller).status, 200);
  EXPECT_TRUE(std::filesystem::exists(preferences_->fileName));
}

// The dynamic wrapper admits anyone as a guest; a body that asks for no
// capability must not turn that into an open door.
TEST_F(PreferencesTest, AnonymousCallersAreRefusedWhateverTheBodyAsksFor) {
  StartPreferences();
  std::filesystem::remove(preferences_->fileName);
  const std::string csrf(32, 'c');
  const std::string bodies[] = {"{}", R"({"unknownKey": 1})", R"({"ntpBackend": "chrony"})",
                                R"({"vpnEnabled": null})"};
  for (const std::string& body : bodies) {
    const Reply reply = Http("POST", "/preferences", body, {}, false,
                             {{"Cookie", "x-local-csrf-token=" + csrf}, {"X-CSRF-Token", csrf}});
    EXPECT_EQ(reply.status, 401) << body << ": " << reply.body;
    EXPECT_EQ(reply.json().value("code", ""), "ERR_UNAUTHORIZED") << body;
  }
  EXPECT_FALSE(std::filesystem::exists(preferences_->fileName));
  EXPECT_TRUE(UpdateAudits().empty());
}

// A connection to the main server for what the fixture's client cannot
// send: a head whose body never follows.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(std::string_view data) {
    while (connected_ && !data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }
  // The next reply head, interim ones included ("" when the connection ends
  // or the time runs out first).
  std::string ReadHead() {
    for (;;) {
      if (const auto end = in_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        return head;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

// Heads without a body that claim the largest body "/preferences" takes
// cannot make the body budget unavailable for everyone else: a caller who
// has not signed in gets the default body limit, a signed-in one the
// route's.
TEST_F(PreferencesTest, GuestsCannotHoldTheBodyBudget) {
  StartPreferences();
  const Caller user = SignIn({});
  const int port = app_->WebServer()->RealPort();
  const std::string csrf(32, 'c');
  const auto head = [&](const std::string& cookie, const std::string& extra) {
    return "POST /preferences HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nCookie: " + cookie +
           "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n" +
           extra + "\r\n";
  };
  std::vector<std::unique_ptr<RawConnection>> guests;
  for (int i = 0; i < 8; ++i) {
    guests.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(guests.back()->Send(head("x-local-csrf-token=" + csrf, "")));
  }
  // Signing in goes on meanwhile.
  for (int i = 0; i < 3; ++i) {
    const Reply login =
        Http("POST", "/auth/login", json{{"username", "user1"}, {"password", std::string(kPassword)}}.dump());
    EXPECT_EQ(login.status, 200) << login.body;
  }
  for (auto& guest : guests) EXPECT_TRUE(guest->ReadHead().starts_with("HTTP/1.1 413 ")) << "refused unread";

  // A signed-in caller may still send a body of that size.
  RawConnection signedIn(port);
  ASSERT_TRUE(signedIn.Send(head("x-local-access-token=" + user.token + "; x-local-csrf-token=" + csrf,
                                 "Expect: 100-continue\r\n")));
  EXPECT_TRUE(signedIn.ReadHead().starts_with("HTTP/1.1 100 "));
}

TEST_F(PreferencesTest, EachKeyPresentDemandsItsCapability) {
  StartPreferences();
  struct Case {
    json body;
    std::vector<std::string> held;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"vpnEnabled", false}}, {}, 403},
      {{{"vpnEnabled", false}}, {"routing.manage"}, 403},
      {{{"vpnEnabled", false}}, {"connections.manage"}, 200},
      // A null key is an absent key.
      {{{"vpnEnabled", nullptr}, {"autoRebootTime", nullptr}}, {}, 200},
      {{{"autoRebootEnabled", true}, {"vpnEnabled", true}}, {"connections.manage"}, 403},
      {{{"autoRebootEnabled", true}, {"vpnEnabled", true}},
       {"connections.manage", "system-settings.manage"},
       200},
      // With its feature off the key is ignored, but still demands its right.
      {{{"mobileDataApn", "internet"}}, {"system-settings.manage"}, 403},
      {{{"mobileDataApn", "internet"}}, {"network.manage"}, 200},
      {{{"updaterChannel", "beta"}}, {"system-settings.manage"}, 403},
      {{{"firewallVncGateways", json::array()}}, {"routing.manage"}, 403},
      // A key in another letter case is not a key of the record.
      {{{"VPNENABLED", false}}, {}, 200},
  };
  for (const Case& c : cases) {
    const Reply reply = Post(c.body, SignIn(c.held));
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << ": " << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.json().value("code", ""), "ERR_PERMISSION_DENIED") << c.body.dump();
    }
  }
  // Anonymous, with a request token that holds.
  const std::string csrf(32, 'c');
  const Reply anonymous = Http("POST", "/preferences", R"({"vpnEnabled": false})", {}, false,
                               {{"Cookie", "x-local-csrf-token=" + csrf}, {"X-CSRF-Token", csrf}});
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_EQ(anonymous.json().value("code", ""), "ERR_UNAUTHORIZED");
  EXPECT_TRUE(values().VpnEnabled);
  EXPECT_EQ(values().MobileDataApn, "");
  EXPECT_TRUE(rules().Calls().empty());

  // The audit names the capabilities of the request, sorted.
  ASSERT_EQ(
      Post({{"vpnEnabled", false}, {"autoRebootEnabled", true}, {"firewallGatewayRoutes", json::array()}},
           SignIn(kAllSettings))
          .status,
      200);
  const auto audits = UpdateAudits();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.front().Resource, "connections.manage,routing.manage,system-settings.manage");
  EXPECT_FALSE(values().VpnEnabled);
}

TEST_F(PreferencesTest, LocalAuthenticationKeysAreRefusedOnlyAfterTheirCapability) {
  StartPreferences();
  const prefs::Values before = values();
  const json body = {{"settingsPassword", "Another-secret-1"}, {"vpnEnabled", false}};
  EXPECT_EQ(Post(body, SignIn({"connections.manage"})).status, 403);
  const Reply refused = Post(body, SignIn({"connections.manage", "access-control.manage"}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), (json{{"code", "ERR_ACCESS_POLICY_MOVED"},
                                  {"message", "Use Users and access to manage local authentication"}}));
  const Reply requireAuth = Post({{"settingsRequireAuth", false}}, SignIn({"access-control.manage"}));
  EXPECT_EQ(requireAuth.status, 400);
  EXPECT_EQ(values(), before);
  EXPECT_TRUE(UpdateAudits().empty());
}

TEST_F(PreferencesTest, TheConnectionsPasswordIsStoredAsAFreshBcryptHashAndSealed) {
  StartPreferences();
  const Caller caller = SignIn({"connections.manage"});
  std::vector<std::string> hashes;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Post({{"connectionsPassword", "Same text 1"}}, caller).status, 200);
    const std::string hash = values().ConnectionsPassword;
    EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
    EXPECT_TRUE(foundation::crypto::CheckPasswordHash("Same text 1", hash));
    EXPECT_EQ(ReadFile(preferences_->fileName).find("Same text 1"), std::string::npos);
    auto sealed = store().Secret("lumora-connection-password");
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(*sealed, hash);
    hashes.push_back(hash);
  }
  EXPECT_NE(hashes[0], hashes[1]);
}

// Every request here is refused by a check; none of its keys, also those
// before the faulty one, may change anything.
TEST_F(PreferencesTest, ARefusedRequestChangesNothing) {
  StartPreferences({.preferences =
                        [](prefs::Preferences& p) {
                          p.DeveloperModeEnabled = true;
                          p.UdpBroadcastPort = 0;
                        },
                    .features =
                        [](foundation::features::Features& f) {
                          f.NtpServer = true;
                          f.DhcpServer = true;
                          f.Apn = true;
                        }});
  const Caller caller = SignIn(kAllSettings);
  // Valid changes of the steps before and after every check.
  const json valid = {
      {"connectionsPassword", "Not stored 1"},
      {"connectionsEnabled", false},
      {"firewallPortForwardings",
       {{{"name", "web"},
         {"sourcePort", 8080},
         {"protocol", "tcp"},
         {"destination", {{"ip", "192.0.2.10"}, {"port", 80}}}}}},
      {"firewallOneToOneNatRules", {{{"mappedIp", "192.0.2.20"}, {"destinationIp", "192.0.2.21"}}}},
      {"firewallVncGateways",
       {{{"name", "vnc"},
         {"credentials", {{"username", "u"}, {"password", "p"}}},
         {"destination", {{"ip", "192.0.2.30"}, {"port", 5900}}}}}},
      {"vpnEnabled", false},
      {"mobileDataApn", "internet"},
      {"dhcpServerEnabled", true},
      {"autoRebootEnabled", true},
      {"developerModeEnabled", true},
  };
  const json route = {{"sourceNetwork", "eth0"}, {"destinationNetwork", "eth1"}};
  const json rdp = {{"name", "rdp"}, {"destination", {{"ip", "192.0.2.40"}, {"port", 3389}}}};
  const auto with = [](json j, const json& extra) {
    j.update(extra);
    return j;
  };
  const int web = app_->WebServer()->RealPort();
  struct Case {
    json change;
    int status;
    std::string body;  // plain text without the newline, or a JSON text
  };
  const std::vector<Case> cases = {
      {{{"firewallGatewayRoutes", {route, nullptr}}},
       400,
       "Each gateway route requires a source and destination network interface"},
      {{{"firewallGatewayRoutes", {{{"sourceNetwork", " "}, {"destinationNetwork", "eth1"}}}}},
       400,
       "Each gateway route requires a source and destination network interface"},
      {{{"firewallGatewayRoutes", {{{"sourceNetwork", "eth0"}}}}},
       400,
       "Each gateway route requires a source and destination network interface"},
      {{{"firewallRdpGateways", {rdp, nullptr}}},
       400,
       R"({"code":"RDP_CONFIG","message":"Invalid RDP gateway"})"},
      {{{"firewallRdpGateways", {with(rdp, {{"certificateSHA256", "sha256:abcd"}})}}},
       400,
       R"({"code":"RDP_CONFIG","message":"Invalid RDP certificate SHA-256 fingerprint"})"},
      {{{"firewallRdpGateways", {with(rdp, {{"destination", {{"ip", "rdp.example"}, {"port", 3389}}}})}}},
       400,
       "Invalid item in firewallRdpGateways"},
      {{{"firewallPortForwardings", {nullptr}}}, 400, "Invalid item in firewallPortForwardings"},
      {{{"firewallPortForwardings",
         {{{"name", "x"}, {"destination", {{"ip", "host.example"}, {"port", 1}}}}}}},
       400,
       "Invalid item in firewallPortForwardings"},
      {{{"firewallOneToOneNatRules", {{{"mappedIp", "192.0.2.1"}}}}},
       400,
       "Invalid item in firewallOneToOneNatRules"},
      {{{"firewallVncGateways", {nullptr}}}, 400, "Invalid item in firewallVncGateways"},
      {{{"webServerPort", 0}}, 400, "webserver port must be between 1 and 65535"},
      {{{"localWebServerPort", 65536}}, 400, "local webserver port must be between 1 and 65535"},
      {{{"rpcPort", -5}}, 400, "RPC port must be between 1 and 65535"},
      {{{"localWebServerPort", web}}, 400, "Webserver, local webserver and RPC ports must be different"},
      {{{"rpcPort", web}}, 400, "Webserver, local webserver and RPC ports must be different"},
      {{{"udpBroadcastPort", 0}}, 400, "UDP broadcast port must be between 1 and 65535"},
      {{{"udpBroadcastPort", 65536}}, 400, "UDP broadcast port must be between 1 and 65535"},
      {{{"vpnManualRoutes", {nullptr}}}, 400, "Invalid item in vpnManualRoutes"},
      {{{"vpnManualRoutes", {{{"ip", "not-an-ip"}, {"mask", "24"}}}}},
       400,
       "Invalid item in vpnManualRoutes"},
      {{{"vpnNetworkInterfaces", {{{"enabled", true}}}}}, 400, "Invalid item in vpnNetworkInterfaces"},
      {{{"vpnNetworkInterfaces", {{{"name", "eth0|eth1"}, {"enabled", true}}}}},
       400,
       "Invalid item in vpnNetworkInterfaces"},
      {{{"vpnNetworkInterfaces", {nullptr}}}, 400, "Invalid item in vpnNetworkInterfaces"},
      {{{"vpnWebBookmarks", {nullptr}}}, 400, "Invalid item in vpnWebBookmarks"},
      {{{"vpnWhitelistRanges", {{{"start", "192.0.2.1"}, {"end", "x"}}}}},
       400,
       "Invalid item in vpnWhitelistRanges"},
      {{{"ntpClientMode", "Auto"}, {"ntpClientServers", json::array()}}, 400, "Invalid NTP configuration"},
      {{{"ntpClientMode", "manual-servers"}, {"ntpClientServers", json::array()}},
       400,
       "Invalid NTP configuration"},
      {{{"ntpClientMode", "auto"}, {"ntpClientServers", {"ntp;evil"}}}, 400, "Invalid NTP configuration"},
      {{{"ntpClientMode", "auto"}, {"ntpClientServers", {nullptr}}}, 400, "Invalid item in ntpClientServers"},
      {{{"dhcpServerRules", {nullptr}}}, 400, "Invalid item in dhcpServerRules"},
      {{{"dhcpServerReservations", {{{"macAddress", "aa"}, {"ip", "x"}}}}},
       400,
       "Invalid item in dhcpServerReservations"},
      {{{"autoRebootTime", "24:00"}}, 400, "Invalid auto reboot time"},
      {{{"autoRebootTime", "7:30"}}, 400, "Invalid auto reboot time"},
      {{{"autoRebootTime", "07:60"}}, 400, "Invalid auto reboot time"},
      {{{"autoRebootTime", ""}}, 400, "Invalid auto reboot time"},
      {{{"updaterChannel", "gamma"}}, 500, "Error parsing channel"},
      {{{"updaterChannel", "Beta"}}, 500, "Error parsing channel"},
      // bcrypt would only see the text before the NUL byte.
      {{{"connectionsPassword", std::string("Part\0rest", 9)}}, 500, "Error hashing password"},
      // Bodies that do not read as the record.
      {{{"webServerPort", "x"}}, 500, "Error parsing the data"},
      {{{"webServerPort", 3000.5}}, 500, "Error parsing the data"},
      {{{"vpnEnabled", "yes"}}, 500, "Error parsing the data"},
      {{{"firewallPortForwardings", json::object()}}, 500, "Error parsing the data"},
      {{{"firewallPortForwardings", {{{"sourcePort", "x"}}}}}, 500, "Error parsing the data"},
      {{{"firewallPortForwardings", {"web"}}}, 500, "Error parsing the data"},
      {{{"ntpClientServers", {1}}}, 500, "Error parsing the data"},
      {{{"ntpBackend", 7}}, 500, "Error parsing the data"},
  };
  const prefs::Values before = values();
  const std::string file = ReadFile(preferences_->fileName);
  const std::string connectionSecret = SecretOr("lumora-connection-password");
  const std::string vncSecret = SecretOr("vnc-gateways");
  auto check = [&](const std::string& what) {
    EXPECT_EQ(values(), before) << what;
    EXPECT_EQ(ReadFile(preferences_->fileName), file) << what;
    EXPECT_TRUE(rules().Calls().empty()) << what;
    EXPECT_EQ(SecretOr("lumora-connection-password"), connectionSecret) << what;
    EXPECT_EQ(SecretOr("vnc-gateways"), vncSecret) << what;
    EXPECT_TRUE(fakes_.updater->Channels().empty()) << what;
    EXPECT_TRUE(UpdateAudits().empty()) << what;
  };
  for (const Case& c : cases) {
    json body = valid;
    body.update(c.change);
    const Reply reply = Post(body, caller);
    EXPECT_EQ(reply.status, c.status) << c.change.dump() << ": " << reply.body;
    if (c.body.starts_with("{")) {
      EXPECT_EQ(reply.json(), json::parse(c.body)) << c.change.dump();
    } else {
      EXPECT_EQ(reply.body, c.body + "\n") << c.change.dump();
    }
    check(c.change.dump());
  }
  for (const std::string text : {"", "{", "[]", "null", "5", "\"x\"", R"({"vpnEnabled": false,})"}) {
    const Reply reply = PostText(text, caller);
    EXPECT_EQ(reply.status, 500) << text;
    EXPECT_EQ(reply.body, "Error parsing the data\n") << text;
    check(text);
  }
  // Nesting deeper than the body reader allows.
  std::string deep = R"({"vpnEnabled": false, "x": )" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(PostText(deep, caller).status, 500);
  // A body over the reader's limit is unreadable (the server's own 413 for
  // one over the route's larger limit is the web server's to test).
  std::string huge = R"({"vpnEnabled": false, "x": ")" + std::string(1 << 20, 'a') + "\"}";
  const Reply tooLarge = PostText(huge, caller);
  EXPECT_EQ(tooLarge.status, 500) << tooLarge.body;
  EXPECT_EQ(tooLarge.body, "Error parsing the data\n");
  check("oversized");
}

TEST_F(PreferencesTest, PortsTakenByAnotherProgramAreRefusedAndTheRuntimesOwnPass) {
  StartPreferences({.preferences = [](prefs::Preferences& p) {
    p.RpcPort = 0;
    p.UdpBroadcastPort = 0;
  }});
  const Caller caller = SignIn({"system-settings.manage"});
  Listener taken;
  struct Case {
    json body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{{"webServerPort", taken.port()}}, 409, "webserver port is already in use\n"},
      {{{"localWebServerPort", taken.port()}}, 409, "local webserver port is already in use\n"},
      {{{"rpcPort", taken.port()}}, 409, "RPC port is already in use\n"},
  };
  const prefs::Values before = values();
  for (const Case& c : cases) {
    const Reply reply = Post(c.body, caller);
    EXPECT_EQ(reply.status, c.status) << c.body.dump();
    EXPECT_EQ(reply.body, c.reply) << c.body.dump();
  }
  EXPECT_EQ(values(), before);

  // Only the UDP port sent: the unchanged TCP ports pass as the runtime's
  // own, and the effective RPC and UDP numbers are stored.
  ASSERT_EQ(Post({{"udpBroadcastPort", 9001}}, caller).status, 200);
  EXPECT_EQ(values().RpcPort, 42588);
  EXPECT_EQ(values().UdpBroadcastPort, 9001);
  EXPECT_EQ(values().WebServerPort, before.WebServerPort);

  // The two servers' ports may be swapped; a released port is free.
  const int web = app_->WebServer()->RealPort();
  const int local = app_->LocalWebServer()->RealPort();
  ASSERT_EQ(Post({{"webServerPort", local}, {"localWebServerPort", web}}, caller).status, 200);
  EXPECT_EQ(values().WebServerPort, local);
  EXPECT_EQ(values().LocalWebServerPort, web);
  const int port = taken.port();
  taken.Close();
  ASSERT_EQ(Post({{"rpcPort", port}}, caller).status, 200);
  EXPECT_EQ(values().RpcPort, port);
  // Nothing is restarted.
  EXPECT_EQ(app_->WebServer()->RealPort(), web);
}

TEST(ValidateConfigurableTcpPort, AnswersRangeTakenAndFailedTests) {
  const auto free = [](std::string_view, std::int64_t) -> Result<bool> { return true; };
  const auto taken = [](std::string_view, std::int64_t) -> Result<bool> { return false; };
  const auto broken = [](std::string_view, std::int64_t) -> Result<bool> {
    return Fail("socket: too many open files");
  };
  struct Case {
    std::int64_t port;
    std::vector<std::int64_t> allowed;
    App::PortFreeCheck check;
    bool ok;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {8080, {}, free, true, 0, ""},
      {8080, {}, taken, false, 409, "RPC port is already in use\n"},
      {8080, {8080}, taken, true, 0, ""},
      {8080, {8080}, broken, true, 0, ""},
      {8080, {}, broken, false, 500, "Error checking RPC port\n"},
      {0, {0}, free, false, 400, "RPC port must be between 1 and 65535\n"},
      {65536, {}, free, false, 400, "RPC port must be between 1 and 65535\n"},
      {65535, {}, free, true, 0, ""},
  };
  for (const Case& c : cases) {
    webserver::http::BufferedResponse w;
    std::vector<std::string> asked;
    const App::PortFreeCheck check = [&](std::string_view protocol, std::int64_t port) {
      asked.push_back(std::string(protocol) + ":" + std::to_string(port));
      return c.check(protocol, port);
    };
    EXPECT_EQ(App::validateConfigurableTcpPort(w, "RPC port", c.port, c.allowed, check), c.ok) << c.port;
    EXPECT_EQ(w.status_written(), !c.ok) << c.port;
    if (!c.ok) {
      EXPECT_EQ(w.status(), c.status) << c.port;
      EXPECT_EQ(w.body(), c.body) << c.port;
    }
    if (!asked.empty()) {
      EXPECT_EQ(asked, std::vector<std::string>{"tcp:" + std::to_string(c.port)});
    }
  }
}

TEST_F(PreferencesTest, ListsAreStoredAsTextAndReinstalledOnlyWhenTheTextChanges) {
  StartPreferences();
  const Caller caller = SignIn(kAllSettings);
  const std::string upper = "SHA256:" + std::string("AB:") + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "0F:";
    return s;
  }() + "CD";
  const json body = {
      {"firewallGatewayRoutes", {{{"sourceNetwork", "eth0"}, {"destinationNetwork", "eth1"}}}},
      {"firewallPortForwardings",
       {{{"name", "web;1"},
         {"sourcePort", 8080},
         {"protocol", "tcp"},
         {"destination", {{"ip", "192.0.2.10"}, {"port", 80}}}}}},
      {"firewallOneToOneNatRules", {{{"mappedIp", "192.0.2.20"}, {"destinationIp", "192.0.2.21"}}}},
      {"firewallVncGateways",
       {{{"name", "vnc|a"},
         {"credentials", {{"username", "u"}, {"password", "p;w"}}},
         {"destination", {{"ip", "192.0.2.30"}, {"port", 5900}}}}}},
      {"firewallRdpGateways",
       {{{"name", "rdp"},
         {"credentials", {{"username", "admin"}, {"password", "secret"}}},
         {"destination", {{"ip", "192.0.2.40"}, {"port", 0}}},
         {"certificateSHA256", upper}},
        {{"name", "plain"},
         {"destination", {{"ip", "192.0.2.41"}, {"port", 3390}}},
         {"certificateSHA256", ""}}}},
      {"vpnManualRoutes", {{{"ip", "192.0.2.0"}, {"mask", "24"}}}},
      {"vpnWhitelistRanges", {{{"start", "192.0.2.1"}, {"end", "192.0.2.9"}}}},
      {"vpnWebBookmarks", {{{"name", "wiki"}, {"url", "http://192.0.2.5/a;b"}}}},
      {"vpnNetworkInterfaces",
       {{{"name", " eth0 "}, {"enabled", true}},
        {{"name", "eth1"}, {"enabled", false}},
        {{"enabled", false}},
        {{"name", "wlan0"}, {"interfaceName", "wlan0"}, {"enabled", true}, {"subnets", json::array()}}}},
  };
  ASSERT_EQ(Post(body, caller).status, 200);
  EXPECT_EQ(rules().Calls(),
            (std::vector<std::string>{"reset-gateway-routes", "init-gateway-routes", "reset-port-forwarding",
                                      "init-port-forwarding", "replace-nat"}));
  const prefs::Values v = values();
  EXPECT_EQ(v.FirewallGatewayRoutes, "eth0;eth1");
  EXPECT_EQ(v.FirewallPortForwardings, "web\\;1;8080;tcp;192.0.2.10:80");
  EXPECT_EQ(v.FirewallOneToOneNatRules, "192.0.2.20;192.0.2.21");
  EXPECT_EQ(v.VpnManualRoutes, "192.0.2.0/24");
  EXPECT_EQ(v.VpnWhitelistRanges, "192.0.2.1-192.0.2.9");
  EXPECT_EQ(v.VpnWebBookmarks, "wiki;http://192.0.2.5/a\\;b");
  EXPECT_EQ(v.VpnEnabledNetworkInterfaces, "eth0|wlan0");
  // Gateway passwords are encrypted under the device's key; the lists read
  // back whole, with the fingerprint in its canonical form.
  EXPECT_EQ(v.FirewallVncGateways.find("p;w"), std::string::npos);
  const auto vnc = prefs::ParseVncGatewayList(v.FirewallVncGateways, kDeviceKey);
  ASSERT_EQ(vnc.size(), 1u);
  EXPECT_EQ(vnc[0].Name, "vnc|a");
  EXPECT_EQ(vnc[0].Credentials.Password, "p;w");
  const auto rdp = prefs::ParseRdpGatewayList(v.FirewallRdpGateways, kDeviceKey);
  ASSERT_EQ(rdp.size(), 2u);
  std::string canonical = "ab";
  for (int i = 0; i < 30; ++i) canonical += "0f";
  canonical += "cd";
  EXPECT_EQ(rdp[0].CertificateSHA256, canonical);
  EXPECT_EQ(rdp[0].Credentials.Password, "secret");
  EXPECT_EQ(rdp[1].CertificateSHA256, "");
  // The vault holds the stored texts.
  EXPECT_EQ(*store().Secret("vnc-gateways"), v.FirewallVncGateways);
  EXPECT_EQ(*store().Secret("rdp-gateways"), v.FirewallRdpGateways);

  // The same lists again: no reinstallation, no vault write.
  ASSERT_TRUE(store().PutSecret("vnc-gateways", "marker"));
  ASSERT_TRUE(store().PutSecret("rdp-gateways", "marker"));
  ASSERT_EQ(Post(body, caller).status, 200);
  EXPECT_EQ(rules().Calls().size(), 5u);
  EXPECT_EQ(*store().Secret("vnc-gateways"), "marker");
  EXPECT_EQ(*store().Secret("rdp-gateways"), "marker");
  EXPECT_EQ(values(), v);

  // Empty lists clear them.
  ASSERT_EQ(
      Post({{"firewallGatewayRoutes", json::array()}, {"firewallVncGateways", json::array()}}, caller).status,
      200);
  EXPECT_EQ(values().FirewallGatewayRoutes, "");
  EXPECT_EQ(values().FirewallVncGateways, "");
  EXPECT_EQ(*store().Secret("vnc-gateways"), "");
}

TEST_F(PreferencesTest, FailuresAfterTheChecksKeepEarlierChangesUnsaved) {
  StartPreferences({.features = [](foundation::features::Features& f) { f.Apn = true; }});
  const Caller caller = SignIn(kAllSettings);
  const std::string file = ReadFile(preferences_->fileName);

  rules().SetNatResult(Fail("iptables: resource busy"));
  Reply reply =
      Post({{"connectionsEnabled", false},
            {"firewallOneToOneNatRules", {{{"mappedIp", "192.0.2.20"}, {"destinationIp", "192.0.2.21"}}}},
            {"vpnEnabled", false}},
           caller);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Error updating 1:1 NAT\n");
  EXPECT_FALSE(values().ConnectionsEnabled);  // an earlier step stays in memory
  EXPECT_TRUE(values().VpnEnabled);           // a later one never ran
  EXPECT_EQ(values().FirewallOneToOneNatRules, "");
  EXPECT_EQ(ReadFile(preferences_->fileName), file);
  rules().SetNatResult(Ok());

  rules().SetApnResult(Fail("nmcli: no such connection"));
  reply = Post({{"mobileDataApn", "internet"}, {"autoRebootEnabled", true}}, caller);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Error setting APN\n");
  EXPECT_EQ(rules().ApnSeen(), std::vector<std::string>{"internet"});
  EXPECT_EQ(values().MobileDataApn, "internet");
  EXPECT_FALSE(values().AutoRebootEnabled);
  rules().SetApnResult(Ok());

  // The file cannot be written: a directory stands in its place.
  std::filesystem::remove(preferences_->fileName);
  std::filesystem::create_directories(preferences_->fileName);
  reply = Post({{"autoRebootEnabled", true}}, caller);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Error saving data\n");
  EXPECT_TRUE(UpdateAudits().empty());
}

TEST_F(PreferencesTest, TheDhcpGroupAppliesTogetherAndRestoresOnFailure) {
  StartPreferences({.preferences = [](prefs::Preferences& p) { p.DhcpServerEnabled = true; },
                    .features = [](foundation::features::Features& f) { f.DhcpServer = true; }});
  const Caller caller = SignIn({"network.manage"});
  const json rule = {{"network", "eth1"},
                     {"range", {{"start", "192.0.2.100"}, {"end", "192.0.2.200"}}},
                     {"gateway", "192.0.2.1"},
                     {"dns", {"192.0.2.1"}}};
  ASSERT_EQ(Post({{"dhcpServerRules", {rule}}}, caller).status, 200);
  EXPECT_TRUE(values().DhcpServerEnabled);
  const std::string rules_text = values().DhcpServerRules;
  EXPECT_FALSE(rules_text.empty());
  // An empty rule list alone turns the server off; with the switch on it
  // stays on.
  ASSERT_EQ(Post({{"dhcpServerRules", json::array()}, {"dhcpServerEnabled", true}}, caller).status, 200);
  EXPECT_TRUE(values().DhcpServerEnabled);
  ASSERT_EQ(Post({{"dhcpServerRules", json::array()}}, caller).status, 200);
  EXPECT_FALSE(values().DhcpServerEnabled);
  // The applier sees the new values.
  EXPECT_EQ(rules().DhcpSeen(), (std::vector<std::string>{"true#" + rules_text + "#", "true##", "false##"}));

  rules().SetDhcpResult(Fail("dnsmasq failed"));
  const json reservation = {
      {"macAddress", "02:00:00:00:00:01"}, {"ip", "192.0.2.150"}, {"hostname", "cam"}, {"leaseTime", "12h"}};
  const Reply reply = Post(
      {{"dhcpServerEnabled", true}, {"dhcpServerRules", {rule}}, {"dhcpServerReservations", {reservation}}},
      caller);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Error setting DHCP server\n");
  EXPECT_FALSE(values().DhcpServerEnabled);
  EXPECT_EQ(values().DhcpServerRules, "");
  EXPECT_EQ(values().DhcpServerReservations, "");
}

TEST_F(PreferencesTest, TheTimeServiceGetsTheMissingFieldsFromItsState) {
  StartPreferences({.features = [](foundation::features::Features& f) { f.NtpServer = true; }});
  const Caller caller = SignIn({"system-settings.manage"});
  rules().SetNtpState(NtpState{.backend = "chrony",
                               .clientEnabled = true,
                               .clientMode = "manual-servers",
                               .clientServers = {"192.0.2.1", "ntp.example"},
                               .serverEnabled = false});
  ASSERT_EQ(Post({{"ntpServerEnabled", true}}, caller).status, 200);
  ASSERT_EQ(Post({{"ntpClientMode", "auto"}}, caller).status, 200);
  ASSERT_EQ(Post({{"ntpClientServers", {" [::1] ", "::1", "pool.example."}}}, caller).status, 200);
  ASSERT_EQ(Post({{"ntpClientMode", "manual"}, {"ntpClientServers", json::array()}}, caller).status, 200);
  const auto calls = rules().NtpCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].mode, "manual-servers");
  EXPECT_EQ(calls[0].servers, (std::vector<std::string>{"192.0.2.1", "ntp.example"}));
  EXPECT_EQ(calls[0].serverEnabled, std::optional<bool>(true));
  EXPECT_EQ(calls[1].mode, "auto");
  EXPECT_EQ(calls[1].servers, (std::vector<std::string>{"192.0.2.1", "ntp.example"}));
  EXPECT_EQ(calls[1].serverEnabled, std::nullopt);
  EXPECT_EQ(calls[2].mode, "manual-servers");
  EXPECT_EQ(calls[2].servers, (std::vector<std::string>{"::1", "pool.example."}));
  EXPECT_EQ(calls[3].servers, std::vector<std::string>{});
  EXPECT_EQ(rules().Calls(),
            (std::vector<std::string>{"ntp-state", "ntp", "ntp-state", "ntp", "ntp-state", "ntp", "ntp"}));
  EXPECT_TRUE(values().NtpServerEnabled);

  struct Case {
    std::function<void()> arrange;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {[&] { rules().SetNtpState(Fail("systemctl: timed out")); }, 500, "Error reading NTP state\n"},
      {[&] {
         rules().SetNtpState(NtpState{.clientMode = "auto"});
         rules().SetNtpResult(
             Fail(Error("invalid NTP configuration: x", std::string(kErrInvalidNtpConfiguration))));
       },
       400, "Invalid NTP configuration\n"},
      {[&] { rules().SetNtpResult(Fail("NTPsec restart failed")); }, 500, "Error setting NTP\n"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const Reply reply = Post({{"ntpServerEnabled", false}}, caller);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(values().NtpServerEnabled) << c.body;
  }
}

TEST_F(PreferencesTest, FeatureGroupsThatAreOffIgnoreTheirKeys) {
  StartPreferences();
  const Caller caller = SignIn({"network.manage", "system-settings.manage"});
  const prefs::Values before = values();
  const json body = {{"mobileDataApn", "internet"},
                     {"ntpServerEnabled", true},
                     {"dhcpServerEnabled", true},
                     {"dhcpServerRules", {nullptr}}};
  EXPECT_EQ(Post(body, caller).status, 200);
  EXPECT_EQ(values(), before);
  EXPECT_TRUE(rules().Calls().empty());
  EXPECT_EQ(Post(body, SignIn({"system-settings.manage"})).status, 403);
}

TEST_F(PreferencesTest, TheUpdaterChannelFollowsDeveloperMode) {
  StartPreferences();
  const Caller caller = SignIn({"developer.manage"});
  struct Step {
    json body;
    std::string channel;
    bool developer;
  };
  const std::vector<Step> steps = {
      {{{"updaterChannel", "beta"}}, "stable", false},
      {{{"developerModeEnabled", true}, {"updaterChannel", "beta"}}, "beta", true},
      {{{"updaterChannel", "alpha"}}, "alpha", true},
      {{{"developerModeEnabled", false}, {"updaterChannel", "beta"}}, "stable", false},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(Post(s.body, caller).status, 200) << s.body.dump();
    EXPECT_EQ(values().UpdaterChannel, s.channel) << s.body.dump();
    EXPECT_EQ(values().DeveloperModeEnabled, s.developer) << s.body.dump();
  }
  EXPECT_EQ(fakes_.updater->Channels(), (std::vector<std::string>{"beta", "alpha", "stable"}));
}

TEST_F(PreferencesTest, LegacyModeStoresTheSettingsPasswordWithoutCapabilitiesVaultOrAudit) {
  StartPreferences({.mode = Mode::kLegacy});
  const Reply reply = Post(
      {{"settingsPassword", "Legacy pass 1"}, {"connectionsPassword", "Conn pass 1"}, {"vpnEnabled", false}},
      {});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const prefs::Values v = values();
  EXPECT_TRUE(v.SettingsPassword.starts_with("$2b$10$")) << v.SettingsPassword;
  EXPECT_TRUE(foundation::crypto::CheckPasswordHash("Legacy pass 1", v.SettingsPassword));
  EXPECT_TRUE(foundation::crypto::CheckPasswordHash("Conn pass 1", v.ConnectionsPassword));
  EXPECT_FALSE(v.VpnEnabled);
  EXPECT_EQ(ReadFile(preferences_->fileName).find("Legacy pass 1"), std::string::npos);
  // Once the settings password is required, an anonymous caller is refused.
  ASSERT_EQ(Post({{"settingsRequireAuth", true}}, {}).status, 200);
  EXPECT_TRUE(values().SettingsRequireAuth);
  EXPECT_EQ(Post({{"vpnEnabled", true}}, {}).status, 401);
  EXPECT_FALSE(values().VpnEnabled);
}

// A writer blocked half-way through its changes holds every other writer
// back: the record ends with one request's values, never a mix.
TEST_F(PreferencesTest, ConcurrentWritersDoNotInterleave) {
  StartPreferences({.features = [](foundation::features::Features& f) { f.Apn = true; }});
  const Caller caller = SignIn(kAllSettings);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  const auto releaseFirst = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  rules().SetCallHook([&](const std::string& call) {
    if (call != "init-apn") return;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::atomic<bool> secondDone{false};
  {
    // Released on every way out, so that no thread is left waiting.
    std::jthread first([&] {
      EXPECT_EQ(
          Post({{"connectionsEnabled", false}, {"mobileDataApn", "a"}, {"autoRebootEnabled", false}}, caller)
              .status,
          200);
    });
    struct OnExit {
      std::function<void()> run;
      ~OnExit() { run(); }
    } guard{releaseFirst};
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, testing::test_support::Scaled(10s), [&] { return entered; }));
    }
    std::jthread second([&] {
      EXPECT_EQ(Post({{"connectionsEnabled", true}, {"autoRebootEnabled", true}}, caller).status, 200);
      secondDone = true;
    });
    // The second request has had time to reach the server, where it must
    // wait for the first.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(secondDone.load());
    releaseFirst();
  }
  EXPECT_TRUE(secondDone.load());
  EXPECT_TRUE(values().ConnectionsEnabled);
  EXPECT_TRUE(values().AutoRebootEnabled);
}

}  // namespace
}  // namespace lumora::app::preferences_endpoint
