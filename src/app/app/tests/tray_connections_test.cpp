// The native connections the tray lists: the direct-session registry, the
// peer names, the one sorted list of every source, and the disconnect of a
// listed session with its audit record.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/records.hpp"
#include "app/app/tray_connection.hpp"
#include "app/app/tray_display_name.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lumora::testing::app_fakes::FakeComponents;
using lumora::testing::app_fakes::FakeVpnController;
using lumora::testing::app_fakes::FakeWebrtcSessions;
using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestCloud;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::chrono::milliseconds kDeadline = lumora::testing::test_support::Scaled(10s);

// Fixed instants of the sessions the fakes hold.
const TimePoint kT1 = std::chrono::system_clock::from_time_t(1'700'000'000);
const TimePoint kT2 = kT1 + 5s;

// Public: the cases of a table reach the fixture through a reference.
class TrayConnectionsTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto started = TestCloud::Start();
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(started).value();
    cloud_->SetDefault([](const RecordedRequest&) { return Reply{200, "{}"}; });
    char tmpl[] = "/tmp/lumora-tray-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    auto setup = std::make_shared<foundation::setup::Setup>((dir_ / ".setup.env").string(), dir_.string());
    setup->DataPath = dir_.string();
    setup->RestfulApiUrl = cloud_->HttpsUrl() + "/";
    setup->SslEnabled = false;
    auto preferences = std::make_shared<foundation::preferences::Preferences>();
    preferences->fileName = (dir_ / ".preferences.env").string();
    device_ = std::make_shared<foundation::device::Device>((dir_ / ".device.env").string());
    auto features = std::make_shared<foundation::features::Features>((dir_ / ".features.env").string());
    Options options;
    options.caFile = cloud_->CaFile();
    options.checkRequestsInterval = 1h;
    options.checkRequestsFallbackPeriod = 1h;
    options.installLogCapture = false;
    context_.records = {
        .application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
        .setup = setup,
        .preferences = preferences,
        .device = device_,
        .features = features,
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = false, .serving = false};
    auto made = lumora::testing::app_fakes::NewApp(context_, fakes_.Make(), options);
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::move(made).value();
    ASSERT_TRUE(fakes_.vpn);
    vpn_ = fakes_.vpn.get();
    webrtc_ = fakes_.webrtc.get();
  }

  void TearDown() override {
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The listed session of that kind, direction and id.
  std::optional<TrayConnection> Listed(std::string_view kind, std::string_view direction, std::int64_t id) {
    for (const TrayConnection& c : app_->TrayConnections()) {
      if (c.Kind == kind && c.Direction == direction && c.ID == id) return c;
    }
    return std::nullopt;
  }

  std::vector<testing::app_fakes::FakeAccessControl::Audit> Audits() {
    return fakes_.accessControl->Audits();
  }

  std::unique_ptr<TestCloud> cloud_;
  fs::path dir_;
  std::shared_ptr<foundation::device::Device> device_;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  FakeComponents fakes_;
  std::shared_ptr<App> app_;
  FakeVpnController* vpn_ = nullptr;
  FakeWebrtcSessions* webrtc_ = nullptr;
};

TEST(TrayDisplayNameTest, CleansNamesFromOutside) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string eighty(80, 'a');
  const std::vector<Case> cases = {
      {"plain", "Ann", "Ann"},
      {"empty", "", ""},
      {"only blanks", " \t\r\n ", ""},
      {"control characters, tabs and line feeds",
       "  ann\tde\x01vries\r\nsupport\x7f"
       "desk ",
       "ann de vries support desk"},
      {"C1 control (U+0085) and no-break space",
       "a\xc2\x85"
       "b\xc2\xa0"
       "c",
       "a b c"},
      {"format characters: zero-width space, joiner, BOM, bidi override",
       "ann\xe2\x80\x8b"
       "bob\xe2\x80\x8d\xef\xbb\xbf"
       "eve\xe2\x80\xae",
       "ann bob eve"},
      {"other scripts stay", "M\xc3\xbcller \xe5\xb1\xb1\xe7\x94\xb0",
       "M\xc3\xbcller \xe5\xb1\xb1\xe7\x94\xb0"},
      {"cut to 80 code points", eighty + "bcd", eighty},
      // Multi-byte characters count once: 81 of them cut to 80.
      {"cut counts code points",
       [] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"the cut comes after the spaces are joined", std::string(40, 'x') + "\t\t\t\t" + std::string(50, 'y'),
       std::string(40, 'x') + " " + std::string(39, 'y')},
      {"no space is left as the last after the cut", std::string(79, 'x') + " \x01 y", std::string(79, 'x')},
      {"bytes that are not UTF-8",
       "ann\xff\xfe"
       "bob\xc3",
       "ann\xef\xbf\xbd\xef\xbf\xbd"
       "bob\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trayDisplayName(c.in), c.out);
  }
}

