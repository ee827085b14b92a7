#include "tunnel/peer/peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::tunnel::peer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using webrtc_stack::MediaKind;

constexpr auto kDeadline = 20s;

std::string Text(const emitter::Bytes& b) { return std::string(b.begin(), b.end()); }

// Everything that happened, in order, with a wait for what should happen.
class Log {
 public:
  void Add(std::string entry) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  int Count(const std::string& entry) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
  }
  // Waits until `entry` was logged `times` times.
  bool WaitFor(const std::string& entry, int times = 1, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline,
                        [&] { return std::count(entries_.begin(), entries_.end(), entry) >= times; });
  }
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return done(entries_); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class FakeTrack final : public Track {
 public:
  FakeTrack(std::string id, MediaKind kind) : id_(std::move(id)), kind_(kind) {}
  std::string ID() const override { return id_; }
  MediaKind Kind() const override { return kind_; }
  Status SetSender(std::shared_ptr<webrtc_stack::RtpSender> sender) override {
    std::lock_guard lock(mu_);
    senders_.push_back(std::move(sender));
    return Ok();
  }
  bool ContinueRtpFrom(const Track& previous) override {
    std::lock_guard lock(mu_);
    continued_from_ = previous.ID();
    return true;
  }
  void Close() override {}

  // Every sender given, nulls included.
  std::vector<std::shared_ptr<webrtc_stack::RtpSender>> Senders() const {
    std::lock_guard lock(mu_);
    return senders_;
  }
  std::string ContinuedFrom() const {
    std::lock_guard lock(mu_);
    return continued_from_;
  }

 private:
  std::string id_;
  MediaKind kind_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<webrtc_stack::RtpSender>> senders_;
  std::string continued_from_;
};

class FakeStream final : public MediaStream {
 public:
  FakeStream(std::string id, std::vector<std::shared_ptr<Track>> tracks)
      : id_(std::move(id)), tracks_(std::move(tracks)) {}
  std::string ID() const override { return id_; }
  std::vector<std::shared_ptr<Track>> GetTracks() const override { return tracks_; }

 private:
  std::string id_;
  std::vector<std::shared_ptr<Track>> tracks_;
};

// Captures the peer's diagnostic and track lines for the life of a test.
class Diagnostics {
 public:
  Diagnostics() { SetDiagnosticWriters(debug_, out_); }
  ~Diagnostics() { SetDiagnosticWriters(nullptr, nullptr); }
  std::string Debug() const { return debug_->Text(); }
  bool WaitDebug(std::string_view part) {
    return debug_->WaitFor(part, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
  }
  std::string Out() const { return out_->Text(); }

 private:
  std::shared_ptr<testing::test_support::CaptureWriter> debug_ =
      std::make_shared<testing::test_support::CaptureWriter>();
  std::shared_ptr<testing::test_support::CaptureWriter> out_ =
      std::make_shared<testing::test_support::CaptureWriter>();
};

Config TestConfig(bool initiator, std::string channel = "") {
  Config c;
  c.Initiator = initiator;
  c.ChannelName = std::move(channel);
  c.WebrtcConfig = webrtc_stack::Configuration{};  // no ICE server: nothing leaves the namespace
  c.Executor = lumora::testing::test_executors::TestExecutors::Get().executor();
  c.Media = &lumora::testing::test_executors::TestExecutors::Get().media();
  return c;
}

// Records a peer's events in its log as "<event>" or "<event>:<detail>".
void Record(Peer& p, Log& log) {
  ASSERT_TRUE(p.On(kEventSignal, [&log](const Signal& s) { log.Add("signal:" + s.type); }));
  ASSERT_TRUE(p.On(kEventConnect, [&log] { log.Add("connect"); }));
  ASSERT_TRUE(p.On(kEventNegotiated, [&log] { log.Add("negotiated"); }));
  ASSERT_TRUE(p.On(kEventChannelOpen, [&log] { log.Add("channelOpen"); }));
  ASSERT_TRUE(p.On(kEventChannelClose, [&log] { log.Add("channelClose"); }));
  ASSERT_TRUE(p.On(kEventData, [&log](const emitter::Bytes& b) { log.Add("data:" + Text(b)); }));
  ASSERT_TRUE(p.On(kEventError, [&log](const Error& e) { log.Add("error:" + e.message()); }));
  ASSERT_TRUE(p.On(kEventClose, [&log] { log.Add("close"); }));
  ASSERT_TRUE(p.On(kEventIceTimeout, [&log] { log.Add("iceTimeout"); }));
  ASSERT_TRUE(p.On(kEventIceComplete, [&log] { log.Add("_iceComplete"); }));
  ASSERT_TRUE(p.On(kEventDataChannel, [&log](const std::shared_ptr<webrtc_stack::DataChannel>& ch) {
    log.Add("datachannel:" + ch->Label());
  }));
  ASSERT_TRUE(p.On(kEventDataChannelOpen,
                   [&log](const std::string& label) { log.Add("datachannel-open:" + label); }));
  ASSERT_TRUE(p.On(kEventDataChannelClose,
                   [&log](const std::string& label) { log.Add("datachannel-close:" + label); }));
  ASSERT_TRUE(p.On(kEventDataChannelMessage, [&log](const std::string& label, const emitter::Bytes& b) {
    log.Add("datachannel-message:" + label + ":" + Text(b));
  }));
}

// How "signal" payloads travel between the two peers of a pair.
struct Route {
  // Payloads of a's that b receives, before b has had a's description.
  bool a_candidates_before_offer = false;
  bool drop_b_candidates = false;
  // Once connected, payloads go over "control" as JSON messages.
  bool over_control = false;
  // False: nothing is delivered (a peer on its own).
  bool deliver = true;
};

// Answers of b held back until the test lets them go.
struct Held {
  bool hold = false;
  std::vector<Signal> answers;
};

// An offering peer a (main channel "control") and an answering peer b.
class PeerPair : public ::testing::Test {
 protected:
  void SetUp() override { LUMORA_SKIP_WITHOUT_TEST_NETWORK(); }

