#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "mediadevices/codec/codec.hpp"
#include "mediadevices/frames/video_reader.hpp"
#include "mediadevices/prop/media.hpp"

// The H.264 encoder over OpenH264: each Read takes one frame of a video
// reader, converts it to I420, encodes it and returns the H.264 byte stream
// (Annex B) of that frame.
namespace lumora::mediadevices::openh264 {

// OpenH264's usage types.
enum UsageTypeEnum : int {
  CameraVideoRealTime = 0,
  ScreenContentRealTime = 1,
  CameraVideoNonRealTime = 2,
  ScreenContentNonRealTime = 3,
  InputContentTypeAll = 4,
};

// OpenH264's rate-control modes.
enum RCModeEnum : int {
  RCQualityMode = 0,
  RCBitrateMode = 1,
  RCBufferbaseedMode = 2,
  RCTimestampMode = 3,
  RCBitrateModePostSkip = 4,
  RCOffMode = -1,
};

// OpenH264's slice modes.
enum SliceModeEnum : unsigned {
  SMSingleSlice = 0,
  SMFixedslcnumSlice = 1,
  SMRasterSlice = 2,
  SMSizelimitedSlice = 3,
};

// The encoder's error texts.
inline constexpr std::string_view kErrInvalidInput = "invalid encoder input or dimensions";
inline constexpr std::string_view kErrNoInstance = "encoder returned no instance";
inline constexpr std::string_view kErrFrameType = "invalid encoder frame type";
inline constexpr std::string_view kErrFrameLayout = "invalid encoder frame layout";
inline constexpr std::string_view kErrInvalidBitrate = "invalid encoder bitrate";
// What Read returns once the encoder is closed.
inline constexpr std::string_view kErrEOF = "EOF";

// The text of a non-zero result code of the wrapper or of OpenH264: -1
// "failed", -2 "invalid param", -3 "out of memory", -4 "not supported", -5
// "unexpected", -6 "need reinit", any other "unknown error (<code>)".
std::string eResult(int code);

// The encoder builder: the encoder's parameters.
struct Params : codec::BaseParams, codec::VideoEncoderBuilder {
  UsageTypeEnum UsageType = CameraVideoRealTime;
  RCModeEnum RCMode = RCBitrateMode;
  bool EnableFrameSkip = true;  // the rate control may drop frames
  unsigned MaxNalSize = 0;      // 0: no limit
  unsigned IntraPeriod = 30;    // frames between periodic IDR frames
  int MultipleThreadIdc = 0;    // 0: the encoder chooses its threads
  unsigned SliceNum = 1;
  SliceModeEnum SliceMode = SMSizelimitedSlice;
  unsigned SliceSizeConstraint = 12800;  // bytes

  // "video/H264", 90 kHz, payload type 125, packetisation mode 1 with the
  // H.264 payloader, no RTCP feedback entries, latency 0.
  codec::RTPCodec RTPCodec() override;
  // newEncoder with the reader, the properties and a copy of the parameters.
  Result<std::shared_ptr<codec::ReadCloser>> BuildVideoEncoder(std::shared_ptr<frames::video::Reader> reader,
                                                               const prop::Media& property) override;
};

// The defaults: bit rate 100000, key-frame interval 0, camera video in real
// time, rate control by bit rate, frame skipping on, no NAL size limit,
// intra period 30, automatic threads, one size-limited slice of 12800 bytes.
Params NewParams();

// The running encoder. Every operation is serialised by one lock, so the
// writer (Read, Close) and the key-frame requests of RTCP never enter
// OpenH264 at once for one instance.
class encoder final : public codec::ReadCloser,
                      public codec::KeyFrameController,
                      public std::enable_shared_from_this<encoder> {
 public:
  struct State;
  explicit encoder(std::unique_ptr<State> state);
  ~encoder() override;
  encoder(const encoder&) = delete;
  encoder& operator=(const encoder&) = delete;

  // The H.264 bytes of the next frame (empty when the rate control skipped
  // it); kErrEOF once closed.
  codec::ReadResult Read() override;
  // The next Read starts with an IDR frame. Fails with the closed-pipe error
  // once closed.
  Status ForceKeyFrame() override;
  // Changes the target bit rate of the running encoder.
  Status SetBitRate(int bitrate);
  // The encoder itself.
  std::shared_ptr<codec::EncoderController> Controller() override;
  // Frees the encoder; a second Close does nothing. The frame reader is not
  // closed.
  Status Close() override;

 private:
  std::unique_ptr<State> state_;
};

// An encoder reading `reader`'s frames through the I420 conversion, for
// frames of the properties' size. A bit rate of 0 becomes 100000.
Result<std::shared_ptr<encoder>> newEncoder(std::shared_ptr<frames::video::Reader> reader,
                                            const prop::Media& property, Params params);

}  // namespace lumora::mediadevices::openh264
