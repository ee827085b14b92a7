#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mediadevices/codec/codec_selector.hpp"
#include "mediadevices/openh264/openh264.hpp"
#include "mediadevices/rtp/continuity.hpp"
#include "mediadevices/rtp/h264_payloader.hpp"
#include "mediadevices/track/rtcp.hpp"
#include "mediadevices/track/track.hpp"
#include "mediadevices/track/video_track.hpp"

namespace lumora::mediadevices::track {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

// Waits until `done` holds or the deadline passes.
template <typename F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A capture source of moving RGBA frames at about 500 frames a second. A
// closed gate holds reads until it opens; `fail_at` makes that read fail.
class FakeSource final : public VideoSource {
 public:
  FakeSource(int w, int h) : w_(w), h_(h) {}
  Status Close() override { return Ok(); }
  std::string ID() override { return "fake-source"; }
  frames::video::ReadResult Read() override {
    {
      std::unique_lock lock(mu_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return gate_open_; });
      waiting_ = false;
    }
    std::this_thread::sleep_for(2ms);
    const int n = reads_++;
    if (n == fail_at_) return {nullptr, {}, Fail("capture failed")};
    auto img = frames::NewRGBA(frames::Rect(0, 0, w_, h_));
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        std::uint8_t* p = img->Pix.data() + img->PixOffset(x, y);
        p[0] = static_cast<std::uint8_t>((x * 13 + y * 7 + n * 29) ^ (x * y));
        p[1] = static_cast<std::uint8_t>(y * 3 + n * 11);
        p[2] = static_cast<std::uint8_t>(x + n);
        p[3] = 255;
      }
    }
    return {img, {}, Ok()};
  }
  void SetGate(bool open) {
    std::lock_guard lock(mu_);
    gate_open_ = open;
    cv_.notify_all();
  }
  bool WaitUntilWaiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return waiting_ && !gate_open_; });
  }
  int Reads() const { return reads_; }
  std::atomic<int> fail_at_{-1};

 private:
  int w_, h_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  bool waiting_ = false;
  std::atomic<int> reads_{0};
};

// An encoder that reads one frame per Read and gives bytes of the sizes
// given, in turn; it counts key-frame requests.
class FakeEncoder final : public codec::ReadCloser,
                          public codec::KeyFrameController,
                          public std::enable_shared_from_this<FakeEncoder> {
 public:
  FakeEncoder(std::shared_ptr<frames::video::Reader> r, std::vector<std::size_t> sizes)
      : r_(std::move(r)), sizes_(std::move(sizes)) {}
  Status Close() override {
    closed = true;
    return Ok();
  }
  std::shared_ptr<codec::EncoderController> Controller() override {
    return std::static_pointer_cast<codec::KeyFrameController>(shared_from_this());
  }
  codec::ReadResult Read() override {
    if (closed) return {{}, {}, Fail("EOF")};
    frames::video::ReadResult f = r_->Read();
    if (!f.err) return {{}, {}, std::move(f.err)};
    const std::size_t size = sizes_[n_++ % sizes_.size()];
    std::vector<std::uint8_t> data(size, static_cast<std::uint8_t>(n_));
    if (size >= 4) data[0] = 0x41;  // one NAL unit without a start code
    return {std::move(data), {}, Ok()};
  }
  Status ForceKeyFrame() override {
    ++key_frames;
    return Ok();
  }
  std::atomic<bool> closed{false};
  std::atomic<int> key_frames{0};

 private:
  std::shared_ptr<frames::video::Reader> r_;
  std::vector<std::size_t> sizes_;
  std::size_t n_ = 0;
};