  void TearDown() override {
    for (auto* p : {&a_, &b_}) {
      if (*p) (*p)->Destroy();
    }
    // "close" is the last event of each; only then are the peers dropped.
    if (a_) {
      EXPECT_TRUE(log_a_.WaitFor("close"));
    }
    if (b_) {
      EXPECT_TRUE(log_b_.WaitFor("close"));
    }
  }

  void Make(Route route = {}, Config a_config = TestConfig(true, "control"),
            Config b_config = TestConfig(false)) {
    route_ = route;
    a_config_ = std::move(a_config);
    b_config_ = std::move(b_config);
    Result<std::shared_ptr<Peer>> a = Peer::New(a_config_);
    ASSERT_TRUE(a) << a.error().message();
    Result<std::shared_ptr<Peer>> b = Peer::New(b_config_);
    ASSERT_TRUE(b) << b.error().message();
    a_ = *a;
    b_ = *b;
    ASSERT_NO_FATAL_FAILURE(Record(*a_, log_a_));
    ASSERT_NO_FATAL_FAILURE(Record(*b_, log_b_));
    ASSERT_TRUE(a_->On(kEventSignal, [this](const Signal& s) { FromA(s); }));
    ASSERT_TRUE(b_->On(kEventSignal, [this](const Signal& s) { FromB(s); }));
    ASSERT_TRUE(a_->On(kEventData, [this](const emitter::Bytes& m) { OverControl(m, *a_); }));
    ASSERT_TRUE(b_->On(kEventData, [this](const emitter::Bytes& m) { OverControl(m, *b_); }));
  }

  void Connect(Route route = {}) {
    ASSERT_NO_FATAL_FAILURE(Make(route));
    b_->Init();
    a_->Init();
    ASSERT_TRUE(log_a_.WaitFor("connect")) << "offerer did not connect";
    ASSERT_TRUE(log_b_.WaitFor("connect")) << "answerer did not connect";
  }

  // A control message of the form {"type":"signal","signal":...}.
  static std::string Envelope(const Signal& s) {
    return nlohmann::json{{"type", "signal"}, {"signal", nlohmann::json(s)}}.dump();
  }

  // A payload that came over "control" is for the peer that received it.
  void OverControl(const emitter::Bytes& bytes, Peer& receiver) {
    nlohmann::json j = nlohmann::json::parse(Text(bytes), nullptr, false);
    if (!j.is_object() || j.value("type", "") != "signal") return;
    EXPECT_TRUE(receiver.Signal(j["signal"].get<Signal>()));
    std::lock_guard lock(mu_);
    ++control_signals_;
  }

