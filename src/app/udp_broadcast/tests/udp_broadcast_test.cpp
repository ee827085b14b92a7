// The discovery endpoint: the datagram's JSON form, and the socket with its
// paced read loop and listeners inside a network namespace of the test
// program (192.0.2.1/24 and 192.0.2.2/24; needs root, skipped otherwise).

#include "app/udp_broadcast/udp_broadcast.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/io_threads/io_threads.hpp"
#include "foundation/logger/logger.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/udp_peer/udp_peer.hpp"

namespace lumora::app::udp_broadcast {
namespace {

using namespace std::chrono_literals;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;
using testing::udp_peer::TestSocket;
using Json = nlohmann::ordered_json;

constexpr std::uint16_t kPort = 8830;  // free: the namespace is the test's own
constexpr const char* kEndpointIp = "192.0.2.1";
constexpr const char* kSenderIp = "192.0.2.2";

// ------------------------------------------------------------ wire format

TEST(DecodeDatagramTest, ReadsAnObjectAndRefusesAnythingElse) {
  struct Case {
    std::string payload;
    bool ok;
    std::string type;
    const char* message;  // its JSON text; null when absent
  };
  const Case cases[] = {
      {R"({"type":"discover"})", true, "discover", nullptr},
      {R"({"type":"found","message":{"id":7}})", true, "found", R"({"id":7})"},
      {R"({"message":[1,2]})", true, "", "[1,2]"},
      {R"( {"type":null,"message":null,"other":1} )", true, "", nullptr},
      {"null", true, "", nullptr},
      {R"({"type":"a","type":"b"})", true, "b", nullptr},
      {R"({"type":5})", false, "", nullptr},
      {"[1]", false, "", nullptr},
      {"\"discover\"", false, "", nullptr},
      {R"({"type":"discover"} trailing)", false, "", nullptr},
      {R"({"type":"disc)", false, "", nullptr},
      {"{\"type\":\"\xff\"}", false, "", nullptr},
      {"", false, "", nullptr},
      // Nested deeper than outside JSON may be.
      {R"({"message":)" + std::string(100, '[') + std::string(100, ']') + "}", false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto d = DecodeDatagram(c.payload);
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(d->type, c.type);
    if (c.message == nullptr) {
      EXPECT_EQ(d->message, nullptr);
    } else {
      ASSERT_NE(d->message, nullptr);
      EXPECT_EQ(d->message->dump(), c.message);
    }
  }
}

TEST(PrepareToSendTest, WritesTypeThenMessageAndLeavesOutWhatIsEmpty) {
  EXPECT_EQ(*UdpBroadcast::PrepareToSend({.type = "discover", .message = nullptr}), R"({"type":"discover"})");
  EXPECT_EQ(*UdpBroadcast::PrepareToSend({.type = "", .message = nullptr}), "{}");
  auto message = std::make_shared<const Json>(Json{{"z", 1}, {"a", "\xff"}});
  // Member order stays; text that is not UTF-8 is replaced, not refused.
  EXPECT_EQ(*UdpBroadcast::PrepareToSend({.type = "found", .message = message}),
            "{\"type\":\"found\",\"message\":{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}}");
  auto back = DecodeDatagram(*UdpBroadcast::PrepareToSend({.type = "found", .message = message}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, "found");
  EXPECT_EQ((*back->message)["z"], 1);
}

TEST(ParsePortTest, TakesOnlyADecimalPort) {
  EXPECT_EQ(*ParsePort("8830"), 8830);
  EXPECT_EQ(*ParsePort("0"), 0);
  EXPECT_EQ(*ParsePort("65535"), 65535);
  for (const char* bad : {"", "65536", "-1", " 8830", "8830 ", "88a", "+1", "99999999999999999999"}) {
    EXPECT_FALSE(ParsePort(bad)) << bad;
  }
}

TEST(EscapeControlTest, EscapesControlCharactersAndBytesThatAreNotUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"type":"discover"})", R"({"type":"discover"})"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b", "csi\\xc2\\x9b"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControl(c.in), c.out) << c.in;
}

// ------------------------------------------------------------- the socket

// What the listeners saw, in order.
struct Calls {
  struct Call {
    std::string listener;
    std::string type;
    std::string message;  // JSON text, empty when absent
    Peer sender;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;

  UdpBroadcast::Handler Record(std::string name) {
    return [this, name](UdpBroadcast&, const Datagram& d, const Peer& sender) {
      std::lock_guard lock(mu);
      calls.push_back(
          {name, d.type, d.message ? d.message->dump() : "", sender, std::chrono::steady_clock::now()});
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds deadline = Scaled(5s)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, deadline, [&] { return calls.size() >= n; });
  }
  std::vector<Call> Snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMORA_SKIP_WITHOUT_TEST_NETWORK();
    foundation::logger::Instance()->SetDebug(true);
    std::string problem;
    sender_ = TestSocket::Bind(kSenderIp, 0, "", &problem);
    ASSERT_NE(sender_, nullptr) << problem;
  }
  void TearDown() override {
    if (endpoint_) endpoint_->Stop();
  }

