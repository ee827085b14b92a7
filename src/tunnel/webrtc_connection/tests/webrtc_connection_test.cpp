#include "tunnel/webrtc_connection/webrtc_connection.hpp"

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/session_limits/session_limits.hpp"
#include "tunnel/webrtc_connection/detail/url.hpp"

namespace lumora::tunnel::webrtc_connection {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_cloud::CreateAnswer;
using testing::test_cloud::SignallingScript;
using testing::test_cloud::TestSignalling;

constexpr auto kDeadline = 20s;
constexpr std::string_view kPassword = "s3cret-room-pw";

std::string Text(const emitter::Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- messages, URLs and limits ----

TEST(Messages, EmptyKeysAreLeftOut) {
  Request create;
  create.type = "create";
  create.name = "panel-7";
  create.password = "pw";
  EXPECT_EQ(json(create).dump(), R"({"name":"panel-7","password":"pw","type":"create"})");

  Request ping;
  ping.type = "ping";
  EXPECT_EQ(json(ping).dump(), R"({"type":"ping"})");

  Request signal;
  signal.type = "signal";
  signal.signal = peer::Signal{.type = "answer", .sdp = "v=0"};
  signal.visible = true;
  EXPECT_EQ(json(signal).dump(),
            R"({"signal":{"sdp":"v=0","type":"answer"},"type":"signal","visible":true})");

  Data info;
  info.type = "info";
  info.name = "host";
  info.mode = "runtime";
  EXPECT_EQ(json(info).dump(), R"({"mode":"runtime","name":"host","type":"info"})");
  Data payload;
  payload.type = "x";
  payload.message = json::array();
  EXPECT_EQ(json(payload).dump(), R"({"message":[],"type":"x"})");
}

TEST(Messages, ParsesResponsesAndEnvelopes) {
  Result<Response> r = ParseResponse(
      R"({"type":"suggest","suggestions":[{"room":"r1","name":"n1"},{}],"password":"p","extra":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->type, "suggest");
  ASSERT_EQ(r->suggestions.size(), 2u);
  EXPECT_EQ(r->suggestions[0].room, "r1");
  EXPECT_EQ(r->suggestions[0].name, "n1");
  EXPECT_THAT(RedactedResponse(*r), Not(HasSubstr("\"p\"")));
  EXPECT_THAT(RedactedResponse(*r), HasSubstr("[redacted]"));

  Result<Data> d = ParseData(R"({"type":"signal","signal":{"renegotiate":true},"message":{"a":1}})");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->signal);
  EXPECT_TRUE(d->signal->renegotiate);
  EXPECT_EQ(d->message, json({{"a", 1}}));

  // Failures never quote what was received: it may hold a password.
  for (std::string_view bad :
       {R"({"type":"join","password":"hunter2)", R"({"password":"hunter2","type":5})", R"(["hunter2"])"}) {
    Result<Response> failed = ParseResponse(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_THAT(failed.error().message(), Not(HasSubstr("hunter2"))) << bad;
  }
}

// Nesting a million deep: copying or converting such a value recursively
// overflows any thread's stack, so it is refused while it is read.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

template <typename T>
Status Outcome(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST(Messages, DeepJsonIsRefusedWhileReadAndShallowJsonStillPasses) {
  const std::string deep = Nested(1'000'000);
  struct Case {
    std::string name;
    std::function<Status(std::string_view)> parse;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"response", [](std::string_view t) { return Outcome(ParseResponse(t)); },
       "invalid signalling response: "},
      {"direct", [](std::string_view t) { return Outcome(ParseDirectMessage(t)); },
       "invalid signalling message: "},
      {"envelope", [](std::string_view t) { return Outcome(ParseData(t)); }, "invalid control message: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& text :
         {R"({"type":"x","message":)" + deep + "}", R"({"type":"x","signal":)" + deep + "}", deep}) {
      Status st = c.parse(text);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.prefix + "JSON nested too deeply");
    }
    // The syntax error text names the byte, as before.
    Status broken = c.parse("{broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), c.prefix + "syntax error at byte 2");
  }
  // An envelope well inside the limit keeps its whole payload.
  Result<Data> shallow = ParseData(R"({"type":"x","id":"7","message":)" + Nested(60) + "}");
  ASSERT_TRUE(shallow) << shallow.error().message();
  EXPECT_EQ(shallow->id, "7");
  EXPECT_EQ(json(*shallow).dump(), R"({"id":"7","message":)" + Nested(60) + R"(,"type":"x"})");
}

TEST(Urls, SplitsSignallingUrls) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, target, host_header;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8080/signal", true, false, "127.0.0.1", "8080", "/signal", "127.0.0.1:8080"},
      {"wss://signal.example", true, true, "signal.example", "443", "/", "signal.example"},
      {"WS://h?room=1", true, false, "h", "80", "/?room=1", "h"},
      {"wss://[::1]:9/a/b?c#frag", true, true, "::1", "9", "/a/b?c", "[::1]:9"},
      {"http://h/", false},
      {"ws://user@h/", false},
      {"ws://:80/", false},
      {"ws://h:0/", false},
      {"ws://h:70000/", false},
      {"h:80", false},
  };
  for (const Case& c : cases) {
    Result<detail::WsUrl> u = detail::ParseWsUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
  }
}

// Every taking of a shared configuration with a source reads the source
// again, so a replaced ICE server list reaches peers made later.
TEST(SharedConfigTest, PeerSettingsComeFromTheSourceEachTime) {
  std::mutex mu;
  std::string url = "stun:first";
  SharedConfig shared(Config{"wss://signal.test/ws", std::nullopt}, [&] {
    std::lock_guard lock(mu);
    webrtc_stack::Configuration c;
    c.ice_servers.push_back({{url}, "", ""});
    return c;
  });
  ASSERT_TRUE(shared.Get().Config.has_value());
  EXPECT_EQ(shared.Get().Config->ice_servers.at(0).urls.at(0), "stun:first");
  {
    std::lock_guard lock(mu);
    url = "stun:second";
  }
  EXPECT_EQ(shared.Get().Config->ice_servers.at(0).urls.at(0), "stun:second");
  EXPECT_EQ(shared.Get().SignalServerUrl, "wss://signal.test/ws");
}

TEST(ControlLimiter, SizeLimits) {
  using V = ControlLimiter::Verdict;
  ControlLimiter limiter;
  const auto now = ControlLimiter::Clock::now();
  EXPECT_EQ(limiter.Allow(0, now), V::kTooLarge);
  EXPECT_EQ(limiter.Allow(1, now), V::kAllowed);
  EXPECT_EQ(limiter.Allow(262144, now), V::kAllowed);
  EXPECT_EQ(limiter.Allow(262145, now), V::kTooLarge);
}

TEST(ControlLimiter, RateWindow) {
  using V = ControlLimiter::Verdict;
  ControlLimiter limiter;
  const auto start = ControlLimiter::Clock::now();
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(limiter.Allow(10, start + std::chrono::milliseconds(i)), V::kAllowed) << i;
  EXPECT_EQ(limiter.Allow(10, start + 500ms), V::kTooMany);
  // Exactly 1 s after the window's start is still the same window.
  EXPECT_EQ(limiter.Allow(10, start + 1s), V::kTooMany);
  // More than 1 s after it a new window opens.
  EXPECT_EQ(limiter.Allow(10, start + 1s + 1ns), V::kAllowed);
  for (int i = 1; i < 200; ++i) ASSERT_EQ(limiter.Allow(10, start + 1500ms), V::kAllowed) << i;
  EXPECT_EQ(limiter.Allow(10, start + 1500ms), V::kTooMany);
}

TEST(ControlLimiter, EachKindOfRefusalIsReportedOncePerWindow) {
  using V = ControlLimiter::Verdict;
  ControlLimiter limiter;
  const auto start = ControlLimiter::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    V verdict;
    bool report;
  };
  const std::vector<Step> steps = {
      {0ms, V::kAllowed, false},   {0ms, V::kTooMany, true},     {10ms, V::kTooMany, false},
      {10ms, V::kTooLarge, true},  {999ms, V::kTooMany, false},  {1000ms, V::kTooLarge, false},
      {1001ms, V::kTooMany, true}, {1011ms, V::kTooLarge, true}, {1500ms, V::kTooMany, false},
      {5000ms, V::kTooMany, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(limiter.ShouldReport(s.verdict, start + s.at), s.report);
  }
  WindowedReport full;
  EXPECT_TRUE(full.Due(start));
  EXPECT_FALSE(full.Due(start + 1s));
  EXPECT_TRUE(full.Due(start + 1s + 1ns));
}

TEST(Defaults, CompiledDefaultsFillOnlyEmptyFields) {
  Config empty;
  MergeDefaults(empty);
  EXPECT_THAT(empty.SignalServerUrl, ::testing::StartsWith("ws"));
  ASSERT_TRUE(empty.Config);
  ASSERT_EQ(empty.Config->ice_servers.size(), 1u);
  EXPECT_THAT(empty.Config->ice_servers[0].urls.at(0), ::testing::StartsWith("stun:"));
  EXPECT_EQ(empty.Config->sdp_semantics, webrtc_stack::SdpSemantics::kUnifiedPlanWithFallback);

  Config given{"ws://127.0.0.1:1/", webrtc_stack::Configuration{}};
  MergeDefaults(given);
  EXPECT_EQ(given.SignalServerUrl, "ws://127.0.0.1:1/");
  EXPECT_TRUE(given.Config->ice_servers.empty()) << "an empty ICE list stays empty";

  const Timing timing;
  EXPECT_EQ(timing.start_timeout, 10s);
  EXPECT_EQ(timing.ping_interval, 10s);
  EXPECT_EQ(timing.connect_timeout, timing.start_timeout) << "a direct peer has the signalling limit";
}

// ---- against the signalling stand-in ----

// What a connection emitted, in order, with a wait.
class Events {
 public:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  int Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                          [&](const std::string& e) { return e.starts_with(prefix); }));
  }
  bool WaitFor(std::string_view prefix, int times = 1, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] {
      return std::count_if(entries_.begin(), entries_.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); }) >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