  void Deliver(const Signal& s, Peer& from, Peer& to) {
    if (!route_.deliver) return;
    if (route_.over_control && from.Connected()) {
      EXPECT_TRUE(from.Send(Envelope(s)));
      return;
    }
    EXPECT_TRUE(to.Signal(s));
  }

  void FromA(const Signal& s) {
    std::vector<Signal> release;
    {
      std::lock_guard lock(mu_);
      if (route_.a_candidates_before_offer && !offer_released_) {
        if (s.type == "offer") {
          held_offer_ = s;
          return;
        }
        if (!s.candidate) return;
        // Candidates go ahead; the offer follows once a has finished.
        ++early_candidates_;
      }
    }
    Deliver(s, *a_, *b_);
  }

  // Sends the offer held back by a_candidates_before_offer.
  void ReleaseOffer() {
    Signal offer;
    {
      std::lock_guard lock(mu_);
      offer_released_ = true;
      offer = held_offer_;
    }
    ASSERT_EQ(offer.type, "offer");
    EXPECT_TRUE(b_->Signal(offer));
  }

  void FromB(const Signal& s) {
    if (route_.drop_b_candidates && s.candidate) return;
    {
      std::lock_guard lock(mu_);
      if (held_.hold && s.type == "answer") {
        held_.answers.push_back(s);
        held_cv_.notify_all();
        return;
      }
    }
    Deliver(s, *b_, *a_);
  }

  void HoldAnswers() {
    std::lock_guard lock(mu_);
    held_.hold = true;
  }
  // Waits for one held answer and delivers it; later ones are held again.
  bool ReleaseAnswer() {
    Signal answer;
    {
      std::unique_lock lock(mu_);
      if (!held_cv_.wait_for(lock, kDeadline, [&] { return !held_.answers.empty(); })) return false;
      answer = held_.answers.front();
      held_.answers.erase(held_.answers.begin());
    }
    Deliver(answer, *b_, *a_);
    return true;
  }

  Route route_;
  Held held_;
  std::condition_variable held_cv_;
  Config a_config_, b_config_;
  std::shared_ptr<Peer> a_, b_;
  Log log_a_, log_b_;
  std::mutex mu_;
  Signal held_offer_;
  bool offer_released_ = false;
  int early_candidates_ = 0;
  int control_signals_ = 0;
};

// ---- configuration ----

TEST(PeerConfig, DefaultsFillOnlyTheEmptyFields) {
  Config given;
  given.Executor = lumora::testing::test_executors::TestExecutors::Get().executor();
  given.Media = &lumora::testing::test_executors::TestExecutors::Get().media();
  Result<std::shared_ptr<Peer>> made = Peer::New(given);
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<Peer> p = *made;
  EXPECT_TRUE(std::regex_match(given.ChannelName, std::regex("[0-9a-f]{7}"))) << given.ChannelName;
  ASSERT_TRUE(given.WebrtcConfig);
  ASSERT_EQ(given.WebrtcConfig->ice_servers.size(), 1u);
  EXPECT_THAT(given.WebrtcConfig->ice_servers[0].urls, ElementsAre(::testing::StartsWith("stun:")));
  EXPECT_THAT(given.WebrtcConfig->ice_servers[0].urls[0], ::testing::EndsWith(":5349"));
  EXPECT_EQ(given.WebrtcConfig->sdp_semantics, webrtc_stack::SdpSemantics::kUnifiedPlanWithFallback);
  EXPECT_TRUE(given.Trickle);
  EXPECT_FALSE(given.AllowHalfTrickle);
  EXPECT_EQ(given.IceCompleteTimeout, 5s);
  ASSERT_TRUE(given.SdpTransform);
  EXPECT_EQ(given.SdpTransform("v=0"), "v=0");
  EXPECT_EQ(p->config().ChannelName, given.ChannelName);
  EXPECT_TRUE(std::regex_match(p->ID(), std::regex("[0-9a-f]{7}")));
  EXPECT_NE(p->ID(), given.ChannelName);
  EXPECT_EQ(p->String(), "zk-lumora-runtime/tunnel/peer V1.1.1");
  EXPECT_FALSE(p->Connected());
  EXPECT_EQ(p->BufferSize(), 0u);
  ASSERT_TRUE(p->CodecSelector());
  ASSERT_EQ(p->CodecSelector()->VideoEncoders().size(), 1u);
  auto h264 = std::dynamic_pointer_cast<const H264EncoderBuilder>(p->CodecSelector()->VideoEncoders()[0]);
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->Params().BitRate, 500000);
  EXPECT_EQ(h264->RTPCodec().payload_type, 125);
  p->Destroy();

