// "/signaling" of a serving runtime App over the real local access control
// and the real web servers: real direct tunnels whose offering peer
// negotiates over the WebSocket with a browser stand-in (an answering peer
// of the same WebRTC stack), in a network namespace of the test's own.

#include "app/direct_tunnels/direct_tunnels.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/app/tray_connection.hpp"
#include "app/local_access/tests/api_fixture.hpp"
#include "foundation/logger/logger.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/peer/signal.hpp"
#include "tunnel/session_limits/session_limits.hpp"
#include "tunnel/webrtc_stack/types.hpp"
#include "webserver/webserver/webserver.hpp"
#include "webserver/websocket/tests/client.hpp"

namespace lumora::app::direct_tunnels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_support::Eventually;
using testing::test_support::Scaled;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

// A closed loopback port: the tunnels' signalling dial fails at once.
std::string ClosedSignallingUrl() {
  return "ws://127.0.0.1:" + std::to_string(webserver::websocket::test_client::FreePort()) + "/";
}

// Waits on a list of texts.
class Inbox {
 public:
  void Add(std::string text) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(text));
    }
    cv_.notify_all();
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool WaitEnded(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return ended_; });
  }
  // The first item from `from` on that `match` accepts.
  std::optional<json> WaitFor(const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds deadline = Scaled(15s)) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, deadline, [&] {
      for (const std::string& item : items_) {
        json j = json::parse(item, nullptr, false);
        if (match(j)) {
          found = std::move(j);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<json> WaitType(std::string_view type, std::chrono::milliseconds deadline = Scaled(15s)) {
    return WaitFor([&](const json& j) { return j.is_object() && j.value("type", "") == type; }, deadline);
  }
  std::vector<std::string> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Waits until there are more than `n` items or the list has ended.
  void WaitMoreThan(std::size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, [&] { return items_.size() > n || ended_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
  bool ended_ = false;
};

// The browser's end of the signalling WebSocket: reads and writes run on a
// thread of its own, so that both can be outstanding at once.
class SignalSocket {
 public:
  SignalSocket(int port, const std::string& target, std::function<void(bws::request_type&)> decorate)
      : ws_(io_) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) {
      if (decorate) ws_.set_option(bws::stream_base::decorator(std::move(decorate)));
      ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), target, ec);
    }
    ok_ = !ec;
    if (!ok_) return;
    ReadNext();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SignalSocket() {
    if (thread_.joinable()) {
      net::post(io_, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
      });
      thread_.join();
    }
  }

  bool ok() const { return ok_; }
  const bws::response_type& response() const { return response_; }
  Inbox& inbox() { return inbox_; }

  void Send(std::string text) {
    net::post(io_, [this, text = std::move(text)]() mutable {
      queue_.push_back(std::move(text));
      if (queue_.size() == 1) WriteNext();
    });
  }
  // A close handshake from the browser's side.
  void Close() {
    net::post(io_, [this] { ws_.async_close(bws::close_code::normal, [](beast::error_code) {}); });
  }

 private:
  void ReadNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        inbox_.End();
        return;
      }
      inbox_.Add(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      ReadNext();
    });
  }
  void WriteNext() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [this](beast::error_code ec, std::size_t) {
      queue_.pop_front();
      if (!ec && !queue_.empty()) WriteNext();
    });
  }

  net::io_context io_;
  bws::stream<tcp::socket> ws_;
  bws::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  Inbox inbox_;
  bool ok_ = false;
  std::thread thread_;
};

// A browser page: the signalling socket and an answering peer whose signals
// travel over it. The device's signals are fed to the peer as they come.
class Browser {
 public:
  Browser(executors::Executors& executors, int port, const std::string& target,
          std::function<void(bws::request_type&)> decorate)
      : socket_(port, target, std::move(decorate)) {
    if (!socket_.ok()) return;
    tunnel::peer::Config config;
    config.WebrtcConfig = tunnel::webrtc_stack::Configuration{};
    config.Executor = executors.io().get_executor();
    config.Media = &executors.media();
    auto made = tunnel::peer::Peer::New(config);
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    peer_ = *made;
    (void)peer_->On(tunnel::peer::kEventSignal, [this](const tunnel::peer::Signal& s) {
      socket_.Send(json{{"type", "signal"}, {"signal", s}}.dump());
    });
    (void)peer_->On(tunnel::peer::kEventConnect, [this] { connected_ = true; });
    (void)peer_->On(tunnel::peer::kEventClose, [this] { closed_.End(); });
    (void)peer_->On(tunnel::peer::kEventData,
                    [this](const tunnel::emitter::Bytes& b) { data_.Add(std::string(b.begin(), b.end())); });
    peer_->Init();
    feeder_ = std::jthread([this](std::stop_token stop) { Feed(stop); });
  }
  ~Browser() {
    feeder_ = {};
    if (peer_) peer_->Destroy();
  }

