#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mediadevices/frames/bytes.hpp"
#include "mediadevices/frames/cursor.hpp"
#include "mediadevices/frames/frame_buffer.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/frames/video_reader.hpp"
#include "mediadevices/frames/ycbcr.hpp"

namespace lumora::mediadevices::frames {
namespace {

// Fills every byte of `b` with a pattern that depends on `seed`.
void Fill(Bytes& b, int seed) {
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
}

TEST(BytesTest, SlicesShareTheArrayAndKeepCapacity) {
  Bytes b(4, 10);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.capacity(), 10u);
  b[0] = 9;

  Bytes grown = b.Slice(0, 8);  // within the capacity, like b[:8]
  EXPECT_EQ(grown.size(), 8u);
  EXPECT_EQ(grown[0], 9);
  EXPECT_TRUE(grown.SharesArrayWith(b));

  Bytes limited = b.Slice(2, 5, 6);  // b[2:5:6]
  EXPECT_EQ(limited.size(), 3u);
  EXPECT_EQ(limited.capacity(), 4u);
  EXPECT_EQ(limited.data(), b.data() + 2);

  Bytes other(4);
  EXPECT_FALSE(other.SharesArrayWith(b));
  EXPECT_FALSE(Bytes().SharesArrayWith(Bytes()));
}

TEST(BytesTest, ViewKeepsTheArrayAlive) {
  Bytes tail;
  {
    Bytes whole(16);
    whole[12] = 42;
    tail = whole.Slice(12, 16);
  }
  EXPECT_EQ(tail[0], 42);
}

TEST(BytesDeathTest, SliceBeyondCapacityStops) { EXPECT_DEATH((void)Bytes(4).Slice(0, 5), "out of range"); }

TEST(RectTest, CanonicalCornersAndSize) {
  Rectangle r = Rect(10, 20, 2, 4);
  EXPECT_EQ(r.Min, Pt(2, 4));
  EXPECT_EQ(r.Max, Pt(10, 20));
  EXPECT_EQ(r.Dx(), 8);
  EXPECT_EQ(r.Dy(), 16);
  EXPECT_FALSE(r.Empty());
  EXPECT_TRUE(Rect(3, 3, 3, 9).Empty());
  EXPECT_TRUE(r.Contains(Pt(2, 4)));
  EXPECT_FALSE(r.Contains(Pt(10, 4)));
}

// One pixel of each packed kind and the 16-bit premultiplied colour it gives.
struct PackedCase {
  const char* name;
  std::shared_ptr<Image> (*make)(const std::vector<std::uint8_t>& pixel);
  std::vector<std::uint8_t> pixel;
  Color want;
};

template <typename Kind>
std::shared_ptr<Image> OnePixel(const std::vector<std::uint8_t>& pixel) {
  auto img = std::make_shared<Kind>(Rect(5, 7, 6, 8));
  std::memcpy(img->Pix.data(), pixel.data(), pixel.size());
  return img;
}

TEST(ImageTest, PackedKindsGiveTheirColours) {
  const PackedCase cases[] = {
      {"RGBA", OnePixel<RGBA>, {0x10, 0x20, 0x30, 0x80}, {0x1010, 0x2020, 0x3030, 0x8080}},
      // Not premultiplied: R 0xff at alpha 0x80 becomes 0xffff * 0x80 / 0xff.
      {"NRGBA", OnePixel<NRGBA>, {0xff, 0x00, 0x80, 0x80}, {0x8080, 0, 0x4080, 0x8080}},
      {"RGBA64", OnePixel<RGBA64>, {0x12, 0x34, 0, 1, 0, 2, 0xff, 0xff}, {0x1234, 1, 2, 0xffff}},
      {"NRGBA64", OnePixel<NRGBA64>, {0xff, 0xff, 0x80, 0, 0, 0, 0x80, 0}, {0x8000, 0x4000, 0, 0x8000}},
      {"Gray", OnePixel<Gray>, {0x40}, {0x4040, 0x4040, 0x4040, 0xffff}},
      {"Gray16", OnePixel<Gray16>, {0x12, 0x34}, {0x1234, 0x1234, 0x1234, 0xffff}},
      {"Alpha", OnePixel<Alpha>, {0x40}, {0x4040, 0x4040, 0x4040, 0x4040}},
      {"Alpha16", OnePixel<Alpha16>, {0x12, 0x34}, {0x1234, 0x1234, 0x1234, 0x1234}},
      // CMYK (0, 0xff, 0, 0x80): red and blue at 1 - K, green at 0.
      {"CMYK", OnePixel<CMYK>, {0x00, 0xff, 0x00, 0x80}, {0x7f7f, 0, 0x7f7f, 0xffff}},
  };
  for (const PackedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Image> img = c.make(c.pixel);
    EXPECT_EQ(img->Bounds(), Rect(5, 7, 6, 8));
    Color got = img->At(5, 7);
    EXPECT_EQ(got, c.want) << got.R << " " << got.G << " " << got.B << " " << got.A;
    EXPECT_EQ(img->At(6, 7), Color{}) << "outside the rectangle";
  }
}

TEST(ImageTest, PixelOffsetsFollowTheRectangleAndStride) {
  RGBA img(Rect(10, 20, 13, 22));
  EXPECT_EQ(img.Stride, 12);
  EXPECT_EQ(img.Pix.size(), 24u);
  EXPECT_EQ(img.PixOffset(10, 20), 0);
  EXPECT_EQ(img.PixOffset(12, 21), 12 + 8);
  img.Pix[20] = 0xff;
  img.Pix[23] = 0xff;
  EXPECT_EQ(img.At(12, 21), (Color{0xffff, 0, 0, 0xffff}));
}

TEST(YCbCrTest, PlaneSizesByRatio) {
  struct Case {
    YCbCrSubsampleRatio ratio;
    const char* name;
    int cw, ch;
  };
  // A 5 x 3 image at an odd origin: chroma sizes round outwards.
  const Rectangle r = Rect(1, 1, 6, 4);
  const Case cases[] = {
      {YCbCrSubsampleRatio::k444, "YCbCrSubsampleRatio444", 5, 3},
      {YCbCrSubsampleRatio::k422, "YCbCrSubsampleRatio422", 3, 3},
      {YCbCrSubsampleRatio::k420, "YCbCrSubsampleRatio420", 3, 2},
      {YCbCrSubsampleRatio::k440, "YCbCrSubsampleRatio440", 5, 2},
      {YCbCrSubsampleRatio::k411, "YCbCrSubsampleRatio411", 2, 3},
      {YCbCrSubsampleRatio::k410, "YCbCrSubsampleRatio410", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToString(c.ratio), c.name);
    YCbCr img(r, c.ratio);
    EXPECT_EQ(img.YStride, 5);
    EXPECT_EQ(img.CStride, c.cw);
    EXPECT_EQ(img.Y.size(), 15u);
    EXPECT_EQ(img.Cb.size(), static_cast<std::size_t>(c.cw * c.ch));
    EXPECT_EQ(img.Cr.size(), img.Cb.size());
    // One array, planes end to end, each view limited to its plane.
    EXPECT_TRUE(img.Y.SharesArrayWith(img.Cr));
    EXPECT_EQ(img.Cb.data(), img.Y.data() + 15);
    EXPECT_EQ(img.Y.capacity(), img.Y.size());
    // The last pixel's chroma is the last chroma sample.
    EXPECT_EQ(img.COffset(5, 3), c.cw * c.ch - 1);
    EXPECT_EQ(img.COffset(1, 1), 0);
  }
  EXPECT_EQ(ToString(static_cast<YCbCrSubsampleRatio>(99)), "YCbCrSubsampleRatioUnknown");
}

TEST(YCbCrTest, JfifConversions) {
  struct Case {
    RGBTriple rgb;
    YCbCrTriple ycc;
  };
  const Case cases[] = {
      {{255, 255, 255}, {255, 128, 128}},
      {{0, 0, 0}, {0, 128, 128}},
      {{255, 0, 0}, {76, 85, 255}},
      {{0, 0, 255}, {29, 255, 107}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RGBToYCbCr(c.rgb.R, c.rgb.G, c.rgb.B), c.ycc) << int(c.rgb.R) << "," << int(c.rgb.G);
  }
  EXPECT_EQ(YCbCrToRGB(255, 128, 128), (RGBTriple{255, 255, 255}));
  EXPECT_EQ(YCbCrToRGB(0, 128, 128), (RGBTriple{0, 0, 0}));
  EXPECT_EQ(YCbCrToRGB(255, 128, 255).R, 255) << "clamped";
  EXPECT_EQ(YCbCrToRGB(0, 128, 0).R, 0) << "clamped";
  EXPECT_EQ(YCbCrColor(255, 128, 128), (Color{0xffff, 0xffff, 0xffff, 0xffff}));
}

TEST(YCbCrTest, AtReadsTheSubsampledChroma) {
  YCbCr img(Rect(0, 0, 4, 2), YCbCrSubsampleRatio::k420);
  std::memset(img.Y.data(), 255, img.Y.size());
  std::memset(img.Cb.data(), 128, img.Cb.size());
  std::memset(img.Cr.data(), 128, img.Cr.size());
  img.Cr[1] = 255;  // chroma of columns 2 and 3
  EXPECT_EQ(img.At(0, 1), (Color{0xffff, 0xffff, 0xffff, 0xffff}));
  Color c = img.At(3, 1);
  EXPECT_EQ(c.R, 0xffff);
  EXPECT_LT(c.G, 0xffff);

  NYCbCrA with_alpha(Rect(0, 0, 2, 2), YCbCrSubsampleRatio::k444);
  std::memset(with_alpha.Y.data(), 255, with_alpha.Y.size());
  std::memset(with_alpha.Cb.data(), 128, with_alpha.Cb.size());
  std::memset(with_alpha.Cr.data(), 128, with_alpha.Cr.size());
  with_alpha.A[3] = 0x80;
  EXPECT_EQ(with_alpha.At(1, 1), (Color{0x8080, 0x8080, 0x8080, 0x8080}));
  EXPECT_EQ(with_alpha.At(0, 0), Color{}) << "alpha 0";
}

// Equal kind, header and pixel bytes.
void ExpectSameYCbCr(const YCbCr& got, const YCbCr& want) {
  EXPECT_EQ(got.Rect, want.Rect);
  EXPECT_EQ(got.YStride, want.YStride);
  EXPECT_EQ(got.CStride, want.CStride);
  EXPECT_EQ(got.SubsampleRatio, want.SubsampleRatio);
  ASSERT_EQ(got.Y.size(), want.Y.size());
  ASSERT_EQ(got.Cb.size(), want.Cb.size());
  ASSERT_EQ(got.Cr.size(), want.Cr.size());
  EXPECT_EQ(std::memcmp(got.Y.data(), want.Y.data(), got.Y.size()), 0);
  EXPECT_EQ(std::memcmp(got.Cb.data(), want.Cb.data(), got.Cb.size()), 0);
  EXPECT_EQ(std::memcmp(got.Cr.data(), want.Cr.data(), got.Cr.size()), 0);
}

std::shared_ptr<YCbCr> Filled420(int w, int h, int seed) {
  auto img = NewYCbCr(Rect(0, 0, w, h), YCbCrSubsampleRatio::k420);
  Fill(img->Y, seed);
  Fill(img->Cb, seed + 1);
  Fill(img->Cr, seed + 2);
  return img;
}

TEST(FrameBufferTest, GrowsToTheExactPlaneSumAndReusesIt) {
  video::FrameBuffer fb = video::NewFrameBuffer(0);
  EXPECT_EQ(fb.Load(), nullptr);

  auto small = Filled420(4, 4, 1);  // 16 + 4 + 4
  fb.StoreCopy(*small);
  EXPECT_EQ(fb.BufferSize(), 24u);
  auto first = std::dynamic_pointer_cast<const YCbCr>(fb.Load());
  ASSERT_NE(first, nullptr);
  ExpectSameYCbCr(*first, *small);
  EXPECT_FALSE(first->Y.SharesArrayWith(small->Y)) << "a copy, not a view of the source";

  auto large = Filled420(8, 6, 2);  // 48 + 12 + 12
  fb.StoreCopy(*large);
  EXPECT_EQ(fb.BufferSize(), 72u);
  EXPECT_EQ(fb.BufferCapacity(), 72u) << "a new array of exactly the needed size";
  auto second = std::dynamic_pointer_cast<const YCbCr>(fb.Load());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, first) << "the record of the same kind is reused";
  ExpectSameYCbCr(*second, *large);
  const std::uint8_t* array = second->Y.data();