class FakeBuilder final : public codec::VideoEncoderBuilder {
 public:
  explicit FakeBuilder(std::vector<std::size_t> sizes = {100}) : sizes_(std::move(sizes)) {}
  Result<std::shared_ptr<codec::ReadCloser>> BuildVideoEncoder(std::shared_ptr<frames::video::Reader> reader,
                                                               const prop::Media& property) override {
    if (property.Width <= 0) return Fail("bad size");
    auto e = std::make_shared<FakeEncoder>(std::move(reader), sizes_);
    std::lock_guard lock(mu);
    built.push_back(e);
    return std::shared_ptr<codec::ReadCloser>(e);
  }
  codec::RTPCodec RTPCodec() override {
    codec::RTPCodec c;
    c.MimeType = "video/H264";
    c.ClockRate = 90000;
    c.PayloadType = 125;
    c.Payloader = std::make_shared<rtp::H264Payloader>();
    return c;
  }
  std::shared_ptr<FakeEncoder> Last() {
    std::lock_guard lock(mu);
    return built.empty() ? nullptr : built.back();
  }

  std::mutex mu;
  std::vector<std::shared_ptr<FakeEncoder>> built;

 private:
  std::vector<std::size_t> sizes_;
};

// The RTCP side of a fake binding: a queue of compound packets.
class FakeRTCP final : public RTCPReader {
 public:
  Result<RTCPRead> Read(std::span<std::uint8_t> buffer, const Attributes&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return Fail(std::string(kErrEOF));
    std::vector<std::uint8_t> p = std::move(queue_.front());
    queue_.pop_front();
    const std::size_t n = std::min(p.size(), buffer.size());
    std::copy_n(p.begin(), n, buffer.begin());
    return RTCPRead{n, {}};
  }
  void Push(std::vector<std::uint8_t> p) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(p));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;
};

class FakeWriter final : public TrackLocalWriter {
 public:
  Result<std::size_t> WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) override {
    if (fail) return Fail("write failed");
    rtp::Packet p;
    p.header = header;
    p.Payload.assign(payload.begin(), payload.end());
    std::lock_guard lock(mu);
    packets.push_back(std::move(p));
    times.push_back(std::chrono::steady_clock::now());
    return packets.back().MarshalSize();
  }
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard lock(mu);
    return times;
  }
  std::vector<rtp::Packet> Packets() {
    std::lock_guard lock(mu);
    return packets;
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return packets.size();
  }
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<rtp::Packet> packets;
  std::vector<std::chrono::steady_clock::time_point> times;  // of each packet's write
};

rtp::RTPCodecParameters Offer(std::string mime, std::uint8_t pt) {
  rtp::RTPCodecParameters c;
  c.MimeType = std::move(mime);
  c.ClockRate = 90000;
  c.PayloadType = pt;
  return c;
}

// The joiner of the bindings' threads: the one of the test process, joined
// at its end (a binding left running would keep the test from ending).
foundation::io_threads::ThreadJoiner& TestThreads() {
  static foundation::io_threads::ThreadJoiner joiner;
  return joiner;
}

class FakeContext final : public TrackLocalContext {
 public:
  FakeContext(std::string id, std::vector<rtp::RTPCodecParameters> codecs, std::uint32_t ssrc)
      : id_(std::move(id)), codecs_(std::move(codecs)), ssrc_(ssrc) {}
  ~FakeContext() override { rtcp->Close(); }
  std::string ID() const override { return id_; }
  std::vector<rtp::RTPCodecParameters> CodecParameters() const override { return codecs_; }
  std::uint32_t SSRC() const override { return ssrc_; }
  std::vector<rtp::RTPHeaderExtensionParameter> HeaderExtensions() const override { return extensions; }
  std::shared_ptr<TrackLocalWriter> WriteStream() const override { return writer; }
  std::shared_ptr<mediadevices::track::RTCPReader> RTCPReader() const override { return rtcp; }
  foundation::io_threads::ThreadJoiner& Threads() const override { return *threads; }

  foundation::io_threads::ThreadJoiner* threads = &TestThreads();
  std::vector<rtp::RTPHeaderExtensionParameter> extensions;
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<FakeRTCP> rtcp = std::make_shared<FakeRTCP>();

 private:
  std::string id_;
  std::vector<rtp::RTPCodecParameters> codecs_;
  std::uint32_t ssrc_;
};

