#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "mediadevices/codec/codec.hpp"
#include "mediadevices/frames/video_reader.hpp"
#include "mediadevices/prop/media.hpp"

// The remote desktop's H.264 encoder configuration and the encoder wrapper
// that reports slow frames.
namespace lumora::remote_desktop::quality {

namespace codec = mediadevices::codec;

// The parameters of the H.264 encoder builder, field for field (the
// encoder's own builder record is made from them where the encoder is
// wired in). The enumerations carry the encoder library's values.
struct H264EncoderParams : codec::BaseParams {
  int UsageType = 0;  // 0 CameraVideoRealTime, 1 ScreenContentRealTime, ...
  int RCMode = 1;     // 0 RCQualityMode, 1 RCBitrateMode, ...
  bool EnableFrameSkip = true;
  unsigned MaxNalSize = 0;
  unsigned IntraPeriod = 30;
  int MultipleThreadIdc = 0;
  unsigned SliceNum = 1;
  unsigned SliceMode = 3;  // 0 SMSingleSlice, 1 SMFixedslcnumSlice, 2 SMRasterSlice, 3 SMSizelimitedSlice
  unsigned SliceSizeConstraint = 12800;
};

inline constexpr int kUsageTypeCameraVideoRealTime = 0;
inline constexpr int kRCModeBitrate = 1;
inline constexpr unsigned kSliceModeSingleSlice = 0;

// The remote desktop's encoder parameters: the builder's defaults
// (key-frame interval 0, no NAL size limit, an IDR frame every 30 frames,
// threads chosen by the encoder) with the bit rate `bitrate`, camera
// real-time usage, bit-rate rate control, no frame skipping and one slice
// without a size limit.
H264EncoderParams remoteDesktopEncoderParams(int bitrate);

// Makes the H.264 encoder builder for a set of parameters.
using H264BuilderFactory =
    std::function<std::shared_ptr<codec::VideoEncoderBuilder>(const H264EncoderParams&)>;

// Reads or encodes slower than this are logged, at most once in
// kSlowFrameLogInterval.
inline constexpr std::chrono::milliseconds kSlowFrameThreshold{250};
inline constexpr std::chrono::seconds kSlowFrameLogInterval{5};

// The media properties an encoder is built with: a frame rate that is not
// above 0 becomes `frameRate`.
mediadevices::prop::Media effectiveRemoteDesktopEncoderProperty(const mediadevices::prop::Media& media,
                                                                float frameRate);

// An encoder that times its frames: each Read measures the inner encoder's
// read and the source frame read inside it, and logs "Remote desktop slow
// video frame: ..." when either part took longer than 250 ms, at most once
// in 5 s. The inner result is returned unchanged; Close and Controller are
// the inner encoder's. Used by one encoding task.
class remoteDesktopMeasuredEncoder final : public codec::ReadCloser {
 public:
  remoteDesktopMeasuredEncoder(std::shared_ptr<codec::ReadCloser> inner,
                               std::shared_ptr<std::chrono::nanoseconds> sourceReadDuration, int width,
                               int height, float frameRate, std::shared_ptr<foundation::clock::Clock> clock);

  Status Close() override { return inner_->Close(); }
  std::shared_ptr<codec::EncoderController> Controller() override { return inner_->Controller(); }
  codec::ReadResult Read() override;

 private:
  std::shared_ptr<codec::ReadCloser> inner_;
  std::shared_ptr<std::chrono::nanoseconds> sourceReadDuration;
  std::optional<foundation::clock::SteadyTime> lastSlowLog;
  int width;
  int height;
  float frameRate;
  std::shared_ptr<foundation::clock::Clock> clock_;
};

// The remote desktop's H.264 encoder builder: the H.264 builder of its
// parameters with the quality profile's frame rate, building measured
// encoders. Its RTP codec is the inner builder's.
class remoteDesktopH264Encoder final : public codec::VideoEncoderBuilder {
 public:
  // The frames are timed on `clock` (required).
  remoteDesktopH264Encoder(std::shared_ptr<codec::VideoEncoderBuilder> params, float frameRate,
                           std::shared_ptr<foundation::clock::Clock> clock);

  Result<std::shared_ptr<codec::ReadCloser>> BuildVideoEncoder(
      std::shared_ptr<mediadevices::frames::video::Reader> reader,
      const mediadevices::prop::Media& property) override;
  codec::RTPCodec RTPCodec() override { return params_->RTPCodec(); }

  float FrameRate() const { return frameRate; }

 private:
  std::shared_ptr<codec::VideoEncoderBuilder> params_;
  float frameRate;
  std::shared_ptr<foundation::clock::Clock> clock_;
};

// A duration as the slow-frame line writes it: "850ns", "12.5ms", "1.25s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace lumora::remote_desktop::quality
