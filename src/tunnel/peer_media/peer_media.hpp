#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediadevices/codec/codec.hpp"
#include "mediadevices/codec/codec_selector.hpp"
#include "mediadevices/mediadevices/media_stream.hpp"
#include "mediadevices/track/track.hpp"
#include "tunnel/peer/media.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/track_binding/track_binding.hpp"
#include "tunnel/webrtc_stack/types.hpp"

// The media pipeline on a peer. A stream opened with GetDisplayMedia is
// added to a peer through PeerStream; its tracks encode with the encoder
// builders of the codec selector they were opened with, which
// MediaCodecSelector derives from the peer's own selector:
//
//   MediaStreamConstraints c{.Video = ..., .Codec = MediaCodecSelector(peer)};
//   auto stream = NewPeerStream(*GetDisplayMedia(c));
//   peer.AddStream(stream);
namespace lumora::tunnel::peer_media {

// A pipeline encoder builder as the peer sees it: its kind and RTP codec.
// The selectors below hand the very builder back to the pipeline.
class PipelineEncoderBuilder final : public peer::EncoderBuilder {
 public:
  explicit PipelineEncoderBuilder(std::shared_ptr<mediadevices::codec::VideoEncoderBuilder> builder);

  webrtc_stack::MediaKind Kind() const override { return webrtc_stack::MediaKind::kVideo; }
  webrtc_stack::RtpCodec RTPCodec() const override { return codec_; }
  const std::shared_ptr<mediadevices::codec::VideoEncoderBuilder>& Builder() const { return builder_; }

 private:
  std::shared_ptr<mediadevices::codec::VideoEncoderBuilder> builder_;
  webrtc_stack::RtpCodec codec_;
};

// The stack's form of a pipeline RTP codec.
webrtc_stack::RtpCodec ToStackCodec(const mediadevices::rtp::RTPCodecParameters& codec);

// The pipeline's H.264 encoder builder with the peer's H.264 parameters.
std::shared_ptr<mediadevices::codec::VideoEncoderBuilder> NewH264Builder(const peer::H264Params& params);

// A peer selector holding the pipeline selector's video builders, in order
// (for Peer::SetCodecSelector).
std::shared_ptr<const peer::CodecSelector> ToPeerCodecSelector(
    const mediadevices::codec::CodecSelector& selector);

// The pipeline selector of a peer selector, builders in the same order: a
// PipelineEncoderBuilder gives its own builder, a peer::H264EncoderBuilder
// the pipeline's H.264 builder with its parameters. Builders of other kinds
// cannot encode and are left out.
std::shared_ptr<const mediadevices::codec::CodecSelector> MediaCodecSelector(
    const peer::CodecSelector& selector);
// The pipeline selector of the peer's current selector.
std::shared_ptr<const mediadevices::codec::CodecSelector> MediaCodecSelector(const peer::Peer& peer);

// A pipeline media stream as a peer stream: each of its tracks becomes one
// BoundTrack (made once per track, so that the peer recognises it again),
// in the stream's order. Closing a track closes its capture driver.
class PeerStream final : public peer::MediaStream {
 public:
  // A null stream stands for an empty one.
  explicit PeerStream(std::shared_ptr<mediadevices::MediaStream> stream);

  // A random UUID, fixed for the life of the stream.
  std::string ID() const override { return id_; }
  std::vector<std::shared_ptr<peer::Track>> GetTracks() const override;

  const std::shared_ptr<mediadevices::MediaStream>& Media() const { return stream_; }
  // The bound form of one of the stream's tracks; null when not held.
  std::shared_ptr<track_binding::BoundTrack> Bound(
      const std::shared_ptr<mediadevices::track::Track>& track) const;

 private:
  std::shared_ptr<track_binding::BoundTrack> BoundLocked(
      const std::shared_ptr<mediadevices::track::Track>& track) const;

  const std::shared_ptr<mediadevices::MediaStream> stream_;
  const std::string id_;
  mutable std::mutex mu_;
  mutable std::map<std::shared_ptr<mediadevices::track::Track>, std::shared_ptr<track_binding::BoundTrack>,
                   std::owner_less<>>
      bound_;  // guarded by mu_
};

std::shared_ptr<PeerStream> NewPeerStream(std::shared_ptr<mediadevices::MediaStream> stream);

}  // namespace lumora::tunnel::peer_media