  auto smaller = Filled420(2, 2, 3);  // 4 + 1 + 1
  fb.StoreCopy(*smaller);
  EXPECT_EQ(fb.BufferSize(), 72u) << "never shrinks";
  EXPECT_EQ(fb.BufferCapacity(), 72u);
  auto third = std::dynamic_pointer_cast<const YCbCr>(fb.Load());
  ExpectSameYCbCr(*third, *smaller);
  EXPECT_EQ(third->Y.data(), array) << "the array is reused";
  EXPECT_EQ(third->Cb.data(), array + 4);
  EXPECT_EQ(third->Cr.data(), array + 5);
  EXPECT_EQ(third->Cb.capacity(), 1u) << "each view limited to its plane";
}

TEST(FrameBufferTest, InitialCapacityIsUsedBeforeGrowing) {
  video::FrameBuffer fb(100);
  RGBA img(Rect(0, 0, 3, 2));
  Fill(img.Pix, 4);
  fb.StoreCopy(img);
  EXPECT_EQ(fb.BufferSize(), 24u);
  EXPECT_EQ(fb.BufferCapacity(), 100u);
}

TEST(FrameBufferTest, CopiesEveryKindWithItsHeader) {
  const Rectangle r = Rect(2, 3, 7, 6);
  std::vector<std::shared_ptr<Image>> images = {
      NewRGBA(r),
      NewNRGBA(r),
      NewRGBA64(r),
      NewNRGBA64(r),
      NewGray(r),
      NewGray16(r),
      NewAlpha(r),
      NewAlpha16(r),
      NewCMYK(r),
      NewYCbCr(r, YCbCrSubsampleRatio::k422),
      NewNYCbCrA(r, YCbCrSubsampleRatio::k410),
  };
  video::FrameBuffer fb;
  int seed = 0;
  for (const auto& img : images) {
    SCOPED_TRACE(typeid(*img).name());
    if (auto* p = dynamic_cast<RGBA*>(img.get())) Fill(p->Pix, ++seed);
    if (auto* p = dynamic_cast<NRGBA*>(img.get())) Fill(p->Pix, ++seed);
    if (auto* p = dynamic_cast<RGBA64*>(img.get())) Fill(p->Pix, ++seed);
    if (auto* p = dynamic_cast<NRGBA64*>(img.get())) Fill(p->Pix, ++seed);
    if (auto* p = dynamic_cast<Gray*>(img.get())) Fill(p->Pix, ++seed);
    if (auto* p = dynamic_cast<Gray16*>(img.get())) Fill(p->Pix, ++seed);
    if (auto* p = dynamic_cast<Alpha*>(img.get())) Fill(p->Pix, ++seed);
    if (auto* p = dynamic_cast<Alpha16*>(img.get())) Fill(p->Pix, ++seed);
    if (auto* p = dynamic_cast<CMYK*>(img.get())) Fill(p->Pix, ++seed);
    if (auto* p = dynamic_cast<YCbCr*>(img.get())) {
      Fill(p->Y, ++seed);
      Fill(p->Cb, ++seed);
      Fill(p->Cr, ++seed);
    }
    if (auto* p = dynamic_cast<NYCbCrA*>(img.get())) {
      Fill(p->Y, ++seed);
      Fill(p->Cb, ++seed);
      Fill(p->Cr, ++seed);
      Fill(p->A, ++seed);
    }
    fb.StoreCopy(*img);
    ImagePtr copy = fb.Load();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(typeid(*copy), typeid(*img)) << "same kind";
    EXPECT_EQ(copy->Bounds(), r);
    for (int y = r.Min.Y; y < r.Max.Y; ++y) {
      for (int x = r.Min.X; x < r.Max.X; ++x) ASSERT_EQ(copy->At(x, y), img->At(x, y)) << x << "," << y;
    }
  }
  auto last = std::dynamic_pointer_cast<const NYCbCrA>(fb.Load());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->AStride, 5);
  EXPECT_EQ(last->SubsampleRatio, YCbCrSubsampleRatio::k410);
}

