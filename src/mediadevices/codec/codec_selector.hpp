#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"
#include "mediadevices/codec/codec.hpp"
#include "mediadevices/rtp/rtp_types.hpp"

namespace lumora::mediadevices::codec {

// The part of the WebRTC stack's media engine that a selector fills: the
// codecs offered in negotiation, in registration order.
class MediaEngine {
 public:
  virtual ~MediaEngine() = default;
  virtual Status RegisterCodec(const rtp::RTPCodecParameters& codec, rtp::RTPCodecType type) = 0;
};

// An encoder built for a negotiated codec, with that codec.
struct SelectedEncoder {
  std::shared_ptr<codec::ReadCloser> encoder;
  codec::RTPCodec codec;
};

class CodecSelector;
// A function that changes a CodecSelector; applied at its creation.
using CodecSelectorOption = std::function<void(CodecSelector&)>;

// The encoder builders a peer connection may use. Its lists are set by the
// options at creation and not changed afterwards, so one selector may serve
// many tracks and binds at once.
class CodecSelector {
 public:
  // For each video builder in list order, registers its RTP codec with the
  // engine as a video codec, then each audio builder's as an audio codec.
  // Registration errors are ignored.
  void Populate(MediaEngine& engine) const;

  // For each wanted name in order (lowered), each builder in list order
  // whose MIME type, lowered, ends with the name is asked for an encoder
  // over `reader`; the first that succeeds is returned with its codec. A
  // failure adds the reason "<MIME type as the builder spells it>: <error>";
  // when none succeeds the error text is the reasons joined by "\n\n" (empty
  // when no builder matched).
  Result<SelectedEncoder> selectVideoCodecByNames(std::shared_ptr<frames::video::Reader> reader,
                                                  const prop::Media& property,
                                                  const std::vector<std::string>& names) const;
  // The same over the audio builders.
  Result<SelectedEncoder> selectAudioCodecByNames(std::shared_ptr<audio::Reader> reader,
                                                  const prop::Media& property,
                                                  const std::vector<std::string>& names) const;

  const std::vector<std::shared_ptr<codec::VideoEncoderBuilder>>& VideoEncoders() const {
    return videoEncoders;
  }
  const std::vector<std::shared_ptr<codec::AudioEncoderBuilder>>& AudioEncoders() const {
    return audioEncoders;
  }

 private:
  friend CodecSelectorOption WithVideoEncoders(
      std::vector<std::shared_ptr<codec::VideoEncoderBuilder>> builders);
  friend CodecSelectorOption WithAudioEncoders(
      std::vector<std::shared_ptr<codec::AudioEncoderBuilder>> builders);

  std::vector<std::shared_ptr<codec::VideoEncoderBuilder>> videoEncoders;
  std::vector<std::shared_ptr<codec::AudioEncoderBuilder>> audioEncoders;
};

// An empty selector to which each option is applied in the order given.
std::shared_ptr<CodecSelector> NewCodecSelector(const std::vector<CodecSelectorOption>& options = {});

// Sets the selector's video builder list to exactly these builders.
CodecSelectorOption WithVideoEncoders(std::vector<std::shared_ptr<codec::VideoEncoderBuilder>> builders);
// Sets the selector's audio builder list to exactly these builders.
CodecSelectorOption WithAudioEncoders(std::vector<std::shared_ptr<codec::AudioEncoderBuilder>> builders);

}  // namespace lumora::mediadevices::codec
