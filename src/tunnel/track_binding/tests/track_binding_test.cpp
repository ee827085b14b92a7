#include "tunnel/track_binding/track_binding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mediadevices/codec/codec_selector.hpp"
#include "mediadevices/openh264/openh264.hpp"
#include "mediadevices/rtp/packetizer.hpp"
#include "mediadevices/rtp/rtp_types.hpp"
#include "mediadevices/track/rtcp.hpp"
#include "mediadevices/track/video_track.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "tunnel/webrtc_stack/peer_connection.hpp"

namespace lumora::tunnel::track_binding {
namespace video = mediadevices::frames::video;
namespace {

using namespace std::chrono_literals;
using namespace webrtc_stack;
constexpr auto kDeadline = 15s;

// Moving RGBA frames at about 100 frames a second.
class FakeSource final : public mediadevices::track::VideoSource {
 public:
  Status Close() override { return Ok(); }
  std::string ID() override { return "screen-0"; }
  video::ReadResult Read() override {
    std::this_thread::sleep_for(10ms);
    const int n = n_++;
    auto img = mediadevices::frames::NewRGBA(mediadevices::frames::Rect(0, 0, 160, 96));
    for (int y = 0; y < 96; ++y) {
      for (int x = 0; x < 160; ++x) {
        std::uint8_t* p = img->Pix.data() + img->PixOffset(x, y);
        p[0] = static_cast<std::uint8_t>((x * 5 + n * 3) ^ y);
        p[1] = static_cast<std::uint8_t>(y * 2 + n);
        p[2] = static_cast<std::uint8_t>(x + y + n * 7);
        p[3] = 255;
      }
    }
    return {img, {}, Ok()};
  }

 private:
  std::atomic<int> n_{0};
};

// The packets one side received, with a wait for a condition on them.
class Received {
 public:
  void Add(std::string p) {
    {
      std::lock_guard lock(mu_);
      packets_.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  template <typename F>
  bool WaitFor(F done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return done(packets_); });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> packets_;
};

std::uint32_t Ssrc(const std::string& p) {
  return (std::uint32_t{static_cast<unsigned char>(p[8])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(p[9])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(p[10])} << 8) | static_cast<unsigned char>(p[11]);
}

// True for a packet that carries (the start of) an IDR slice.
bool StartsIdr(const std::string& p) {
  if (p.size() < 14) return false;
  const int t = static_cast<unsigned char>(p[12]) & 0x1f;
  if (t == 5) return true;
  if (t == 28) return (static_cast<unsigned char>(p[13]) & 0x80) && (p[13] & 0x1f) == 5;
  if (t == 24) return true;  // an aggregate leads a key frame (SPS, PPS)
  return false;
}

int CountIdr(const std::vector<std::string>& packets) {
  int n = 0;
  for (const std::string& p : packets) n += StartsIdr(p) && (static_cast<unsigned char>(p[12]) & 0x1f) != 24;
  return n;
}

MediaEngine Engine() {
  MediaEngine engine;
  mediadevices::openh264::Params h264 = mediadevices::openh264::NewParams();
  mediadevices::codec::RTPCodec c = h264.RTPCodec();
  engine.RegisterVideoCodec({c.MimeType, c.ClockRate, c.Channels, c.SDPFmtpLine, c.PayloadType});
  engine.RegisterVideoCodec({"video/VP8", 90000, 0, "", 96});
  engine.RegisterVideoHeaderExtension(std::string(mediadevices::rtp::kPlayoutDelayURI));
  return engine;
}

// The elements of a packet's one-byte-form header extension block, by id;
// empty without a block.
std::map<int, std::string> Extensions(const std::string& p) {
  std::map<int, std::string> out;
  if (p.size() < 16 || (static_cast<unsigned char>(p[0]) & 0x10) == 0) return out;
  if (static_cast<unsigned char>(p[12]) != 0xBE || static_cast<unsigned char>(p[13]) != 0xDE) return out;
  const std::size_t end =
      16 + 4 * ((std::size_t{static_cast<unsigned char>(p[14])} << 8) | static_cast<unsigned char>(p[15]));
  for (std::size_t i = 16; i < end && i < p.size();) {
    const int id = static_cast<unsigned char>(p[i]) >> 4;
    if (id == 0) {  // padding
      ++i;
      continue;
    }
    const std::size_t n = (static_cast<unsigned char>(p[i]) & 0x0f) + 1u;
    out[id] = p.substr(i + 1, n);
    i += 1 + n;
  }
  return out;
}

struct Side {
  std::shared_ptr<SerialExecutor> events =
      SerialExecutor::Start(testing::test_executors::TestExecutors::Get().executor());
  std::shared_ptr<PeerConnection> pc;
  Side* other = nullptr;
  std::mutex mu;
  bool has_remote = false;
  std::vector<IceCandidateInit> early;