// An image kind the library does not know.
class Checkerboard final : public Image {
 public:
  Rectangle Bounds() const override { return Rect(-1, -1, 2, 1); }
  Color At(int x, int y) const override {
    return ((x + y) & 1) != 0 ? Color{0x1234, 0x5678, 0x9abc, 0xffff} : Color{0, 0, 0x8000, 0x8000};
  }
};

TEST(FrameBufferTest, OtherKindsBecomeRGBA) {
  video::FrameBuffer fb;
  Checkerboard board;
  fb.StoreCopy(board);
  auto copy = std::dynamic_pointer_cast<const RGBA>(fb.Load());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Rect, board.Bounds());
  EXPECT_EQ(copy->Stride, 12);
  EXPECT_EQ(copy->Pix.size(), 24u);
  // The high byte of each 16-bit component.
  EXPECT_EQ(copy->Pix[copy->PixOffset(0, -1) + 0], 0x12);
  EXPECT_EQ(copy->Pix[copy->PixOffset(0, -1) + 2], 0x9a);
  EXPECT_EQ(copy->Pix[copy->PixOffset(-1, -1) + 2], 0x80);
  EXPECT_EQ(copy->Pix[copy->PixOffset(-1, -1) + 3], 0x80);
}

TEST(FrameBufferTest, CopyOfItsOwnCopyKeepsThePixels) {
  video::FrameBuffer fb;
  RGBA img(Rect(0, 0, 2, 2));
  Fill(img.Pix, 9);
  fb.StoreCopy(img);
  ImagePtr copy = fb.Load();
  fb.StoreCopy(*copy);
  EXPECT_EQ(fb.Load(), copy);
  auto again = std::dynamic_pointer_cast<const RGBA>(fb.Load());
  EXPECT_EQ(std::memcmp(again->Pix.data(), img.Pix.data(), img.Pix.size()), 0);
}