void Record(WebrtcConnection& c, Events& events) {
  ASSERT_TRUE(c.On(kEventRoom, [&events](const std::string& room) { events.Add("room:" + room); }));
  ASSERT_TRUE(c.On(kEventError, [&events](const Error& e) { events.Add("error:" + e.message()); }));
  ASSERT_TRUE(c.On(
      kEventPeer, [&events](const std::shared_ptr<peer::Peer>& p) { events.Add(p ? "peer" : "peer:none"); }));
  ASSERT_TRUE(c.On(kEventConnect, [&events] { events.Add("connect"); }));
  ASSERT_TRUE(c.On(kEventClose, [&events] { events.Add("close"); }));
  ASSERT_TRUE(c.On(kEventData, [&events](const emitter::Bytes& b) { events.Add("data:" + Text(b)); }));
}

class SignallingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestSignalling::Start();
    ASSERT_TRUE(started) << started.error().message();
    service_ = *std::move(started);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    for (auto& c : connections_) {
      if (c) (void)c->Reset();
    }
    connections_.clear();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Config TestConfig(std::string url = "") const {
    return Config{url.empty() ? service_->Url() : std::move(url), webrtc_stack::Configuration{}};
  }

  std::shared_ptr<WebrtcConnection> Make(Timing timing = FastTiming(), std::string url = "") {
    auto c = webrtc_connection::Create(io_, lumora::testing::test_executors::TestExecutors::Get().media(),
                                       TestConfig(std::move(url)), timing);
    connections_.push_back(c);
    return c;
  }

  static Timing FastTiming() {
    Timing t;
    t.start_timeout = 5s;
    return t;
  }

  // The connection number of the device's socket (the one that sent
  // "create").
  int DeviceConnection() const {
    auto creates = service_->Received("create");
    return creates.empty() ? 0 : creates.front().connection;
  }

  testing::test_support::LogCapture log_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<TestSignalling> service_;
  std::vector<std::shared_ptr<WebrtcConnection>> connections_;
};