  SignalSocket& socket() { return socket_; }
  tunnel::peer::Peer& peer() { return *peer_; }
  Inbox& data() { return data_; }
  bool Connected() const { return connected_; }
  bool WaitConnected() {
    return Eventually([&] { return connected_.load(); }, Scaled(20s));
  }
  bool WaitClosed(std::chrono::milliseconds deadline) { return closed_.WaitEnded(deadline); }
  // The device's offer has arrived.
  bool WaitOffer() {
    return socket_.inbox()
        .WaitFor([](const json& j) {
          return j.value("type", "") == "signal" && j.contains("signal") &&
                 j["signal"].value("type", "") == "offer";
        })
        .has_value();
  }
  // Stops answering: the device's later signals are not fed to the peer.
  void StopFeeding() { feeder_ = {}; }

 private:
  void Feed(const std::stop_token& stop) {
    std::size_t fed = 0;
    while (!stop.stop_requested()) {
      const std::vector<std::string> items = socket_.inbox().Items();
      for (; fed < items.size(); ++fed) {
        const json m = json::parse(items[fed], nullptr, false);
        if (m.is_object() && m.value("type", "") == "signal" && m.contains("signal"))
          (void)peer_->Signal(m.at("signal").get<tunnel::peer::Signal>());
      }
      if (socket_.inbox().Ended()) return;
      socket_.inbox().WaitMoreThan(fed, 50ms);
    }
  }

  SignalSocket socket_;
  std::shared_ptr<tunnel::peer::Peer> peer_;
  std::atomic<bool> connected_{false};
  Inbox closed_;
  Inbox data_;
  std::jthread feeder_;
};

// A real direct tunnel that also counts its resets.
class CountingTunnel final : public DirectTunnel {
 public:
  explicit CountingTunnel(std::shared_ptr<DirectTunnel> real) : real_(std::move(real)) {}
  void OnConnectionEvents(std::function<void()> connected, std::function<void()> closed) override {
    real_->OnConnectionEvents(std::move(connected), std::move(closed));
  }
  void Direct(std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client) override {
    real_->Direct(std::move(client));
  }
  bool OnPeerClose(std::function<void()> closed) override { return real_->OnPeerClose(std::move(closed)); }
  void HandleWebSocketMessage(std::string_view bytes) override { real_->HandleWebSocketMessage(bytes); }
  void Cancel() override { real_->Cancel(); }
  void Reset() override {
    ++resets;
    real_->Reset();
  }
  std::atomic<int> resets{0};

 private:
  std::shared_ptr<DirectTunnel> real_;
};

class SignalingTest : public local_access::api_test::ApiTest {
 protected:
  void SetUp() override { LUMORA_SKIP_WITHOUT_TEST_NETWORK(); }

  void StartApp(std::function<void(foundation::preferences::Preferences&)> preferences = {}) {
    local_access::api_test::ApiOptions options;
    options.preferences = std::move(preferences);
    options.components = [this](Components& c) {
      Options o;
      o.connection.SignalServerUrl = ClosedSignallingUrl();
      o.connection.Config = tunnel::webrtc_stack::Configuration{};
      o.timing.dial_timeout = 2s;
      o.timing.connect_timeout = connectTimeout_;
      auto real =
          Factory(executors_.io(), executors_.media(), foundation::clock::SystemClock(), {}, nullptr, o);
      c.directSessionLimits = limits_;
      c.directTunnel = [this, real](const DirectTunnelParams& params) {
        auto tunnel = std::make_shared<CountingTunnel>(real(params));
        std::lock_guard lock(mu_);
        made_.push_back({params, tunnel});
        return std::shared_ptr<DirectTunnel>(tunnel);
      };
    };
    Start(std::move(options));
  }