  Config kept = TestConfig(true, "control");
  kept.IceCompleteTimeout = 2s;
  Result<std::shared_ptr<Peer>> other = Peer::New(kept);
  ASSERT_TRUE(other);
  EXPECT_EQ(kept.ChannelName, "control");
  EXPECT_TRUE(kept.WebrtcConfig->ice_servers.empty()) << "a given configuration is kept as it is";
  EXPECT_EQ(kept.IceCompleteTimeout, 2s);
  (*other)->Destroy();
}

TEST(PeerConfig, RefusedConfigurationIsReturned) {
  Config bad = TestConfig(true);
  bad.WebrtcConfig->ice_servers.push_back({{"turn:user@host:3478"}, "u", "p", {}});
  Result<std::shared_ptr<Peer>> made = Peer::New(bad);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "invalid TURN URL");

  // The executors are not defaults: a peer without them is refused.
  Config alone = TestConfig(true);
  alone.Media = nullptr;
  EXPECT_FALSE(Peer::New(alone));
  alone = TestConfig(true);
  alone.Executor = {};
  EXPECT_FALSE(Peer::New(alone));
}

TEST(SignalJson, KeysLeftOutWhenEmpty) {
  struct Case {
    Signal signal;
    std::string json;
  };
  Signal candidate;
  candidate.type = "candidate";
  candidate.candidate =
      webrtc_stack::IceCandidateInit{"candidate:1 1 udp 1 192.0.2.1 9 typ host", "0", 0, "uf"};
  Signal request;
  request.type = "transceiverRequest";
  request.transceiverRequest = {{"kind", "video"}};
  const std::vector<Case> cases = {
      {Signal{}, "{}"},
      {Signal{"offer", false, {}, std::nullopt, "v=0"}, R"({"sdp":"v=0","type":"offer"})"},
      {Signal{"renegotiate", true, {}, std::nullopt, ""}, R"({"renegotiate":true,"type":"renegotiate"})"},
      {request, R"({"transceiverRequest":{"kind":"video"},"type":"transceiverRequest"})"},
      {candidate,
       R"({"candidate":{"candidate":"candidate:1 1 udp 1 192.0.2.1 9 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"uf"},"type":"candidate"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignalJSON(c.signal), c.json);
    Result<Signal> back = ParseSignal(c.json);
    ASSERT_TRUE(back) << c.json;
    EXPECT_EQ(*back, c.signal) << c.json;
  }
  // A browser's candidate without the optional keys, and a null one.
  Result<Signal> browser =
      ParseSignal(R"({"candidate":{"candidate":"candidate:x","sdpMid":null},"extra":1})");
  ASSERT_TRUE(browser);
  ASSERT_TRUE(browser->candidate);
  EXPECT_FALSE(browser->candidate->sdpMid);
  EXPECT_FALSE(ParseSignal(R"({"type":5})"));
  EXPECT_FALSE(ParseSignal("[]"));
  // Deep nesting from the other side is refused while it is read.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  Result<Signal> nested = ParseSignal(R"({"type":"offer","transceiverRequest":)" + deep + "}");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "invalid signal: JSON nested too deeply");
}

// ---- two peers ----

