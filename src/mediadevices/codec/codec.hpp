#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "foundation/base/result.hpp"
#include "mediadevices/frames/release.hpp"
#include "mediadevices/frames/video_reader.hpp"
#include "mediadevices/prop/media.hpp"
#include "mediadevices/rtp/packetizer.hpp"
#include "mediadevices/rtp/rtp_types.hpp"

namespace lumora::mediadevices::audio {
// The audio reader contract (audio chunks); the selector only hands it on.
class Reader;
}  // namespace lumora::mediadevices::audio

// What an encoder and an encoder builder are.
namespace lumora::mediadevices::codec {

// What an encoder offers for control. Users ask it for narrower interfaces
// (dynamic_cast), such as KeyFrameController.
class EncoderController {
 public:
  virtual ~EncoderController() = default;
};

// An encoder that can start its next frame with a key frame.
class KeyFrameController : public virtual EncoderController {
 public:
  virtual Status ForceKeyFrame() = 0;
};

// One encoded frame, the function to call once it is no longer used, and
// the error.
struct ReadResult {
  std::vector<std::uint8_t> data;
  frames::ReleaseFunc release;
  Status err;
};

// An encoder: each Read gives the encoded bytes of one frame.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual Status Close() = 0;
  // The encoder's controller; it stays usable after Close (its operations
  // then fail).
  virtual std::shared_ptr<EncoderController> Controller() = 0;
  virtual ReadResult Read() = 0;
};

// The RTP side of a codec: its parameters, the payloader of its format and
// the length of one encoded audio chunk (0 for video).
struct RTPCodec : rtp::RTPCodecParameters {
  std::shared_ptr<rtp::Payloader> Payloader;
  std::chrono::nanoseconds Latency{0};

  // The RTP payloads of one encoded frame, none of them longer than `mtu`;
  // none without a payloader.
  std::vector<std::vector<std::uint8_t>> Payload(std::uint16_t mtu,
                                                 std::span<const std::uint8_t> payload) const;
};

class VideoEncoderBuilder {
 public:
  virtual ~VideoEncoderBuilder() = default;
  // An encoder reading frames from `reader`. A builder that fails leaves
  // the reader usable for the next one.
  virtual Result<std::shared_ptr<ReadCloser>> BuildVideoEncoder(std::shared_ptr<frames::video::Reader> reader,
                                                                const prop::Media& property) = 0;
  virtual codec::RTPCodec RTPCodec() = 0;
};

class AudioEncoderBuilder {
 public:
  virtual ~AudioEncoderBuilder() = default;
  virtual Result<std::shared_ptr<ReadCloser>> BuildAudioEncoder(std::shared_ptr<audio::Reader> reader,
                                                                const prop::Media& property) = 0;
  virtual codec::RTPCodec RTPCodec() = 0;
};

// The head of every encoder parameter record.
struct BaseParams {
  int BitRate = 0;  // bits per second
  int KeyFrameInterval = 0;
};

}  // namespace lumora::mediadevices::codec