TEST_F(TrayConnectionsTest, DirectSessionsGetNewNegativeIdsAndFollowTheirTunnel) {
  const std::int64_t first = app_->addTrayDirectSession("ann\t\x01 smith", {});
  const std::int64_t second = app_->addTrayDirectSession("192.0.2.7", {});
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, -2);
  auto listed = Listed(kTrayKindWebrtcLocal, kTrayDirectionIncoming, -1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Peer, "ann smith");
  EXPECT_EQ(listed->State, kTrayStateConnecting);
  EXPECT_NE(listed->StartedAt, TimePoint{});
  EXPECT_EQ(app_->controlConnectionCount(), 2u);

  // The first one's tunnel connects; then both WebSockets end.
  app_->updateTrayDirectSession(first, true);
  app_->updateTrayDirectSession(-9, true);  // unknown: ignored
  EXPECT_EQ(Listed(kTrayKindWebrtcLocal, kTrayDirectionIncoming, -1)->State, kTrayStateConnected);
  app_->removePendingTrayDirectSession(first);
  app_->removePendingTrayDirectSession(second);
  EXPECT_TRUE(Listed(kTrayKindWebrtcLocal, kTrayDirectionIncoming, -1));
  EXPECT_FALSE(Listed(kTrayKindWebrtcLocal, kTrayDirectionIncoming, -2));
  // Its tunnel closes.
  app_->updateTrayDirectSession(first, false);
  EXPECT_FALSE(Listed(kTrayKindWebrtcLocal, kTrayDirectionIncoming, -1));
  EXPECT_EQ(app_->controlConnectionCount(), 0u);

  // Ids are never reused.
  EXPECT_EQ(app_->addTrayDirectSession("eve", {}), -3);
}

TEST_F(TrayConnectionsTest, ControlConnectionCountAddsTheBrokeredTunnels) {
  webrtc_->Add(11, {.startedAt = kT1});
  webrtc_->Add(12, {.startedAt = kT1});
  (void)app_->addTrayDirectSession("ann", {});
  EXPECT_EQ(app_->controlConnectionCount(), 3u);
}

