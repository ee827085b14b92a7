#include "remote_desktop/transforms/transforms.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "mediadevices/frames/eof.hpp"
#include "mediadevices/frames/ycbcr.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::remote_desktop::transforms {
namespace {

using mediadevices::frames::Color;
using mediadevices::frames::ImagePtr;
using mediadevices::frames::Rect;
using mediadevices::frames::RGBA;
using mediadevices::frames::video::ReaderFunc;
using mediadevices::frames::video::ReadResult;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::fake_clock::FakeClock;

// An RGBA image whose pixel (x, y) is (x, y, x + y, 200), offset by the
// rectangle's origin.
std::shared_ptr<RGBA> Pattern(mediadevices::frames::Rectangle r) {
  auto img = std::make_shared<RGBA>(r);
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    for (int x = r.Min.X; x < r.Max.X; ++x) {
      std::uint8_t* p = img->Pix.data() + img->PixOffset(x, y);
      p[0] = static_cast<std::uint8_t>(x - r.Min.X);
      p[1] = static_cast<std::uint8_t>(y - r.Min.Y);
      p[2] = static_cast<std::uint8_t>(x + y - r.Min.X - r.Min.Y);
      p[3] = 200;
    }
  }
  return img;
}

std::array<std::uint8_t, 4> PixelOf(const RGBA& img, int x, int y) {
  const std::uint8_t* p = img.Pix.data() + img.PixOffset(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// A reader that hands out scripted results, then the end of the stream.
class ScriptReader final : public Reader {
 public:
  explicit ScriptReader(std::deque<ReadResult> script) : script_(std::move(script)) {}
  ReadResult Read() override {
    ++reads;
    if (script_.empty()) return {nullptr, {}, mediadevices::frames::io::EOFError()};
    ReadResult r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  int reads = 0;

 private:
  std::deque<ReadResult> script_;
};

TEST(TransformsTest, PlaceholderFrame) {
  auto img = remoteDesktopPlaceholderFrame(3, 2);
  EXPECT_EQ(img->Bounds(), Rect(0, 0, 3, 2));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(PixelOf(*img, x, y), (std::array<std::uint8_t, 4>{18, 18, 18, 255}));
  }
}

TEST(TransformsTest, RecoveryGuardFeedsPlaceholdersUntilFramesReturn) {
  testing::test_support::LogCapture logs;
  auto clock = std::make_shared<FakeClock>();
  auto frame = Pattern(Rect(0, 0, 4, 4));
  int released = 0;
  std::deque<ReadResult> script;
  script.push_back({frame, {}, {}});
  script.push_back({frame, [&] { ++released; }, Fail("display gone")});
  script.push_back({nullptr, {}, Fail("display still gone")});
  script.push_back({nullptr, {}, {}});
  script.push_back({frame, {}, {}});
  auto source = std::make_shared<ScriptReader>(std::move(script));
  auto guard = videoCaptureRecoveryGuard(4, 4, clock)(source);

  EXPECT_EQ(guard->Read().img, frame);
  ImagePtr placeholder;
  for (int i = 0; i < 3; ++i) {
    ReadResult r = guard->Read();
    ASSERT_TRUE(r.err.has_value());
    ASSERT_NE(r.img, nullptr);
    EXPECT_EQ(r.img->Bounds(), Rect(0, 0, 4, 4));
    EXPECT_EQ(r.img->At(1, 1), (Color{18 * 257, 18 * 257, 18 * 257, 0xFFFF}));
    if (placeholder != nullptr) {
      EXPECT_EQ(r.img, placeholder);  // one placeholder per guard
    }
    placeholder = r.img;
  }
  EXPECT_EQ(released, 1);  // the failed read's frame is released, not passed on
  EXPECT_EQ(clock->Sleeps(), (std::vector<nanoseconds>(3, milliseconds(250))));  // four per second
  EXPECT_EQ(logs.Count("Remote desktop capture temporarily unavailable"), 1);
  EXPECT_TRUE(logs.HasLine("info", "Remote desktop capture temporarily unavailable display gone"));
  EXPECT_EQ(logs.Count("temporarily returned an empty frame"), 0);

  EXPECT_EQ(guard->Read().img, frame);
  EXPECT_EQ(logs.Count("Remote desktop capture resumed"), 1);

  // The end of the stream passes unchanged, without a wait.
  ReadResult end = guard->Read();
  ASSERT_FALSE(end.err.has_value());
  EXPECT_TRUE(mediadevices::frames::io::IsEOF(end.err.error()));
  EXPECT_EQ(end.img, nullptr);
  EXPECT_EQ(clock->Sleeps().size(), 3u);
  EXPECT_EQ(logs.Count("Remote desktop capture resumed"), 1);
}

TEST(TransformsTest, RecoveryGuardLogsAnEmptyFrame) {
  testing::test_support::LogCapture logs;
  auto clock = std::make_shared<FakeClock>();
  auto guard =
      videoCaptureRecoveryGuard(2, 2, clock)(std::make_shared<ScriptReader>(std::deque<ReadResult>{{}}));
  ReadResult r = guard->Read();
  EXPECT_TRUE(r.err.has_value());
  EXPECT_NE(r.img, nullptr);
  EXPECT_TRUE(logs.HasLine("info", "Remote desktop capture temporarily returned an empty frame"));
}

TEST(TransformsTest, PacerTiming) {
  auto clock = std::make_shared<FakeClock>();
  EXPECT_FALSE(videoFramePacer(0, clock));
  EXPECT_FALSE(videoFramePacer(-5, clock));
  EXPECT_FALSE(videoFramePacer(2e9f, clock));  // the interval truncates to 0

  // Each read of the source takes the next of these durations.
  std::deque<nanoseconds> costs = {nanoseconds(0), nanoseconds(0), milliseconds(200),
                                   nanoseconds(0), nanoseconds(0), milliseconds(30)};
  std::vector<nanoseconds> starts;
  auto frame = Pattern(Rect(0, 0, 2, 2));
  auto source = std::make_shared<ReaderFunc>([&] {
    starts.push_back(clock->Elapsed());
    nanoseconds cost = costs.front();
    costs.pop_front();
    clock->Advance(cost);
    return ReadResult{frame, {}, {}};
  });
  auto pacer = videoFramePacer(12, clock)(source);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pacer->Read().img, frame);

  const nanoseconds interval(83333333);
  EXPECT_EQ(starts, (std::vector<nanoseconds>{
                        nanoseconds(0),
                        interval,
                        2 * interval,
                        2 * interval + milliseconds(200),  // after a slow read: at once, no burst after it
                        3 * interval + milliseconds(200),
                        4 * interval + milliseconds(200),
                    }));
  // Never faster than 12 a second.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], interval);
}

// The transforms that wait refuse, when they are made, to go without a clock.
TEST(TransformsDeathTest, WaitingTransformsNeedAClock) {
  EXPECT_DEATH((void)videoCaptureRecoveryGuard(2, 2, nullptr),
               "the capture recovery guard made without a clock");
  EXPECT_DEATH((void)videoFramePacer(12, nullptr), "the frame pacer made without a clock");
  EXPECT_DEATH((void)videoRemoteDesktopStableQuality(quality::QualityProfileForLevel(0), 4, 4, nullptr),
               "the remote desktop's quality transforms made without a clock");
}

TEST(TransformsTest, ScalerSizesAndPixels) {
  EXPECT_FALSE(videoScaleToRGBA(0, 10));
  EXPECT_FALSE(videoScaleToRGBA(10, -1));

  // Down: each destination pixel is the source pixel under its centre.
  auto src = Pattern(Rect(10, 20, 14, 22));  // 4 x 2, not at the origin
  int released = 0;
  std::deque<ReadResult> script;
  script.push_back({src, [&] { ++released; }, {}});
  script.push_back({Pattern(Rect(0, 0, 2, 1)), {}, {}});  // right size
  script.push_back({src, {}, Fail("capture failed")});
  script.push_back({Pattern(Rect(0, 0, 2, 2)), {}, {}});
  auto source = std::make_shared<ScriptReader>(std::move(script));
  auto scaler = videoScaleToRGBA(2, 1)(source);

  ReadResult a = scaler->Read();
  ASSERT_TRUE(a.err.has_value());
  auto out = std::dynamic_pointer_cast<const RGBA>(a.img);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Bounds(), Rect(0, 0, 2, 1));
  EXPECT_EQ(PixelOf(*out, 0, 0), (std::array<std::uint8_t, 4>{1, 1, 2, 200}));
  EXPECT_EQ(PixelOf(*out, 1, 0), (std::array<std::uint8_t, 4>{3, 1, 4, 200}));
  EXPECT_EQ(released, 1);

  ImagePtr same = scaler->Read().img;
  EXPECT_EQ(same->Bounds(), Rect(0, 0, 2, 1));
  EXPECT_NE(std::dynamic_pointer_cast<const RGBA>(same)->Pix.data(), out->Pix.data());  // passed unchanged

  ReadResult failed = scaler->Read();
  EXPECT_FALSE(failed.err.has_value());
  EXPECT_EQ(failed.img, src);

  // The destination array is reused from frame to frame.
  auto next = std::dynamic_pointer_cast<const RGBA>(scaler->Read().img);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->Pix.SharesArrayWith(out->Pix));

  // Up, and from another kind of image.
  auto ycbcr =
      mediadevices::frames::NewYCbCr(Rect(0, 0, 2, 2), mediadevices::frames::YCbCrSubsampleRatio::k444);
  std::fill(ycbcr->Y.begin(), ycbcr->Y.end(), 128);
  std::fill(ycbcr->Cb.begin(), ycbcr->Cb.end(), 128);
  std::fill(ycbcr->Cr.begin(), ycbcr->Cr.end(), 128);
  ycbcr->Y[3] = 255;  // pixel (1, 1)
  std::deque<ReadResult> up;
  up.push_back({ycbcr, {}, {}});
  auto big = std::dynamic_pointer_cast<const RGBA>(
      videoScaleToRGBA(4, 4)(std::make_shared<ScriptReader>(std::move(up)))->Read().img);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(PixelOf(*big, 1, 1), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));
  EXPECT_EQ(PixelOf(*big, 2, 2), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(PixelOf(*big, 3, 1), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));
}