TEST_F(PeerPair, ConnectOnceAndMessagesBothWaysOnControl) {
  Diagnostics diagnostics;
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The answerer had no main channel: the offerer's became it, label and all.
  EXPECT_EQ(b_->config().ChannelName, "control");
  EXPECT_TRUE(a_->Connected());
  EXPECT_TRUE(b_->Connected());
  std::vector<std::string> a_events = log_a_.Entries();
  ASSERT_FALSE(a_events.empty());
  EXPECT_EQ(a_events.front(), "signal:offer");
  EXPECT_EQ(log_b_.Entries().front(), "signal:answer") << "the answerer signals nothing before the offer";

  ASSERT_TRUE(a_->Send("binary from a"));
  ASSERT_TRUE(a_->SendText("text from a"));
  ASSERT_TRUE(b_->Send(std::string("\x00\xff", 2)));
  ASSERT_TRUE(b_->SendText("secret-payload"));
  ASSERT_TRUE(log_b_.WaitFor("data:binary from a"));
  ASSERT_TRUE(log_b_.WaitFor("data:text from a"));
  ASSERT_TRUE(log_a_.WaitFor(std::string("data:\x00\xff", 7)));
  ASSERT_TRUE(log_a_.WaitFor("data:secret-payload"));
  // Order on one channel is kept.
  std::vector<std::string> at_b = log_b_.Entries();
  auto first = std::find(at_b.begin(), at_b.end(), "data:binary from a");
  auto second = std::find(at_b.begin(), at_b.end(), "data:text from a");
  EXPECT_LT(first, second);

  std::optional<webrtc_stack::StatsReport> stats = a_->GetStats();
  ASSERT_TRUE(stats);
  EXPECT_TRUE(std::any_of(stats->begin(), stats->end(),
                          [](const auto& entry) { return entry.second.count("type") > 0; }));
  EXPECT_LT(a_->BufferSize(), 1024u);

  // ICE passes through connected and completed; "connect" came once each.
  EXPECT_EQ(log_a_.Count("connect"), 1);
  EXPECT_EQ(log_b_.Count("connect"), 1);
  EXPECT_EQ(log_a_.Count("channelOpen"), 1);

  // The diagnostic lines name sizes, never contents, descriptions or
  // credentials.
  const std::string debug = diagnostics.Debug();
  EXPECT_THAT(debug, HasSubstr("createOffer success"));
  EXPECT_THAT(debug, HasSubstr("createAnswer success"));
  EXPECT_THAT(debug, HasSubstr("on channel message (14 bytes)"));
  for (const char* secret :
       {"secret-payload", "ice-pwd", "ice-ufrag", "fingerprint", "a=", "candidate:", "v=0"}) {
    EXPECT_THAT(debug, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_TRUE(
      std::regex_search(debug, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[0-9a-f]{7}\] connect)")));
}

TEST_F(PeerPair, CandidatesBeforeAndAfterTheRemoteDescription) {
  // b's candidates never reach a: the pair can only connect through a's,
  // which b receives before a's offer and must keep until it has it.
  ASSERT_NO_FATAL_FAILURE(Make({.a_candidates_before_offer = true, .drop_b_candidates = true}));
  b_->Init();
  a_->Init();
  ASSERT_TRUE(log_a_.WaitFor("_iceComplete"));
  {
    std::lock_guard lock(mu_);
    ASSERT_GT(early_candidates_, 0);
  }
  ASSERT_NO_FATAL_FAILURE(ReleaseOffer());
  ASSERT_TRUE(log_a_.WaitFor("connect"));
  ASSERT_TRUE(log_b_.WaitFor("connect"));
}

TEST_F(PeerPair, CandidatesAfterTheRemoteDescription) {
  ASSERT_NO_FATAL_FAILURE(Make({.drop_b_candidates = true}));
  b_->Init();
  a_->Init();
  ASSERT_TRUE(log_a_.WaitFor("connect"));
  ASSERT_TRUE(log_b_.WaitFor("connect"));
}

TEST_F(PeerPair, RenegotiationIsQueuedAndRunsOverControl) {
  Diagnostics diagnostics;
  ASSERT_NO_FATAL_FAILURE(Connect({.over_control = true}));
  ASSERT_TRUE(log_a_.WaitFor("negotiated"));
  const int offers = log_a_.Count("signal:offer");
  const int negotiated = log_a_.Count("negotiated");
  HoldAnswers();
  // A request while a negotiation runs waits for it to finish; only the
  // last of the two is reported as negotiated.
  ASSERT_TRUE(a_->AddTransceiver(MediaKind::kVideo));
  ASSERT_TRUE(log_a_.WaitFor("signal:offer", offers + 1));
  ASSERT_TRUE(a_->AddTransceiver(MediaKind::kVideo));
  ASSERT_TRUE(diagnostics.WaitDebug("already negotiating, queueing"));
  ASSERT_TRUE(ReleaseAnswer());
  ASSERT_TRUE(log_a_.WaitFor("signal:offer", offers + 2)) << "the queued negotiation starts at stable";
  ASSERT_TRUE(ReleaseAnswer());
  ASSERT_TRUE(log_a_.WaitFor("negotiated", negotiated + 1));
  // The answerer asks for a transceiver; the offerer adds it and offers.
  ASSERT_TRUE(b_->AddTransceiver(MediaKind::kVideo));
  ASSERT_TRUE(log_b_.WaitFor("signal:transceiverRequest"));
  ASSERT_TRUE(log_a_.WaitFor("signal:offer", offers + 3));
  ASSERT_TRUE(ReleaseAnswer());
  ASSERT_TRUE(log_a_.WaitFor("negotiated", negotiated + 2));
  EXPECT_EQ(log_a_.Count("negotiated"), negotiated + 2) << "none for a negotiation that had another queued";
  EXPECT_THAT(diagnostics.Debug(), HasSubstr("flushing negotiation queue"));
  {
    std::lock_guard lock(mu_);
    EXPECT_GE(control_signals_, 7) << "the offers, answers and the request went over control";
  }
  EXPECT_TRUE(a_->Connected());
  EXPECT_TRUE(b_->Connected());
  EXPECT_EQ(log_a_.Count("close"), 0);
  EXPECT_EQ(log_b_.Count("close"), 0);
}

TEST_F(PeerPair, IncomingChannelsAreRoutedByLabel) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Result<std::shared_ptr<webrtc_stack::DataChannel>> files = a_->CreateDataChannel("files-v1");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(a_->GetDataChannel("files-v1"), *files);
  EXPECT_EQ(*a_->CreateDataChannel("files-v1"), *files) << "one channel per label";
  ASSERT_TRUE(log_b_.WaitFor("datachannel:files-v1"));
  ASSERT_TRUE(log_a_.WaitFor("datachannel-open:files-v1"));
  std::shared_ptr<webrtc_stack::DataChannel> at_b = b_->GetDataChannel("files-v1");
  ASSERT_TRUE(at_b);
  ASSERT_TRUE((*files)->SendText("chunk"));
  ASSERT_TRUE(log_b_.WaitFor("datachannel-message:files-v1:chunk"));
  ASSERT_TRUE(at_b->Send("ack"));
  ASSERT_TRUE(log_a_.WaitFor("datachannel-message:files-v1:ack"));
  // The main channel is still "control" and still carries "data".
  ASSERT_TRUE(a_->Send("still control"));
  ASSERT_TRUE(log_b_.WaitFor("data:still control"));
  EXPECT_EQ(b_->config().ChannelName, "control");

  (*files)->Close();
  ASSERT_TRUE(log_b_.WaitFor("datachannel-close:files-v1"));
  EXPECT_FALSE(b_->GetDataChannel("files-v1"));
  EXPECT_TRUE(b_->Connected());
}

TEST_F(PeerPair, DestroyEndsBothSidesAndLeavesNoListener) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  a_->Destroy(Error("boom"));
  a_->Destroy(Error("again"));
  ASSERT_TRUE(log_a_.WaitFor("close"));
  std::vector<std::string> a_events = log_a_.Entries();
  ASSERT_GE(a_events.size(), 2u);
  EXPECT_EQ(a_events[a_events.size() - 2], "error:boom");
  EXPECT_EQ(a_events.back(), "close");
  EXPECT_EQ(log_a_.Count("error:again"), 0);
  // The listeners are removed right after "close" ran; nothing announces
  // that, so it is polled (bounded).
  const std::vector<std::string_view> events = {kEventSignal, kEventConnect, kEventData,
                                                kEventError,  kEventClose,   kEventDataChannel};
  auto listeners = [&] {
    int n = 0;
    for (std::string_view event : events) n += a_->ListenerCount(event);
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + kDeadline;
       listeners() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(listeners(), 0);
  EXPECT_FALSE(a_->Connected());
  // The other side's main channel closes: it ends without an error.
  ASSERT_TRUE(log_b_.WaitFor("close"));
  std::vector<std::string> b_events = log_b_.Entries();
  EXPECT_EQ(b_events[b_events.size() - 2], "channelClose");
  EXPECT_EQ(std::count_if(b_events.begin(), b_events.end(),
                          [](const std::string& e) { return e.rfind("error", 0) == 0; }),
            0);

  // Every operation now fails with its own text.
  auto track = std::make_shared<FakeTrack>("t", MediaKind::kVideo);
  auto stream = std::make_shared<FakeStream>("s", std::vector<std::shared_ptr<Track>>{track});
  const std::vector<std::pair<Status, std::string_view>> after = {
      {a_->Signal(Signal{"offer", false, {}, std::nullopt, "v=0"}), kErrSignalDestroyed},
      {a_->Send("x"), kErrSendDestroyed},
      {a_->AddTransceiver(MediaKind::kVideo), kErrAddTransceiverDestroyed},
      {a_->AddStream(stream), kErrAddStreamDestroyed},
      {a_->AddTrack(track, stream), kErrAddTrackDestroyed},
      {a_->ReplaceTrack(track, track, stream, stream), kErrReplaceTrackDestroyed},
      {a_->DetachTrackForReplacement(track, stream), kErrDetachDestroyed},
      {a_->RemoveTrack(track, stream), kErrRemoveTrackDestroyed},
      {a_->RemoveStream(stream), kErrRemoveStreamDestroyed},
  };
  for (const auto& [status, text] : after) {
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().message(), text);
  }
  EXPECT_EQ(std::string(kErrSignalDestroyed), "cannot Signal after peer is destroyed");
  EXPECT_EQ(a_->BufferSize(), 0u);
  EXPECT_FALSE(a_->GetStats());
}