std::shared_ptr<FakeContext> H264Context(std::string id = "pc-1", std::uint32_t ssrc = 1111) {
  return std::make_shared<FakeContext>(std::move(id), std::vector{Offer("video/H264", 125)}, ssrc);
}

std::shared_ptr<codec::CodecSelector> Selector(std::shared_ptr<codec::VideoEncoderBuilder> b) {
  return codec::NewCodecSelector({codec::WithVideoEncoders({std::move(b)})});
}

// The NAL types in a packet (a single NAL unit, or the type of a fragment's
// unit when the fragment starts it).
int NalType(const rtp::Packet& p) {
  if (p.Payload.empty()) return -1;
  const int t = p.Payload[0] & 0x1f;
  if (t == 28 && p.Payload.size() > 1) return (p.Payload[1] & 0x80) ? (p.Payload[1] & 0x1f) : -1;
  return t;
}

int CountIdr(const std::vector<rtp::Packet>& packets) {
  int n = 0;
  for (const rtp::Packet& p : packets) n += NalType(p) == 5 ? 1 : 0;
  return n;
}

void ExpectContinuous(const std::vector<rtp::Packet>& packets) {
  for (std::size_t i = 1; i < packets.size(); ++i) {
    ASSERT_EQ(static_cast<std::uint16_t>(packets[i - 1].header.SequenceNumber + 1),
              packets[i].header.SequenceNumber)
        << "packet " << i;
    if (!packets[i - 1].header.Marker) {
      EXPECT_EQ(packets[i - 1].header.Timestamp, packets[i].header.Timestamp);
    }
  }
}

TEST(VideoTrack, RealEncoderWritesSmallContinuousPacketsAndHonoursPLI) {
  auto source = std::make_shared<FakeSource>(320, 240);
  auto params = std::make_shared<openh264::Params>(openh264::NewParams());
  params->BitRate = 3000000;
  params->IntraPeriod = 0;  // key frames only when asked
  params->SliceMode = openh264::SMSingleSlice;
  params->EnableFrameSkip = false;
  std::shared_ptr<Track> track = NewVideoTrack(source, Selector(params));
  // The first offer has no builder: it is skipped.
  auto ctx = std::make_shared<FakeContext>(
      "pc-1", std::vector{Offer("video/VP8", 96), Offer("video/H264", 125)}, 4242);
  Result<rtp::RTPCodecParameters> codec = track->Bind(ctx);
  ASSERT_TRUE(codec) << codec.error().message();
  EXPECT_EQ(codec->MimeType, "video/H264");
  EXPECT_EQ(codec->PayloadType, 125);
  ASSERT_NE(std::dynamic_pointer_cast<openh264::encoder>(track->EncoderController()), nullptr);

  ASSERT_TRUE(Eventually([&] { return ctx->writer->Count() >= 40; }));
  std::vector<rtp::Packet> before = ctx->writer->Packets();
  ASSERT_EQ(CountIdr(before), 1) << "only the first frame is a key frame";
  ctx->rtcp->Push(rtcp::MarshalPLI(1, 4242));
  ASSERT_TRUE(Eventually([&] { return CountIdr(ctx->writer->Packets()) >= 2; }));
  ASSERT_TRUE(track->Unbind(ctx));

  std::vector<rtp::Packet> packets = ctx->writer->Packets();
  bool fragmented = false;
  for (const rtp::Packet& p : packets) {
    EXPECT_LE(p.MarshalSize(), rtpOutboundMTU);
    EXPECT_EQ(p.header.SSRC, 4242u);
    EXPECT_EQ(p.header.PayloadType, 125);
    fragmented = fragmented || (p.Payload[0] & 0x1f) == 28;
  }
  EXPECT_TRUE(fragmented) << "the key frames are larger than one packet";
  ExpectContinuous(packets);
  EXPECT_EQ(CountIdr(packets), 2);
}