TEST(TransformsTest, QuantizeImage) {
  struct Case {
    std::uint8_t shift;
    std::uint8_t want;  // of 0xFF
  } cases[] = {{1, 0xFE}, {3, 0xF8}, {5, 0xE0}, {7, 0x80}, {9, 0x80}};
  for (const Case& c : cases) {
    auto rgba = std::make_shared<RGBA>(Rect(0, 0, 2, 1));
    std::fill(rgba->Pix.begin(), rgba->Pix.end(), 0xFF);
    quantizeImage(*rgba, c.shift);
    EXPECT_EQ(PixelOf(*rgba, 1, 0), (std::array<std::uint8_t, 4>{c.want, c.want, c.want, 0xFF}))
        << int(c.shift);
  }

  auto nrgba = std::make_shared<mediadevices::frames::NRGBA>(Rect(0, 0, 1, 1));
  nrgba->Pix[0] = 0x37;
  nrgba->Pix[3] = 0x37;
  quantizeImage(*nrgba, 3);
  EXPECT_EQ(nrgba->Pix[0], 0x30);
  EXPECT_EQ(nrgba->Pix[3], 0x37);

  auto ycbcr =
      mediadevices::frames::NewYCbCr(Rect(0, 0, 2, 2), mediadevices::frames::YCbCrSubsampleRatio::k420);
  ycbcr->Y[0] = 0x37;
  ycbcr->Cb[0] = 0x37;
  ycbcr->Cr[0] = 0x3F;
  quantizeImage(*ycbcr, 5);
  EXPECT_EQ(ycbcr->Y[0], 0x37);
  EXPECT_EQ(ycbcr->Cb[0], 0x20);
  EXPECT_EQ(ycbcr->Cr[0], 0x20);

  auto gray = mediadevices::frames::NewGray(Rect(0, 0, 1, 1));
  gray->Pix[0] = 0x37;
  quantizeImage(*gray, 5);
  EXPECT_EQ(gray->Pix[0], 0x37);
}