  void Make() {
    Result<std::shared_ptr<PeerConnection>> made = PeerConnection::New(
        Configuration{}, Engine(), events, testing::test_executors::TestExecutors::Get().media());
    ASSERT_TRUE(made) << made.error().message();
    pc = *made;
    pc->OnIceCandidate([this](std::optional<IceCandidateInit> c) {
      if (c) other->Candidate(*c);
    });
    ASSERT_TRUE(pc->Start());
  }
  void Candidate(const IceCandidateInit& c) {
    std::lock_guard lock(mu);
    if (!has_remote) {
      early.push_back(c);
      return;
    }
    EXPECT_TRUE(pc->AddIceCandidate(c));
  }
  void RemoteSet() {
    std::lock_guard lock(mu);
    has_remote = true;
    for (const IceCandidateInit& c : early) EXPECT_TRUE(pc->AddIceCandidate(c));
    early.clear();
  }
};

// `answer_lines` go into the answer's video line, as a browser's answer has
// lines the stack's own answers do not; `change_offer` may change the offer
// before a sets it, as a browser's offer differs from the stack's.
void Negotiate(Side& a, Side& b, std::string* offer_text, std::string* answer_text,
               const std::string& answer_lines = "",
               const std::function<std::string(std::string)>& change_offer = nullptr) {
  Result<SessionDescription> offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().message();
  if (change_offer) offer->sdp = change_offer(offer->sdp);
  *offer_text = offer->sdp;
  ASSERT_TRUE(a.pc->SetLocalDescription(*offer));
  ASSERT_TRUE(b.pc->SetRemoteDescription(*offer));
  b.RemoteSet();
  Result<SessionDescription> answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(b.pc->SetLocalDescription(*answer));
  *answer_text = answer->sdp;
  if (const std::size_t at = answer_text->find("a=mid:video0\r\n"); at != std::string::npos)
    answer_text->insert(at, answer_lines);
  ASSERT_TRUE(a.pc->SetRemoteDescription({SdpType::kAnswer, *answer_text}));
  a.RemoteSet();
}

class TwoPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    a_.other = &b_;
    b_.other = &a_;
    ASSERT_NO_FATAL_FAILURE(a_.Make());
    ASSERT_NO_FATAL_FAILURE(b_.Make());
  }
  void TearDown() override {
    if (track_) track_->Close();
    if (a_.pc) a_.pc->Close();
    if (b_.pc) b_.pc->Close();
  }

