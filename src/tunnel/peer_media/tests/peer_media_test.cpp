#include "tunnel/peer_media/peer_media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mediadevices/driver/manager.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"
#include "mediadevices/openh264/openh264.hpp"
#include "mediadevices/prop/constraints.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "tunnel/peer/peer.hpp"

namespace lumora::tunnel::peer_media {
namespace md = mediadevices;
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 20s;

// ---- the codec selector bridge ----

TEST(CodecSelectorBridge, PeersDefaultH264BuilderBecomesThePipelinesEncoder) {
  peer::H264Params params;
  params.BitRate = 500000;
  params.IntraPeriod = 60;
  params.SliceSizeConstraint = 6400;
  auto peer_selector = std::make_shared<const peer::CodecSelector>(
      peer::CodecSelector::WithVideoEncoders({std::make_shared<const peer::H264EncoderBuilder>(params)}));
  std::shared_ptr<const md::codec::CodecSelector> selector = MediaCodecSelector(*peer_selector);
  ASSERT_EQ(selector->VideoEncoders().size(), 1u);
  auto* h264 = dynamic_cast<md::openh264::Params*>(selector->VideoEncoders()[0].get());
  ASSERT_NE(h264, nullptr) << "the real H.264 encoder builder";
  EXPECT_EQ(h264->BitRate, 500000);
  EXPECT_EQ(h264->IntraPeriod, 60u);
  EXPECT_EQ(h264->SliceSizeConstraint, 6400u);
  EXPECT_EQ(h264->SliceMode, md::openh264::SMSizelimitedSlice);
  EXPECT_TRUE(h264->EnableFrameSkip);
  // What the peer registered in negotiation is what the encoder serves.
  const webrtc_stack::RtpCodec offered = peer::H264Codec();
  const webrtc_stack::RtpCodec served = ToStackCodec(h264->RTPCodec());
  EXPECT_EQ(served.mime_type, offered.mime_type);
  EXPECT_EQ(served.clock_rate, offered.clock_rate);
  EXPECT_EQ(served.sdp_fmtp_line, offered.sdp_fmtp_line);
  EXPECT_EQ(served.payload_type, offered.payload_type);
}

TEST(CodecSelectorBridge, PipelineSelectorRoundTripsThroughThePeer) {
  auto first = std::make_shared<md::openh264::Params>(md::openh264::NewParams());
  auto second = std::make_shared<md::openh264::Params>(md::openh264::NewParams());
  second->BitRate = 2000000;
  auto selector = md::codec::NewCodecSelector({md::codec::WithVideoEncoders({first, second})});
  std::shared_ptr<const peer::CodecSelector> on_peer = ToPeerCodecSelector(*selector);
  ASSERT_EQ(on_peer->VideoEncoders().size(), 2u);
  EXPECT_EQ(on_peer->VideoEncoders()[0]->RTPCodec().mime_type, "video/H264");
  EXPECT_EQ(on_peer->VideoEncoders()[0]->Kind(), webrtc_stack::MediaKind::kVideo);

  std::shared_ptr<const md::codec::CodecSelector> back = MediaCodecSelector(*on_peer);
  ASSERT_EQ(back->VideoEncoders().size(), 2u);
  EXPECT_EQ(back->VideoEncoders()[0], first) << "the very builders, in order";
  EXPECT_EQ(back->VideoEncoders()[1], second);
}

TEST(CodecSelectorBridge, BuildersThatCannotEncodeAreLeftOut) {
  class DescriptionOnly final : public peer::EncoderBuilder {
   public:
    webrtc_stack::MediaKind Kind() const override { return webrtc_stack::MediaKind::kVideo; }
    webrtc_stack::RtpCodec RTPCodec() const override { return {"video/VP8", 90000, 0, "", 96}; }
  };
  auto peer_selector = std::make_shared<const peer::CodecSelector>(peer::CodecSelector::WithVideoEncoders(
      {std::make_shared<const DescriptionOnly>(),
       std::make_shared<const peer::H264EncoderBuilder>(peer::H264Params{})}));
  std::shared_ptr<const md::codec::CodecSelector> selector = MediaCodecSelector(*peer_selector);
  ASSERT_EQ(selector->VideoEncoders().size(), 1u);
  EXPECT_EQ(selector->VideoEncoders()[0]->RTPCodec().MimeType, "video/H264");
}

// ---- a screen driver of moving frames ----

class MovingFrames final : public md::frames::video::Reader {
 public:
  MovingFrames(int width, int height) : width_(width), height_(height) {}
  md::frames::video::ReadResult Read() override {
    std::this_thread::sleep_for(10ms);
    const int n = n_++;
    auto img = md::frames::NewRGBA(md::frames::Rect(0, 0, width_, height_));
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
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
  int width_;
  int height_;
  std::atomic<int> n_{0};
};

class FakeScreen final : public md::driver::Adapter, public md::driver::VideoRecorder {
 public:
  Status Open() override { return Ok(); }
  Status Close() override {
    ++closes;
    return Ok();
  }
  std::vector<md::prop::Media> Properties() override {
    md::prop::Media m;
    m.Width = 160;
    m.Height = 96;
    m.FrameRate = 100;
    return {m};
  }
  Result<std::shared_ptr<md::frames::video::Reader>> VideoRecord(const md::prop::Media& media) override {
    return std::shared_ptr<md::frames::video::Reader>(
        std::make_shared<MovingFrames>(media.Width, media.Height));
  }

