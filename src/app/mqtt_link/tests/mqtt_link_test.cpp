#include "app/mqtt_link/mqtt_link.hpp"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "app/app/app.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/request/request.hpp"
#include "foundation/scheduler/scheduler.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_ca.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app::mqtt_link {
namespace {

namespace fs = std::filesystem;
using lumora::testing::fake_clock::FakeClock;
using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestBroker;
using lumora::testing::test_cloud::TestCa;
using lumora::testing::test_cloud::TestCloud;
using lumora::testing::test_support::Eventually;
using lumora::testing::test_support::LogCapture;
using lumora::testing::test_support::Scaled;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::chrono::milliseconds kDeadline = Scaled(15s);
constexpr const char* kCheckRequests = "/connections/check-requests";
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "admin-pw";

TEST(FormatDurationTest, WritesDurationsAsTheLogLinesDo) {
  struct Case {
    std::chrono::milliseconds d;
    std::string text;
  };
  for (const Case& c :
       {Case{1000ms, "1s"}, Case{1234ms, "1.234s"}, Case{1500ms, "1.5s"}, Case{1050ms, "1.05s"},
        Case{32999ms, "32.999s"}, Case{60000ms, "1m0s"}, Case{61500ms, "1m1.5s"}, Case{999ms, "999ms"},
        Case{0ms, "0s"}, Case{3600000ms, "1h0m0s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
  }
}

// ------------------------------------------------------------- TLS probe

// A TLS listener on a free loopback port with a certificate of the test CA:
// it records what each client offered (ALPN list, server name) and whether
// the handshake succeeded, and can then play a broker that accepts the
// connection and sends one DISCONNECT.
class TlsProbe {
 public:
  struct Seen {
    bool handshake = false;
    std::string alpn;  // the client's list, in its wire form
    std::string serverName;
    std::string version;
  };

  TlsProbe(const fs::path& cert, const fs::path& key, int maxVersion, std::string disconnect = {})
      : disconnect_(std::move(disconnect)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(ctx_, &TlsProbe::SelectAlpn, this);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~TlsProbe() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t Port() const { return port_; }
  std::vector<Seen> Connections() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static int SelectAlpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<TlsProbe*>(arg);
    {
      std::lock_guard lock(self->mu_);
      self->offered_.assign(reinterpret_cast<const char*>(in), inlen);
    }
    static const unsigned char kMqtt[] = {4, 'm', 'q', 't', 't'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kMqtt, sizeof(kMqtt), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      Seen seen;
      seen.handshake = SSL_accept(ssl) == 1;
      ERR_clear_error();
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.serverName = name;
      seen.version = SSL_get_version(ssl);
      {
        std::lock_guard lock(mu_);
        seen.alpn = std::exchange(offered_, {});
        seen_.push_back(seen);
      }
      if (seen.handshake && !disconnect_.empty()) PlayBroker(ssl, stop);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(conn);
    }
  }

  // Reads the CONNECT packet, accepts it, then sends the DISCONNECT and
  // waits for the client to close.
  void PlayBroker(SSL* ssl, const std::stop_token& stop) {
    unsigned char header[5];
    if (SSL_read(ssl, header, 1) != 1) return;
    std::size_t remaining = 0;
    int shift = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char b = 0;
      if (SSL_read(ssl, &b, 1) != 1) return;
      remaining |= static_cast<std::size_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    std::string body(remaining, '\0');
    std::size_t got = 0;
    while (got < remaining) {
      const int n = SSL_read(ssl, body.data() + got, static_cast<int>(remaining - got));
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    const unsigned char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
    SSL_write(ssl, connack, sizeof(connack));
    SSL_write(ssl, disconnect_.data(), static_cast<int>(disconnect_.size()));
    char sink[256];
    while (!stop.stop_requested() && SSL_read(ssl, sink, sizeof(sink)) > 0) {
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string disconnect_;
  std::mutex mu_;
  std::string offered_;     // guarded by mu_
  std::vector<Seen> seen_;  // guarded by mu_
  std::jthread thread_;
};

// ----------------------------------------------------------------- fixture

class MqttLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::logger::SetDebug(true);
    auto started = TestCloud::Start();
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(started).value();
    setup_ = std::make_shared<foundation::setup::Setup>((dir_.path() / ".setup.env").string(),
                                                        dir_.path().string());
    setup_->DataPath = dir_.path().string();
    setup_->RestfulApiUrl = cloud_->HttpUrl() + "/";
    setup_->SslEnabled = false;
    setup_->MqttBrokerName = "127.0.0.1";
    preferences_ = std::make_shared<foundation::preferences::Preferences>();
    preferences_->fileName = (dir_.path() / ".preferences.env").string();
    device_ = std::make_shared<foundation::device::Device>((dir_.path() / ".device.env").string());
    device_->Id = 7;
    device_->Password = "device-pw";
    device_->SecretKey = "k";
    features_ = std::make_shared<foundation::features::Features>((dir_.path() / ".features.env").string());

    options_.loginRetryPeriod = 30ms;
    options_.checkRequestsInterval = 10ms;
    options_.checkRequestsFallbackPeriod = 1h;
    options_.installLogCapture = false;

    cloud_->On("POST", "/devices/7/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok7; Path=/"}}});
    cloud_->On("POST", kCheckRequests, Reply{200, R"({"data":[]})", {}});

    linkOptions_.caFile = cloud_->CaFile();
  }

  void TearDown() override {
    if (app_) app_->Destroy();
    if (runner_.joinable()) runner_.join();
    app_.reset();
    link_.reset();
    foundation::logger::SetDebug(false);
  }

  TestBroker* StartBroker() {
    if (const std::string why = TestBroker::Unavailable(); !why.empty()) {
      skip_ = why;
      return nullptr;
    }
    auto broker = cloud_->StartBroker({.users = {{"7", "tok7"}, {kAdmin, kAdminPassword}}});
    EXPECT_TRUE(broker) << broker.error().message();
    if (!broker) return nullptr;
    linkOptions_.port = (*broker)->Port();
    return *broker;
  }

  // Builds the App with the link as its MQTT component.
  void Make() {
    link_ = std::make_shared<Link>(linkOptions_);
    testing::app_fakes::FakeComponents fakes;
    Components c = fakes.Make();
    c.mqtt = link_;
    context_.records = {
        .application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
        .setup = setup_,
        .preferences = preferences_,
        .device = device_,
        .features = features_,
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = false, .serving = false};
    auto made = lumora::testing::app_fakes::NewApp(context_, std::move(c), options_);
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::move(made).value();
  }

  void Login() { ASSERT_TRUE(app_->Rest().PostUnauthenticated("devices/7/login", {})); }

  // The MQTT task, as the device initialisation starts it.
  void RunLink() {
    runner_ = std::jthread([this] {
      link_->Run(*app_, app_->Context());
      ran_.store(true);
    });
  }

  std::size_t Polls() const { return cloud_->Requests("POST", kCheckRequests).size(); }

  // Waits until no burst runs and the poll count has settled.
  std::size_t SettledPolls() {
    EXPECT_TRUE(Eventually([&] { return !app_->CheckRequestsScheduler().IsRunning(); }, kDeadline));
    std::size_t n = Polls();
    for (;;) {
      std::this_thread::sleep_for(100ms);
      const std::size_t again = Polls();
      if (again == n && !app_->CheckRequestsScheduler().IsRunning()) return n;
      n = again;
    }
  }

  bool WaitConnected() {
    return Eventually([&] { return app_->MqttConnected(); }, kDeadline) &&
           logs_.WaitFor(std::string(kWaitingForRequests), kDeadline);
  }

  lumora::testing::test_support::TempDir dir_{"lumora-mqtt-link-test-"};
  LogCapture logs_;
  std::unique_ptr<TestCloud> cloud_;
  std::shared_ptr<foundation::setup::Setup> setup_;
  std::shared_ptr<foundation::preferences::Preferences> preferences_;
  std::shared_ptr<foundation::device::Device> device_;
  std::shared_ptr<foundation::features::Features> features_;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  app::Options options_;
  mqtt_link::Options linkOptions_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<App> app_;
  std::jthread runner_;
  std::atomic<bool> ran_{false};
  std::string skip_;  // why the broker could not run here
};

// Starts the broker, or skips the test where none can run.
#define LUMORA_START_BROKER_OR_SKIP(broker)                       \
  TestBroker* broker = StartBroker();                             \
  if (broker == nullptr && !skip_.empty()) GTEST_SKIP() << skip_; \
  ASSERT_NE(broker, nullptr)

// ------------------------------------------------------------ the back-off

// The sleeps after consecutive failures (no login cookie: each attempt
// fails at once with "token not found"), driven on a manual clock.
std::vector<std::chrono::milliseconds> Sleeps(FakeClock& clock, std::size_t n) {
  std::vector<std::chrono::milliseconds> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!clock.WaitForSleep(i + 1, kDeadline)) break;
    const auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Sleeps().at(i));
    out.push_back(sleep);
    clock.Advance(sleep);
  }
  return out;
}