  Side a_, b_;
  std::shared_ptr<BoundTrack> track_;
  Received received_;
  std::mutex remote_mu_;
  std::shared_ptr<RemoteTrack> remote_;
};

TEST_F(TwoPeers, BoundTrackReachesTheOtherPeerAndKeyFrameRequestsCount) {
  auto params = std::make_shared<mediadevices::openh264::Params>(mediadevices::openh264::NewParams());
  params->BitRate = 1000000;
  params->IntraPeriod = 0;  // key frames only when asked
  auto selector = mediadevices::codec::NewCodecSelector({mediadevices::codec::WithVideoEncoders({params})});
  track_ = std::make_shared<BoundTrack>(
      mediadevices::track::NewVideoTrack(std::make_shared<FakeSource>(), selector));

  Result<std::shared_ptr<RtpSender>> sender = a_.pc->AddTrack(MediaKind::kVideo, track_->ID(), "desktop");
  ASSERT_TRUE(sender) << sender.error().message();
  ASSERT_TRUE(track_->SetSender(*sender));
  EXPECT_FALSE(track_->Bound()) << "nothing is bound before the answer";
  b_.pc->OnTrack([this](std::shared_ptr<RemoteTrack> track, std::shared_ptr<RtpReceiver>) {
    track->OnRtp([this](std::string p) { received_.Add(std::move(p)); });
    std::lock_guard lock(remote_mu_);
    remote_ = track;
  });
  Result<std::shared_ptr<DataChannel>> control = a_.pc->CreateDataChannel("control", std::nullopt);
  ASSERT_TRUE(control);
  std::string offer;
  std::string answer;
  ASSERT_NO_FATAL_FAILURE(Negotiate(a_, b_, &offer, &answer));
  EXPECT_NE(offer.find("a=sendonly"), std::string::npos) << "the device only sends";
  EXPECT_NE(answer.find("a=recvonly"), std::string::npos);
  // The stack offers the feedback a browser needs to ask for key frames.
  for (const char* line : {"a=rtcp-fb:125 nack pli", "a=rtcp-fb:125 ccm fir"}) {
    EXPECT_NE(offer.find(line), std::string::npos) << line;
  }

  const std::uint32_t ssrc = (*sender)->SSRC();
  ASSERT_TRUE(received_.WaitFor([](const std::vector<std::string>& p) { return p.size() >= 30; }))
      << "no RTP reached the other peer";
  EXPECT_TRUE(track_->Bound());
  for (const std::string& p : received_.Snapshot()) {
    EXPECT_LE(p.size(), mediadevices::track::rtpOutboundMTU);
    EXPECT_EQ(static_cast<unsigned char>(p[1]) & 0x7f, 125);
    EXPECT_EQ(Ssrc(p), ssrc);
    EXPECT_TRUE(Extensions(p).empty()) << "the answer named no header extension";
  }

  // The receiver asks for a key frame; the sender's next frame is one. (The
  // receiver's own session may ask at the start too, after the packets it
  // missed before its track was linked: every request counts.)
  ASSERT_TRUE(received_.WaitFor([](const std::vector<std::string>& p) { return p.size() >= 100; }));
  const int before = CountIdr(received_.Snapshot());
  std::shared_ptr<RemoteTrack> remote;
  {
    std::lock_guard lock(remote_mu_);
    remote = remote_;
  }
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote->RequestKeyFrame());
  EXPECT_TRUE(received_.WaitFor([&](const std::vector<std::string>& p) { return CountIdr(p) > before; }))
      << "the key-frame request did not reach the encoder";

  // Taking the sender away unbinds the track.
  ASSERT_TRUE(track_->SetSender(nullptr));
  EXPECT_FALSE(track_->Bound());
}

// A browser's answer that names the playout-delay extension: every packet
// carries it under the answer's id, and the packets stay within the MTU.
TEST_F(TwoPeers, NegotiatedPlayoutDelayReachesTheOtherPeer) {
  auto params = std::make_shared<mediadevices::openh264::Params>(mediadevices::openh264::NewParams());
  params->BitRate = 1000000;
  auto selector = mediadevices::codec::NewCodecSelector({mediadevices::codec::WithVideoEncoders({params})});
  track_ = std::make_shared<BoundTrack>(
      mediadevices::track::NewVideoTrack(std::make_shared<FakeSource>(), selector));
  Result<std::shared_ptr<RtpSender>> sender = a_.pc->AddTrack(MediaKind::kVideo, track_->ID(), "desktop");
  ASSERT_TRUE(sender) << sender.error().message();
  ASSERT_TRUE(track_->SetSender(*sender));
  b_.pc->OnTrack([this](std::shared_ptr<RemoteTrack> track, std::shared_ptr<RtpReceiver>) {
    track->OnRtp([this](std::string p) { received_.Add(std::move(p)); });
  });
  ASSERT_TRUE(a_.pc->CreateDataChannel("control", std::nullopt));
  std::string offer;
  std::string answer;
  ASSERT_NO_FATAL_FAILURE(Negotiate(
      a_, b_, &offer, &answer, "a=extmap:6 " + std::string(mediadevices::rtp::kPlayoutDelayURI) + "\r\n"));
  EXPECT_NE(offer.find("a=extmap:1 " + std::string(mediadevices::rtp::kPlayoutDelayURI)), std::string::npos);

  ASSERT_TRUE(received_.WaitFor([](const std::vector<std::string>& p) { return p.size() >= 30; }))
      << "no RTP reached the other peer";
  const std::vector<std::uint8_t> delay = mediadevices::rtp::PlayoutDelayPayload(0, 100);
  const std::map<int, std::string> want = {{6, std::string(delay.begin(), delay.end())}};
  bool fragmented = false;
  for (const std::string& p : received_.Snapshot()) {
    EXPECT_LE(p.size(), mediadevices::track::rtpOutboundMTU);
    EXPECT_EQ(Extensions(p), want);
    fragmented = fragmented || p.size() > 1000;
  }
  EXPECT_TRUE(fragmented) << "no packet near the MTU: the key frame was not cut up";
}