TEST(TransformsTest, QuantizerWorksInPlace) {
  EXPECT_FALSE(videoColorQuantize(0));
  auto frame = Pattern(Rect(0, 0, 16, 2));
  bool released = false;
  std::deque<ReadResult> script;
  script.push_back({frame, [&] { released = true; }, {}});
  script.push_back({nullptr, {}, Fail("x")});
  auto q = videoColorQuantize(3)(std::make_shared<ScriptReader>(std::move(script)));
  ReadResult r = q->Read();
  EXPECT_EQ(r.img, frame);
  EXPECT_EQ(PixelOf(*frame, 15, 1), (std::array<std::uint8_t, 4>{8, 0, 16, 200}));
  r.release();
  EXPECT_TRUE(released);
  EXPECT_FALSE(q->Read().err.has_value());
}

TEST(TransformsTest, StableQualityChains) {
  auto clock = std::make_shared<FakeClock>();
  auto frame = Pattern(Rect(0, 0, 1920, 1080));
  auto source = std::make_shared<ReaderFunc>([&] { return ReadResult{frame, {}, {}}; });

  // "medium": pacer at 12 fps, scaled to 1440 x 810, colour bytes & 0xF8.
  auto medium =
      videoRemoteDesktopStableQuality(quality::QualityProfileForLevel(1), 1920, 1080, clock)(source);
  for (int i = 0; i < 2; ++i) {
    auto out = std::dynamic_pointer_cast<const RGBA>(medium->Read().img);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Bounds(), Rect(0, 0, 1440, 810));
    // Destination (3, 5) samples source (4, 6): (4, 6, 10) & 0xF8.
    EXPECT_EQ(PixelOf(*out, 3, 5), (std::array<std::uint8_t, 4>{0, 0, 8, 200}));
  }
  EXPECT_EQ(clock->Sleeps(), (std::vector<nanoseconds>{nanoseconds(83333333)}));
  EXPECT_EQ(PixelOf(*frame, 4, 6),
            (std::array<std::uint8_t, 4>{4, 6, 10, 200}));  // the source is not changed

  // "high" on the same screen: only the pacer (50 ms).
  auto high = videoRemoteDesktopStableQuality(quality::QualityProfileForLevel(0), 1920, 1080, clock)(source);
  EXPECT_EQ(high->Read().img, frame);
  EXPECT_EQ(high->Read().img, frame);
  EXPECT_EQ(clock->Sleeps().back(), milliseconds(50));
  EXPECT_EQ(PixelOf(*frame, 4, 6), (std::array<std::uint8_t, 4>{4, 6, 10, 200}));

  // Nothing applies: the reader itself.
  constexpr quality::remoteDesktopQualityProfile kPlain{"plain", 1, 0, 0, 0, 0};
  EXPECT_EQ(videoRemoteDesktopStableQuality(kPlain, 1920, 1080, clock)(source), source);
  // A size with an empty target gets no scaler.
  auto tiny = Pattern(Rect(0, 0, 1, 1));
  auto tinySource = std::make_shared<ReaderFunc>([&] { return ReadResult{tiny, {}, {}}; });
  EXPECT_EQ(videoRemoteDesktopStableQuality(quality::QualityProfileForLevel(2), 1, 1, clock)(tinySource)
                ->Read()
                .img,
            tiny);
}

}  // namespace
}  // namespace lumora::remote_desktop::transforms
