#include "mediadevices/codec/codec_selector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mediadevices/rtp/h264_payloader.hpp"

namespace lumora::mediadevices::codec {
namespace {

class FakeEncoder final : public codec::ReadCloser {
 public:
  explicit FakeEncoder(std::string name) : name_(std::move(name)) {}
  Status Close() override { return Ok(); }
  std::shared_ptr<codec::EncoderController> Controller() override { return nullptr; }
  codec::ReadResult Read() override { return {}; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

codec::RTPCodec Codec(std::string mime, std::uint8_t pt) {
  codec::RTPCodec c;
  c.MimeType = std::move(mime);
  c.ClockRate = 90000;
  c.SDPFmtpLine = "packetization-mode=1";
  c.PayloadType = pt;
  return c;
}

// A builder that fails with `error` when it is not empty, and records the
// readers it was given.
class FakeVideoBuilder final : public codec::VideoEncoderBuilder {
 public:
  FakeVideoBuilder(std::string mime, std::string error, std::string name = "")
      : codec_(Codec(std::move(mime), 125)), error_(std::move(error)), name_(std::move(name)) {}
  Result<std::shared_ptr<codec::ReadCloser>> BuildVideoEncoder(std::shared_ptr<frames::video::Reader> reader,
                                                               const prop::Media& property) override {
    readers.push_back(reader);
    widths.push_back(property.Width);
    if (!error_.empty()) return Fail(error_);
    return std::shared_ptr<codec::ReadCloser>(std::make_shared<FakeEncoder>(name_));
  }
  codec::RTPCodec RTPCodec() override { return codec_; }

  std::vector<std::shared_ptr<frames::video::Reader>> readers;
  std::vector<int> widths;

 private:
  codec::RTPCodec codec_;
  std::string error_;
  std::string name_;
};

class FakeAudioBuilder final : public codec::AudioEncoderBuilder {
 public:
  Result<std::shared_ptr<codec::ReadCloser>> BuildAudioEncoder(std::shared_ptr<audio::Reader>,
                                                               const prop::Media&) override {
    return Fail("no audio encoder");
  }
  codec::RTPCodec RTPCodec() override { return Codec("audio/opus", 111); }
};

std::shared_ptr<frames::video::Reader> AReader() {
  return std::make_shared<frames::video::ReaderFunc>([] { return frames::video::ReadResult{}; });
}

std::string NameOf(const SelectedEncoder& s) { return dynamic_cast<const FakeEncoder&>(*s.encoder).name(); }

TEST(CodecSelector, SelectsByNameSuffixInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string want;  // the encoder's name, or "" for a failure
  };
  auto h264 = std::make_shared<FakeVideoBuilder>("video/H264", "", "h264");
  auto vp8 = std::make_shared<FakeVideoBuilder>("video/VP8", "", "vp8");
  auto selector = NewCodecSelector({WithVideoEncoders({h264, vp8})});
  for (const Case& c : std::vector<Case>{{"short name", {"h264"}, "h264"},
                                         {"full MIME type, other case", {"VIDEO/h264"}, "h264"},
                                         {"first wanted name wins", {"vp8", "h264"}, "vp8"},
                                         {"unknown name skipped", {"av1", "h264"}, "h264"},
                                         {"suffix only", {"video"}, ""}}) {
    prop::Media media;
    media.Width = 640;
    auto got = selector->selectVideoCodecByNames(AReader(), media, c.names);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), "") << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(NameOf(*got), c.want) << c.what;
    EXPECT_EQ(got->codec.MimeType, c.want == "h264" ? "video/H264" : "video/VP8") << c.what;
  }
  EXPECT_EQ(h264->widths.front(), 640);
}

TEST(CodecSelector, FailedBuilderIsSkippedAndTheSameReaderTriedNext) {
  auto bad = std::make_shared<FakeVideoBuilder>("video/H264", "encoder refused");
  auto good = std::make_shared<FakeVideoBuilder>("video/H264", "", "second");
  auto selector = NewCodecSelector({WithVideoEncoders({bad, good})});
  auto reader = AReader();
  auto got = selector->selectVideoCodecByNames(reader, prop::Media{}, {"h264"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(NameOf(*got), "second");
  ASSERT_EQ(bad->readers.size(), 1u);
  EXPECT_EQ(bad->readers[0], reader);
  EXPECT_EQ(good->readers[0], reader);
}

TEST(CodecSelector, JoinsTheReasonsOfEveryFailedBuilder) {
  auto first = std::make_shared<FakeVideoBuilder>("video/H264", "invalid encoder input or dimensions");
  auto second = std::make_shared<FakeVideoBuilder>("Video/h264", "failed in creating encoder: out of memory");
  auto vp8 = std::make_shared<FakeVideoBuilder>("video/VP8", "vp8 broke");
  auto selector = NewCodecSelector({WithVideoEncoders({first, second, vp8})});
  auto got = selector->selectVideoCodecByNames(AReader(), prop::Media{}, {"h264"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "video/H264: invalid encoder input or dimensions\n\n"
            "Video/h264: failed in creating encoder: out of memory");
  EXPECT_TRUE(vp8->readers.empty());
}

TEST(CodecSelector, AudioSelectionReportsLikeVideo) {
  auto selector = NewCodecSelector({WithAudioEncoders({std::make_shared<FakeAudioBuilder>()})});
  auto got = selector->selectAudioCodecByNames(nullptr, prop::Media{}, {"opus"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "audio/opus: no audio encoder");
  EXPECT_FALSE(selector->selectVideoCodecByNames(AReader(), prop::Media{}, {"opus"}));
}

class RecordingEngine final : public MediaEngine {
 public:
  Status RegisterCodec(const rtp::RTPCodecParameters& codec, rtp::RTPCodecType type) override {
    registered.emplace_back(codec, type);
    if (fail_first && registered.size() == 1) return Fail("refused");
    return Ok();
  }
  bool fail_first = false;
  std::vector<std::pair<rtp::RTPCodecParameters, rtp::RTPCodecType>> registered;
};

TEST(CodecSelector, PopulateRegistersVideoThenAudioIgnoringErrors) {
  RecordingEngine one;
  NewCodecSelector({WithVideoEncoders({std::make_shared<FakeVideoBuilder>("video/H264", "")})})
      ->Populate(one);
  ASSERT_EQ(one.registered.size(), 1u);
  EXPECT_EQ(one.registered[0].second, rtp::RTPCodecType::kVideo);
  EXPECT_EQ(one.registered[0].first.PayloadType, 125);
  EXPECT_EQ(one.registered[0].first.SDPFmtpLine, "packetization-mode=1");
  EXPECT_EQ(one.registered[0].first.MimeType, "video/H264");

  RecordingEngine both;
  both.fail_first = true;
  NewCodecSelector({WithVideoEncoders({std::make_shared<FakeVideoBuilder>("video/H264", ""),
                                       std::make_shared<FakeVideoBuilder>("video/VP8", "")}),
                    WithAudioEncoders({std::make_shared<FakeAudioBuilder>()})})
      ->Populate(both);
  ASSERT_EQ(both.registered.size(), 3u);
  EXPECT_EQ(both.registered[1].first.MimeType, "video/VP8");
  EXPECT_EQ(both.registered[2].second, rtp::RTPCodecType::kAudio);
}

TEST(CodecSelector, LaterOptionReplacesTheBuilderList) {
  auto a = std::make_shared<FakeVideoBuilder>("video/H264", "", "a");
  auto b = std::make_shared<FakeVideoBuilder>("video/H264", "", "b");
  auto selector = NewCodecSelector({WithVideoEncoders({a}), WithVideoEncoders({b})});
  ASSERT_EQ(selector->VideoEncoders().size(), 1u);
  EXPECT_EQ(selector->VideoEncoders()[0], b);
  EXPECT_TRUE(NewCodecSelector()->VideoEncoders().empty());
}

TEST(RTPCodec, PayloadUsesTheCodecsPayloader) {
  codec::RTPCodec c = Codec("video/H264", 125);
  const std::vector<std::uint8_t> frame = {0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 2, 3};
  EXPECT_TRUE(c.Payload(1188, frame).empty());  // no payloader
  c.Payloader = std::make_shared<rtp::H264Payloader>();
  EXPECT_EQ(c.Payload(1188, frame), (std::vector<std::vector<std::uint8_t>>{{0x67, 1}, {0x65, 2, 3}}));
}

}  // namespace
}  // namespace lumora::mediadevices::codec