TEST_F(TrayConnectionsTest, IncomingPeersComeFromTheLastPoll) {
  auto request = [](std::int64_t id, std::int64_t user, std::optional<std::string> name, std::string type) {
    return incomingRequest{.id = id, .userId = user, .userName = std::move(name), .type = std::move(type)};
  };
  app_->rememberTrayPeers({
      request(7, 7, std::nullopt, "webrtc"),
      request(8, 3, "  ann\u200b\tlee ", "vpn"),
      request(9, 0, "", "local-admin-recovery"),
      request(10, 4, "update user", "update"),  // not a session
      request(0, 5, "no id", "webrtc"),
      request(-2, 5, "negative id", "vpn"),
  });
  struct Case {
    std::int64_t id;
    std::string peer;
  };
  for (const Case& c : std::vector<Case>{{7, "User #7"},
                                         {8, "ann lee"},
                                         {9, "Remote peer"},
                                         {10, "Remote peer"},
                                         {0, "Remote peer"},
                                         {-2, "Remote peer"},
                                         {99, "Remote peer"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(app_->trayIncomingPeer(c.id), c.peer);
  }
  // A later poll replaces the whole table.
  app_->rememberTrayPeers({request(8, 3, "bob", "webrtc")});
  EXPECT_EQ(app_->trayIncomingPeer(7), "Remote peer");
  EXPECT_EQ(app_->trayIncomingPeer(8), "bob");
}

TEST_F(TrayConnectionsTest, DeviceIdentityIsTheDeviceIdAndTheCleanedHostName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(app_->trayDeviceIdentity(), std::make_pair(std::int32_t{0}, trayDisplayName(host)));
  device_->Id = 42;
  EXPECT_EQ(app_->trayDeviceIdentity().first, 42);
}

TEST_F(TrayConnectionsTest, OneSortedListOfEverySource) {
  app_->rememberTrayPeers(
      {{.id = 5, .userId = 2, .userName = "ann", .type = "webrtc"}, {.id = 3, .userId = 9, .type = "vpn"}});
  webrtc_->Add(5, {.startedAt = kT1, .connected = true});
  webrtc_->Add(4, {.startedAt = kT2, .connected = false});
  vpn_->AddServerConnection(3, {.startedAt = kT1, .clientAttached = true});
  vpn_->AddServerConnection(2, {.startedAt = kT2, .clientAttached = false});
  vpn_->SetClientConnection(json{{"connectionId", 42}, {"deviceId", 7}, {"deviceName", "plant"}}, kT2);
  vpn_->SetConnected(true, true);
  (void)app_->addTrayDirectSession("eve", {});
  (void)app_->addTrayDirectSession("mallory", {});

  struct Row {
    std::int64_t id;
    std::string direction, kind, peer, state;
    TimePoint startedAt;
  };
  std::vector<Row> rows;
  for (const TrayConnection& c : app_->TrayConnections())
    rows.push_back({c.ID, c.Direction, c.Kind, c.Peer, c.State, c.StartedAt});
  ASSERT_EQ(rows.size(), 7u);
  const std::vector<std::tuple<std::int64_t, std::string, std::string, std::string, std::string>> want = {
      {2, "incoming", "vpn", "Remote peer", "Connecting"},
      {3, "incoming", "vpn", "User #9", "Connected"},
      {4, "incoming", "webrtc", "Remote peer", "Connecting"},
      {5, "incoming", "webrtc", "ann", "Connected"},
      {-2, "incoming", "webrtc-local", "mallory", "Connecting"},
      {-1, "incoming", "webrtc-local", "eve", "Connecting"},
      {42, "outgoing", "vpn", "plant (#7)", "Connected"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::tie(rows[i].id, rows[i].direction, rows[i].kind, rows[i].peer, rows[i].state), want[i]);
  }
  EXPECT_EQ(rows[1].startedAt, kT1);
  EXPECT_EQ(rows[2].startedAt, kT2);
  EXPECT_EQ(rows[6].startedAt, kT2);
}

TEST_F(TrayConnectionsTest, TheOutgoingVpnPeerFallsBackStepByStep) {
  struct Case {
    const char* name;
    json record;
    std::string peer;  // empty: nothing listed
  };
  const std::vector<Case> cases = {
      {"name and device id", {{"connectionId", 9}, {"deviceId", 42}, {"deviceName", "plant"}}, "plant (#42)"},
      {"device id only", {{"connectionId", 9}, {"deviceId", 42}, {"deviceName", ""}}, "Device #42"},
      {"name only", {{"connectionId", 9}, {"deviceName", " plant\n2 "}}, "plant 2"},
      {"server address", {{"connectionId", 9}, {"deviceId", 0}, {"serverIp", "10.77.0.1"}}, "10.77.0.1"},
      {"nothing known", {{"connectionId", 9}, {"deviceName", "\u200b"}}, "Remote runtime"},
      {"members of other types",
       {{"connectionId", 9}, {"deviceId", "42"}, {"deviceName", 5}},
       "Remote runtime"},
      {"no connection id", {{"deviceId", 42}}, ""},
      {"connection id 0", {{"connectionId", 0}, {"deviceId", 42}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vpn_->SetClientConnection(c.record, kT1);
    const auto listed = Listed(kTrayKindVpn, kTrayDirectionOutgoing, 9);
    if (c.peer.empty()) {
      EXPECT_THAT(app_->TrayConnections(), IsEmpty());
      continue;
    }
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->Peer, c.peer);
    EXPECT_EQ(listed->State, kTrayStateConnecting);  // the client is not connected
    EXPECT_EQ(listed->StartedAt, kT1);
  }
}

TEST_F(TrayConnectionsTest, AClientStartInProgressIsListedUntilTheRecordExists) {
  const auto start = app_->tryBeginVpnClientStart(9);
  ASSERT_TRUE(start);
  auto listed = Listed(kTrayKindVpn, kTrayDirectionOutgoing, 9);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Peer, "Remote runtime");
  EXPECT_EQ(listed->State, kTrayStateConnecting);
  EXPECT_EQ(listed->StartedAt, start->startedAt);

  // Once the controller holds the record, that is what is listed, once.
  vpn_->SetClientConnection(json{{"connectionId", 9}, {"deviceName", "plant"}}, kT2);
  vpn_->SetConnected(false, true);
  ASSERT_EQ(app_->TrayConnections().size(), 1u);
  listed = Listed(kTrayKindVpn, kTrayDirectionOutgoing, 9);
  EXPECT_EQ(listed->Peer, "plant");
  EXPECT_EQ(listed->State, kTrayStateConnected);
  EXPECT_EQ(listed->StartedAt, kT2);
  app_->finishVpnClientStart(9);
}

// Each source's session is ended through its own owner, with one audit
// record of the outcome.
TEST_F(TrayConnectionsTest, DisconnectEndsTheListedSessionAndAuditsIt) {
  struct Case {
    const char* name;
    // Makes the session; returns the record to disconnect.
    std::function<TrayConnection(TrayConnectionsTest&)> make;
    bool stopped;
    std::string err;  // empty: none
    std::string audit;
    std::function<void(TrayConnectionsTest&)> check;
  };
  auto listed = [](std::string_view kind, std::string_view direction, std::int64_t id) {
    return [=](TrayConnectionsTest& t) {
      auto c = t.Listed(kind, direction, id);
      EXPECT_TRUE(c) << kind << " " << direction << " " << id << " is not listed";
      return c.value_or(TrayConnection{});
    };
  };
  auto closes = std::make_shared<int>(0);
  auto webrtcCloses = std::make_shared<std::vector<std::string>>();
  std::optional<App::VpnClientStart> start;
  const std::vector<Case> cases = {
      {"direct session",
       [&, closes](TrayConnectionsTest& t) {
         const std::int64_t id = t.app_->addTrayDirectSession("ann", [closes] { ++*closes; });
         return listed(kTrayKindWebrtcLocal, kTrayDirectionIncoming, id)(t);
       },
       true, "", "success",
       [closes](TrayConnectionsTest& t) {
         EXPECT_EQ(*closes, 1);
         EXPECT_EQ(t.app_->controlConnectionCount(), 0u);
       }},
      {"brokered tunnel",
       [&, webrtcCloses](TrayConnectionsTest& t) {
         t.webrtc_->Add(7, {.startedAt = kT1, .closeHook = [webrtcCloses](const Status& err) {
                              webrtcCloses->push_back(err ? "none" : err.error().message());
                            }});
         return listed(kTrayKindWebrtc, kTrayDirectionIncoming, 7)(t);
       },
       true, "", "success",
       [webrtcCloses](TrayConnectionsTest& t) {
         EXPECT_THAT(t.webrtc_->SessionRemovals(), ElementsAre(7));
         EXPECT_THAT(*webrtcCloses, ElementsAre("none"));
       }},
      {"VPN server session",
       [&](TrayConnectionsTest& t) {
         t.vpn_->AddServerConnection(7, {.startedAt = kT1, .clientAttached = true});
         t.vpn_->SetConnected(true, false);
         return listed(kTrayKindVpn, kTrayDirectionIncoming, 7)(t);
       },
       true, "", "success",
       [](TrayConnectionsTest& t) {
         EXPECT_THAT(t.vpn_->SessionStops(), ElementsAre("server:7"));
         // The cloud service hears that this side of the connection is gone.
         EXPECT_EQ(t.cloud_->Requests("DELETE", "/connections/7/device").size(), 1u);
       }},
      {"VPN client connection",
       [&](TrayConnectionsTest& t) {
         t.vpn_->SetClientConnection(json{{"connectionId", 7}}, kT1);
         t.vpn_->SetConnected(false, true);
         return listed(kTrayKindVpn, kTrayDirectionOutgoing, 7)(t);
       },
       true, "", "success",
       [](TrayConnectionsTest& t) {
         EXPECT_THAT(t.vpn_->SessionStops(), ElementsAre("client:7"));
         EXPECT_TRUE(t.cloud_->Requests("DELETE", "/connections/7/device").empty());
       }},
      {"VPN client start in progress",
       [&](TrayConnectionsTest& t) {
         start = t.app_->tryBeginVpnClientStart(7);
         EXPECT_TRUE(start);
         return listed(kTrayKindVpn, kTrayDirectionOutgoing, 7)(t);
       },
       true, "", "success",
       [&](TrayConnectionsTest& t) {
         ASSERT_TRUE(start);
         EXPECT_TRUE(start->ctx.stop_requested());
         EXPECT_THAT(t.vpn_->SessionStops(), IsEmpty());
         t.app_->finishVpnClientStart(7);
       }},
      {"VPN client disconnect that fails",
       [&](TrayConnectionsTest& t) {
         t.vpn_->SetClientConnection(json{{"connectionId", 7}}, kT1);
         t.vpn_->FailDisconnect(Fail("edge did not stop"));
         return listed(kTrayKindVpn, kTrayDirectionOutgoing, 7)(t);
       },
       true,
       "edge did not stop",
       "error",
       {}},
      {"unknown kind",
       [](TrayConnectionsTest&) {
         return TrayConnection{.ID = 7, .Direction = "incoming", .Kind = "ssh", .StartedAt = kT1};
       },
       false,
       "unsupported native connection",
       "error",
       {}},
      {"outgoing tunnel",
       [](TrayConnectionsTest&) {
         return TrayConnection{.ID = 7, .Direction = "outgoing", .Kind = "webrtc", .StartedAt = kT1};
       },
       false,
       "unsupported native connection",
       "error",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh App for each case.
    TearDown();
    fakes_ = FakeComponents();
    SetUp();
    const TrayConnection target = c.make(*this);
    const TrayDisconnectResult result = app_->DisconnectTrayConnection(target);
    EXPECT_EQ(result.stopped, c.stopped);
    EXPECT_EQ(result.err ? std::string() : result.err.error().message(), c.err);
    const auto audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].actorUsername, "local-tray");
    EXPECT_EQ(audits[0].action, "tray.connection.disconnect");
    EXPECT_EQ(audits[0].resource, "connection/" + target.Kind + "/" + std::to_string(target.ID));
    EXPECT_EQ(audits[0].result, c.audit);
    EXPECT_EQ(audits[0].metadata,
              (json{{"connectionId", target.ID}, {"direction", target.Direction}, {"kind", target.Kind}}));
    if (c.check) c.check(*this);
    if (c.stopped) {
      EXPECT_FALSE(Listed(target.Kind, target.Direction, target.ID)) << "still listed";
    }
  }
}

// A record that names no listed session, or a session that has since been
// replaced by another with the same id, stops nothing and records nothing.
TEST_F(TrayConnectionsTest, DisconnectOfASessionNoLongerListedDoesNothing) {
  webrtc_->Add(7, {.startedAt = kT2});
  vpn_->AddServerConnection(7, {.startedAt = kT2});
  vpn_->SetClientConnection(json{{"connectionId", 7}}, kT2);
  const std::int64_t direct = app_->addTrayDirectSession("ann", {});
  const TrayConnection directListed = *Listed(kTrayKindWebrtcLocal, kTrayDirectionIncoming, direct);
  ASSERT_TRUE(app_->disconnectTrayDirectSession(direct));

  const std::vector<TrayConnection> stale = {
      {.ID = 7, .Direction = "incoming", .Kind = "webrtc", .StartedAt = kT1},
      {.ID = 7, .Direction = "incoming", .Kind = "vpn", .StartedAt = kT1},
      {.ID = 7, .Direction = "outgoing", .Kind = "vpn", .StartedAt = kT1},
      {.ID = 8, .Direction = "incoming", .Kind = "webrtc", .StartedAt = kT2},
      directListed,
      {.ID = 0, .Direction = "incoming", .Kind = "webrtc", .StartedAt = kT2},
  };
  for (const TrayConnection& c : stale) {
    SCOPED_TRACE(c.Kind + " " + c.Direction + " " + std::to_string(c.ID));
    const TrayDisconnectResult result = app_->DisconnectTrayConnection(c);
    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(result.err);
  }
  EXPECT_THAT(Audits(), IsEmpty());
  EXPECT_THAT(webrtc_->SessionRemovals(), IsEmpty());
  EXPECT_THAT(vpn_->SessionStops(), IsEmpty());
  EXPECT_EQ(app_->TrayConnections().size(), 3u);
  EXPECT_FALSE(app_->disconnectTrayDirectSession(direct));
}

// Closing a direct session's tunnel reports back to the registry: the close
// runs after the registry's lock is released.
TEST_F(TrayConnectionsTest, ACloseThatCallsBackIntoTheRegistryDoesNotDeadlock) {
  std::shared_ptr<App> app = app_;
  std::int64_t id = 0;
  std::atomic<bool> closed{false};
  id = app->addTrayDirectSession("ann", [&] {
    app->updateTrayDirectSession(id, false);
    (void)app->TrayConnections();
    closed = true;
  });
  app->updateTrayDirectSession(id, true);
  const TrayConnection listed = *Listed(kTrayKindWebrtcLocal, kTrayDirectionIncoming, id);

  std::optional<TrayDisconnectResult> result;
  std::thread worker([&] { result = app->DisconnectTrayConnection(listed); });
  // A deadlock ends the program here (the thread cannot be joined).
  ASSERT_TRUE(lumora::testing::test_support::Eventually([&] { return closed.load(); }, kDeadline))
      << "the close did not return";
  worker.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->stopped);
  EXPECT_EQ(app->controlConnectionCount(), 0u);
}