TEST(VideoTrack, KeyFrameRequestsFromRTCP) {
  auto source = std::make_shared<FakeSource>(32, 32);
  auto builder = std::make_shared<FakeBuilder>();
  std::shared_ptr<Track> track = NewVideoTrack(source, Selector(builder));
  auto ctx = H264Context();
  ASSERT_TRUE(track->Bind(ctx));
  std::shared_ptr<FakeEncoder> enc = builder->Last();
  ASSERT_NE(enc, nullptr);

  auto compound = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A receiver report and a PLI: one key frame.
  ctx->rtcp->Push(compound({rtcp::MarshalReceiverReport(9), rtcp::MarshalPLI(9, 1111)}));
  ASSERT_TRUE(Eventually([&] { return enc->key_frames == 1; }));
  // Garbage is skipped, and the reader goes on.
  ctx->rtcp->Push({0x00, 0x01, 0x02});
  // Two FIRs in one compound packet: two key frames.
  ctx->rtcp->Push(compound({rtcp::MarshalFIR(9, 1111, 1), rtcp::MarshalFIR(9, 1111, 2)}));
  ASSERT_TRUE(Eventually([&] { return enc->key_frames == 3; }));
  ctx->rtcp->Push(compound({rtcp::MarshalReceiverReport(9)}));
  ASSERT_TRUE(track->Unbind(ctx));
  EXPECT_EQ(enc->key_frames, 3);
}

