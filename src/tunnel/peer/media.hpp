#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"
#include "tunnel/webrtc_stack/media.hpp"
#include "tunnel/webrtc_stack/types.hpp"

// What the peer uses of the media pipeline: tracks, streams, encoder
// builders and the codec selector. The media pipeline implements the
// interfaces; the records here are the values the peer installs by default.
namespace lumora::tunnel::peer {

// One local media track. Its packets reach the other side through the RTP
// sender it is given; giving it another sender's place (or none) is how a
// track is added, detached and replaced.
class Track {
 public:
  virtual ~Track() = default;
  virtual std::string ID() const = 0;
  virtual webrtc_stack::MediaKind Kind() const = 0;
  // From now on the track pushes its RTP packets into `sender`; null stops
  // that. An error when the track cannot feed that sender.
  virtual Status SetSender(std::shared_ptr<webrtc_stack::RtpSender> sender) = 0;
  // Continues the RTP sequence numbers and timestamps where `previous`
  // stopped. False when nothing was carried over.
  virtual bool ContinueRtpFrom(const Track& previous) = 0;
  // Stops the track and releases its source.
  virtual void Close() = 0;
};

// A media stream: an identity and its tracks.
class MediaStream {
 public:
  virtual ~MediaStream() = default;
  virtual std::string ID() const = 0;
  // Every track of the stream, in order.
  virtual std::vector<std::shared_ptr<Track>> GetTracks() const = 0;
};

// Carries the RTP continuity of a video track over to its replacement;
// false (nothing done) when either track is missing or their kinds differ.
bool TransferRTPContinuity(const std::shared_ptr<Track>& old_track, const std::shared_ptr<Track>& new_track);

// Builds the encoder of one codec; the peer only needs its RTP codec.
class EncoderBuilder {
 public:
  virtual ~EncoderBuilder() = default;
  virtual webrtc_stack::MediaKind Kind() const = 0;
  virtual webrtc_stack::RtpCodec RTPCodec() const = 0;
};

// The parameters of the H.264 encoder, with its defaults.
struct H264Params {
  int BitRate = 100000;  // bit/s
  int KeyFrameInterval = 0;
  int UsageType = 0;  // camera video, real time
  int RCMode = 1;     // rate control by bit rate
  bool EnableFrameSkip = true;
  int MaxNalSize = 0;
  int IntraPeriod = 30;
  int MultipleThreadIdc = 0;  // 0: automatic
  int SliceNum = 1;
  int SliceMode = 3;                // size-limited slices
  int SliceSizeConstraint = 12800;  // bytes
};

// The RTP codec of the H.264 encoder: "video/H264", 90 kHz, payload 125.
webrtc_stack::RtpCodec H264Codec();

// The H.264 encoder builder as far as the peer knows it.
class H264EncoderBuilder final : public EncoderBuilder {
 public:
  explicit H264EncoderBuilder(H264Params params) : params_(params) {}
  webrtc_stack::MediaKind Kind() const override { return webrtc_stack::MediaKind::kVideo; }
  webrtc_stack::RtpCodec RTPCodec() const override { return H264Codec(); }
  const H264Params& Params() const { return params_; }

 private:
  H264Params params_;
};

// The encoder builders a track chooses from.
class CodecSelector {
 public:
  static CodecSelector WithVideoEncoders(std::vector<std::shared_ptr<const EncoderBuilder>> builders);

  const std::vector<std::shared_ptr<const EncoderBuilder>>& VideoEncoders() const { return video_; }
  const std::vector<std::shared_ptr<const EncoderBuilder>>& AudioEncoders() const { return audio_; }

  // Registers the RTP codec of each video and then each audio builder, in
  // list order.
  void Populate(webrtc_stack::MediaEngine& engine) const;

 private:
  std::vector<std::shared_ptr<const EncoderBuilder>> video_;
  std::vector<std::shared_ptr<const EncoderBuilder>> audio_;
};

}  // namespace lumora::tunnel::peer