TEST_F(MqttLinkTest, TokenNotFoundBacksOffFromOneSecondToTheSixtySecondCapWithJitter) {
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kManual);
  context_.clock = clock;
  Make();
  RunLink();
  const auto sleeps = Sleeps(*clock, 10);
  ASSERT_EQ(sleeps.size(), 10u) << logs_.Text();
  // 1, 2, 4, 8, 16 and 32 s, each plus 0 to 999 ms; then exactly 60 s.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto base = std::chrono::milliseconds(1000 << i);
    EXPECT_GE(sleeps[i], base) << i;
    EXPECT_LE(sleeps[i], base + 999ms) << i;
  }
  for (std::size_t i = 6; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 60s) << i;
  EXPECT_TRUE(logs_.HasLine("info", "Initializing MQTT client"));
  EXPECT_GE(logs_.Count("token not found"), 10);
  EXPECT_TRUE(
      std::regex_search(logs_.Text(), std::regex(R"(MQTT sleeping 1(\.\d{1,3})?s before next attempt)")));
  EXPECT_TRUE(logs_.HasLine("info", "MQTT sleeping 1m0s before next attempt"));
  EXPECT_TRUE(cloud_->Requests("POST", kCheckRequests).empty()) << "no connection, no poll";
}

TEST_F(MqttLinkTest, BackoffSequenceWithTheLargestJitterNeverPassesSixtySeconds) {
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kManual);
  context_.clock = clock;
  linkOptions_.jitter = [] { return 999ms; };
  Make();
  RunLink();
  const auto sleeps = Sleeps(*clock, 9);
  EXPECT_THAT(sleeps,
              ::testing::ElementsAre(1999ms, 2999ms, 4999ms, 8999ms, 16999ms, 32999ms, 60s, 60s, 60s));
  for (const char* line :
       {"MQTT sleeping 1.999s before next attempt", "MQTT sleeping 32.999s before next attempt",
        "MQTT sleeping 1m0s before next attempt"}) {
    EXPECT_TRUE(logs_.HasLine("info", line)) << line;
  }
}