  // Starts the endpoint and waits until its socket is bound.
  void StartEndpoint() {
    endpoint_ = UdpBroadcast::New(io_.io(), {.Port = std::to_string(kPort)});
    endpoint_->Start();
    ASSERT_TRUE(testing::udp_peer::WaitUntilBound(kPort, Scaled(5s)));
  }
  void Send(std::string_view payload) { ASSERT_TRUE(sender_->SendTo(payload, kEndpointIp, kPort)); }

  LogCapture log_;
  foundation::io_threads::IoThreads io_{2};
  std::unique_ptr<TestSocket> sender_;
  std::shared_ptr<UdpBroadcast> endpoint_;
  Calls calls_;
};

TEST_F(EndpointTest, CallsTheListenersOfTheTypeInOrderAndDropsOnceListenersAfterOneDatagram) {
  endpoint_ = UdpBroadcast::New(io_.io(), {.Port = std::to_string(kPort)});
  endpoint_->AddListener("ping", calls_.Record("kept"));
  endpoint_->AddListener("ping", calls_.Record("once"), /*once=*/true);
  endpoint_->AddListener("pong", calls_.Record("other type"));
  endpoint_->Start();
  ASSERT_TRUE(log_.HasLine("info", "Starting UDP broadcast server at port :8830"));
  ASSERT_TRUE(testing::udp_peer::WaitUntilBound(kPort, Scaled(5s)));

  Send(R"({"type":"ping","message":{"n":1}})");
  ASSERT_TRUE(calls_.WaitFor(2));
  Send(R"({"type":"unknown"})");
  Send(R"({"type":"ping"})");
  ASSERT_TRUE(calls_.WaitFor(3));
  const auto calls = calls_.Snapshot();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].listener, "kept");
  EXPECT_EQ(calls[1].listener, "once");
  EXPECT_EQ(calls[2].listener, "kept");
  EXPECT_EQ(calls[0].message, R"({"n":1})");
  EXPECT_EQ(calls[2].message, "");
  EXPECT_EQ(calls[0].sender.ip, kSenderIp);
  EXPECT_EQ(calls[0].sender.port, sender_->Port());
  EXPECT_EQ(endpoint_->ListenerCount("ping"), 1u);
  EXPECT_EQ(endpoint_->ListenerCount("pong"), 1u);
  EXPECT_EQ(log_.Count("Error parsing"), 0) << log_.Text();
}

TEST_F(EndpointTest, AListenerAnswersThroughTheListeningSocket) {
  ASSERT_NO_FATAL_FAILURE(StartEndpoint());
  auto answers = TestSocket::Bind(kSenderIp, 9000);
  ASSERT_NE(answers, nullptr);
  endpoint_->AddListener("ping", [](UdpBroadcast& socket, const Datagram&, const Peer& sender) {
    EXPECT_TRUE(socket.WriteTo("pong", {.ip = sender.ip, .port = 9000}));
  });
  Send(R"({"type":"ping"})");
  auto got = answers->Receive(Scaled(5s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "pong");
  EXPECT_EQ(got->port, kPort) << "sent from the listening socket";
  EXPECT_FALSE(sender_->Receive(200ms)) << "nothing goes to the sender's own port";
}

// Hostile payloads are logged (escaped) and never reach a listener; the
// loop goes on.
TEST_F(EndpointTest, MalformedOversizedAndHostileDatagramsAreOnlyLogged) {
  ASSERT_NO_FATAL_FAILURE(StartEndpoint());
  endpoint_->AddListener("ping", calls_.Record("ping"));
  endpoint_->AddListener("", calls_.Record("untyped"));
  // A valid datagram of 2000 bytes: cut to 1024, it is JSON no more.
  const std::string oversized = R"({"type":"ping","message":")" + std::string(2000 - 28, 'x') + R"("})";
  ASSERT_EQ(oversized.size(), 2000u);
  ASSERT_TRUE(DecodeDatagram(oversized)) << "valid before the cut";
  const std::string hostile[] = {oversized, "{\"type\":\"ping\n\x1b[2J\"", "[\"ping\"]", "{\"type\":7}",
                                 "{\"type\":\"\xff\"}"};
  for (const std::string& payload : hostile) Send(payload);
  Send(R"({"type":"ping","message":"after"})");
  ASSERT_TRUE(calls_.WaitFor(1, Scaled(10s)));
  const auto calls = calls_.Snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, R"("after")");

  const std::string from = std::string(kSenderIp) + ":" + std::to_string(sender_->Port());
  EXPECT_EQ(log_.Count("  info:  Error parsing JSON message\n"), 5) << log_.Text();
  EXPECT_EQ(log_.Count("  info:  Error parsing message\n"), 5) << log_.Text();
  // The debug line shows the first 1024 bytes of the cut datagram.
  EXPECT_TRUE(log_.HasLine("debug", "Received message from " + from + ": " + oversized.substr(0, 1024)));
  EXPECT_FALSE(log_.HasLine("debug", "Received message from " + from + ": " + oversized.substr(0, 1025)));
  // Control characters and bytes that are not UTF-8 are escaped: each
  // payload stays on its one line.
  EXPECT_TRUE(log_.HasLine("debug", "Received message from " + from + ": {\"type\":\"ping\\n\\x1b[2J\""))
      << log_.Text();
  EXPECT_TRUE(log_.HasLine("debug", "Received message from " + from + ": {\"type\":\"\\xff\"}"));
  EXPECT_EQ(log_.Text().find('\x1b'), std::string::npos);
}