// A reader that gives the image it was made with.
std::shared_ptr<video::Reader> Const(ImagePtr img) {
  return std::make_shared<video::ReaderFunc>([img] { return video::ReadResult{img, {}, {}}; });
}

// A transform that marks the reader chain: it wraps the inner reader and
// appends `tag` to a shared log whenever it reads.
video::TransformFunc Tag(char tag, std::shared_ptr<std::string> log) {
  return [tag, log](std::shared_ptr<video::Reader> inner) -> std::shared_ptr<video::Reader> {
    return std::make_shared<video::ReaderFunc>([tag, log, inner] {
      video::ReadResult r = inner->Read();
      *log += tag;
      return r;
    });
  };
}

TEST(MergeTest, ComposesInListOrderSkippingEmptyEntries) {
  auto log = std::make_shared<std::string>();
  auto img = NewRGBA(Rect(0, 0, 1, 1));
  video::TransformFunc merged = video::Merge({Tag('a', log), nullptr, Tag('b', log), Tag('c', log)});
  video::ReadResult r = merged(Const(img))->Read();
  EXPECT_EQ(r.img, img);
  EXPECT_EQ(*log, "abc") << "the first transform reads the source first";
}

TEST(MergeTest, EmptyTransformAndOneTransformEqualsThatTransform) {
  auto img = NewRGBA(Rect(0, 0, 4, 4));
  auto half = NewRGBA(Rect(0, 0, 2, 2));
  video::TransformFunc scale = [half](std::shared_ptr<video::Reader>) { return Const(half); };
  EXPECT_EQ(video::Merge({nullptr, scale})(Const(img))->Read().img, half);

  std::shared_ptr<video::Reader> source = Const(img);
  EXPECT_EQ(video::Merge({})(source), source) << "no transforms is the identity";
}

TEST(CursorTest, EveryPolicyButSeparateIsEmbedded) {
  EXPECT_EQ(video::EffectiveCursorCapturePolicy("separate"), "separate");
  for (const char* p : {"embedded", "", "Separate", "separate ", "anything"}) {
    EXPECT_EQ(video::EffectiveCursorCapturePolicy(p), "embedded") << '"' << p << '"';
  }
}

TEST(ReleaseFuncTest, EmptyReleaseDoesNothing) {
  ReleaseFunc none;
  EXPECT_FALSE(none);
  none();
  int calls = 0;
  ReleaseFunc some = [&calls] { ++calls; };
  some();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lumora::mediadevices::frames