TEST_F(SignallingTest, CreateIsAnsweredWithTheRoom) {
  auto device = Make();
  ASSERT_TRUE(device->WsConnecting());
  Result<std::string> room = device->Start("request-1", "panel-7", kPassword);
  ASSERT_TRUE(room) << room.error().message();
  EXPECT_EQ(*room, "room-1");
  const auto creates = service_->Received("create");
  ASSERT_EQ(creates.size(), 1u);
  // The room is empty and the room is not visible: both keys are left out.
  EXPECT_EQ(creates[0].json, json({{"type", "create"}, {"name", "panel-7"}, {"password", kPassword}}));
  EXPECT_TRUE(log_.HasLine("info", "Starting room room-1"));
  EXPECT_EQ(device->ListenerCount(kEventRoom), 0) << "Start removes its listeners";

  // A "password" response is logged without the password.
  service_->Send(DeviceConnection(), json({{"type", "password"}, {"password", kPassword}}).dump());
  service_->Send(DeviceConnection(), json({{"type", "suggest"}, {"password", kPassword}}).dump());
  ASSERT_TRUE(log_.WaitFor("SUGGEST", kDeadline));
  EXPECT_TRUE(log_.HasLine("debug", "PASSWORD"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kPassword)));
}

TEST_F(SignallingTest, StartFailures) {
  struct Case {
    std::string name;
    CreateAnswer answer;
    bool dial_fails;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"never answered", CreateAnswer::kSilent, false, std::string(kErrStartTimeout)},
      {"dial failed", CreateAnswer::kCreated, true, std::string(kErrStartTimeout)},
      {"refused", CreateAnswer::kError, false, "room refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignallingScript script;
    script.create = c.answer;
    service_->SetScript(script);
    Timing timing;
    timing.start_timeout = 400ms;
    // A port nobody listens on: the stand-in's port once it is gone.
    std::string url;
    std::unique_ptr<TestSignalling> gone;
    if (c.dial_fails) {
      gone = *TestSignalling::Start();
      url = gone->Url();
      gone.reset();
    }
    auto device = Make(timing, url);
    EXPECT_EQ(device->WsConnecting(), !c.dial_fails);
    const auto before = std::chrono::steady_clock::now();
    Result<std::string> room = device->Start("", "panel", kPassword);
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error().message(), c.error);
    if (c.error == kErrStartTimeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
    }
    if (c.answer == CreateAnswer::kError) {
      EXPECT_FALSE(device->WsConnecting()) << "an error response closes the socket";
      EXPECT_TRUE(log_.HasLine("error", kLogServerClosedEarly));
    }
  }
}