TEST(VideoTrack, UnbindWaitsForTheWriter) {
  auto source = std::make_shared<FakeSource>(32, 32);
  auto builder = std::make_shared<FakeBuilder>();
  std::shared_ptr<Track> track = NewVideoTrack(source, Selector(builder));
  auto ctx = H264Context();
  ASSERT_TRUE(track->Bind(ctx));
  ASSERT_TRUE(Eventually([&] { return ctx->writer->Count() >= 3; }));
  source->SetGate(false);
  ASSERT_TRUE(source->WaitUntilWaiting());
  const std::size_t written = ctx->writer->Count();

  std::atomic<bool> returned{false};
  std::thread unbinding([&] {
    EXPECT_TRUE(track->Unbind(ctx));
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "Unbind returned while the writer was reading";
  EXPECT_FALSE(builder->Last()->closed);
  source->SetGate(true);
  unbinding.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(builder->Last()->closed) << "the binding's encoder is closed by then";
  EXPECT_EQ(ctx->writer->Count(), written + 1) << "the frame being read was written";
  const std::size_t after = ctx->writer->Count();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ctx->writer->Count(), after);
}

TEST(VideoTrack, BindFailures) {
  // No offered codec can be served: one reason per codec, nothing recorded.
  {
    auto source = std::make_shared<FakeSource>(32, 32);
    std::shared_ptr<Track> track = NewVideoTrack(source, Selector(std::make_shared<FakeBuilder>()));
    auto ctx =
        std::make_shared<FakeContext>("pc-1", std::vector{Offer("video/VP8", 96), Offer("video/AV1", 45)}, 1);
    Result<rtp::RTPCodecParameters> r = track->Bind(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "video/VP8: \n\nvideo/AV1: ");
    EXPECT_EQ(std::static_pointer_cast<VideoTrack>(track)->Base()->ActiveBindings(), 0u);
    EXPECT_TRUE(track->Unbind(ctx));
    EXPECT_EQ(track->EncoderController(), nullptr);
  }
  // A first frame of 0 x 0 pixels: the encoder refuses the dimensions.
  {
    auto empty = std::make_shared<frames::video::ReaderFunc>([] {
      return frames::video::ReadResult{frames::NewRGBA(frames::Rect(0, 0, 0, 0)), {}, Ok()};
    });
    auto params = std::make_shared<openh264::Params>(openh264::NewParams());
    std::shared_ptr<Track> track = newVideoTrackFromReader(nullptr, empty, Selector(params));
    Result<rtp::RTPCodecParameters> r = track->Bind(H264Context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "video/H264: video/H264: invalid encoder input or dimensions");
  }
  // The context's joiner has stopped (the process is ending): no writer, so
  // no binding, and the encoder built for it is closed again.
  {
    auto source = std::make_shared<FakeSource>(32, 32);
    auto builder = std::make_shared<FakeBuilder>();
    std::shared_ptr<Track> track = NewVideoTrack(source, Selector(builder));
    foundation::io_threads::ThreadJoiner stopped;
    stopped.Stop();
    auto ctx = H264Context();
    ctx->threads = &stopped;
    Result<rtp::RTPCodecParameters> r = track->Bind(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no thread for the track's writer");
    EXPECT_EQ(std::static_pointer_cast<VideoTrack>(track)->Base()->ActiveBindings(), 0u);
    EXPECT_TRUE(builder->Last()->closed);
  }
}

TEST(VideoTrack, EndsOnceWithTheFirstError) {
  // A failed capture read ends the track.
  auto source = std::make_shared<FakeSource>(32, 32);
  std::shared_ptr<Track> track = NewVideoTrack(source, Selector(std::make_shared<FakeBuilder>()));
  std::mutex mu;
  std::vector<std::string> calls;
  track->OnEnded([&](const Error& e) {
    std::lock_guard lock(mu);
    calls.push_back(e.message());
  });
  auto ctx = H264Context("pc-1");
  ASSERT_TRUE(track->Bind(ctx));
  source->fail_at_ = source->Reads() + 2;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !calls.empty();
  }));
  EXPECT_TRUE(track->Unbind(ctx));
  // A later bind fails with the stored error; setting a handler after the
  // end calls it at once, but the guard lets only the first handler run.
  Result<rtp::RTPCodecParameters> again = track->Bind(H264Context("pc-2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "video/H264: capture failed");
  int late = 0;
  track->OnEnded([&](const Error&) { ++late; });
  EXPECT_EQ(late, 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "capture failed");
}

TEST(VideoTrack, WriteFailureEndsTheTrackAndLateHandlerRunsAtOnce) {
  auto source = std::make_shared<FakeSource>(32, 32);
  auto builder = std::make_shared<FakeBuilder>();
  std::shared_ptr<Track> track = NewVideoTrack(source, Selector(builder));
  auto ctx = H264Context();
  ctx->writer->fail = true;
  ASSERT_TRUE(track->Bind(ctx));
  ASSERT_TRUE(Eventually([&] { return builder->Last()->closed.load(); }));
  ASSERT_TRUE(
      Eventually([&] { return std::static_pointer_cast<VideoTrack>(track)->Base()->ActiveBindings() == 0; }));
  std::vector<std::string> calls;
  track->OnEnded([&](const Error& e) { calls.push_back(e.message()); });
  track->OnEnded([&](const Error& e) { calls.push_back("second " + e.message()); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "write failed");
  EXPECT_TRUE(track->Unbind(ctx));
}

TEST(VideoTrack, EncodedIOReaderStreamsTheFrames) {
  auto source = std::make_shared<FakeSource>(32, 32);
  std::shared_ptr<Track> track =
      NewVideoTrack(source, Selector(std::make_shared<FakeBuilder>(std::vector<std::size_t>{25, 7})));
  Result<std::shared_ptr<EncodedIOReadCloser>> r = track->NewEncodedIOReader("h264");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::uint8_t> buf(10);
  std::vector<std::size_t> counts;
  for (int i = 0; i < 4; ++i) {
    Result<std::size_t> n = (*r)->Read(buf);
    ASSERT_TRUE(n);
    counts.push_back(*n);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{10, 10, 5, 7}));
  EXPECT_TRUE((*r)->Close());
  EXPECT_FALSE((*r)->Read(buf));
}

TEST(VideoTrack, EncodedReaderSamplesTheClock) {
  auto source = std::make_shared<FakeSource>(32, 32);
  std::shared_ptr<Track> track = NewVideoTrack(source, Selector(std::make_shared<FakeBuilder>()));
  Result<std::shared_ptr<EncodedReadCloser>> r = track->NewEncodedReader("video/h264");
  ASSERT_TRUE(r) << r.error().message();
  // Each read takes the clock somewhere inside its call: the samples between
  // two reads lie between the time from the end of the first to the start
  // of the second and the time from the start of the first to the end of
  // the second (a 90 kHz clock; one sample for the rounding).
  using Seconds = std::chrono::duration<double>;
  const auto first_began = std::chrono::steady_clock::now();
  ASSERT_TRUE((*r)->Read().err);
  const auto first_ended = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  const auto second_began = std::chrono::steady_clock::now();
  EncodedReadResult second = (*r)->Read();
  const auto second_ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.err);
  EXPECT_GE(static_cast<double>(second.buffer.Samples),
            Seconds(second_began - first_ended).count() * 90000 - 1);
  EXPECT_LE(static_cast<double>(second.buffer.Samples),
            Seconds(second_ended - first_began).count() * 90000 + 1);
}