TEST_F(TrayConnectionsTest, AStoppedSessionUpdatesTheOpenBrowserPages) {
  auto page = std::make_shared<lumora::testing::app_fakes::CapturingConnection>();
  app_->addBrowserClient(foundation::safe_websocket::SafeWebSocket::New(page));
  auto infos = [&] {
    int n = 0;
    for (const std::string& text : page->Texts()) {
      const json message = json::parse(text, nullptr, false);
      if (message.is_object() && message.value("command", "") == "info") ++n;
    }
    return n;
  };
  // Nothing stopped: no update.
  (void)app_->DisconnectTrayConnection({.ID = 7, .Direction = "incoming", .Kind = "ssh"});
  webrtc_->Add(7, {.startedAt = kT1});
  (void)app_->DisconnectTrayConnection(*Listed(kTrayKindWebrtc, kTrayDirectionIncoming, 7));
  ASSERT_TRUE(lumora::testing::test_support::Eventually([&] { return infos() == 1; }, kDeadline));
  EXPECT_EQ(infos(), 1);
}

TEST_F(TrayConnectionsTest, AFailedAuditIsLoggedAndLeavesTheResult) {
  lumora::testing::test_support::LogCapture logs;
  fakes_.accessControl->FailAudits(Fail("store closed"));
  webrtc_->Add(7, {.startedAt = kT1});
  const TrayDisconnectResult result =
      app_->DisconnectTrayConnection(*Listed(kTrayKindWebrtc, kTrayDirectionIncoming, 7));
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(result.err);
  EXPECT_TRUE(logs.HasLine("error", "Unable to record tray disconnect audit event"));
}

}  // namespace
}  // namespace lumora::app