TEST_F(SignallingTest, CancelEndsStart) {
  SignallingScript script;
  script.create = CreateAnswer::kSilent;
  service_->SetScript(script);
  auto device = Make();
  std::thread canceller([&] {
    ASSERT_TRUE(service_->WaitForType("create", 1, kDeadline));
    device->Cancel();
  });
  Result<std::string> room = device->Start("", "panel", "");
  canceller.join();
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error().message(), kErrStartCanceled);
}

TEST_F(SignallingTest, OnePingWithoutPong) {
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "answered" : "unanswered");
    SignallingScript script;
    script.answer_pings = answer;
    service_->SetScript(script);
    Timing timing;
    timing.ping_interval = 150ms;
    auto device = Make(timing);
    const int conn = service_->Accepted();
    auto pings = [&] {
      int n = 0;
      for (const auto& m : service_->Received("ping")) n += m.connection == conn ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(service_->WaitFor([&](const auto&) { return true; }, 1ms) || true);
    if (answer) {
      ASSERT_TRUE(service_->WaitFor(
          [&](const std::vector<testing::test_cloud::SignallingMessage>& all) {
            return std::count_if(all.begin(), all.end(), [&](const auto& m) {
                     return m.connection == conn && m.Type() == "ping";
                   }) >= 3;
          },
          kDeadline))
          << "each pong arms the next ping";
    } else {
      ASSERT_TRUE(service_->WaitFor(
          [&](const std::vector<testing::test_cloud::SignallingMessage>& all) {
            return std::any_of(all.begin(), all.end(),
                               [&](const auto& m) { return m.connection == conn && m.Type() == "ping"; });
          },
          kDeadline));
      // Several intervals later there is still only the one.
      std::this_thread::sleep_for(600ms);
      EXPECT_EQ(pings(), 1);
    }
    (void)device->Reset();
  }
}

TEST_F(SignallingTest, ServiceClosesTheSocketBeforeABrowserJoins) {
  struct Case {
    int code;  // 0: the connection is dropped without a close frame
    bool reset;
  };
  for (const Case& c : {Case{1000, false}, Case{4000, true}, Case{0, true}}) {
    SCOPED_TRACE(c.code);
    log_.Clear();
    auto device = Make();
    ASSERT_TRUE(device->Start("", "panel", kPassword));
    const int conn = service_->Received("create").back().connection;
    service_->Close(conn, c.code);
    ASSERT_TRUE(log_.WaitFor(std::string(kLogWsClosed), kDeadline));
    EXPECT_FALSE(device->WsConnecting());
    if (c.reset) {
      EXPECT_TRUE(log_.WaitFor(std::string(kLogServerClosedEarly), kDeadline));
    } else {
      std::this_thread::sleep_for(200ms);  // what would follow the close at once
      EXPECT_FALSE(log_.HasLine("error", kLogServerClosedEarly));
    }
  }
}

TEST_F(SignallingTest, SendWithoutAPeerSendsNothing) {
  auto device = Make();
  Data d;
  d.type = "hello";
  EXPECT_TRUE(device->Send(d));
  EXPECT_EQ(device->Peer(), nullptr);
  EXPECT_TRUE(device->Reset());
  EXPECT_FALSE(device->WsConnecting());
  EXPECT_TRUE(device->Reset()) << "a second reset is harmless";
}

