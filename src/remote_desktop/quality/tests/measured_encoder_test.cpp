#include <chrono>
#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "remote_desktop/quality/encoder.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::remote_desktop::quality {
namespace {

using std::chrono::milliseconds;
using testing::fake_clock::FakeClock;

// An encoder that reads one frame per Read and then takes `encodeCost`.
class FakeEncoder final : public codec::ReadCloser {
 public:
  FakeEncoder(std::shared_ptr<mediadevices::frames::video::Reader> r, std::shared_ptr<FakeClock> clock,
              std::deque<milliseconds>* costs)
      : reader_(std::move(r)), clock_(std::move(clock)), costs_(costs) {}
  Status Close() override { return Ok(); }
  std::shared_ptr<codec::EncoderController> Controller() override { return nullptr; }
  codec::ReadResult Read() override {
    mediadevices::frames::video::ReadResult frame = reader_->Read();
    if (!frame.err) return {{}, {}, frame.err};
    clock_->Advance(costs_->front());
    costs_->pop_front();
    return {{1, 2, 3}, {}, {}};
  }

 private:
  std::shared_ptr<mediadevices::frames::video::Reader> reader_;
  std::shared_ptr<FakeClock> clock_;
  std::deque<milliseconds>* costs_;
};

class FakeH264 final : public codec::VideoEncoderBuilder {
 public:
  FakeH264(std::shared_ptr<FakeClock> clock, std::deque<milliseconds>* costs)
      : clock_(clock), costs_(costs) {}
  Result<std::shared_ptr<codec::ReadCloser>> BuildVideoEncoder(
      std::shared_ptr<mediadevices::frames::video::Reader> reader,
      const mediadevices::prop::Media& media) override {
    built = media;
    if (reader == nullptr || media.Width < 1) return Fail("invalid encoder input or dimensions");
    return std::shared_ptr<codec::ReadCloser>(
        std::make_shared<FakeEncoder>(std::move(reader), clock_, costs_));
  }
  codec::RTPCodec RTPCodec() override {
    codec::RTPCodec c;
    c.MimeType = "video/H264";
    return c;
  }
  mediadevices::prop::Media built;

 private:
  std::shared_ptr<FakeClock> clock_;
  std::deque<milliseconds>* costs_;
};

TEST(MeasuredEncoderTest, LogsSlowFramesAtMostEveryFiveSeconds) {
  testing::test_support::LogCapture logs;
  auto clock = std::make_shared<FakeClock>();
  std::deque<milliseconds> sourceCosts = {milliseconds(300), milliseconds(10), milliseconds(10),
                                          milliseconds(10)};
  std::deque<milliseconds> encodeCosts = {milliseconds(10), milliseconds(400), milliseconds(10),
                                          milliseconds(260)};
  auto source = std::make_shared<mediadevices::frames::video::ReaderFunc>([&] {
    clock->Advance(sourceCosts.front());
    sourceCosts.pop_front();
    return mediadevices::frames::video::ReadResult{
        mediadevices::frames::NewRGBA(mediadevices::frames::Rect(0, 0, 2, 2)), {}, {}};
  });
  auto inner = std::make_shared<FakeH264>(clock, &encodeCosts);
  remoteDesktopH264Encoder builder(inner, 12, clock);
  EXPECT_EQ(builder.RTPCodec().MimeType, "video/H264");

  mediadevices::prop::Media media;
  media.Width = 640;
  media.Height = 480;
  Result<std::shared_ptr<codec::ReadCloser>> enc = builder.BuildVideoEncoder(source, media);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(inner->built.FrameRate, 12);  // the profile's rate stands in for a missing one

  codec::ReadResult first = (*enc)->Read();
  EXPECT_EQ(first.data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(
      logs.HasLine("info", "Remote desktop slow video frame: source=300ms encode=10ms size=640x480 fps=12"));
  (*enc)->Read();  // slow encode within 5 s: not logged
  EXPECT_EQ(logs.Count("slow video frame"), 1);
  (*enc)->Read();
  clock->Advance(std::chrono::seconds(5));
  (*enc)->Read();  // 5 s and more after the last line
  EXPECT_EQ(logs.Count("slow video frame"), 2);
  EXPECT_TRUE(
      logs.HasLine("info", "Remote desktop slow video frame: source=10ms encode=260ms size=640x480 fps=12"));

  // A failed build is the result.
  media.Width = 0;
  Result<std::shared_ptr<codec::ReadCloser>> bad = builder.BuildVideoEncoder(source, media);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid encoder input or dimensions");
}

}  // namespace
}  // namespace lumora::remote_desktop::quality
