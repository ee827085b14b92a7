// The local page's browser clients over a serving App: the registry, the
// broadcasts to real WebSocket pages (one of which stops reading), the info
// message with the shareable fast-VPN networks, the VPN client start guard,
// and "/disconnect-vpn" and "/disconnect-all" of the local server.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/socket_base.hpp>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/records.hpp"
#include "app/local_access/tests/api_fixture.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "testing/test_support/test_support.hpp"
#include "vpn/vpn_log/log.hpp"
#include "webserver/webserver/webserver.hpp"
#include "webserver/websocket/tests/client.hpp"
#include "webserver/websocket/websocket.hpp"

namespace lumora::app::local_access::api_test {
namespace {

using foundation::network_records::Subnet;
using foundation::safe_websocket::SafeWebSocket;
using json = nlohmann::json;
using testing::test_support::Eventually;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;
using webserver::websocket::test_client::Client;
using webserver::websocket::test_client::ReadResult;

constexpr std::string_view kWriteError = "Error writing JSON to web socket";

// Open pages of the local browser: WebSocket connections to a server of the
// test whose writers are registered with the App in the order they arrive,
// as the page's command channel registers itself. The test plays that
// channel: it decides when a writer leaves the registry.
class Pages {
 public:
  Pages(App& app, boost::asio::io_context& io, foundation::io_threads::BlockingPool& blocking)
      : state_(std::make_shared<State>()) {
    webserver::Config config;
    config.Name = "pages";
    config.Host = "127.0.0.1";
    config.Port = webserver::websocket::test_client::FreePort();
    config.RetryFirstAvailable = true;
    webserver::Options options;
    options.handler_threads = 2;
    options.certificate_options.clock = foundation::clock::SystemClock();
    server_ = std::make_unique<webserver::WebServer>(config, io, blocking, options);
    server_->router().Handle(
        "/page", [state = state_, &app](webserver::http::ResponseWriter& w, webserver::http::Request& r) {
          (void)webserver::websocket::Upgrade(
              {}, w, r, [state, &app](Result<std::shared_ptr<webserver::websocket::Connection>> conn) {
                if (!conn) return;
                auto writer = SafeWebSocket::New(*conn);
                {
                  std::lock_guard lock(state->mu);
                  state->connections.push_back(*conn);
                  state->writers.push_back(writer);
                }
                app.addBrowserClient(writer);
                Drain(*conn);
              });
        });
    server_->Start();
  }

  ~Pages() { server_->Stop(); }

  // A new page, once its writer is registered.
  std::unique_ptr<Client> Open() {
    const std::size_t before = Count();
    auto page = std::make_unique<Client>(server_->RealPort(), "/page");
    EXPECT_TRUE(page->ok()) << page->error().message();
    EXPECT_TRUE(Eventually([&] { return Count() == before + 1; }, Scaled(10s)));
    page->stream().read_message_max(64u << 20);
    return page;
  }

  std::shared_ptr<SafeWebSocket> Writer(std::size_t i) {
    std::lock_guard lock(state_->mu);
    return state_->writers.at(i);
  }
  std::shared_ptr<webserver::websocket::Connection> Connection(std::size_t i) {
    std::lock_guard lock(state_->mu);
    return state_->connections.at(i);
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::shared_ptr<webserver::websocket::Connection>> connections;
    std::vector<std::shared_ptr<SafeWebSocket>> writers;
  };

  // Reading is what notices the end of a connection; messages are dropped.
  static void Drain(const std::shared_ptr<webserver::websocket::Connection>& conn) {
    conn->AsyncRead([conn](std::error_code ec, webserver::websocket::Message) {
      if (!ec) Drain(conn);
    });
  }

  std::size_t Count() {
    std::lock_guard lock(state_->mu);
    return state_->writers.size();
  }

  std::shared_ptr<State> state_;
  std::unique_ptr<webserver::WebServer> server_;
};

json Next(Client& page, std::chrono::milliseconds deadline = Scaled(10s)) {
  const ReadResult r = page.Read(deadline);
  if (!r.completed || r.ec) {
    ADD_FAILURE() << "no message: " << (r.completed ? r.ec.message() : "deadline passed");
    return nullptr;
  }
  return json::parse(r.data, nullptr, false);
}

class BrowserClientsTest : public ApiTest {
 protected:
  // A broadcast that follows whatever the test did: the first message a
  // page reads after an action that must send nothing.
  void Marker() { app_->broadcastBrowserResponse({.command = "marker"}); }