// A signalling "service" on a loopback port that reads one upgrade request
// and answers it with the given bytes, then holds the connection open.
class HostileServer {
 public:
  explicit HostileServer(std::string reply) : reply_(std::move(reply)) {
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mu_);
      done_ = true;
      if (peer_) peer_->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    }
    thread_.join();
  }
  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  void Serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    boost::asio::streambuf request;
    boost::asio::read_until(socket, request, "\r\n\r\n", ec);
    if (!ec) boost::asio::write(socket, boost::asio::buffer(reply_), ec);
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      peer_ = &socket;
    }
    // Held open until the client gives up or the server goes.
    char byte = 0;
    (void)socket.read_some(boost::asio::buffer(&byte, 1), ec);
    std::lock_guard lock(mu_);
    peer_ = nullptr;
  }

  const std::string reply_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, boost::asio::ip::tcp::v4()};
  std::mutex mu_;
  boost::asio::ip::tcp::socket* peer_ = nullptr;  // guarded by mu_
  bool done_ = false;                             // guarded by mu_
  std::thread thread_;
};

// A broken or hostile service answering the upgrade with a huge header
// gives a failed dial with the reason logged, and nothing escapes the io
// threads (an exception there would end this test program).
TEST_F(SignallingTest, HostileUpgradeReplyFailsTheDial) {
  const std::string upgrade =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  std::string many_fields;
  for (int i = 0; i < 200; ++i)
    many_fields += "X-Field-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  struct Case {
    std::string name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"one field over 64 KiB", upgrade + "X-Big: " + std::string(70'000, 'x') + "\r\n\r\n"},
      {"one field name over 64 KiB", upgrade + std::string(70'000, 'n') + ": v\r\n\r\n"},
      {"many fields", upgrade + many_fields + "\r\n"},
      {"a status line without end", "HTTP/1.1 101 " + std::string(200'000, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    HostileServer server(c.reply);
    Timing timing = FastTiming();
    timing.dial_timeout = 3s;
    auto device = Make(timing, server.Url());
    EXPECT_FALSE(device->WsConnecting());
    ASSERT_TRUE(log_.WaitFor("signalling dial failed: WebSocket handshake", kDeadline)) << log_.Text();
    EXPECT_THAT(log_.Text(), HasSubstr("header limit"));
  }
  // The io threads are still there: a later dial works.
  auto device = Make();
  EXPECT_TRUE(device->WsConnecting());
}

// A service that stops answering (gone without a FIN, say) is noticed: the
// ping it leaves without a pong ends the socket after the pong time-out.
TEST_F(SignallingTest, MissingPongEndsTheSocket) {
  SignallingScript script;
  script.answer_pings = false;
  service_->SetScript(script);
  Timing timing = FastTiming();
  timing.ping_interval = 100ms;
  timing.pong_timeout = 200ms;
  // Taken before the socket opens: its pings count from then.
  const auto opened = std::chrono::steady_clock::now();
  auto device = Make(timing);
  ASSERT_TRUE(device->WsConnecting());
  ASSERT_TRUE(log_.WaitFor(std::string(kLogPongMissed), kDeadline));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 300ms);
  ASSERT_TRUE(log_.WaitFor(std::string(kLogWsClosed), kDeadline));
  EXPECT_FALSE(device->WsConnecting());
  EXPECT_TRUE(log_.WaitFor(std::string(kLogServerClosedEarly), kDeadline))
      << "a lost socket before a peer resets";
  EXPECT_TRUE(service_->WaitForOpen(0, kDeadline)) << "the service sees the socket closed";
  EXPECT_EQ(service_->Received("ping").size(), 1u);

  // With pongs the socket stays: pings keep going well past the time-out.
  script.answer_pings = true;
  service_->SetScript(script);
  log_.Clear();
  auto answered = Make(timing);
  ASSERT_TRUE(service_->WaitForType("ping", 6, kDeadline));
  EXPECT_TRUE(answered->WsConnecting());
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kLogPongMissed)));
}

// ---- a device and a browser stand-in (a joining connection) ----

class SessionTest : public SignallingTest {
 protected:
  void SetUp() override {
    LUMORA_SKIP_WITHOUT_TEST_NETWORK();
    SignallingTest::SetUp();
  }

  // Device and browser connected through the stand-in.
  void Connect() {
    device_ = Make();
    Record(*device_, device_events_);
    Result<std::string> room = device_->Start("", "panel-7", kPassword);
    ASSERT_TRUE(room) << room.error().message();
    browser_ = Make();
    Record(*browser_, browser_events_);
    browser_->Join(*room, kPassword);
    ASSERT_TRUE(device_events_.WaitFor("connect"));
    ASSERT_TRUE(browser_events_.WaitFor("connect"));
  }

  std::shared_ptr<WebrtcConnection> device_, browser_;
  Events device_events_, browser_events_;
};