// The device as the answerer of an offer that names the playout-delay and
// transport-wide sequence number extensions under ids of its own: the
// answer takes them with the offer's ids, and every packet carries both.
TEST_F(TwoPeers, AsTheAnswererTheSenderWritesTheExtensionsTheOfferNames) {
  constexpr std::string_view kTransportCc =
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  const std::string delayUri(mediadevices::rtp::kPlayoutDelayURI);
  auto params = std::make_shared<mediadevices::openh264::Params>(mediadevices::openh264::NewParams());
  params->BitRate = 1000000;
  auto selector = mediadevices::codec::NewCodecSelector({mediadevices::codec::WithVideoEncoders({params})});
  track_ = std::make_shared<BoundTrack>(
      mediadevices::track::NewVideoTrack(std::make_shared<FakeSource>(), selector));
  Result<std::shared_ptr<RtpSender>> sender = b_.pc->AddTrack(MediaKind::kVideo, track_->ID(), "desktop");
  ASSERT_TRUE(sender) << sender.error().message();
  ASSERT_TRUE(track_->SetSender(*sender));
  // The other side only receives, as a browser that shows the screen.
  ASSERT_TRUE(a_.pc->AddTransceiver(MediaKind::kVideo, {TransceiverDirection::kRecvonly}));
  a_.pc->OnTrack([this](std::shared_ptr<RemoteTrack> track, std::shared_ptr<RtpReceiver>) {
    track->OnRtp([this](std::string p) { received_.Add(std::move(p)); });
  });
  ASSERT_TRUE(a_.pc->CreateDataChannel("control", std::nullopt));
  std::string offer;
  std::string answer;
  ASSERT_NO_FATAL_FAILURE(Negotiate(a_, b_, &offer, &answer, "", [&](std::string sdp) {
    // Its own ids for both, and an extension the device does not write.
    for (auto [from, to] : {std::pair{"a=extmap:1 " + delayUri, "a=extmap:9 " + delayUri},
                            std::pair{"a=extmap:3 " + std::string(kTransportCc),
                                      "a=extmap:5 " + std::string(kTransportCc) +
                                          "\r\na=extmap:2 urn:ietf:params:rtp-hdrext:toffset"}}) {
      const std::size_t at = sdp.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) sdp.replace(at, from.size(), to);
    }
    return sdp;
  }));
  EXPECT_NE(answer.find("a=extmap:9 " + delayUri + "\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=extmap:5 " + std::string(kTransportCc) + "\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("toffset"), std::string::npos) << answer;
  EXPECT_EQ((*sender)->Negotiated().header_extensions, (std::vector<RtpHeaderExtension>{{delayUri, 9}}));

  ASSERT_TRUE(received_.WaitFor([](const std::vector<std::string>& p) { return p.size() >= 30; }))
      << "no RTP reached the other peer";
  const std::vector<std::uint8_t> delay = mediadevices::rtp::PlayoutDelayPayload(0, 100);
  std::optional<std::uint16_t> last;
  for (const std::string& p : received_.Snapshot()) {
    const std::map<int, std::string> ext = Extensions(p);
    EXPECT_EQ(ext.size(), 2u);
    EXPECT_EQ(ext.count(9) ? ext.at(9) : "", std::string(delay.begin(), delay.end()));
    ASSERT_EQ(ext.count(5) ? ext.at(5).size() : 0u, 2u) << "a transport-wide sequence number";
    const auto seq = static_cast<std::uint16_t>((static_cast<unsigned char>(ext.at(5)[0]) << 8) |
                                                static_cast<unsigned char>(ext.at(5)[1]));
    if (last) {
      EXPECT_GE(static_cast<std::uint16_t>(seq - *last), 1) << "numbered in sending order";
      EXPECT_LT(static_cast<std::uint16_t>(seq - *last), 100);
    }
    last = seq;
  }
}

}  // namespace
}  // namespace lumora::tunnel::track_binding

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