TEST_F(MqttLinkTest, AStopEndsTheBackoffSleepAtOnce) {
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kManual);
  context_.clock = clock;
  Make();
  RunLink();
  ASSERT_TRUE(clock->WaitForSleep(1, kDeadline));
  app_->Destroy();  // the clock never moves: only the stop can end the sleep
  ASSERT_TRUE(Eventually([&] { return ran_.load(); }, kDeadline));
  const std::string text = logs_.Text();
  const auto aborted = text.find("MQTT watchdog aborted while sleeping (context canceled)");
  const auto exiting = text.find("MQTT watchdog exiting: context cancelled");
  ASSERT_NE(aborted, std::string::npos) << text;
  ASSERT_NE(exiting, std::string::npos) << text;
  EXPECT_LT(aborted, exiting);
  EXPECT_THAT(text, Not(HasSubstr("Publishing MQTT offline status")))
      << "never connected: nothing to publish";
}

// ------------------------------------------------------- with the broker

TEST_F(MqttLinkTest, ConnectsAsTheDeviceAnnouncesOnlineAndPollsOnce) {
  LUMORA_START_BROKER_OR_SKIP(broker);
  Make();
  Login();
  RunLink();
  ASSERT_TRUE(WaitConnected()) << logs_.Text() << broker->Log();
  EXPECT_TRUE(logs_.HasLine("info", "MQTT connected successfully"));

  // The broker saw the device's client id, user, MQTT 5, a clean start and
  // the 20 s keep-alive, then the will, then the subscription with QoS 1.
  ASSERT_TRUE(broker->WaitForLog("device-7 1 device/7/request", kDeadline)) << broker->Log();
  const std::string log = broker->Log();
  EXPECT_THAT(log, HasSubstr("as device-7 (p5, c1, k20, u'7')"));
  EXPECT_THAT(log, HasSubstr("Will message specified (7 bytes) (r1, q1)."));
  EXPECT_THAT(log, HasSubstr("\tdevice/7/status"));

  auto status = broker->Retained(kAdmin, kAdminPassword, "device/7/status", kDeadline);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, "online");
  // Nobody subscribes to the status topic: the broker acknowledged the
  // publish with reason code 16, which is no error.
  ASSERT_TRUE(broker->WaitForLog("rc16", kDeadline)) << broker->Log();
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("Error publishing MQTT message")));
  // The connection-up burst: one poll, answered with an empty list.
  EXPECT_EQ(SettledPolls(), 1u);
}