TEST_F(SessionTest, NegotiatesThroughTheServiceThenClosesIt) {
  Connect();
  // "request" made the offering peer: the offer went to the service first,
  // the browser's answer came back, candidates travelled as "signal".
  const int device_conn = DeviceConnection();
  std::vector<std::string> device_signals, browser_signals;
  for (const auto& m : service_->Received("signal")) {
    const json& s = m.json.at("signal");
    (m.connection == device_conn ? device_signals : browser_signals).push_back(s.value("type", ""));
    if (s.value("type", "") == "candidate") {
      EXPECT_THAT(s.at("candidate").at("candidate").get<std::string>(), ::testing::StartsWith("candidate:"));
      EXPECT_EQ(m.json.size(), 2u) << m.text;
    }
  }
  ASSERT_FALSE(device_signals.empty());
  EXPECT_EQ(device_signals.front(), "offer");
  EXPECT_THAT(device_signals, ::testing::Contains("candidate"));
  EXPECT_THAT(browser_signals, ::testing::Contains("answer"));
  EXPECT_THAT(browser_signals, ::testing::Not(::testing::Contains("offer")));
  EXPECT_EQ(device_events_.Entries().front(), "room:room-1");
  EXPECT_EQ(device_events_.Count("peer"), 1);

  // Connected: both signalling sockets are closed and each side announced
  // itself with "info".
  EXPECT_FALSE(device_->WsConnecting());
  EXPECT_FALSE(browser_->WsConnecting());
  EXPECT_TRUE(service_->WaitForOpen(0, kDeadline));
  ASSERT_TRUE(browser_events_.WaitFor("data:"));
  const json info = json::parse(browser_events_.Entries().back().substr(5));
  EXPECT_EQ(info.value("type", ""), "info");
  EXPECT_EQ(info.value("mode", ""), "runtime");
  EXPECT_FALSE(info.value("name", "").empty());
  ASSERT_TRUE(log_.WaitFor("in runtime mode", kDeadline));

  // Envelopes both ways on "control".
  Data hello;
  hello.type = "hello";
  hello.message = json{{"n", 1}};
  ASSERT_TRUE(browser_->Send(hello));
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"message":{"n":1},"type":"hello"})"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kPassword)));
}

TEST_F(SessionTest, SignalOnControlRenegotiatesAndIsStillEmitted) {
  Connect();
  const int before = static_cast<int>(service_->Received("signal").size());
  Data renegotiate;
  renegotiate.type = "signal";
  renegotiate.signal = peer::Signal{.type = "renegotiate", .renegotiate = true};
  ASSERT_TRUE(browser_->Send(renegotiate));
  // The device hands it to its peer, which offers again, now on "control".
  ASSERT_TRUE(
      device_events_.WaitFor(R"(data:{"signal":{"renegotiate":true,"type":"renegotiate"},"type":"signal"})"));
  ASSERT_TRUE(browser_events_.WaitFor(R"(data:{"signal":{"sdp":)"));
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"signal":{"sdp":)")) << "the answer came back on control";
  EXPECT_EQ(static_cast<int>(service_->Received("signal").size()), before);
  // The session is still up.
  Data ping;
  ping.type = "after";
  ASSERT_TRUE(browser_->Send(ping));
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"type":"after"})"));
  EXPECT_EQ(device_events_.Count("close"), 0);
}

TEST_F(SessionTest, ControlLimitsDropMessagesOneByOne) {
  Connect();
  std::shared_ptr<peer::Peer> browser_peer = browser_->Peer();
  ASSERT_TRUE(browser_peer);
  // (An empty message never reaches the device through this stack: the
  // limiter's own table covers it.)
  // The largest message this stack takes whole.
  const std::string big = json{{"type", "big"}, {"message", std::string(65000, 'x')}}.dump();
  ASSERT_TRUE(browser_peer->Send(big));
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"message":"xxx)"));

  // A burst of 250 in a new window (all of it is sent well within 1 s):
  // the first 200 pass.
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(browser_peer->Send(json{{"type", "burst"}, {"id", std::to_string(i)}}.dump()));
  ASSERT_TRUE(log_.WaitFor(std::string(kErrRateLimit), kDeadline));
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"id":"199","type":"burst"})"));
  // Malformed messages are dropped as well, and the session stays up.
  ASSERT_TRUE(browser_peer->Send("not json"));
  std::this_thread::sleep_for(1100ms);  // the next window
  ASSERT_TRUE(browser_peer->Send(R"({"type":"later"})"));
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"type":"later"})"));
  EXPECT_EQ(device_events_.Count(R"(data:{"id")"), 200);
  EXPECT_EQ(device_events_.Count("data:not json"), 0);
  EXPECT_EQ(device_events_.Count("close"), 0);
}

