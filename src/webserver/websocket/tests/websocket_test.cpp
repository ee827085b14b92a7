#include "webserver/websocket/websocket.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/webserver/webserver.hpp"
#include "webserver/websocket/tests/client.hpp"

namespace lumora::webserver::websocket {
namespace {

testing::test_executors::TestExecutors& Executors() { return testing::test_executors::TestExecutors::Get(); }

using namespace std::chrono_literals;
using test_client::Client;
using test_client::EchoLoop;
using testing::test_support::Scaled;

namespace bhttp = boost::beast::http;

using testing::test_support::Eventually;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_support::InitLogger();
    Config c;
    c.Host = "127.0.0.1";
    c.Port = test_client::FreePort();
    c.RetryFirstAvailable = true;
    Options o;
    o.handler_threads = 2;
    o.colour_console = false;
    o.certificate_options.clock = foundation::clock::SystemClock();
    o.interfaces = [] {
      return Result<std::vector<foundation::network_records::NetworkInterface>>(
          std::vector<foundation::network_records::NetworkInterface>{});
    };
    server_ = std::make_unique<WebServer>(c, Executors().io(), Executors().blocking(), o);
    server_->AddHandlerFunc("/echo", [this](http::ResponseWriter& w, http::Request& r) {
      Upgrader u;
      u.CheckOrigin = [](const http::Request& req) {
        return req.headers.Get("Origin") != "http://evil.example";
      };
      upgrade_status_ = Upgrade(u, w, r, [](Result<std::shared_ptr<Connection>> conn) {
        if (conn) EchoLoop(*conn);
      });
    });
    server_->AddHandlerFunc("/gateway", [this](http::ResponseWriter& w, http::Request& r) {
      const std::string which = r.QueryValue("error");
      (void)Upgrade(Upgrader{}, w, r, [this, which](Result<std::shared_ptr<Connection>> conn) {
        if (!conn) return;
        std::lock_guard lock(mu_);
        closeWebSocketWithClientError(*conn, GatewayErrors().at(which));
        last_ = *conn;
      });
    });
    server_->AddHandlerFunc("/burst", [this](http::ResponseWriter& w, http::Request& r) {
      (void)Upgrade(Upgrader{}, w, r, [this](Result<std::shared_ptr<Connection>> conn) {
        if (!conn) return;
        std::lock_guard lock(mu_);
        last_ = *conn;
      });
    });
    server_->Start();
    ASSERT_TRUE(Eventually([&] { return server_->RealPort() > 1; }, Scaled(10s)));
    port_ = server_->RealPort();
  }

  static const std::map<std::string, Status>& GatewayErrors() {
    static const std::map<std::string, Status> errors = {
        {"bridge", Fail(BridgeError("RDP_AUTH: the RDP server rejected the credentials or account policy",
                                    "RDP_AUTH", 3))},
        {"wrapped",
         Fail(BridgeError("RDP_AUTH: rejected", "RDP_AUTH", 0).Wrap("start bridge").Wrap("rdp gateway"))},
        {"coded", Fail(Error("secret host 10.0.0.5 refused", "ERR_GATEWAY"))},
        {"plain", Fail(Error("dial tcp 10.0.0.5:3389: connection refused"))},
        {"none", Ok()},
    };
    return errors;
  }

  std::unique_ptr<WebServer> server_;
  int port_ = 0;
  Status upgrade_status_;
  std::mutex mu_;
  std::shared_ptr<Connection> last_;
};