TEST_F(MqttLinkTest, AnyMessageOnTheRequestTopicMakesOneCheckRequestsPoll) {
  LUMORA_START_BROKER_OR_SKIP(broker);
  Make();
  Login();
  RunLink();
  ASSERT_TRUE(WaitConnected()) << logs_.Text();
  std::size_t polls = SettledPolls();
  struct Case {
    std::string payload;
    std::string line;
  };
  for (const Case& c :
       {Case{"wake", "received MQTT message on topic device/7/request (4 bytes, retain: false)"},
        Case{std::string("\x00\x01\x1b[2J\xff", 6), "(6 bytes, retain: false)"},
        Case{R"({"ignored":true})", "(16 bytes, retain: false)"}}) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(broker->Publish(kAdmin, kAdminPassword, "device/7/request", c.payload));
    ASSERT_TRUE(Eventually([&] { return Polls() >= polls + 1; }, kDeadline)) << logs_.Text();
    EXPECT_EQ(SettledPolls(), polls + 1) << "one poll per message";
    polls += 1;
    EXPECT_TRUE(logs_.WaitFor(c.line, kDeadline)) << logs_.Text();
  }
}

TEST_F(MqttLinkTest, ARetainedRequestIsAWakeUpToo) {
  LUMORA_START_BROKER_OR_SKIP(broker);
  ASSERT_TRUE(broker->Publish(kAdmin, kAdminPassword, "device/7/request", "left for the device", true));
  Make();
  Login();
  RunLink();
  ASSERT_TRUE(WaitConnected());
  EXPECT_TRUE(
      logs_.WaitFor("received MQTT message on topic device/7/request (19 bytes, retain: true)", kDeadline))
      << logs_.Text();
  // The connection's burst and the message's (joined when they meet).
  EXPECT_GE(SettledPolls(), 1u);
}

TEST_F(MqttLinkTest, ShutdownPublishesOfflineDisconnectsAndKeepsTheSessionForSixtySeconds) {
  LUMORA_START_BROKER_OR_SKIP(broker);
  Make();
  Login();
  RunLink();
  ASSERT_TRUE(WaitConnected());
  app_->Destroy();
  ASSERT_TRUE(Eventually([&] { return ran_.load(); }, kDeadline));
  EXPECT_TRUE(logs_.HasLine("info", "Publishing MQTT offline status before shutdown"));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("Error publishing MQTT offline status")));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("Error disconnecting MQTT client")));
  ASSERT_TRUE(broker->WaitForLog("Received DISCONNECT from device-7", kDeadline)) << broker->Log();
  EXPECT_FALSE(app_->MqttConnected());
  // A clean disconnect drops the will: the retained "offline" is the one
  // the shutdown published.
  auto status = broker->Retained(kAdmin, kAdminPassword, "device/7/status", kDeadline);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, "offline");

  // The session outlives the connection (expiry 60 s): the same client id
  // without a clean start finds it.
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("device-7", false, nullptr);
  ASSERT_NE(m, nullptr);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_username_pw_set(m, "7", "tok7");
  mosquitto_tls_set(m, cloud_->CaFile().c_str(), nullptr, nullptr, nullptr, nullptr);
  static std::atomic<int> flags{-1};
  flags = -1;
  mosquitto_connect_with_flags_callback_set(
      m, [](mosquitto*, void*, int rc, int f) { flags = rc == 0 ? f : -2; });
  ASSERT_EQ(mosquitto_connect(m, "127.0.0.1", broker->Port(), 20), MOSQ_ERR_SUCCESS);
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (flags.load() == -1 && std::chrono::steady_clock::now() < end) mosquitto_loop(m, 50, 1);
  EXPECT_EQ(flags.load() & 1, 1) << "session present";
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
}

