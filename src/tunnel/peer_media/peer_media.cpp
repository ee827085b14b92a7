#include "tunnel/peer_media/peer_media.hpp"

#include <algorithm>
#include <utility>

#include "mediadevices/openh264/openh264.hpp"

namespace lumora::tunnel::peer_media {
namespace {

unsigned NonNegative(int v) { return static_cast<unsigned>(std::max(v, 0)); }

}  // namespace

webrtc_stack::RtpCodec ToStackCodec(const mediadevices::rtp::RTPCodecParameters& codec) {
  return {codec.MimeType, codec.ClockRate, codec.Channels, codec.SDPFmtpLine, codec.PayloadType};
}

PipelineEncoderBuilder::PipelineEncoderBuilder(
    std::shared_ptr<mediadevices::codec::VideoEncoderBuilder> builder)
    : builder_(std::move(builder)), codec_(ToStackCodec(builder_->RTPCodec())) {}

std::shared_ptr<mediadevices::codec::VideoEncoderBuilder> NewH264Builder(const peer::H264Params& params) {
  namespace oh = mediadevices::openh264;
  auto p = std::make_shared<oh::Params>(oh::NewParams());
  p->BitRate = params.BitRate;
  p->KeyFrameInterval = params.KeyFrameInterval;
  p->UsageType = static_cast<oh::UsageTypeEnum>(params.UsageType);
  p->RCMode = static_cast<oh::RCModeEnum>(params.RCMode);
  p->EnableFrameSkip = params.EnableFrameSkip;
  p->MaxNalSize = NonNegative(params.MaxNalSize);
  p->IntraPeriod = NonNegative(params.IntraPeriod);
  p->MultipleThreadIdc = params.MultipleThreadIdc;
  p->SliceNum = NonNegative(params.SliceNum);
  p->SliceMode = static_cast<oh::SliceModeEnum>(NonNegative(params.SliceMode));
  p->SliceSizeConstraint = NonNegative(params.SliceSizeConstraint);
  return p;
}

std::shared_ptr<const peer::CodecSelector> ToPeerCodecSelector(
    const mediadevices::codec::CodecSelector& selector) {
  std::vector<std::shared_ptr<const peer::EncoderBuilder>> builders;
  for (const auto& b : selector.VideoEncoders()) {
    if (b) builders.push_back(std::make_shared<const PipelineEncoderBuilder>(b));
  }
  return std::make_shared<const peer::CodecSelector>(
      peer::CodecSelector::WithVideoEncoders(std::move(builders)));
}

std::shared_ptr<const mediadevices::codec::CodecSelector> MediaCodecSelector(
    const peer::CodecSelector& selector) {
  std::vector<std::shared_ptr<mediadevices::codec::VideoEncoderBuilder>> builders;
  for (const auto& b : selector.VideoEncoders()) {
    if (const auto* pipeline = dynamic_cast<const PipelineEncoderBuilder*>(b.get())) {
      builders.push_back(pipeline->Builder());
    } else if (const auto* h264 = dynamic_cast<const peer::H264EncoderBuilder*>(b.get())) {
      builders.push_back(NewH264Builder(h264->Params()));
    }
  }
  return mediadevices::codec::NewCodecSelector({mediadevices::codec::WithVideoEncoders(std::move(builders))});
}

std::shared_ptr<const mediadevices::codec::CodecSelector> MediaCodecSelector(const peer::Peer& peer) {
  std::shared_ptr<const peer::CodecSelector> selector = peer.CodecSelector();
  if (!selector) return mediadevices::codec::NewCodecSelector();
  return MediaCodecSelector(*selector);
}

// ---- the stream ----

PeerStream::PeerStream(std::shared_ptr<mediadevices::MediaStream> stream)
    : stream_(stream ? std::move(stream) : mediadevices::NewMediaStream()),
      id_(mediadevices::track::NewUUID()) {}

std::shared_ptr<track_binding::BoundTrack> PeerStream::BoundLocked(
    const std::shared_ptr<mediadevices::track::Track>& track) const {
  auto it = bound_.find(track);
  if (it != bound_.end()) return it->second;
  auto bound = std::make_shared<track_binding::BoundTrack>(track);
  bound_.emplace(track, bound);
  return bound;
}

std::vector<std::shared_ptr<peer::Track>> PeerStream::GetTracks() const {
  const std::vector<std::shared_ptr<mediadevices::track::Track>> tracks = stream_->GetTracks();
  std::vector<std::shared_ptr<peer::Track>> out;
  std::lock_guard lock(mu_);
  // Tracks the stream no longer holds are forgotten.
  std::erase_if(bound_, [&](const auto& entry) {
    return std::find(tracks.begin(), tracks.end(), entry.first) == tracks.end();
  });
  for (const auto& t : tracks) out.push_back(BoundLocked(t));
  return out;
}

std::shared_ptr<track_binding::BoundTrack> PeerStream::Bound(
    const std::shared_ptr<mediadevices::track::Track>& track) const {
  const std::vector<std::shared_ptr<mediadevices::track::Track>> tracks = stream_->GetTracks();
  if (std::find(tracks.begin(), tracks.end(), track) == tracks.end()) return nullptr;
  std::lock_guard lock(mu_);
  return BoundLocked(track);
}

std::shared_ptr<PeerStream> NewPeerStream(std::shared_ptr<mediadevices::MediaStream> stream) {
  return std::make_shared<PeerStream>(std::move(stream));
}

}  // namespace lumora::tunnel::peer_media
