#include "mediadevices/track/video_track.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "mediadevices/frames/capture_control.hpp"

namespace lumora::mediadevices::track {

// The samples' RTP time is the real time between frames, as the receiver
// plays them out: the system's steady clock.
std::function<std::uint32_t()> newVideoSampler(std::uint32_t clockRate) {
  auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  return [last, clockRate] {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - *last).count();
    *last = now;
    return static_cast<std::uint32_t>(std::llround(seconds * static_cast<double>(clockRate)));
  };
}

Result<prop::Media> detectCurrentVideoProp(const frames::video::Broadcaster& broadcaster) {
  std::shared_ptr<frames::video::Reader> reader = broadcaster.NewReader(false);
  frames::video::ReadResult r = reader->Read();
  r.release();
  if (!r.err) return std::move(r.err).error();
  prop::Media m;
  if (r.img) {
    const frames::Rectangle b = r.img->Bounds();
    m.Width = b.Dx();
    m.Height = b.Dy();
  }
  return m;
}

// ---- readers ----

struct VideoTrack::encodedReader final : EncodedReadCloser {
  std::shared_ptr<codec::ReadCloser> encoder;
  codec::RTPCodec codec;
  std::function<std::uint32_t()> sampler;

  Status Close() override { return encoder->Close(); }
  std::shared_ptr<codec::EncoderController> Controller() override { return encoder->Controller(); }
  EncodedReadResult Read() override {
    codec::ReadResult r = encoder->Read();
    const std::uint32_t samples = sampler();
    return {{std::move(r.data), samples}, std::move(r.release), std::move(r.err)};
  }
};

namespace {

// The largest playout delay asked of the receiver, with a smallest of 0. In
// Chromium a largest delay of 0 as well put frames on the display some
// 30 ms later than a small positive bound (bench/remote_desktop_latency);
// bounds from 50 to 500 ms did equally well. This one also caps what the
// receiver may add to ride out network jitter.
constexpr std::uint32_t kScreenPlayoutDelayMaxMs = 100;

class rtpReader final : public RTPReadCloser {
 public:
  rtpReader(std::shared_ptr<EncodedReadCloser> encoded, std::unique_ptr<rtp::Packetizer> packetizer,
            std::weak_ptr<baseTrack> track)
      : encoded_(std::move(encoded)), packetizer_(std::move(packetizer)), track_(std::move(track)) {}

  Status Close() override { return encoded_->Close(); }
  std::shared_ptr<codec::EncoderController> Controller() override { return encoded_->Controller(); }
  RTPReadResult Read() override {
    EncodedReadResult r = encoded_->Read();
    if (!r.err) {
      r.release();
      (void)encoded_->Close();
      if (auto t = track_.lock()) t->onError(r.err.error());
      return {{}, {}, std::move(r.err)};
    }
    // Each frame carries the time it was read at: the timestamp advances by
    // the time since the previous frame before the frame is numbered, not
    // after. A screen that changes now and then sends frames far apart,
    // and a receiver that times its playout by the RTP clock would
    // otherwise see each frame stamped with the time of the one before.
    packetizer_->SkipSamples(r.buffer.Samples);
    std::vector<rtp::Packet> packets = packetizer_->Packetize(r.buffer.Data, 0);
    // The packets own copies of the bytes: the buffer is released here, once.
    r.release();
    return {std::move(packets), {}, Ok()};
  }
  // A screen is watched as it changes, not played back: a receiver that
  // knows the playout-delay extension is asked to hold no frame back to
  // smooth the playback (see kScreenPlayoutDelayMaxMs).
  void UseHeaderExtensions(const std::vector<rtp::RTPHeaderExtensionParameter>& extensions) override {
    for (const rtp::RTPHeaderExtensionParameter& e : extensions) {
      if (e.URI == rtp::kPlayoutDelayURI) packetizer_->EnablePlayoutDelay(e.ID, 0, kScreenPlayoutDelayMaxMs);
    }
  }

 private:
  std::shared_ptr<EncodedReadCloser> encoded_;
  std::unique_ptr<rtp::Packetizer> packetizer_;
  std::weak_ptr<baseTrack> track_;
};

class encodedIOReader final : public EncodedIOReadCloser {
 public:
  explicit encodedIOReader(std::shared_ptr<EncodedReadCloser> encoded) : encoded_(std::move(encoded)) {}