TEST_F(WebSocketTest, HandshakeRefusalsAreAnsweredByTheFacility) {
  struct Case {
    const char* what;
    Client::Decorate decorate;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"POST", [](auto& req) { req.method(bhttp::verb::post); }, 405},
      {"no Connection upgrade", [](auto& req) { req.set(bhttp::field::connection, "keep-alive"); }, 400},
      {"Upgrade names another protocol", [](auto& req) { req.set(bhttp::field::upgrade, "h2c"); }, 400},
      {"version 8", [](auto& req) { req.set(bhttp::field::sec_websocket_version, "8"); }, 426},
      {"no key", [](auto& req) { req.erase(bhttp::field::sec_websocket_key); }, 400},
      {"key of 15 bytes", [](auto& req) { req.set(bhttp::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAA"); },
       400},
      {"key not base64",
       [](auto& req) { req.set(bhttp::field::sec_websocket_key, "not base64 at all!!!!==="); }, 400},
      {"refused Origin", [](auto& req) { req.set(bhttp::field::origin, "http://evil.example"); }, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port_, "/echo", c.decorate);
    EXPECT_FALSE(client.ok());
    EXPECT_EQ(client.response().result_int(), c.status);
    if (c.status == 426) {
      EXPECT_EQ(client.response()[bhttp::field::sec_websocket_version], "13");
    }
    if (c.status == 405) {
      EXPECT_EQ(client.response()[bhttp::field::allow], "GET");
    }
    EXPECT_FALSE(upgrade_status_);
  }

  // Lower-case and listed tokens are fine; the upgrade reply carries the
  // handler chain's security headers.
  Client client(port_, "/echo", [](auto& req) {
    req.set(bhttp::field::connection, "keep-alive, upgrade");
    req.set(bhttp::field::upgrade, "WebSocket");
    req.set(bhttp::field::origin, "http://127.0.0.1");
  });
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(client.response().result_int(), 101);
  EXPECT_EQ(client.response()["X-Frame-Options"], "DENY");
  EXPECT_EQ(client.response()["X-Content-Type-Options"], "nosniff");
  EXPECT_TRUE(upgrade_status_);
  EXPECT_TRUE(client.Echo("hello"));
}

TEST_F(WebSocketTest, UpgradeOutsideAWebServerIsRefused) {
  http::Request r;
  r.method = "GET";
  r.path = "/echo";
  r.headers.Add("Connection", "Upgrade");
  r.headers.Add("Upgrade", "websocket");
  r.headers.Add("Sec-WebSocket-Version", "13");
  r.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  http::BufferedResponse w;
  bool called = false;
  EXPECT_FALSE(Upgrade(Upgrader{}, w, r, [&](auto) { called = true; }));
  EXPECT_EQ(w.status(), 500);
  EXPECT_FALSE(called);
}

TEST_F(WebSocketTest, EchoKeepsTheMessageType) {
  Client client(port_, "/echo");
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(client.Write(std::string("\x00\x01\xff", 3), true));
  auto binary = client.Read();
  ASSERT_TRUE(binary.completed && !binary.ec);
  EXPECT_FALSE(binary.text);
  EXPECT_EQ(binary.data, std::string("\x00\x01\xff", 3));
  auto text = client.Write("text") ? client.Read() : test_client::ReadResult{};
  ASSERT_TRUE(text.completed && !text.ec);
  EXPECT_TRUE(text.text);
  EXPECT_EQ(text.data, "text");
}

// Writers on several threads, a read outstanding on the strand and a
// CloseNetwork from yet another thread: every message arrives whole and in
// its writer's order, and the close ends the read and the connection.
TEST_F(WebSocketTest, ConcurrentWritersAndCloseNetwork) {
  Client client(port_, "/burst");
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::shared_ptr<Connection> conn;
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu_);
        conn = last_;
        return conn != nullptr;
      },
      Scaled(5s)));
  std::atomic<bool> read_failed{false};
  std::atomic<int> ended{0};
  conn->OnEnd([&] { ++ended; });
  conn->AsyncRead([&](std::error_code ec, Message) { read_failed = static_cast<bool>(ec); });

  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::atomic<int> written{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          conn->AsyncWriteText(std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(1000, 'x'),
                               [&](std::error_code ec) {
                                 if (!ec) ++written;
                               });
        }
      });
    }
  }
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto r = client.Read(Scaled(5s));
    ASSERT_TRUE(r.completed && !r.ec) << n;
    const int t = std::stoi(r.data.substr(0, r.data.find(':')));
    const int i = std::stoi(r.data.substr(r.data.find(':') + 1));
    ASSERT_EQ(i, next.at(t)) << "writer " << t;
    ++next[t];
  }
  EXPECT_TRUE(Eventually([&] { return written.load() == kWriters * kEach; }, Scaled(5s)));

  std::jthread closer([&] { conn->CloseNetwork(); });
  closer.join();
  auto r = client.Read(Scaled(5s));
  ASSERT_TRUE(r.completed);
  EXPECT_TRUE(r.ec);
  EXPECT_TRUE(Eventually([&] { return read_failed.load() && ended.load() == 1; }, Scaled(5s)));
  EXPECT_TRUE(conn->Ended());
  // Later writes fail without being sent; OnEnd after the end runs at once.
  std::atomic<bool> late_failed{false};
  conn->AsyncWriteText("late", [&](std::error_code ec) { late_failed = static_cast<bool>(ec); });
  EXPECT_TRUE(Eventually([&] { return late_failed.load(); }, Scaled(5s)));
  conn->OnEnd([&] { ++ended; });
  EXPECT_EQ(ended.load(), 2);
}