TEST_F(EndpointTest, StopBeforeTheSocketOpensOrTwiceDoesNoHarm) {
  // Never started: nothing happens, nothing is logged.
  auto idle = UdpBroadcast::New(io_.io(), {.Port = std::to_string(kPort)});
  idle->Stop();
  EXPECT_FALSE(idle->Started());
  EXPECT_EQ(log_.Count("UDP broadcast server"), 0) << log_.Text();

  // Stopped at once after the start, before or after the socket opened.
  auto quick = UdpBroadcast::New(io_.io(), {.Port = std::to_string(kPort)});
  quick->Start();
  quick->Stop();
  quick->Stop();
  EXPECT_TRUE(testing::udp_peer::WaitUntilFree(kPort, Scaled(5s)));
  EXPECT_TRUE(testing::test_support::Eventually([&] { return !quick->Started(); }, Scaled(5s)));
  EXPECT_EQ(log_.Count("Stop UDP broadcast server"), 1) << log_.Text();
  // Stopped for good: a later start does nothing.
  quick->Start();
  EXPECT_FALSE(quick->Started());

  // Stopped while serving, twice: the listeners are dropped, the socket is
  // closed once.
  log_.Clear();
  ASSERT_NO_FATAL_FAILURE(StartEndpoint());
  endpoint_->AddListener("ping", calls_.Record("ping"));
  endpoint_->Stop();
  endpoint_->Stop();
  EXPECT_EQ(endpoint_->ListenerCount("ping"), 0u);
  EXPECT_TRUE(testing::udp_peer::WaitUntilFree(kPort, Scaled(5s)));
  EXPECT_TRUE(testing::test_support::Eventually([&] { return !endpoint_->Started(); }, Scaled(5s)));
  EXPECT_FALSE(endpoint_->WriteTo("x", {.ip = kSenderIp, .port = sender_->Port()}));
  EXPECT_EQ(log_.Count("Stop UDP broadcast server"), 1) << log_.Text();
  EXPECT_EQ(log_.Count("Error"), 0) << log_.Text();

  // An owner going away stops it without a line.
  log_.Clear();
  auto dropped = UdpBroadcast::New(io_.io(), {.Port = std::to_string(kPort)});
  dropped->Start();
  ASSERT_TRUE(testing::udp_peer::WaitUntilBound(kPort, Scaled(5s)));
  dropped->StopQuietly();
  EXPECT_TRUE(testing::udp_peer::WaitUntilFree(kPort, Scaled(5s)));
  dropped->Stop();
  EXPECT_EQ(log_.Count("Stop UDP broadcast server"), 0) << log_.Text();
}

TEST_F(EndpointTest, APortThatCannotBeBoundIsLoggedAndEndsTheLoop) {
  auto taken = TestSocket::Bind("0.0.0.0", kPort);
  ASSERT_NE(taken, nullptr);
  for (const std::string& port : {std::to_string(kPort), std::string("not-a-port")}) {
    SCOPED_TRACE(port);
    log_.Clear();
    auto endpoint = UdpBroadcast::New(io_.io(), {.Port = port});
    endpoint->Start();
    ASSERT_TRUE(log_.WaitFor("  info:  Error starting UDP broadcast server\n", Scaled(5s))) << log_.Text();
    EXPECT_TRUE(testing::test_support::Eventually([&] { return !endpoint->Started(); }, Scaled(5s)));
    endpoint->Stop();
    EXPECT_EQ(log_.Count("Stop UDP broadcast server"), 0) << "never started serving";
  }
}

// At most one datagram per 0.5 s tick: after an idle wait the pending tick
// lets a second datagram through at once, then the ticks pace the rest.
TEST_F(EndpointTest, TheReadLoopTakesOneDatagramPerTick) {
  ASSERT_NO_FATAL_FAILURE(StartEndpoint());
  endpoint_->AddListener("ping", calls_.Record("ping"));
  for (int i = 0; i < 4; ++i) Send(R"({"type":"ping"})");
  ASSERT_TRUE(calls_.WaitFor(4, Scaled(10s)));
  const auto calls = calls_.Snapshot();
  EXPECT_GE(calls[3].at - calls[2].at, 400ms);
  EXPECT_GE(calls[3].at - calls[0].at, 450ms);
}

}  // namespace
}  // namespace lumora::app::udp_broadcast

int main(int argc, char** argv) {
  namespace netns = lumora::testing::netns;
  if (!netns::OnlyListing(argc, argv)) (void)netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