  Status Close() override { return encoded_->Close(); }
  std::shared_ptr<codec::EncoderController> Controller() override { return encoded_->Controller(); }
  Result<std::size_t> Read(std::span<std::uint8_t> destination) override {
    std::lock_guard lock(mu_);
    if (offset_ >= data_.size()) {
      release_();
      EncodedReadResult r = encoded_->Read();
      if (!r.err) {
        (void)encoded_->Close();
        return std::move(r.err).error();
      }
      data_ = std::move(r.buffer.Data);
      offset_ = 0;
      release_ = std::move(r.release);
    }
    const std::size_t n = std::min(destination.size(), data_.size() - offset_);
    if (n > 0) std::memcpy(destination.data(), data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::shared_ptr<EncodedReadCloser> encoded_;
  std::mutex mu_;
  std::vector<std::uint8_t> data_;
  std::size_t offset_ = 0;
  frames::ReleaseFunc release_;
};

}  // namespace

// ---- the track ----

VideoTrack::VideoTrack(std::shared_ptr<baseTrack> base,
                       std::shared_ptr<frames::video::Broadcaster> broadcaster)
    : base_(std::move(base)), broadcaster_(std::move(broadcaster)) {}

Result<rtp::RTPCodecParameters> VideoTrack::Bind(const std::shared_ptr<TrackLocalContext>& context) {
  return base_->bind(context, *this);
}
Status VideoTrack::Unbind(const std::shared_ptr<TrackLocalContext>& context) {
  return base_->unbind(context);
}
Status VideoTrack::Close() { return base_->Close(); }
std::shared_ptr<codec::EncoderController> VideoTrack::EncoderController() {
  return base_->EncoderController();
}
std::string VideoTrack::ID() { return base_->ID(); }
void VideoTrack::OnEnded(std::function<void(const Error&)> handler) { base_->OnEnded(std::move(handler)); }

std::shared_ptr<frames::video::Reader> VideoTrack::NewReader(bool copyFrame) const {
  return broadcaster_->NewReader(copyFrame);
}

Status VideoTrack::ReplaceSource(std::shared_ptr<frames::video::Reader> reader) {
  return broadcaster_->ReplaceSource(std::move(reader));
}

Status VideoTrack::Transform(std::vector<frames::video::TransformFunc> transforms) {
  std::shared_ptr<frames::video::Reader> src = broadcaster_->Source();
  return broadcaster_->ReplaceSource(frames::video::Merge(std::move(transforms))(std::move(src)));
}

bool VideoTrack::ShouldCopyFrames() const { return shouldCopyFrames_; }
void VideoTrack::SetShouldCopyFrames(bool copy) { shouldCopyFrames_ = copy; }

std::shared_ptr<rtp::rtpContinuityState> VideoTrack::getRTPContinuityState() {
  return base_->getRTPContinuityState();
}
void VideoTrack::setRTPContinuityState(std::shared_ptr<rtp::rtpContinuityState> state) {
  base_->setRTPContinuityState(std::move(state));
}

Result<std::shared_ptr<VideoTrack::encodedReader>> VideoTrack::newEncodedReader(
    const std::vector<std::string>& codecNames) {
  // Made before the probe, so that its first frame is the probed one.
  std::shared_ptr<frames::video::Reader> frames = broadcaster_->NewReader(ShouldCopyFrames());
  Result<prop::Media> property = detectCurrentVideoProp(*broadcaster_);
  if (!property) return std::move(property).error();
  if (!base_->Selector()) return Fail("no codec selector");
  Result<codec::SelectedEncoder> selected =
      base_->Selector()->selectVideoCodecByNames(frames, *property, codecNames);
  if (!selected) return std::move(selected).error();
  auto r = std::make_shared<encodedReader>();
  r->encoder = std::move(selected->encoder);
  r->codec = std::move(selected->codec);
  r->sampler = newVideoSampler(r->codec.ClockRate);
  return r;
}

Result<std::shared_ptr<EncodedReadCloser>> VideoTrack::NewEncodedReader(const std::string& codecName) {
  Result<std::shared_ptr<encodedReader>> r = newEncodedReader({codecName});
  if (!r) return std::move(r).error();
  return std::shared_ptr<EncodedReadCloser>(*std::move(r));
}

Result<std::shared_ptr<RTPReadCloser>> VideoTrack::NewRTPReader(const std::string& codecName,
                                                                std::uint32_t ssrc, std::uint16_t mtu) {
  Result<std::shared_ptr<encodedReader>> r = newEncodedReader({codecName});
  if (!r) return std::move(r).error();
  const codec::RTPCodec& c = (*r)->codec;
  std::unique_ptr<rtp::Packetizer> packetizer =
      base_->newRTPPacketizer(mtu, c.PayloadType, ssrc, c.Payloader, c.ClockRate);
  return std::shared_ptr<RTPReadCloser>(
      std::make_shared<rtpReader>(*std::move(r), std::move(packetizer), base_));
}

Result<std::shared_ptr<EncodedIOReadCloser>> VideoTrack::NewEncodedIOReader(const std::string& codecName) {
  Result<std::shared_ptr<encodedReader>> r = newEncodedReader({codecName});
  if (!r) return std::move(r).error();
  return std::shared_ptr<EncodedIOReadCloser>(std::make_shared<encodedIOReader>(*std::move(r)));
}

std::shared_ptr<Track> newVideoTrackFromReader(std::shared_ptr<Source> source,
                                               std::shared_ptr<frames::video::Reader> reader,
                                               std::shared_ptr<const codec::CodecSelector> selector) {
  std::shared_ptr<baseTrack> base =
      newBaseTrack(std::move(source), MediaDeviceType::VideoInput, std::move(selector));
  if (dynamic_cast<frames::video::FrameRequester*>(reader.get()) != nullptr) {
    base->setFrameRequest([weak = std::weak_ptr<frames::video::Reader>(reader)] {
      if (std::shared_ptr<frames::video::Reader> r = weak.lock()) {
        dynamic_cast<frames::video::FrameRequester&>(*r).RequestFrame();
      }
    });
  }
  auto wrapper = std::make_shared<frames::video::ReaderFunc>([reader, weak = std::weak_ptr<baseTrack>(base)] {
    frames::video::ReadResult r = reader->Read();
    if (!r.err) {
      if (auto t = weak.lock()) t->onError(r.err.error());
    }
    // The source's own release function is not called.
    return frames::video::ReadResult{std::move(r.img), {}, std::move(r.err)};
  });
  auto broadcaster = frames::video::NewBroadcaster(std::move(wrapper));
  return std::make_shared<VideoTrack>(std::move(base), std::move(broadcaster));
}

std::shared_ptr<Track> NewVideoTrack(std::shared_ptr<VideoSource> source,
                                     std::shared_ptr<const codec::CodecSelector> selector) {
  std::shared_ptr<frames::video::Reader> reader = source;
  return newVideoTrackFromReader(std::move(source), std::move(reader), std::move(selector));
}

}  // namespace lumora::mediadevices::track