TEST_F(PeerPair, PayloadsThatAreIgnoredAndCandidatesThatDestroy) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // A renegotiation or transceiver request to the answerer is ignored.
  ASSERT_TRUE(b_->Signal(Signal{"renegotiate", true, {}, std::nullopt, ""}));
  ASSERT_TRUE(b_->Signal(Signal{"transceiverRequest", false, {{"kind", "video"}}, std::nullopt, ""}));
  // A multicast-DNS candidate the stack cannot use is ignored.
  Signal mdns;
  mdns.type = "candidate";
  mdns.candidate =
      webrtc_stack::IceCandidateInit{"candidate:9 1 udp 1 8e1c7bd0.local 50000 typ host", "0", 0, {}};
  ASSERT_TRUE(b_->Signal(mdns));
  ASSERT_TRUE(b_->Send("still here"));
  ASSERT_TRUE(log_a_.WaitFor("data:still here"));
  EXPECT_EQ(log_b_.Count("close"), 0);

  // Any other refused candidate destroys the peer with the refusal.
  Signal broken = mdns;
  broken.candidate->candidate = "candidate:9 1 udp x 192.0.2.9 50000 typ host";
  ASSERT_TRUE(b_->Signal(broken));
  ASSERT_TRUE(log_b_.WaitFor("close"));
  EXPECT_EQ(log_b_.Count("error:invalid ICE candidate: malformed candidate line"), 1);
  // The offerer sees its main channel close and ends without an error.
  ASSERT_TRUE(log_a_.WaitFor("close"));
  EXPECT_EQ(log_a_.Count("channelClose"), 1);
}