  std::unique_ptr<Browser> Open(const local_access::api_test::Caller& caller) {
    return std::make_unique<Browser>(executors_, app_->WebServer()->RealPort(), "/signaling",
                                     [token = caller.token](bws::request_type& req) {
                                       if (!token.empty())
                                         req.set(beast::http::field::cookie, "x-local-access-token=" + token);
                                     });
  }
  // A caller that opens the socket and never answers.
  std::unique_ptr<SignalSocket> OpenSilent(const local_access::api_test::Caller& caller) {
    return std::make_unique<SignalSocket>(
        app_->WebServer()->RealPort(), "/signaling", [token = caller.token](bws::request_type& req) {
          req.set(beast::http::field::cookie, "x-local-access-token=" + token);
        });
  }
  std::unique_ptr<Browser> OpenLocal(const std::string& target,
                                     std::function<void(bws::request_type&)> decorate = {}) {
    return std::make_unique<Browser>(executors_, app_->LocalWebServer()->RealPort(), target,
                                     std::move(decorate));
  }
  std::string LocalTarget() { return "/signaling?token=" + app_->browserClientToken(); }

  struct Made {
    DirectTunnelParams params;
    std::shared_ptr<CountingTunnel> tunnel;
  };
  std::vector<Made> made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  bool WaitMade() {
    return Eventually([&] { return !made().empty(); }, Scaled(10s));
  }

  std::vector<TrayConnection> Direct() {
    std::vector<TrayConnection> out;
    for (const TrayConnection& c : app_->TrayConnections())
      if (c.Kind == kTrayKindWebrtcLocal) out.push_back(c);
    return out;
  }
  bool TrayState(const std::string& state) {
    return Eventually(
        [&] {
          auto d = Direct();
          return d.size() == 1 && d[0].State == state;
        },
        Scaled(10s));
  }
  bool TrayEmpty() {
    return Eventually([&] { return Direct().empty() && app_->controlConnectionCount() == 0; }, Scaled(10s));
  }

  std::mutex mu_;
  std::vector<Made> made_;
  std::chrono::milliseconds connectTimeout_ = 10s;
  std::atomic<std::size_t> freeDescriptors_{std::size_t{1} << 20};
  // Small caps, so that they are reached with few real sessions.
  std::shared_ptr<tunnel::session_limits::SessionLimits> limits_ =
      std::make_shared<tunnel::session_limits::SessionLimits>(
          tunnel::session_limits::Limits{.per_owner = 2, .total = 3, .free_descriptors = [this] {
                                           return std::optional<std::size_t>(freeDescriptors_.load());
                                         }});
};

// The descriptors and threads of this process.
std::size_t Count(const char* dir) {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}
std::size_t OpenDescriptors() { return Count("/proc/self/fd"); }
std::size_t Threads() { return Count("/proc/self/task"); }
// Waits until neither count has changed for `quiet`: what an ended session
// lets go of goes on the media loop, some time later.
void WaitSettled(std::chrono::milliseconds quiet) {
  auto last = std::pair(OpenDescriptors(), Threads());
  auto since = std::chrono::steady_clock::now();
  (void)Eventually(
      [&] {
        const auto now = std::pair(OpenDescriptors(), Threads());
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= quiet;
      },
      Scaled(15s));
}