TEST_F(WebSocketTest, CloseReasonIsTheBridgeCodeOrConnectionFailed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bridge", "RDP_AUTH"},
      {"wrapped", "RDP_AUTH"},
      {"coded", std::string(kClientErrorReason)},
      {"plain", std::string(kClientErrorReason)},
      {"none", std::string(kClientErrorReason)},
  };
  for (const auto& [which, reason] : cases) {
    SCOPED_TRACE(which);
    Client client(port_, "/gateway?error=" + which);
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto r = client.Read(Scaled(5s));
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.ec, boost::beast::websocket::error::closed);
    EXPECT_EQ(client.reason().code, kCloseNormal);
    EXPECT_EQ(std::string(client.reason().reason.data(), client.reason().reason.size()), reason);
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      conn = last_;
    }
    ASSERT_TRUE(conn);
    EXPECT_TRUE(Eventually([&] { return conn->Ended(); }, Scaled(5s)));
  }
  closeWebSocketWithClientError(nullptr, Fail(Error("x")));  // nothing to close

  // A peer that never answers the close message does not hold the socket.
  {
    std::lock_guard lock(mu_);
    last_.reset();
  }
  Client silent(port_, "/gateway?error=none");
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  std::shared_ptr<Connection> conn;
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu_);
        conn = last_;
        return conn != nullptr;
      },
      Scaled(5s)));
  EXPECT_TRUE(Eventually([&] { return conn->Ended(); }, Scaled(5s)));
}

// The main web server speaks TLS: the upgrade, the echo and the close
// reason work alike over it.
TEST(WebSocketTlsTest, EchoAndCloseReasonOverTls) {
  testing::test_support::InitLogger();
  testing::test_support::TempDir dir;
  Config c;
  c.Host = "127.0.0.1";
  c.Port = test_client::FreePort();
  c.RetryFirstAvailable = true;
  c.SslEnabled = true;
  c.CertFile = dir.File("cert.crt");
  c.KeyFile = dir.File("key.pem");
  c.CAFile = dir.File("ca.crt");
  c.CAKeyFile = dir.File("ca.key");
  Options o;
  o.handler_threads = 2;
  o.colour_console = false;
  o.certificate_options.clock = foundation::clock::SystemClock();
  o.interfaces = [] {
    return Result<std::vector<foundation::network_records::NetworkInterface>>(
        std::vector<foundation::network_records::NetworkInterface>{});
  };
  o.certificate_options.hostname = [] { return Result<std::string>(std::string("lumora-test")); };
  o.certificate_options.interface_addresses = [] {
    return Result<std::vector<certificates::IpAddress>>(
        std::vector<certificates::IpAddress>{*certificates::IpAddress::Parse("127.0.0.1")});
  };
  WebServer server(c, Executors().io(), Executors().blocking(), o);
  server.AddHandlerFunc("/echo", [](http::ResponseWriter& w, http::Request& r) {
    (void)Upgrade(Upgrader{}, w, r, [](Result<std::shared_ptr<Connection>> conn) {
      if (conn) EchoLoop(*conn);
    });
  });
  server.AddHandlerFunc("/gateway", [](http::ResponseWriter& w, http::Request& r) {
    (void)Upgrade(Upgrader{}, w, r, [](Result<std::shared_ptr<Connection>> conn) {
      if (conn) closeWebSocketWithClientError(*conn, Fail(BridgeError("m", "RDP_TIMEOUT", 0).Wrap("bridge")));
    });
  });
  server.Start();
  ASSERT_TRUE(Eventually([&] { return server.RealPort() != 0; }, Scaled(30s)));

  test_client::TlsClient echo(server.RealPort(), "/echo");
  ASSERT_TRUE(echo.ok()) << echo.error().message();
  EXPECT_TRUE(echo.Echo(std::string(100'000, 'z')));

  test_client::TlsClient gateway(server.RealPort(), "/gateway");
  ASSERT_TRUE(gateway.ok()) << gateway.error().message();
  auto r = gateway.Read(Scaled(5s));
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(gateway.reason().code, kCloseNormal);
  EXPECT_EQ(std::string(gateway.reason().reason.data(), gateway.reason().reason.size()), "RDP_TIMEOUT");
}

// A bridge whose area cannot include this header marks its errors with a
// category of its own of the same name.
TEST(BridgeErrorTest, CodeIsFoundByCategoryNameThroughWrapping) {
  struct OwnCategory final : std::error_category {
    const char* name() const noexcept override { return "rdp-bridge"; }
    std::string message(int) const override { return "bridge"; }
  };
  static const OwnCategory own;
  const Error marked =
      Error("RDP_CERTIFICATE: untrusted", std::error_code(2, own)).WithCode("RDP_CERTIFICATE");
  EXPECT_EQ(BridgeErrorCode(marked.Wrap("gateway")), "RDP_CERTIFICATE");
  EXPECT_EQ(BridgeErrorCode(BridgeError("m", "RDP_AUTH", 7)), "RDP_AUTH");
  EXPECT_EQ(BridgeError("m", "RDP_AUTH", 7).sys().value(), 7);
  EXPECT_EQ(BridgeErrorCode(Error("m", "RDP_AUTH")), "");  // a code without the mark
  EXPECT_EQ(BridgeErrorCode(Error("m", std::make_error_code(std::errc::timed_out)).WithCode("X")), "");
}

}  // namespace
}  // namespace lumora::webserver::websocket
