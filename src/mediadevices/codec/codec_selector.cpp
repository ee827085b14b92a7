#include "mediadevices/codec/codec_selector.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "foundation/text/text.hpp"

namespace lumora::mediadevices::codec {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The selection over one list of builders; `build` asks one builder.
template <typename Builder, typename Build>
Result<SelectedEncoder> Select(const std::vector<std::shared_ptr<Builder>>& builders,
                               const std::vector<std::string>& names, Build build) {
  std::vector<std::string> reasons;
  for (const std::string& name : names) {
    const std::string wanted = foundation::text::ToLower(name);
    for (const auto& builder : builders) {
      codec::RTPCodec rtp_codec = builder->RTPCodec();
      if (!foundation::text::ToLower(rtp_codec.MimeType).ends_with(wanted)) continue;
      auto encoder = build(*builder);
      if (encoder) return SelectedEncoder{std::move(encoder).value(), std::move(rtp_codec)};
      reasons.push_back(rtp_codec.MimeType + ": " + encoder.error().message());
    }
  }
  return Fail(Join(reasons, "\n\n"));
}

}  // namespace

void CodecSelector::Populate(MediaEngine& engine) const {
  for (const auto& b : videoEncoders) {
    const codec::RTPCodec c = b->RTPCodec();
    (void)engine.RegisterCodec(c, rtp::RTPCodecType::kVideo);  // errors ignored
  }
  for (const auto& b : audioEncoders) {
    const codec::RTPCodec c = b->RTPCodec();
    (void)engine.RegisterCodec(c, rtp::RTPCodecType::kAudio);
  }
}

Result<SelectedEncoder> CodecSelector::selectVideoCodecByNames(std::shared_ptr<frames::video::Reader> reader,
                                                               const prop::Media& property,
                                                               const std::vector<std::string>& names) const {
  return Select(videoEncoders, names,
                [&](codec::VideoEncoderBuilder& b) { return b.BuildVideoEncoder(reader, property); });
}

Result<SelectedEncoder> CodecSelector::selectAudioCodecByNames(std::shared_ptr<audio::Reader> reader,
                                                               const prop::Media& property,
                                                               const std::vector<std::string>& names) const {
  return Select(audioEncoders, names,
                [&](codec::AudioEncoderBuilder& b) { return b.BuildAudioEncoder(reader, property); });
}

std::shared_ptr<CodecSelector> NewCodecSelector(const std::vector<CodecSelectorOption>& options) {
  auto selector = std::make_shared<CodecSelector>();
  for (const CodecSelectorOption& option : options) {
    if (option) option(*selector);
  }
  return selector;
}

CodecSelectorOption WithVideoEncoders(std::vector<std::shared_ptr<codec::VideoEncoderBuilder>> builders) {
  return [builders = std::move(builders)](CodecSelector& s) { s.videoEncoders = builders; };
}

CodecSelectorOption WithAudioEncoders(std::vector<std::shared_ptr<codec::AudioEncoderBuilder>> builders) {
  return [builders = std::move(builders)](CodecSelector& s) { s.audioEncoders = builders; };
}

}  // namespace lumora::mediadevices::codec