// Handlers that stall while the browser floods: the messages waiting for
// them stay bounded (the newest are dropped once the queue is full), and
// each kind of refusal costs one log line per window, not one per message.
TEST_F(SessionTest, ControlFloodIsBoundedAndLoggedOncePerWindow) {
  Connect();
  std::shared_ptr<peer::Peer> browser_peer = browser_->Peer();
  ASSERT_TRUE(browser_peer);
  // The first flood message stalls the handlers until released (also when
  // the test fails half-way).
  auto release = std::make_shared<std::promise<void>>();
  struct ReleaseAtExit {
    std::shared_ptr<std::promise<void>> p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p->set_value();
    }
    ~ReleaseAtExit() { (*this)(); }
  } release_at_exit{release};
  std::shared_future<void> released = release->get_future().share();
  auto first_seen = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(device_->On(kEventData, [released, first_seen](const emitter::Bytes& b) {
    if (Text(b).find("flood") != std::string::npos && !first_seen->exchange(true)) released.wait();
  }));
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      ASSERT_TRUE(browser_peer->Send(json{{"type", "flood"}, {"id", std::to_string(i)}}.dump()));
  };
  std::this_thread::sleep_for(1100ms);  // a fresh rate window
  // Window 1: the allowance, all taken; the first message stalls the handler.
  send(0, 200);
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"id":"0")"));
  std::this_thread::sleep_for(1100ms);  // the next window
  // Window 2: the allowance again (only one more fits the queue), then a
  // flood over the limit.
  send(200, 700);
  ASSERT_TRUE(log_.WaitFor(std::string(kErrRateLimit), kDeadline));
  ASSERT_TRUE(log_.WaitFor(std::string(kErrQueueFull), kDeadline));
  release_at_exit();
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"id":"200")"));
  std::this_thread::sleep_for(300ms);  // what else would follow at once
  EXPECT_EQ(device_events_.Count(R"(data:{"id")"), 1 + static_cast<int>(kControlQueueCapacity));
  EXPECT_EQ(log_.Count(kErrRateLimit), 1);
  EXPECT_EQ(log_.Count(kErrQueueFull), 1);
  // The session is still up.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(browser_peer->Send(R"({"type":"after"})"));
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"type":"after"})"));
  EXPECT_EQ(device_events_.Count("close"), 0);
}

TEST_F(SessionTest, DisconnectThenClose) {
  Connect();
  Data bye;
  bye.type = "disconnect";
  ASSERT_TRUE(browser_->Send(bye));
  ASSERT_TRUE(device_events_.WaitFor(R"(data:{"type":"disconnect"})"));
  EXPECT_TRUE(device_->GracefulDisconnect());
  EXPECT_TRUE(log_.HasLine("info", "Request to disconnect"));

  // The browser leaves: the device's peer closes, the connection resets
  // itself and emits "close" once.
  (void)browser_->Reset();
  ASSERT_TRUE(device_events_.WaitFor("close"));
  EXPECT_EQ(device_->Peer(), nullptr);
  EXPECT_FALSE(device_->WsConnecting());
  Data late;
  late.type = "late";
  EXPECT_TRUE(device_->Send(late)) << "sending after the end is dropped without an error";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(device_events_.Count("close"), 1);
  EXPECT_EQ(device_events_.Count("error"), 0);
}

// ---- direct signalling over a caller's socket ----

// A caller's WebSocket that keeps what is written to it.
class CapturingSocket final : public foundation::safe_websocket::WebSocketConnection {
 public:
  explicit CapturingSocket(boost::asio::io_context& io) : io_(io) {}
  void AsyncWriteText(std::string text, std::function<void(std::error_code)> done) override {
    writes_.Add(std::move(text));
    boost::asio::post(io_, [done = std::move(done)] {
      if (done) done({});
    });
  }
  void SetWriteDeadline(std::chrono::steady_clock::duration) override {}
  void CloseNetwork() override {}
  bool RunningInThisThread() const override { return false; }
  Events& writes() { return writes_; }

 private:
  boost::asio::io_context& io_;
  Events writes_;
};