TEST_F(MqttLinkTest, ALostConnectionIsRetriedAndTheFallbackPollsOnlyMeanwhile) {
  LUMORA_START_BROKER_OR_SKIP(broker);
  linkOptions_.checkPeriod = 100ms;
  linkOptions_.initialBackoff = 20ms;
  linkOptions_.maxBackoff = 100ms;
  // A broker that is ending still takes connections it never serves.
  linkOptions_.connectTimeout = 500ms;
  options_.checkRequestsFallbackPeriod = 50ms;
  Make();
  Login();
  RunLink();
  ASSERT_TRUE(WaitConnected());
  app_->TimerCheckRequestsFallback();
  constexpr std::string_view kFallback = "Running once timer check requests for fallback";
  std::this_thread::sleep_for(300ms);  // six fallback periods
  EXPECT_EQ(logs_.Count(kFallback), 0) << "the link is up";

  broker->Stop();
  ASSERT_TRUE(logs_.WaitFor("MQTT disconnected", kDeadline)) << logs_.Text();
  ASSERT_TRUE(Eventually([&] { return !app_->MqttConnected(); }, kDeadline));
  ASSERT_TRUE(Eventually([&] { return logs_.Count(kFallback) >= 1; }, kDeadline));
  ASSERT_TRUE(logs_.WaitFor("MQTT connection error", kDeadline));
  EXPECT_TRUE(logs_.WaitFor("no connection (refused or unreachable)", kDeadline)) << logs_.Text();

  ASSERT_TRUE(broker->Restart());
  ASSERT_TRUE(Eventually([&] { return logs_.Count("Waiting for MQTT requests") >= 2; }, kDeadline))
      << logs_.Text();
  ASSERT_TRUE(Eventually([&] { return app_->MqttConnected(); }, kDeadline));
  const int fallbacks = logs_.Count(kFallback);
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(logs_.Count(kFallback), fallbacks + 1) << "at most a tick already under way";
  auto status = broker->Retained(kAdmin, kAdminPassword, "device/7/status", kDeadline);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, "online") << "announced again on the new connection";
}

TEST_F(MqttLinkTest, ARefusedTokenIsAConnectionErrorAndRetried) {
  LUMORA_START_BROKER_OR_SKIP(broker);
  cloud_->On("POST", "/devices/7/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=stale; Path=/"}}});
  linkOptions_.initialBackoff = 20ms;
  linkOptions_.maxBackoff = 20ms;
  Make();
  Login();
  RunLink();
  ASSERT_TRUE(Eventually([&] { return logs_.Count("MQTT connection error") >= 2; }, kDeadline))
      << logs_.Text();
  EXPECT_THAT(logs_.Text(), HasSubstr("connection refused: "));
  EXPECT_THAT(logs_.Text(), HasSubstr("context canceled"));
  EXPECT_FALSE(app_->MqttConnected());
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("stale"))) << "the token is never logged";
}

// ------------------------------------------------------------------ TLS