TEST_F(PeerPair, EmptyPayloadDestroysThePeer) {
  ASSERT_NO_FATAL_FAILURE(Make({.deliver = false}));
  a_->Init();
  Status empty = a_->Signal(Signal{});
  EXPECT_TRUE(empty) << "Signal itself returns no error";
  ASSERT_TRUE(log_a_.WaitFor("close"));
  std::vector<std::string> events = log_a_.Entries();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "error:signal() called with invalid signal data");
  Status later = a_->Signal(Signal{"offer", false, {}, std::nullopt, "v=0"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "cannot Signal after peer is destroyed");
}

TEST_F(PeerPair, AnswererSignalsNothingUntilItHasSomethingToAsk) {
  // The answerer starts with a stream: adding it and the first negotiation
  // make one request, which an answerer discards.
  auto cam = std::make_shared<FakeTrack>("cam", MediaKind::kVideo);
  Config b = TestConfig(false);
  b.Streams = {std::make_shared<FakeStream>("s", std::vector<std::shared_ptr<Track>>{cam})};
  ASSERT_NO_FATAL_FAILURE(Make({.deliver = false}, TestConfig(true, "control"), std::move(b)));
  b_->Init();
  EXPECT_EQ(cam->Senders().size(), 1u);
  // A transceiver request is then the first signal, and a later
  // negotiation request asks the offerer to renegotiate.
  ASSERT_TRUE(b_->AddTransceiver(MediaKind::kVideo));
  auto mic = std::make_shared<FakeTrack>("cam-2", MediaKind::kVideo);
  auto stream = std::make_shared<FakeStream>("s2", std::vector<std::shared_ptr<Track>>{mic});
  ASSERT_TRUE(b_->AddTrack(mic, stream));
  ASSERT_TRUE(log_b_.WaitFor("signal:renegotiate"));
  std::vector<std::string> events = log_b_.Entries();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "signal:transceiverRequest");
  EXPECT_EQ(events[1], "signal:renegotiate");
}