  std::string Token() const { return "token=" + app_->browserClientToken(); }

  Reply Local(std::string_view method, const std::string& target,
              const std::map<std::string, std::string>& headers = {}) {
    return Http(method, target, "", {}, /*local=*/true, headers);
  }

  static json ClientRecord(std::int64_t id) {
    return {{"connectionId", id},
            {"historyObservationToken", "observation-token"},
            {"community", "community-secret"},
            {"password", "vpn-password"},
            {"supernodeUrls", {"sn.example:7654"}},
            {"clientIp", "10.77.0.2"},
            {"sslEnabled", false}};
  }
};

// ----------------------------------------------------------------- registry

// A connection that takes every write at once; the registry never writes.
class NullConnection final : public foundation::safe_websocket::WebSocketConnection {
 public:
  void AsyncWriteText(std::string, std::function<void(std::error_code)> done) override {
    if (done) done({});
  }
  void SetWriteDeadline(std::chrono::steady_clock::duration) override {}
  void CloseNetwork() override {}
  bool RunningInThisThread() const override { return false; }
};

TEST_F(BrowserClientsTest, RegistryKeepsOrderAndComparesByIdentity) {
  Start();
  auto a = SafeWebSocket::New(std::make_shared<NullConnection>());
  auto b = SafeWebSocket::New(std::make_shared<NullConnection>());
  auto c = SafeWebSocket::New(std::make_shared<NullConnection>());
  EXPECT_TRUE(app_->browserClientsSnapshot().empty());
  EXPECT_EQ(app_->addBrowserClient(a), 1u);
  EXPECT_EQ(app_->addBrowserClient(b), 2u);
  EXPECT_EQ(app_->addBrowserClient(c), 3u);
  const auto before = app_->browserClientsSnapshot();
  // Same connection, another writer: not a member.
  EXPECT_EQ(app_->removeBrowserClient(SafeWebSocket::New(a->connection())), 3u);
  EXPECT_EQ(app_->removeBrowserClient(b), 2u);
  EXPECT_EQ(app_->removeBrowserClient(b), 2u);
  EXPECT_EQ(app_->browserClientsSnapshot(), (std::vector<std::shared_ptr<SafeWebSocket>>{a, c}));
  // A snapshot is a copy.
  EXPECT_EQ(before, (std::vector<std::shared_ptr<SafeWebSocket>>{a, b, c}));
}

// --------------------------------------------------------------- broadcasts

TEST_F(BrowserClientsTest, BroadcastsAndStopLogsReachThePagesTheyAreFor) {
  Start();
  Pages pages(*app_, executors_.io(), executors_.blocking());
  auto first = pages.Open();
  auto second = pages.Open();

  app_->broadcastBrowserResponse({.command = "update-progress",
                                  .pid = 4,
                                  .connectionId = 9,
                                  .message = std::make_shared<const json>(json{{"percent", 40}}),
                                  .error = "none"});
  for (Client* page : {first.get(), second.get()}) {
    EXPECT_EQ(Next(*page), json({{"command", "update-progress"},
                                 {"_pid", 4},
                                 {"connectionId", 9},
                                 {"message", {{"percent", 40}}},
                                 {"error", "none"}}));
  }

  // The record leaves the runtime sanitised: the message key refined, its
  // secrets redacted, the error text client-safe.
  const vpn::vpn_log::Log log{.Kind = "error",
                              .Message = "vpn-stop-error password=hunter2",
                              .Error = "edge failed: community=c0mmunity"};
  app_->writeVpnStopLog(pages.Writer(1), 12, 7, log);
  Marker();
  const json own = Next(*second);
  EXPECT_EQ(own.value("command", ""), "vpn-stop-log");
  EXPECT_EQ(own.value("_pid", 0), 12);
  EXPECT_EQ(own.value("connectionId", 0), 7);
  EXPECT_EQ(own["message"].value("kind", ""), "error");
  EXPECT_EQ(own["message"].value("error", ""), "request failed");
  EXPECT_EQ(own.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(own.dump().find("c0mmunity"), std::string::npos);
  EXPECT_EQ(Next(*second).value("command", ""), "marker");
  // The other page got only the marker.
  EXPECT_EQ(Next(*first).value("command", ""), "marker");

  // Without a writer: every page, without "_pid" and "connectionId" when
  // there are none.
  app_->writeVpnStopLog(nullptr, std::nullopt, 0, {.Kind = "status", .Message = "vpn-stop-started"});
  for (Client* page : {first.get(), second.get()}) {
    EXPECT_EQ(Next(*page),
              json({{"command", "vpn-stop-log"},
                    {"message", {{"kind", "status"}, {"message", "vpn-stop-started"}, {"error", ""}}}}));
  }
}

TEST_F(BrowserClientsTest, AStalledPageIsCutAfterTheLimitAndTheOthersStillGetTheBroadcast) {
  Start();
  Pages pages(*app_, executors_.io(), executors_.blocking());
  auto first = pages.Open();
  auto stalled = pages.Open();
  // A page that never reads, with a receive buffer of a few KiB.
  boost::system::error_code ec;
  stalled->stream().next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto third = pages.Open();
  LogCapture logs;

  // The stalled page's channel is busy with a reply larger than every
  // buffer on the way to it holds: the broadcast waits behind it.
  pages.Writer(1)->AsyncWriteJSON(json{{"command", "reply"}, {"data", std::string(16u << 20, 'x')}}, nullptr);
  const auto started = std::chrono::steady_clock::now();
  app_->broadcastBrowserResponse(
      {.command = "news", .message = std::make_shared<const json>(json{{"n", 1}})});
  for (Client* page : {first.get(), third.get()}) EXPECT_EQ(Next(*page).value("command", ""), "news");
  // The others did not wait for the stalled page: it is still connected
  // when they have the message.
  EXPECT_FALSE(pages.Connection(1)->Ended());

  ASSERT_TRUE(Eventually([&] { return pages.Connection(1)->Ended(); }, Scaled(30s)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, App::kBrowserClientWriteLimit - 250ms);
  ASSERT_TRUE(logs.WaitFor("did not take the message in time", Scaled(5s))) << logs.Text();
  EXPECT_EQ(logs.Count(kWriteError), 1);

  // Its channel has not ended yet, so it is still registered: the next
  // broadcast logs one error for it and reaches the others all the same.
  EXPECT_EQ(app_->browserClientsSnapshot().size(), 3u);
  app_->broadcastBrowserResponse({.command = "after"});
  for (Client* page : {first.get(), third.get()}) EXPECT_EQ(Next(*page).value("command", ""), "after");
  EXPECT_TRUE(Eventually([&] { return logs.Count(kWriteError) == 2; }, Scaled(5s))) << logs.Text();
  EXPECT_EQ(app_->browserClientsSnapshot().size(), 3u);
}

TEST_F(BrowserClientsTest, VpnStartAndCloseSendTheInfoToEveryPage) {
  Start();
  Pages pages(*app_, executors_.io(), executors_.blocking());
  auto first = pages.Open();
  auto second = pages.Open();
  ASSERT_NE(fakes_.vpn, nullptr);
  fakes_.vpn->config().OnStartEvent(false, Ok());
  fakes_.vpn->config().OnCloseEvent(false, {}, std::nullopt, Ok());
  for (Client* page : {first.get(), second.get()}) {
    for (int i = 0; i < 2; ++i) {
      const json m = Next(*page);
      EXPECT_EQ(m.value("command", ""), "info");
      EXPECT_FALSE(m.contains("_pid"));
      EXPECT_FALSE(m.contains("connectionId"));
      EXPECT_TRUE(m["message"].contains("vpn"));
    }
  }
  // No update check behind a VPN event.
  EXPECT_EQ(fakes_.updater->CheckCount(), 0);
}

// ------------------------------------------------------------- info message

TEST_F(BrowserClientsTest, InfoMessageWithoutConnectionOrUpdate) {
  fakes_.updater->SetCompatibility({.os = "linux", .arch = "amd64"});
  Start();
  const nlohmann::ordered_json m = app_->getInfoMessage(false);
  EXPECT_TRUE(std::regex_match(m.value("version", ""), std::regex(R"(\d+\.\d+\.\d+)"))) << m.dump();
  EXPECT_EQ(m.value("localWebUiUrl", ""),
            "http://localhost:" + std::to_string(app_->WebServer()->RealPort()));
  EXPECT_TRUE(m["capabilities"].value("runtimeLogs", false));
  EXPECT_EQ(m["updateCompatibility"].dump(), R"({"os":"linux","arch":"amd64"})");
  EXPECT_EQ(m["clientConnectionData"], nullptr);
  EXPECT_EQ(m["vpn"]["connected"], false);
  EXPECT_EQ(m["clientConnectionsAmount"], 0);
  EXPECT_EQ(m["serverConnectionsAmount"], 0);
  EXPECT_EQ(m["updateRelease"].dump(), R"({"channel":"","version":""})");
  EXPECT_FALSE(m.contains("updateVersion"));
  EXPECT_FALSE(m.contains("updateReleases"));
  EXPECT_FALSE(m.contains("lastUpdateResult"));
  // The fake inventory's one interface.
  EXPECT_EQ(m["fastVpnNetworkInterfaces"].dump(), R"({"eth0":[{"ip":"192.0.2.10","mask":"24"}]})");
  EXPECT_EQ(fakes_.updater->CheckCount(), 0);
}

TEST_F(BrowserClientsTest, InfoMessageWithAClientConnectionAndUpdates) {
  UpdateCheckSnapshot snapshot;
  snapshot.available = {{"stable", {"1.4.2"}}, {"beta", {"1.10.0"}}, {"alpha", {"1.9.9"}}};
  snapshot.status.automaticChecks = true;
  snapshot.status.intervalSeconds = 21600;
  fakes_.updater->SetSnapshot(snapshot);
  fakes_.updater->SetLatestResult(
      UpdateResult{.id = "u1", .status = "installed", .channel = "stable", .targetVersion = "1.4.2"});
  Start();
  fakes_.vpn->SetClientConnection(ClientRecord(7));
  fakes_.vpn->AddServerConnection(41, {});
  fakes_.vpn->AddServerConnection(42, {});

  const nlohmann::ordered_json m = app_->getInfoMessage(true);
  EXPECT_EQ(fakes_.updater->CheckCount(), 1);
  EXPECT_EQ(m.value("updateVersion", ""), "1.10.0");
  EXPECT_EQ(m["updateRelease"].dump(), R"({"channel":"beta","version":"1.10.0"})");
  EXPECT_EQ(m["updateReleases"].dump(), R"({"alpha":"1.9.9","beta":"1.10.0","stable":"1.4.2"})");
  EXPECT_EQ(m["updateCheck"].value("intervalSeconds", 0), 21600);
  EXPECT_EQ(m["lastUpdateResult"].value("targetVersion", ""), "1.4.2");

  EXPECT_EQ(m["vpn"]["connected"], true);
  EXPECT_EQ(m["vpn"]["connectedClient"], false);  // a record before the role is up
  EXPECT_EQ(m["clientConnectionsAmount"], 1);
  EXPECT_EQ(m["serverConnectionsAmount"], 2);
  EXPECT_EQ(
      m["vpn"]["clientConnection"].dump(),
      R"({"connectionId":7,"supernodeUrl":"sn.example:7654","clientIp":"10.77.0.2","sslEnabled":false})");
  // The page's copy of the record loses the observation token only; the
  // controller's record keeps it.
  json expected = ClientRecord(7);
  expected.erase("historyObservationToken");
  EXPECT_EQ(json(m["clientConnectionData"]), expected);
  EXPECT_EQ(fakes_.vpn->ClientConnection()->value("historyObservationToken", ""), "observation-token");
}

TEST_F(BrowserClientsTest, ShareableNetworksLeaveOutTheTapDeviceHiddenInterfacesAndBadSubnets) {
  fakes_.network->SetInterfaces({
      {"zkl0", {{"10.66.0.1", "24"}}},
      {"hidden0", {{"172.16.0.1", "16"}}},
      {"eth0",
       {
           {" 192.0.2.10 ", " 24 "},
           {"192.0.2.11", "33"},
           {"192.0.2.12", "-1"},
           {"192.0.2.13", "abc"},
           {"192.0.2.14", "255.255.255.0"},
           {"fe80::1", "64"},
           {"::ffff:10.1.2.3", "16"},
           {"10.0.0.1", "0"},
           {"10.0.0.2", "32"},
       }},
      {"eth1", {{"198.51.100.1", "33"}}},
      {"wlan0", {}},
  });
  Start({.preferences = [](foundation::preferences::Preferences& p) {
    p.HiddenNetworkInterfaces = "other|hidden0";
  }});
  const std::map<std::string, std::vector<Subnet>> expected = {
      {"eth0", {{"192.0.2.10", "24"}, {"::ffff:10.1.2.3", "16"}, {"10.0.0.1", "0"}, {"10.0.0.2", "32"}}},
  };
  auto shareable = app_->fastVpnShareableNetworkInterfaces();
  ASSERT_TRUE(shareable) << shareable.error().message();
  EXPECT_EQ(*shareable, expected);
  const nlohmann::ordered_json m = app_->getInfoMessage(false);
  EXPECT_EQ(m["fastVpnNetworkInterfaces"].size(), 1u);
  EXPECT_TRUE(m["fastVpnNetworkInterfaces"].contains("eth0"));
}

TEST_F(BrowserClientsTest, InventoryFailureStillGivesAnInfoMessage) {
  fakes_.network->FailInterfaces(Error("netlink: permission denied"));
  Start();
  LogCapture logs;
  const nlohmann::ordered_json m = app_->getInfoMessage(false);
  EXPECT_EQ(m.value("fastVpnNetworkInterfacesError", ""), "error-getting-interfaces");
  EXPECT_FALSE(m.contains("fastVpnNetworkInterfaces"));
  EXPECT_TRUE(m.contains("vpn"));
  EXPECT_TRUE(logs.HasLine("info", "Error getting Fast VPN network interfaces")) << logs.Text();
  EXPECT_TRUE(logs.HasLine("error", "netlink: permission denied")) << logs.Text();
}

// ------------------------------------------------------- client start guard

TEST_F(BrowserClientsTest, ClientStartGuardAdmitsOneStartAndCancelsOnlyTheNamedOne) {
  Start();
  auto start = app_->tryBeginVpnClientStart(7);
  ASSERT_TRUE(start);
  EXPECT_FALSE(app_->tryBeginVpnClientStart(8));

  EXPECT_FALSE(app_->cancelVpnClientStartMatching(8, std::nullopt));
  EXPECT_FALSE(app_->cancelVpnClientStartMatching(0, std::nullopt));
  EXPECT_FALSE(app_->cancelVpnClientStartMatching(7, start->startedAt + std::chrono::seconds(1)));
  EXPECT_FALSE(start->ctx.stop_requested());
  EXPECT_TRUE(app_->cancelVpnClientStartMatching(7, start->startedAt));
  EXPECT_TRUE(start->ctx.stop_requested());

  // Cancelled, but the start task has not finished it: still no room.
  EXPECT_FALSE(app_->tryBeginVpnClientStart(9));
  app_->finishVpnClientStart(8);  // a late finish of another start
  EXPECT_FALSE(app_->tryBeginVpnClientStart(9));
  app_->finishVpnClientStart(7);

  auto next = app_->tryBeginVpnClientStart(9);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->ctx.stop_requested());
  app_->cancelVpnClientStart();
  EXPECT_TRUE(next->ctx.stop_requested());
  app_->finishVpnClientStart(9);
  // Nothing in progress: nothing to cancel.
  app_->cancelVpnClientStart();
  EXPECT_FALSE(app_->cancelVpnClientStartMatching(9, std::nullopt));
}

TEST_F(BrowserClientsTest, ClientStartGuardRefusesWhileAVpnRoleIsConnected) {
  Start();
  for (const auto& [server, client] : {std::pair{true, false}, std::pair{false, true}}) {
    fakes_.vpn->SetConnected(server, client);
    EXPECT_FALSE(app_->tryBeginVpnClientStart(5)) << "server " << server << " client " << client;
  }
  fakes_.vpn->SetConnected(false, false);
  EXPECT_TRUE(app_->tryBeginVpnClientStart(5));
}

// ------------------------------------------------------- local disconnects

TEST_F(BrowserClientsTest, DisconnectRequestsProveTheLocalPage) {
  Start();
  const std::string port = std::to_string(app_->LocalWebServer()->RealPort());
  struct Case {
    const char* name;
    std::string query;
    std::map<std::string, std::string> headers;
  };
  const std::vector<Case> refused = {
      {"no token", "", {}},
      {"wrong token", "token=" + std::string(64, '0'), {}},
      {"token twice, the first wrong", "token=x&" + Token(), {}},
      {"untrusted origin", Token(), {{"Origin", "https://pages.example.net"}}},
      {"origin null", Token(), {{"Origin", "null"}}},
      {"host on another port", Token(), {{"Host", "localhost:1"}}},
      {"host not loopback", Token(), {{"Host", "192.0.2.5:" + port}}},
  };
  for (const std::string path : {"/disconnect-vpn?connectionId=7&", "/disconnect-all?"}) {
    for (const Case& c : refused) {
      SCOPED_TRACE(path + " " + c.name);
      auto headers = c.headers;
      if (!headers.contains("Origin")) headers["Origin"] = "http://localhost:5173";
      const Reply reply = Local("GET", path + c.query, headers);
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "Forbidden\n");
      EXPECT_FALSE(reply.headers.contains("Access-Control-Allow-Origin"));
    }
    SCOPED_TRACE(path);
    const Reply preflight =
        Local("OPTIONS", path + Token(),
              {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.headers.at("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(preflight.headers.at("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(preflight.headers.at("Access-Control-Allow-Private-Network"), "true");
    const Reply post = Local("POST", path + Token(), {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "Method Not Allowed\n");
    EXPECT_EQ(post.headers.at("Allow"), "GET, OPTIONS");
    EXPECT_EQ(post.headers.at("Access-Control-Allow-Origin"), "http://localhost:5173");
  }
  EXPECT_TRUE(fakes_.vpn->DisconnectConnectionCalls().empty());
  EXPECT_EQ(fakes_.vpn->DisconnectClientCount(), 0);
}

TEST_F(BrowserClientsTest, DisconnectVpnRefusesABadConnectionIdAndBroadcastsNothing) {
  Start();
  Pages pages(*app_, executors_.io(), executors_.blocking());
  auto page = pages.Open();
  auto start = app_->tryBeginVpnClientStart(7);
  ASSERT_TRUE(start);
  for (const std::string value :
       {"", "connectionId=", "connectionId=0", "connectionId=-1", "connectionId=1e3", "connectionId=%207",
        "connectionId=7%20", "connectionId=abc", "connectionId=%2B7", "connectionId=0x7",
        "connectionId=99999999999999999999"}) {
    SCOPED_TRACE(value);
    const Reply reply = Local("GET", "/disconnect-vpn?" + value + "&" + Token());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "invalid connectionId\n");
  }
  Marker();
  EXPECT_EQ(Next(*page).value("command", ""), "marker");
  EXPECT_TRUE(fakes_.vpn->DisconnectConnectionCalls().empty());
  EXPECT_FALSE(start->ctx.stop_requested());
}

TEST_F(BrowserClientsTest, DisconnectVpnStopsTheNamedConnection) {
  Start();
  Pages pages(*app_, executors_.io(), executors_.blocking());
  auto first = pages.Open();
  auto second = pages.Open();
  fakes_.vpn->SetClientConnection(ClientRecord(7));
  fakes_.vpn->AddServerConnection(41, {});

  struct Case {
    std::int64_t id;
    bool clientLeft;  // the client record remains afterwards
    std::size_t serverConnections;
  };
  // A number that is neither connection, the server's connection, the
  // client's connection.
  for (const Case c : {Case{99, true, 1}, Case{41, true, 0}, Case{7, false, 0}}) {
    SCOPED_TRACE(c.id);
    const Reply reply = Local("GET", "/disconnect-vpn?connectionId=" + std::to_string(c.id) + "&" + Token());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    for (Client* page : {first.get(), second.get()}) {
      EXPECT_EQ(Next(*page),
                json({{"command", "vpn-stop-log"},
                      {"connectionId", c.id},
                      {"message", {{"kind", "status"}, {"message", "vpn-stop-started"}, {"error", ""}}}}));
      EXPECT_EQ(Next(*page),
                json({{"command", "vpn-stop-log"},
                      {"connectionId", c.id},
                      {"message", {{"kind", "status"}, {"message", "vpn-stop-completed"}, {"error", ""}}}}));
      const json info = Next(*page);
      EXPECT_EQ(info.value("command", ""), "info");
      EXPECT_EQ(info["message"]["clientConnectionData"].is_null(), !c.clientLeft);
      EXPECT_EQ(info["message"]["serverConnectionsAmount"], c.serverConnections);
    }
    EXPECT_EQ(fakes_.vpn->DisconnectConnectionCalls().back(), c.id);
  }
}

TEST_F(BrowserClientsTest, DisconnectVpnCancelsOnlyTheStartOfThatConnection) {
  Start();
  auto start = app_->tryBeginVpnClientStart(8);
  ASSERT_TRUE(start);
  EXPECT_EQ(Local("GET", "/disconnect-vpn?connectionId=7&" + Token()).status, 200);
  EXPECT_FALSE(start->ctx.stop_requested());
  EXPECT_EQ(Local("GET", "/disconnect-vpn?connectionId=8&" + Token()).status, 200);
  EXPECT_TRUE(start->ctx.stop_requested());
}

TEST_F(BrowserClientsTest, FailedStopAnswersTheRedactedErrorAndBroadcastsIt) {
  Start();
  Pages pages(*app_, executors_.io(), executors_.blocking());
  auto page = pages.Open();
  fakes_.vpn->FailDisconnect(Error("edge stop failed: edge -c community-secret password=hunter2"));
  LogCapture logs;
  for (const std::string target : {"/disconnect-vpn?connectionId=7&", "/disconnect-all?"}) {
    SCOPED_TRACE(target);
    const Reply reply = Local("GET", target + Token());
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("[redacted]"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("hunter2"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("community-secret"), std::string::npos) << reply.body;
    const json started = Next(*page);
    EXPECT_EQ(started["message"].value("message", ""), "vpn-stop-started");
    const json failed = Next(*page);
    EXPECT_EQ(failed.value("command", ""), "vpn-stop-log");
    EXPECT_EQ(failed["message"],
              json({{"kind", "error"}, {"message", "vpn-stop-error"}, {"error", "request failed"}}));
    // No info after a failure.
    Marker();
    EXPECT_EQ(Next(*page).value("command", ""), "marker");
  }
  EXPECT_EQ(logs.Text().find("hunter2"), std::string::npos);
  EXPECT_EQ(logs.Text().find("community-secret"), std::string::npos);
}

TEST_F(BrowserClientsTest, DisconnectAllEndsTheClientAndLeavesTheServedConnections) {
  Start();
  Pages pages(*app_, executors_.io(), executors_.blocking());
  auto page = pages.Open();
  // A client start in progress, and this device serving two connections.
  auto start = app_->tryBeginVpnClientStart(9);
  ASSERT_TRUE(start);
  fakes_.vpn->SetClientConnection(ClientRecord(7));
  fakes_.vpn->SetConnected(true, true);
  fakes_.vpn->AddServerConnection(41, {});
  fakes_.vpn->AddServerConnection(42, {});

  const Reply reply = Local("GET", "/disconnect-all?" + Token());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(start->ctx.stop_requested());
  EXPECT_EQ(fakes_.vpn->DisconnectClientCount(), 1);
  EXPECT_TRUE(fakes_.vpn->DisconnectConnectionCalls().empty());
  EXPECT_EQ(fakes_.vpn->ServerConnectionIDs(), (std::vector<std::int64_t>{41, 42}));
  EXPECT_TRUE(fakes_.vpn->ConnectedServer());
  EXPECT_FALSE(fakes_.vpn->ClientConnection());

  EXPECT_EQ(Next(*page),
            json({{"command", "vpn-stop-log"},
                  {"message", {{"kind", "status"}, {"message", "vpn-stop-started"}, {"error", ""}}}}));
  EXPECT_EQ(Next(*page),
            json({{"command", "vpn-stop-log"},
                  {"message", {{"kind", "status"}, {"message", "vpn-stop-completed"}, {"error", ""}}}}));
  const json info = Next(*page);
  EXPECT_EQ(info.value("command", ""), "info");
  EXPECT_EQ(info["message"]["serverConnectionsAmount"], 2);
  EXPECT_TRUE(info["message"]["clientConnectionData"].is_null());
}

}  // namespace
}  // namespace lumora::app::local_access::api_test