TEST_F(MqttLinkTest, TlsOffersOnlyVersionOneThreeAndMqttAndChecksTheBrokersCertificate) {
  lumora::testing::test_support::TempDir caDir("lumora-mqtt-probe-ca-");
  lumora::testing::test_support::TempDir otherCaDir("lumora-mqtt-other-ca-");
  auto cloudCa = TestCa::Create(caDir.path());
  auto otherCa = TestCa::Create(otherCaDir.path());
  ASSERT_TRUE(cloudCa && otherCa);
  linkOptions_.caFile = cloudCa->ca_file().string();
  struct Case {
    std::string name;
    const TestCa* ca;
    std::vector<std::string> ips;
    int maxVersion;
    bool handshake;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3 with a certificate for the broker", &*cloudCa, {"127.0.0.1"}, TLS1_3_VERSION, true, ""},
      {"a listener capped at TLS 1.2", &*cloudCa, {"127.0.0.1"}, TLS1_2_VERSION, false, "TLS"},
      {"a certificate of another CA",
       &*otherCa,
       {"127.0.0.1"},
       TLS1_3_VERSION,
       false,
       "certificate verify failed"},
      {"a certificate for another address",
       &*cloudCa,
       {"127.0.0.2"},
       TLS1_3_VERSION,
       false,
       "certificate verify failed"},
  };
  Make();
  Login();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    auto issued = c.ca->IssueServer("probe", {"localhost"}, c.ips);
    ASSERT_TRUE(issued);
    TlsProbe probe(issued->cert_file, issued->key_file, c.maxVersion);
    linkOptions_.port = probe.Port();
    auto link = std::make_shared<Link>(linkOptions_);
    std::stop_source stop;
    std::jthread run([&] { link->Run(*app_, stop.get_token()); });
    ASSERT_TRUE(Eventually([&] { return !probe.Connections().empty(); }, kDeadline));
    ASSERT_TRUE(logs_.WaitFor("MQTT connection error", kDeadline)) << logs_.Text();
    stop.request_stop();
    run.join();
    const auto seen = probe.Connections().front();
    EXPECT_EQ(seen.handshake, c.handshake);
    if (c.handshake) {
      EXPECT_EQ(seen.alpn, std::string("\x04mqtt", 5)) << "the client offers ALPN mqtt alone";
      EXPECT_EQ(seen.version, "TLSv1.3");
      EXPECT_EQ(seen.serverName, "127.0.0.1") << "the server name is the broker name";
    }
    if (!c.error.empty()) {
      EXPECT_THAT(logs_.Text(), HasSubstr(c.error));
    }
  }
}

TEST_F(MqttLinkTest, AServerDisconnectIsLoggedWithItsReasonCodeOrReasonString) {
  lumora::testing::test_support::TempDir caDir("lumora-mqtt-probe-ca-");
  auto ca = TestCa::Create(caDir.path());
  ASSERT_TRUE(ca);
  auto issued = ca->IssueServer("probe", {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(issued);
  linkOptions_.caFile = ca->ca_file().string();
  linkOptions_.checkPeriod = 1h;
  linkOptions_.initialBackoff = 1h;
  Make();
  Login();
  struct Case {
    std::string packet;
    std::vector<std::pair<std::string, std::string>> lines;  // level, message
  };
  const std::vector<Case> cases = {
      // DISCONNECT, reason 0x8B (server shutting down), no properties.
      {std::string("\xE0\x01\x8B", 3), {{"info", "MQTT server requested disconnect; reason code: 139\n"}}},
      // Reason 0x98 with a reason string "bye": the client library (2.0.11)
      // does not hand a DISCONNECT's properties to its callback, so this one
      // is logged by its reason code too.
      {std::string("\xE0\x08\x98\x06\x1F\x00\x03"
                   "bye",
                   10),
       {{"info", "MQTT server requested disconnect; reason code: 152\n"}}},
  };
  for (const Case& c : cases) {
    logs_.Clear();
    TlsProbe probe(issued->cert_file, issued->key_file, TLS1_3_VERSION, c.packet);
    linkOptions_.port = probe.Port();
    auto link = std::make_shared<Link>(linkOptions_);
    std::stop_source stop;
    std::jthread run([&] { link->Run(*app_, stop.get_token()); });
    ASSERT_TRUE(logs_.WaitFor("MQTT disconnected", kDeadline)) << logs_.Text();
    for (const auto& [level, message] : c.lines) {
      EXPECT_TRUE(logs_.Text().find(message) != std::string::npos) << level << " " << message << "\n"
                                                                   << logs_.Text();
    }
    EXPECT_FALSE(app_->MqttConnected());
    stop.request_stop();
    run.join();
  }
}

}  // namespace
}  // namespace lumora::app::mqtt_link