TEST_F(PeerPair, IceCompleteTimerFiresOnceBeforeGatheringEnds) {
  // A STUN server that does not exist keeps gathering busy past the timer.
  Config a = TestConfig(true, "control");
  a.WebrtcConfig->ice_servers.push_back({{"stun:192.0.2.99:3478"}, "", "", {}});
  a.IceCompleteTimeout = 300ms;
  ASSERT_NO_FATAL_FAILURE(Make({.deliver = false}, std::move(a)));
  a_->Init();
  ASSERT_TRUE(log_a_.WaitFor("_iceComplete"));
  std::vector<std::string> events = log_a_.Entries();
  auto timeout = std::find(events.begin(), events.end(), "iceTimeout");
  ASSERT_NE(timeout, events.end());
  EXPECT_EQ(*(timeout + 1), "_iceComplete");
  EXPECT_EQ(log_a_.Count("iceTimeout"), 1);
  EXPECT_EQ(log_a_.Count("_iceComplete"), 1);
}

TEST_F(PeerPair, TrackBookkeeping) {
  Diagnostics diagnostics;
  ASSERT_NO_FATAL_FAILURE(Make({.deliver = false}));
  a_->Init();
  auto screen = std::make_shared<FakeTrack>("screen-h264", MediaKind::kVideo);
  auto next = std::make_shared<FakeTrack>("screen-vp8", MediaKind::kVideo);
  auto stream = std::make_shared<FakeStream>("desktop", std::vector<std::shared_ptr<Track>>{screen});
  auto next_stream = std::make_shared<FakeStream>("desktop-2", std::vector<std::shared_ptr<Track>>{next});

  ASSERT_TRUE(a_->AddStream(stream));
  ASSERT_EQ(screen->Senders().size(), 1u);
  std::shared_ptr<webrtc_stack::RtpSender> sender = screen->Senders()[0];
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->Kind(), MediaKind::kVideo);
  EXPECT_THAT(diagnostics.Out(),
              ::testing::ContainsRegex("Adding track 0x[0-9a-f]+ of stream 0x[0-9a-f]+\n"));

  Status again = a_->AddTrack(screen, stream);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Track has already been added to that stream.");
  EXPECT_EQ(a_->DetachTrackForReplacement(next, stream).error().message(),
            "cannot detach track that was never added");
  EXPECT_EQ(a_->RemoveTrack(next, stream).error().message(), "Cannot remove track that was never added.");
  EXPECT_EQ(a_->ReplaceTrack(next, screen, stream, stream).error().message(),
            "Cannot replace track that was never added.");

  // Detach, then replace: the same sender now carries the new track.
  ASSERT_TRUE(a_->DetachTrackForReplacement(screen, stream));
  ASSERT_EQ(screen->Senders().size(), 2u);
  EXPECT_EQ(screen->Senders()[1], nullptr);
  ASSERT_TRUE(a_->ReplaceTrack(screen, next, stream, next_stream));
  ASSERT_FALSE(next->Senders().empty());
  EXPECT_EQ(next->Senders().back(), sender);
  EXPECT_EQ(next->ContinuedFrom(), "screen-h264");
  EXPECT_EQ(a_->ReplaceTrack(screen, next, stream, next_stream).error().message(),
            "Cannot replace track that was never added.");

  // Removed, the record stays: adding it to that stream again is refused.
  ASSERT_TRUE(a_->RemoveTrack(next, next_stream));
  EXPECT_EQ(next->Senders().back(), nullptr);
  EXPECT_EQ(a_->AddTrack(next, next_stream).error().message(),
            "Track has already been added to that stream.");
  EXPECT_THAT(diagnostics.Out(), HasSubstr("Removing track "));
  // A track of another kind than the registered codecs is the stack's refusal.
  auto mic = std::make_shared<FakeTrack>("mic", MediaKind::kAudio);
  Status audio = a_->AddTrack(mic, stream);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "no audio codec is registered");
  ASSERT_TRUE(log_a_.WaitFor("close")) << "a refused track destroys the peer";
}

}  // namespace
}  // namespace lumora::tunnel::peer

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