// A screen sends frames far apart when it changes now and then: each frame
// is stamped with its own time, so the RTP time between two frames is the
// time between them, also across a long pause.
TEST(VideoTrack, EveryFrameCarriesItsOwnTime) {
  auto source = std::make_shared<FakeSource>(32, 32);
  std::shared_ptr<Track> track = NewVideoTrack(source, Selector(std::make_shared<FakeBuilder>()));
  auto ctx = H264Context();
  ASSERT_TRUE(track->Bind(ctx));
  ASSERT_TRUE(Eventually([&] { return ctx->writer->Count() >= 5; }));
  source->SetGate(false);
  ASSERT_TRUE(source->WaitUntilWaiting());
  std::this_thread::sleep_for(300ms);
  const std::size_t before_pause = ctx->writer->Count();
  source->SetGate(true);
  ASSERT_TRUE(Eventually([&] { return ctx->writer->Count() >= before_pause + 5; }));
  ASSERT_TRUE(track->Unbind(ctx));

  // One packet a frame (100 bytes each).
  const std::vector<rtp::Packet> packets = ctx->writer->Packets();
  const std::vector<std::chrono::steady_clock::time_point> times = ctx->writer->Times();
  ASSERT_EQ(packets.size(), times.size());
  std::size_t longest = 1;
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] - times[i - 1] > times[longest] - times[longest - 1]) longest = i;
  }
  ASSERT_GE(times[longest] - times[longest - 1], 300ms);
  for (const std::size_t i : {longest, longest + 1}) {
    ASSERT_LT(i, packets.size());
    const double wall_ms = std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count();
    const double rtp_ms =
        static_cast<std::uint32_t>(packets[i].header.Timestamp - packets[i - 1].header.Timestamp) / 90.0;
    // The stamps are taken where the encoded frame is read, the times just
    // after the write: usually a few ms apart, more on a loaded machine.
    // Stamps that counted frames instead would put the frame after the
    // pause a frame interval after the one before, hundreds of ms off.
    EXPECT_NEAR(rtp_ms, wall_ms, 200) << "frame " << i << (i == longest ? ", after the pause" : "");
  }
}

// The playout-delay extension, when the binding negotiated it, asks the
// receiver to hold no frame back (at most 100 ms); other extensions are
// left out.
TEST(VideoTrack, NegotiatedPlayoutDelayOnEveryPacket) {
  auto source = std::make_shared<FakeSource>(32, 32);
  std::shared_ptr<Track> track =
      NewVideoTrack(source, Selector(std::make_shared<FakeBuilder>(std::vector<std::size_t>{100, 3000})));
  auto ctx = H264Context();
  ctx->extensions = {{"urn:ietf:params:rtp-hdrext:toffset", 2}, {std::string(rtp::kPlayoutDelayURI), 7}};
  ASSERT_TRUE(track->Bind(ctx));
  ASSERT_TRUE(Eventually([&] { return ctx->writer->Count() >= 10; }));
  ASSERT_TRUE(track->Unbind(ctx));
  for (const rtp::Packet& p : ctx->writer->Packets()) {
    EXPECT_LE(p.MarshalSize(), rtpOutboundMTU);
    EXPECT_EQ(p.header.Extensions,
              (std::vector<rtp::HeaderExtension>{{7, rtp::PlayoutDelayPayload(0, 100)}}));
  }

  // Without it, the packets carry no extension.
  auto plain = H264Context("pc-2", 2222);
  ASSERT_TRUE(track->Bind(plain));
  ASSERT_TRUE(Eventually([&] { return plain->writer->Count() >= 3; }));
  ASSERT_TRUE(track->Unbind(plain));
  for (const rtp::Packet& p : plain->writer->Packets()) EXPECT_TRUE(p.header.Extensions.empty());
}