TEST_F(SignalingTest, AUserWithoutControlGetsATunnelWithoutInputThatOutlivesItsSocket) {
  StartApp([](foundation::preferences::Preferences& p) {
    p.RemoteDesktopInteraction = true;
    p.RemoteConsoleEnabled = true;
    p.FirewallVncGateways = "[]";
  });
  const auto caller = SignIn({"remote-desktop.view", "file-transfer.read"});
  auto browser = Open(caller);
  ASSERT_TRUE(browser->socket().ok()) << browser->socket().response().result_int();
  ASSERT_TRUE(WaitMade());

  // The tunnel's rights are the caller's map alone.
  const DirectTunnelParams params = made()[0].params;
  EXPECT_FALSE(params.remoteDesktopInteraction);
  EXPECT_FALSE(params.remoteConsoleEnabled);
  EXPECT_EQ(params.vncGateways, "[]");
  EXPECT_EQ(params.capabilities.size(), 13u);
  EXPECT_TRUE(params.capabilities.at("remote-desktop"));
  EXPECT_FALSE(params.capabilities.at("remote-desktop-interaction"));
  EXPECT_TRUE(params.capabilities.at("file-transfer-read"));
  EXPECT_TRUE(params.capabilities.at("file-transfer"));
  EXPECT_FALSE(params.capabilities.at("remote-console"));

  // Listed as connecting under the user's name, with the first direct id.
  ASSERT_TRUE(TrayState("Connecting"));
  const TrayConnection listed = Direct()[0];
  EXPECT_EQ(listed.ID, -1);
  EXPECT_EQ(listed.Direction, "incoming");
  EXPECT_EQ(listed.Peer, "user1");
  EXPECT_EQ(app_->controlConnectionCount(), 1u);

  // Bad signalling messages are dropped; the negotiation goes on.
  browser->socket().Send("{broken");
  browser->socket().Send(R"({"type":"signal","signal":42})");
  browser->socket().Send(R"({"type":"other"})");

  ASSERT_TRUE(browser->WaitConnected());
  auto info = browser->data().WaitType("info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value("mode", ""), "runtime");
  auto caps = browser->data().WaitType("runtime-capabilities");
  ASSERT_TRUE(caps);
  const json& m = (*caps)["message"];
  EXPECT_TRUE(m.value("remoteDesktop", false));
  EXPECT_FALSE(m.value("remoteDesktopInteraction", true));
  EXPECT_TRUE(m.value("fileTransferRead", false));
  EXPECT_FALSE(m.value("fileTransferWrite", true));
  EXPECT_FALSE(m.value("remoteConsole", true));
  ASSERT_TRUE(TrayState("Connected"));

  // The browser closes the socket: the session stays, and negotiation now
  // travels on "control".
  browser->StopFeeding();
  browser->socket().Close();
  ASSERT_TRUE(browser->socket().inbox().WaitEnded(Scaled(5s)));
  ASSERT_TRUE(browser->peer().Send(json{{"type", "signal"}, {"signal", {{"renegotiate", true}}}}.dump()));
  EXPECT_TRUE(browser->data().WaitFor([](const json& j) {
    return j.value("type", "") == "signal" && j.contains("signal") &&
           j["signal"].value("type", "") == "offer";
  }));
  ASSERT_EQ(Direct().size(), 1u);
  EXPECT_EQ(Direct()[0].State, "Connected");
  EXPECT_EQ(made()[0].tunnel->resets.load(), 0);

  // The browser leaves: the tunnel is reset and the entry goes.
  browser->peer().Destroy();
  EXPECT_TRUE(TrayEmpty());
  EXPECT_TRUE(Eventually([&] { return made()[0].tunnel->resets.load() >= 1; }, Scaled(10s)));
}

TEST_F(SignalingTest, TheLocalPageGetsTheRemoteDesktopOnly) {
  StartApp([](foundation::preferences::Preferences& p) {
    p.RemoteDesktopInteraction = true;
    p.RemoteConsoleEnabled = true;
    p.FirewallVncGateways = R"([{"name":"a","host":"192.0.2.9","port":5900}])";
    p.FirewallRdpGateways = R"([{"name":"b","host":"192.0.2.9","port":3389}])";
  });
  auto browser = OpenLocal(LocalTarget());
  ASSERT_TRUE(browser->socket().ok()) << browser->socket().response().result_int();
  ASSERT_TRUE(WaitMade());
  const DirectTunnelParams params = made()[0].params;
  const std::map<std::string, bool> expected = {{"remote-desktop", true},
                                                {"remote-desktop-interaction", true}};
  EXPECT_EQ(params.capabilities, expected);
  EXPECT_TRUE(params.vncGateways.empty());
  EXPECT_TRUE(params.rdpGateways.empty());
  EXPECT_TRUE(params.remoteDesktopInteraction);
  EXPECT_FALSE(params.remoteConsoleEnabled);
  ASSERT_TRUE(TrayState("Connecting"));
  EXPECT_EQ(Direct()[0].Peer, "127.0.0.1");

  ASSERT_TRUE(browser->WaitConnected());
  auto caps = browser->data().WaitType("runtime-capabilities");
  ASSERT_TRUE(caps);
  const json& m = (*caps)["message"];
  EXPECT_TRUE(m.value("remoteDesktop", false));
  EXPECT_TRUE(m.value("remoteDesktopInteraction", false));
  EXPECT_FALSE(m.value("remoteConsole", true));
  EXPECT_FALSE(m.value("vncGateways", true));
  EXPECT_FALSE(m.value("fileTransfer", true));
  auto vnc = browser->data().WaitType("vnc-gateways");
  ASSERT_TRUE(vnc);
  EXPECT_EQ((*vnc)["message"], json::array());
  ASSERT_TRUE(TrayState("Connected"));
}

TEST_F(SignalingTest, ALocalRequestThatDoesNotProveThePageIsForbidden) {
  StartApp();
  struct Case {
    std::string name;
    std::string target;
    std::function<void(bws::request_type&)> decorate;
  };
  const int otherPort = app_->WebServer()->RealPort();
  const std::vector<Case> cases = {
      {"no token", "/signaling", {}},
      {"another token", "/signaling?token=" + std::string(64, 'a'), {}},
      {"another port", LocalTarget(),
       [otherPort](bws::request_type& req) {
         req.set(beast::http::field::host, "localhost:" + std::to_string(otherPort));
       }},
      {"a foreign origin", LocalTarget(),
       [](bws::request_type& req) { req.set(beast::http::field::origin, "https://example.test"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto browser = OpenLocal(c.target, c.decorate);
    ASSERT_FALSE(browser->socket().ok());
    EXPECT_EQ(browser->socket().response().result_int(), 403);
    EXPECT_EQ(browser->socket().response().body(), "Forbidden\n");
  }
  EXPECT_TRUE(made().empty());
  EXPECT_TRUE(Direct().empty());
}

TEST_F(SignalingTest, ASocketThatEndsBeforeAnyAnswerTakesItsTunnelAlong) {
  StartApp();
  const auto caller = SignIn({"remote-desktop.view"});
  auto browser = Open(caller);
  ASSERT_TRUE(browser->socket().ok());
  browser->StopFeeding();
  ASSERT_TRUE(browser->WaitOffer());
  ASSERT_TRUE(TrayState("Connecting"));
  browser->socket().Close();
  EXPECT_TRUE(TrayEmpty());
  // Reset at once: nothing else would ever end it.
  EXPECT_TRUE(Eventually([&] { return made()[0].tunnel->resets.load() >= 1; }, Scaled(5s)));
}

TEST_F(SignalingTest, TheTrayDisconnectsASession) {
  StartApp();
  const auto caller = SignIn({"remote-desktop.view"});
  auto browser = Open(caller);
  ASSERT_TRUE(browser->socket().ok());
  ASSERT_TRUE(browser->WaitConnected());
  ASSERT_TRUE(TrayState("Connected"));
  const TrayDisconnectResult result = app_->DisconnectTrayConnection(Direct()[0]);
  EXPECT_TRUE(result.err);
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(TrayEmpty());
  EXPECT_GE(made()[0].tunnel->resets.load(), 1);
  EXPECT_TRUE(browser->socket().inbox().WaitEnded(Scaled(5s)));
  EXPECT_TRUE(browser->WaitClosed(Scaled(30s)));
}

TEST_F(SignalingTest, LoggingOutResetsTheTunnel) {
  StartApp();
  const auto caller = SignIn({"remote-desktop.view"});
  auto browser = Open(caller);
  ASSERT_TRUE(browser->socket().ok());
  ASSERT_TRUE(browser->WaitConnected());
  ASSERT_TRUE(TrayState("Connected"));
  // The socket goes first: the session alone holds the tunnel now.
  browser->StopFeeding();
  browser->socket().Close();
  ASSERT_TRUE(browser->socket().inbox().WaitEnded(Scaled(5s)));
  auto sessions = store().Sessions(caller.userId);
  ASSERT_TRUE(sessions && sessions->size() == 1);
  ASSERT_TRUE(store().RevokeSession(sessions->front().ID));
  // The session's watch resets the tunnel (nothing else would).
  ASSERT_TRUE(Eventually([&] { return made()[0].tunnel->resets.load() >= 1; }, Scaled(5s)));
  EXPECT_TRUE(TrayEmpty());
}

// Silent callers (they open the socket and never answer the offer) take at
// most their share of the direct sessions: one over a cap or under the
// descriptor reserve is answered before the upgrade, holds nothing, and
// an ended session makes room.
TEST_F(SignalingTest, SessionsOverTheCapsAreRefusedBeforeTheUpgrade) {
  StartApp();
  const auto alice = SignIn({"file-transfer.read"});
  const auto bob = SignIn({"file-transfer.read"});
  auto expectRefused = [&](const local_access::api_test::Caller& caller, int status, std::string_view code,
                           std::string_view message) {
    auto socket = OpenSilent(caller);
    ASSERT_FALSE(socket->ok());
    EXPECT_EQ(socket->response().result_int(), status);
    const json body = json::parse(socket->response().body(), nullptr, false);
    EXPECT_EQ(body.value("code", ""), code) << socket->response().body();
    EXPECT_EQ(body.value("message", ""), message) << socket->response().body();
  };

  std::vector<std::unique_ptr<SignalSocket>> held;
  auto open = [&](const local_access::api_test::Caller& caller) {
    held.push_back(OpenSilent(caller));
    EXPECT_TRUE(held.back()->ok()) << held.back()->response().result_int();
  };
  open(alice);
  open(alice);
  {
    SCOPED_TRACE("per user");
    expectRefused(alice, 429, tunnel::session_limits::kCodeSessionLimit,
                  tunnel::session_limits::kErrTooManyForUser);
  }
  open(bob);
  ASSERT_TRUE(Eventually([&] { return made().size() == 3; }, Scaled(10s)));
  {
    SCOPED_TRACE("in all");
    expectRefused(bob, 503, tunnel::session_limits::kCodeSessionLimit, tunnel::session_limits::kErrTooMany);
  }
  EXPECT_EQ(made().size(), 3u);
  EXPECT_EQ(Direct().size(), 3u);

  // One of alice's callers leaves: her place is free again.
  held.erase(held.begin());
  ASSERT_TRUE(Eventually([&] { return limits_->Count("user:" + alice.userId) == 1; }, Scaled(10s)));
  open(alice);
  held.erase(held.begin());
  ASSERT_TRUE(Eventually([&] { return limits_->Count() == 2; }, Scaled(10s)));

  {
    SCOPED_TRACE("under the descriptor reserve");
    freeDescriptors_ = tunnel::session_limits::kDescriptorReserve - 1;
    expectRefused(bob, 503, tunnel::session_limits::kCodeSessionResources,
                  tunnel::session_limits::kErrDescriptorReserve);
  }
  EXPECT_EQ(limits_->Count(), 2u);
}

// A caller who keeps the socket open and never answers the offer loses the
// session at the connection limit: the socket is closed, the tunnel reset,
// the place given back, and the peer's descriptors and threads released.
TEST_F(SignalingTest, ASessionWhosePeerNeverConnectsEndsAtTheLimit) {
  connectTimeout_ = 4s;
  StartApp();
  const auto caller = SignIn({"file-transfer.read"});
  // A first session that ends at once warms up what stays (the media loop,
  // the plugins); the second one is measured against what is left.
  {
    auto warm = OpenSilent(caller);
    ASSERT_TRUE(warm->ok());
    ASSERT_TRUE(warm->inbox().WaitType("signal"));
  }
  ASSERT_TRUE(TrayEmpty());
  ASSERT_TRUE(Eventually([&] { return limits_->Count() == 0; }, Scaled(10s)));
  WaitSettled(2s);
  const std::size_t fdsBefore = OpenDescriptors();
  const std::size_t threadsBefore = Threads();

  auto silent = OpenSilent(caller);
  ASSERT_TRUE(silent->ok());
  ASSERT_TRUE(silent->inbox().WaitType("signal"));
  ASSERT_TRUE(TrayState("Connecting"));
  WaitSettled(500ms);
  const std::size_t fdsHeld = OpenDescriptors();
  const std::size_t threadsHeld = Threads();

  EXPECT_TRUE(silent->inbox().WaitEnded(Scaled(20s))) << "the device closes the socket";
  EXPECT_TRUE(TrayEmpty());
  EXPECT_TRUE(
      Eventually([&] { return made().size() == 2 && made()[1].tunnel->resets.load() >= 1; }, Scaled(5s)));
  EXPECT_TRUE(Eventually([&] { return limits_->Count() == 0; }, Scaled(5s)));
  silent.reset();
  // Back to what the process held before (a descriptor or thread of slack
  // for the test's own and the libraries' caches).
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= fdsBefore + 1 && Threads() <= threadsBefore + 1; },
                         Scaled(20s)))
      << "descriptors " << fdsBefore << " -> " << fdsHeld << " -> " << OpenDescriptors() << ", threads "
      << threadsBefore << " -> " << threadsHeld << " -> " << Threads();
  std::cout << "held session: +" << fdsHeld - fdsBefore << " descriptors, +" << threadsHeld - threadsBefore
            << " threads; after its end: "
            << static_cast<long>(OpenDescriptors()) - static_cast<long>(fdsBefore) << " descriptors, "
            << static_cast<long>(Threads()) - static_cast<long>(threadsBefore) << " threads\n";
}

}  // namespace
}  // namespace lumora::app::direct_tunnels

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