  std::atomic<int> closes{0};
};

constexpr std::string_view kDriverName = "peer-media-test";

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
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done) {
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

// The NAL unit type that an H.264 RTP payload starts (the type inside a
// fragment or an aggregate's first unit).
int NalType(const std::string& p) {
  if (p.size() < 14) return -1;
  const int t = static_cast<unsigned char>(p[12]) & 0x1f;
  if (t == 28) return static_cast<unsigned char>(p[13]) & 0x1f;
  if (t == 24 && p.size() >= 16) return static_cast<unsigned char>(p[15]) & 0x1f;
  return t;
}

std::uint32_t Ssrc(const std::string& p) {
  return (std::uint32_t{static_cast<unsigned char>(p[8])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(p[9])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(p[10])} << 8) | static_cast<unsigned char>(p[11]);
}

peer::Config TestConfig(bool initiator) {
  peer::Config c;
  c.Initiator = initiator;
  c.ChannelName = initiator ? "control" : "";
  c.WebrtcConfig = webrtc_stack::Configuration{};  // no ICE server: nothing leaves the namespace
  c.Executor = lumora::testing::test_executors::TestExecutors::Get().executor();
  c.Media = &lumora::testing::test_executors::TestExecutors::Get().media();
  return c;
}

// An offering device peer a and an answering peer b; b records the RTP of
// the tracks it receives.
class PeerPairMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    ASSERT_TRUE(md::driver::GetManager().Register(
        screen_, md::driver::Info{.Label = "Screen 1",
                                  .DeviceType = std::string(md::driver::kDeviceTypeScreen),
                                  .Bounds = md::frames::Rect(0, 0, 160, 96),
                                  .Name = std::string(kDriverName)}));
    for (const auto& d : md::driver::GetManager().Query(
             [](const md::driver::Driver& d) { return d.Info().Name == kDriverName; })) {
      screen_id_ = d->ID();
    }
  }

  void TearDown() override {
    // The peers' handlers write into this fixture and run on the peers' own
    // threads: wait until each peer made has closed (its last event, after
    // which no handler of its connection runs; a peer may also have closed
    // by itself before), so that none outlives the fixture.
    int made = 0;
    for (const auto& p : {a_, b_}) {
      if (!p) continue;
      ++made;
      p->Destroy();
    }
    {
      std::unique_lock lock(closed_->mu);
      EXPECT_TRUE(closed_->cv.wait_for(lock, kDeadline, [&] { return closed_->count >= made; }))
          << "the peers did not close";
    }
    if (!screen_id_.empty()) md::driver::GetManager().Delete(screen_id_);
  }