TEST(VideoTrack, IdentityAndReplacementContinuity) {
  auto source = std::make_shared<FakeSource>(32, 32);
  auto selector = Selector(std::make_shared<FakeBuilder>());
  std::shared_ptr<Track> a = NewVideoTrack(source, selector);
  EXPECT_EQ(a->ID(), "fake-source");
  EXPECT_EQ(a->RID(), "");
  const std::string s1 = a->StreamID();
  EXPECT_EQ(s1.size(), 36u);
  EXPECT_NE(s1, a->StreamID());
  EXPECT_EQ(a->Kind(), rtp::RTPCodecType::kVideo);

  // B replaces A on one SSRC: its numbering continues A's.
  auto ctx_a = H264Context("sender", 1111);
  ASSERT_TRUE(a->Bind(ctx_a));
  ASSERT_TRUE(Eventually([&] { return ctx_a->writer->Count() >= 5; }));
  ASSERT_TRUE(a->Unbind(ctx_a));
  std::shared_ptr<Track> b = NewVideoTrack(std::make_shared<FakeSource>(32, 32), selector);
  ASSERT_TRUE(rtp::TransferRTPContinuity(a, b));
  auto ctx_b = H264Context("sender", 1111);
  ASSERT_TRUE(b->Bind(ctx_b));
  ASSERT_TRUE(Eventually([&] { return ctx_b->writer->Count() >= 1; }));
  ASSERT_TRUE(b->Unbind(ctx_b));
  std::vector<rtp::Packet> all = ctx_a->writer->Packets();
  std::vector<rtp::Packet> next = ctx_b->writer->Packets();
  all.insert(all.end(), next.begin(), next.end());
  ExpectContinuous(all);
}

TEST(Rtcp, Unmarshal) {
  auto cat = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<std::uint8_t> fir = rtcp::MarshalFIR(1, 77, 3);
  Result<std::vector<rtcp::Packet>> ok =
      rtcp::Unmarshal(cat({rtcp::MarshalReceiverReport(5), rtcp::MarshalPLI(5, 66), fir}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].kind, rtcp::Kind::kOther);
  EXPECT_EQ((*ok)[1].kind, rtcp::Kind::kPictureLossIndication);
  EXPECT_EQ((*ok)[1].destinations, std::vector<std::uint32_t>{66});
  EXPECT_EQ((*ok)[2].kind, rtcp::Kind::kFullIntraRequest);
  EXPECT_EQ((*ok)[2].destinations, std::vector<std::uint32_t>{77});

  std::vector<std::uint8_t> bad_version = rtcp::MarshalPLI(1, 2);
  bad_version[0] = 0x41;
  std::vector<std::uint8_t> too_long = rtcp::MarshalPLI(1, 2);
  too_long[3] = 9;
  std::vector<std::uint8_t> short_pli = {0x81, 206, 0, 1, 0, 0, 0, 1};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
  } cases[] = {
      {"empty", {}},
      {"bad version", bad_version},
      {"length past the end", too_long},
      {"trailing bytes", cat({rtcp::MarshalPLI(1, 2), {0x80}})},
      {"feedback without media ssrc", short_pli},
  };
  for (const Case& k : cases) EXPECT_FALSE(rtcp::Unmarshal(k.data)) << k.what;
}

}  // namespace
}  // namespace lumora::mediadevices::track
