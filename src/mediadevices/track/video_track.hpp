#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"
#include "mediadevices/codec/codec_selector.hpp"
#include "mediadevices/frames/video_broadcaster.hpp"
#include "mediadevices/prop/media.hpp"
#include "mediadevices/rtp/continuity.hpp"
#include "mediadevices/track/base_track.hpp"
#include "mediadevices/track/track.hpp"

namespace lumora::mediadevices::track {

// A video track: the source's frames go through a broadcaster to one encoder
// per binding.
class VideoTrack final : public Track, public rtp::rtpContinuityCarrier {
 public:
  VideoTrack(std::shared_ptr<baseTrack> base, std::shared_ptr<frames::video::Broadcaster> broadcaster);

  Result<rtp::RTPCodecParameters> Bind(const std::shared_ptr<TrackLocalContext>& context) override;
  Status Close() override;
  std::shared_ptr<codec::EncoderController> EncoderController() override;
  std::string ID() override;
  rtp::RTPCodecType Kind() const override { return rtp::RTPCodecType::kVideo; }
  Result<std::shared_ptr<EncodedIOReadCloser>> NewEncodedIOReader(const std::string& codecName) override;
  Result<std::shared_ptr<EncodedReadCloser>> NewEncodedReader(const std::string& codecName) override;
  Result<std::shared_ptr<RTPReadCloser>> NewRTPReader(const std::string& codecName, std::uint32_t ssrc,
                                                      std::uint16_t mtu) override;
  void OnEnded(std::function<void(const Error&)> handler) override;
  std::string RID() override { return ""; }
  std::string StreamID() override { return NewUUID(); }
  Status Unbind(const std::shared_ptr<TrackLocalContext>& context) override;

  // A reader of the track's broadcaster.
  std::shared_ptr<frames::video::Reader> NewReader(bool copyFrame) const;
  // Replaces the broadcaster's source.
  Status ReplaceSource(std::shared_ptr<frames::video::Reader> reader);
  // Makes the composition of the transforms (empty ones skipped, in list
  // order) over the broadcaster's current source its new source.
  Status Transform(std::vector<frames::video::TransformFunc> transforms);
  // Whether the encoders of later binds get their own copy of each frame.
  bool ShouldCopyFrames() const;
  void SetShouldCopyFrames(bool copy);

  std::shared_ptr<rtp::rtpContinuityState> getRTPContinuityState() override;
  void setRTPContinuityState(std::shared_ptr<rtp::rtpContinuityState> state) override;

  const std::shared_ptr<baseTrack>& Base() const { return base_; }
  const std::shared_ptr<frames::video::Broadcaster>& Broadcaster() const { return broadcaster_; }

 private:
  struct encodedReader;
  Result<std::shared_ptr<encodedReader>> newEncodedReader(const std::vector<std::string>& codecNames);

  std::shared_ptr<baseTrack> base_;
  std::shared_ptr<frames::video::Broadcaster> broadcaster_;
  std::atomic<bool> shouldCopyFrames_{false};
};

// A track over `reader` that ends when a read of it fails, whose Close and
// ID are the source's.
std::shared_ptr<Track> newVideoTrackFromReader(std::shared_ptr<Source> source,
                                               std::shared_ptr<frames::video::Reader> reader,
                                               std::shared_ptr<const codec::CodecSelector> selector);
// newVideoTrackFromReader with the source as both the source and the reader.
std::shared_ptr<Track> NewVideoTrack(std::shared_ptr<VideoSource> source,
                                     std::shared_ptr<const codec::CodecSelector> selector);

// The size of the broadcaster's current frame, read through a new
// non-copying reader; the other fields (the frame rate among them) are 0.
Result<prop::Media> detectCurrentVideoProp(const frames::video::Broadcaster& broadcaster);

// The RTP clock ticks since the previous call (or since its creation),
// rounded to the nearest integer.
std::function<std::uint32_t()> newVideoSampler(std::uint32_t clockRate);

}  // namespace lumora::mediadevices::track