TEST_F(SessionTest, DirectSignallingOverTheCallersSocket) {
  auto device = Make();
  Record(*device, device_events_);
  auto socket = std::make_shared<CapturingSocket>(io_);
  device->Direct(true, foundation::safe_websocket::SafeWebSocket::New(socket));
  ASSERT_TRUE(device_events_.WaitFor("peer"));

  // The other side: a plain answering peer whose signals come back through
  // HandleWebSocketMessage.
  peer::Config other_config;
  other_config.WebrtcConfig = webrtc_stack::Configuration{};
  other_config.Executor = io_.get_executor();
  other_config.Media = &lumora::testing::test_executors::TestExecutors::Get().media();
  auto other = peer::Peer::New(other_config);
  ASSERT_TRUE(other);
  std::shared_ptr<peer::Peer> answerer = *other;
  Events answerer_events;
  ASSERT_TRUE(answerer->On(peer::kEventSignal, [&](const peer::Signal& s) {
    device->HandleWebSocketMessage(json{{"type", "signal"}, {"signal", s}}.dump());
  }));
  ASSERT_TRUE(answerer->On(peer::kEventData, [&](const emitter::Bytes& b) { answerer_events.Add(Text(b)); }));
  answerer->Init();
  device->HandleWebSocketMessage("{broken");  // logged and ignored
  device->HandleWebSocketMessage(R"({"type":"other"})");

  // Feed what the device wrote to its socket to the answerer, in order. A
  // jthread, so that a failed wait below stops and joins it rather than
  // ending the program.
  std::jthread feeder([&](std::stop_token stop) {
    std::size_t fed = 0;
    while (!stop.stop_requested() && device_events_.Count("connect") == 0 &&
           device_events_.Count("close") == 0) {
      auto writes = socket->writes().Entries();
      for (; fed < writes.size(); ++fed) {
        const json m = json::parse(writes[fed]);
        EXPECT_EQ(m.value("type", ""), "signal");
        (void)answerer->Signal(m.at("signal").get<peer::Signal>());
      }
      socket->writes().WaitFor("", static_cast<int>(fed) + 1, 50ms);
    }
  });
  ASSERT_TRUE(device_events_.WaitFor("connect"));
  feeder.join();
  EXPECT_TRUE(log_.HasLine("debug", "ERR: invalid signalling message: syntax error at byte 2"));
  ASSERT_TRUE(answerer_events.WaitFor(R"({"mode":"runtime")"));
  answerer->Destroy();
  ASSERT_TRUE(device_events_.WaitFor("close"));
}

// A caller who never answers the offer: the peer is destroyed at the limit
// and the connection closes like on any failure of its peer.
TEST_F(SessionTest, ADirectPeerThatNeverConnectsIsClosedAtTheLimit) {
  Timing timing = FastTiming();
  timing.connect_timeout = 1s;
  auto device = Make(timing);
  Record(*device, device_events_);
  auto socket = std::make_shared<CapturingSocket>(io_);
  device->Direct(true, foundation::safe_websocket::SafeWebSocket::New(socket));
  ASSERT_TRUE(device_events_.WaitFor("peer"));
  ASSERT_TRUE(device_events_.WaitFor("close"));
  EXPECT_EQ(device_events_.Count(std::string("error:") + std::string(kErrConnectTimeout)), 1);
  EXPECT_EQ(device->Peer(), nullptr);
  EXPECT_FALSE(device->WsConnecting());
}

// A browser that asks for the device through the service and then never
// answers: the peer made for its request is destroyed at the same limit,
// and the connection closes so that the session is reaped.
TEST_F(SessionTest, ARequestedPeerThatNeverConnectsIsClosedAtTheLimit) {
  Timing timing = FastTiming();
  timing.connect_timeout = 1s;
  auto device = Make(timing);
  Record(*device, device_events_);
  ASSERT_TRUE(device->Start("", "panel-7", kPassword));
  service_->Send(DeviceConnection(), R"({"type":"request"})");
  ASSERT_TRUE(device_events_.WaitFor("peer"));
  ASSERT_TRUE(device_events_.WaitFor("close"));
  EXPECT_EQ(device_events_.Count(std::string("error:") + std::string(kErrConnectTimeout)), 1);
  EXPECT_EQ(device->Peer(), nullptr);
}

// Under the descriptor reserve no peer is made: the connection fails and
// closes as when the peer cannot be made, before any library is asked for
// a descriptor.
TEST_F(SessionTest, NoPeerIsMadeUnderTheDescriptorReserve) {
  auto device = Make();
  Record(*device, device_events_);
  auto socket = std::make_shared<CapturingSocket>(io_);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    ++open;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open + session_limits::kDescriptorReserve / 2);
  if (low.rlim_cur >= saved.rlim_cur) GTEST_SKIP() << "the open-file limit is too low already";
  // Only for the call: the media loop's threads go on under the real limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  device->Direct(true, foundation::safe_websocket::SafeWebSocket::New(socket));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(device_events_.WaitFor("close"));
  EXPECT_EQ(device_events_.Count(std::string("error:") + std::string(session_limits::kErrDescriptorReserve)),
            1);
  EXPECT_EQ(device_events_.Count("peer"), 0);
  EXPECT_EQ(device->Peer(), nullptr);
}

}  // namespace
}  // namespace lumora::tunnel::webrtc_connection

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  lumora::foundation::logger::SetDebug(true);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