  // Makes and connects the peers; a adds `streams` before its first offer.
  void Connect(std::vector<std::shared_ptr<peer::MediaStream>> streams = {}) {
    a_config_.Streams = std::move(streams);
    Result<std::shared_ptr<peer::Peer>> a = peer::Peer::New(a_config_);
    ASSERT_TRUE(a) << a.error().message();
    Result<std::shared_ptr<peer::Peer>> b = peer::Peer::New(b_config_);
    ASSERT_TRUE(b) << b.error().message();
    a_ = *a;
    b_ = *b;
    for (const auto& p : {a_, b_}) {
      ASSERT_TRUE(p->On(peer::kEventClose, [closed = closed_] {
        {
          std::lock_guard lock(closed->mu);
          ++closed->count;
        }
        closed->cv.notify_all();
      }));
    }
    for (auto [from, to] : {std::pair{a_, b_}, std::pair{b_, a_}}) {
      ASSERT_TRUE(from->On(peer::kEventSignal, [to = std::weak_ptr<peer::Peer>(to)](const peer::Signal& s) {
        if (auto p = to.lock()) {
          EXPECT_TRUE(p->Signal(s));
        }
      }));
      ASSERT_TRUE(from->On(peer::kEventConnect, [this] { Note(); }));
    }
    ASSERT_TRUE(b_->On(peer::kEventTrack, [this](const std::shared_ptr<webrtc_stack::RemoteTrack>& track,
                                                 const std::shared_ptr<webrtc_stack::RtpReceiver>&) {
      track->OnRtp([this](std::string p) { received_.Add(std::move(p)); });
    }));
    b_->Init();
    a_->Init();
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kDeadline, [&] { return a_->Connected() && b_->Connected(); }))
        << "the peers did not connect";
  }

  void Note() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  // The screen opened as the device does: the wanted screen by id, encoded
  // with the pipeline form of a peer's codec selector.
  Result<std::shared_ptr<md::MediaStream>> OpenScreen(std::shared_ptr<const md::codec::CodecSelector> codec) {
    md::MediaStreamConstraints constraints;
    constraints.Video = [wanted = screen_id_](md::MediaTrackConstraints& c) {
      c.DeviceID = std::make_shared<md::prop::String>(wanted);
    };
    constraints.Codec = std::move(codec);
    return md::GetDisplayMedia(constraints);
  }

  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
  std::string screen_id_;
  peer::Config a_config_ = TestConfig(true);
  peer::Config b_config_ = TestConfig(false);
  std::shared_ptr<peer::Peer> a_, b_;
  // The peers that have closed (see TearDown); shared, as a peer's last
  // event may come after a failed wait.
  struct Closed {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<Closed> closed_ = std::make_shared<Closed>();
  Received received_;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(PeerPairMedia, DisplayStreamOnThePeerDeliversH264ToTheOtherPeer) {
  // The codec selector a new peer installs: H.264 at 500 kbit/s.
  peer::H264Params params;
  params.BitRate = 500000;
  Result<std::shared_ptr<md::MediaStream>> media = OpenScreen(MediaCodecSelector(
      peer::CodecSelector::WithVideoEncoders({std::make_shared<const peer::H264EncoderBuilder>(params)})));
  ASSERT_TRUE(media) << media.error().message();
  std::shared_ptr<PeerStream> stream = NewPeerStream(*media);
  ASSERT_EQ(stream->GetTracks().size(), 1u);
  EXPECT_EQ(stream->GetTracks()[0], stream->GetTracks()[0]) << "one bound track per track";
  EXPECT_EQ(stream->GetTracks()[0]->ID(), screen_id_);

  ASSERT_NO_FATAL_FAILURE(Connect({stream}));
  // Packets that arrive before the receiver's handler is set are dropped;
  // the periodic key frames bring the parameter sets again.
  ASSERT_TRUE(received_.WaitFor([](const std::vector<std::string>& packets) {
    return packets.size() >= 30 &&
           std::any_of(packets.begin(), packets.end(), [](const std::string& p) { return NalType(p) == 7; });
  })) << "no key frame reached the other peer ("
      << received_.Snapshot().size() << " packets)";
  const std::vector<std::string> packets = received_.Snapshot();
  for (const std::string& p : packets) {
    ASSERT_GE(p.size(), 12u);
    EXPECT_LE(p.size(), md::track::rtpOutboundMTU);
    EXPECT_EQ(static_cast<unsigned char>(p[1]) & 0x7f, 125) << "H.264";
    EXPECT_EQ(Ssrc(p), Ssrc(packets[0]));
  }

  std::shared_ptr<md::track::Track> track = (*media)->GetVideoTracks().at(0);
  EXPECT_NE(dynamic_cast<md::openh264::encoder*>(track->EncoderController().get()), nullptr)
      << "the pipeline's H.264 encoder";
  std::shared_ptr<track_binding::BoundTrack> bound = stream->Bound(track);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->Bound());

  // Removing the stream stops the sending; closing the track closes the
  // capture driver.
  ASSERT_TRUE(a_->RemoveStream(stream));
  EXPECT_FALSE(bound->Bound());
  const int closes = screen_->closes.load();
  bound->Close();
  EXPECT_EQ(screen_->closes.load(), closes + 1);
  for (const auto& d : md::driver::GetManager().Query(
           [](const md::driver::Driver& d) { return d.Info().Name == kDriverName; })) {
    EXPECT_EQ(d->Status(), md::driver::kStateClosed);
  }
}

// The remote desktop adds its screens once the peer is connected: the
// renegotiated video line (bundled behind the data channel) must let the
// track bind and send.
TEST_F(PeerPairMedia, DisplayStreamAddedWhileConnectedIsBoundAfterRenegotiation) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Result<std::shared_ptr<md::MediaStream>> media = OpenScreen(MediaCodecSelector(*a_));
  ASSERT_TRUE(media) << media.error().message();
  std::shared_ptr<PeerStream> stream = NewPeerStream(*media);
  ASSERT_TRUE(a_->AddStream(stream));
  std::shared_ptr<md::track::Track> track = (*media)->GetVideoTracks().at(0);
  std::shared_ptr<track_binding::BoundTrack> bound = stream->Bound(track);
  ASSERT_TRUE(bound);
  // Nothing announces the bind; it follows the answer.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!bound->Bound() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(bound->Bound()) << "the track was not bound after the renegotiation";
  EXPECT_NE(dynamic_cast<md::openh264::encoder*>(track->EncoderController().get()), nullptr);
  bound->Close();
}

}  // namespace
}  // namespace lumora::tunnel::peer_media

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
