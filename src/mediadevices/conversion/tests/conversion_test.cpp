#include "mediadevices/conversion/conversion.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "mediadevices/conversion/detail/rgba_to_i420.hpp"
#include "mediadevices/conversion/kernels.hpp"

// Counts the allocations made while counting is on. The replacements pair
// malloc with free, which GCC cannot see through once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace lumora::mediadevices::conversion {
namespace {

using Sub = frames::YCbCrSubsampleRatio;

// A reader that hands out the given frame every time and counts releases.
struct FixedSource {
  frames::ImagePtr frame;
  int releases = 0;
  std::shared_ptr<frames::video::Reader> Open() {
    return std::make_shared<frames::video::ReaderFunc>([this] {
      return frames::video::ReadResult{frame, [this] { ++releases; }, Ok()};
    });
  }
};

std::shared_ptr<frames::RGBA> SolidRGBA(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto img = frames::NewRGBA(frames::Rect(0, 0, w, h));
  for (std::size_t i = 0; i < img->Pix.size(); i += 4) {
    img->Pix[i] = r;
    img->Pix[i + 1] = g;
    img->Pix[i + 2] = b;
    img->Pix[i + 3] = 255;
  }
  return img;
}

std::vector<std::uint8_t> Plane(const frames::Bytes& b, std::size_t n) { return {b.data(), b.data() + n}; }

TEST(ConversionKernels, PixelFormulas) {
  struct Case {
    std::uint8_t r, g, b;
    frames::YCbCrTriple want;
  };
  for (const Case& c : std::vector<Case>{{255, 255, 255, {255, 128, 128}},
                                         {0, 0, 0, {0, 128, 128}},
                                         {255, 0, 0, {76, 85, 255}},
                                         {0, 0, 255, {28, 255, 107}},
                                         {1, 2, 3, {1, 128, 127}}}) {
    EXPECT_EQ(rgbToYCbCrCGO(c.r, c.g, c.b), c.want) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  EXPECT_EQ(yCbCrToRGBCGO(255, 128, 128), (frames::RGBTriple{255, 255, 255}));
  EXPECT_EQ(yCbCrToRGBCGO(255, 128, 250).R, 255);  // clamped
  EXPECT_EQ(yCbCrToRGBCGO(0, 128, 0).R, 0);        // clamped below
}

TEST(ConversionKernels, ChromaDownSamplingTruncatesAndRoundsUpOddSizes) {
  // 3 x 3 planes: a 2 x 2 block, a last column of two, a last row of two
  // and a corner of one.
  const std::vector<std::uint8_t> cb = {1, 2, 10, 3, 4, 13, 7, 8, 9};
  const std::vector<std::uint8_t> cr = {255, 254, 0, 255, 255, 1, 0, 1, 200};
  std::vector<std::uint8_t> ocb(4), ocr(4);
  i444ToI420CGO(ocb.data(), ocr.data(), 2, cb.data(), cr.data(), 3, 3, 3);
  EXPECT_EQ(ocb, (std::vector<std::uint8_t>{2, 11, 7, 9}));
  EXPECT_EQ(ocr, (std::vector<std::uint8_t>{254, 0, 0, 200}));

  // 4:2:2, 2 x 3 chroma samples: pairs of rows, an odd last row as it is.
  const std::vector<std::uint8_t> c2 = {1, 4, 2, 7, 9, 5};
  std::vector<std::uint8_t> o1(4), o2(4);
  i422ToI420CGO(o1.data(), o2.data(), 2, c2.data(), c2.data(), 2, 2, 3);
  EXPECT_EQ(o1, (std::vector<std::uint8_t>{1, 5, 9, 5}));
}

// The one-pass conversion of RGBA and of B, G, R, A pixels, on every
// routine, against rgbaToI444 followed by i444ToI420CGO.
TEST(ConversionKernels, OnePassMatchesTheTwoStepFormulas) {
  std::mt19937 rng(42);
  const std::vector<detail::Path> paths = {detail::Path::kPortable, detail::Path::kAvx2};
  if (!detail::HaveAvx2()) GTEST_LOG_(INFO) << "no AVX2 here: the AVX2 case runs the portable routine";
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1},
                                                      {2, 2},
                                                      {5, 3},
                                                      {31, 2},
                                                      {32, 2},
                                                      {33, 5},
                                                      {64, 4},
                                                      {65, 7},
                                                      {97, 3},
                                                      {200, 9},
                                                      {1920, 2}}) {
    const int stride = 4 * w + 12;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(stride) * h);
    for (auto& v : rgba) v = static_cast<std::uint8_t>(rng());
    // Extremes in the first pixels, where saturation would show.
    const std::uint8_t extremes[][3] = {{255, 255, 255}, {0, 0, 0},     {255, 0, 0},   {0, 255, 0},
                                        {0, 0, 255},     {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    for (int i = 0; i < 8 && i < w; ++i) std::copy(extremes[i], extremes[i] + 3, rgba.begin() + 4 * i);
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<std::uint8_t> y444(n), cb444(n), cr444(n);
    rgbaToI444(y444.data(), cb444.data(), cr444.data(), rgba.data(), stride, w, h);
    const int cw = ChromaWidth420(w);
    const int ch = ChromaHeight420(h);
    std::vector<std::uint8_t> want_cb(cw * ch), want_cr(cw * ch);
    i444ToI420CGO(want_cb.data(), want_cr.data(), cw, cb444.data(), cr444.data(), w, w, h);
    // The same pixels in B, G, R, A order.
    std::vector<std::uint8_t> bgra = rgba;
    for (int row = 0; row < h; ++row) {
      for (int x = 0; x < w; ++x) std::swap(bgra[row * stride + 4 * x], bgra[row * stride + 4 * x + 2]);
    }
    for (detail::Path path : paths) {
      for (const bool swapped : {false, true}) {
        std::vector<std::uint8_t> y(n), cb(cw * ch), cr(cw * ch);
        if (swapped) {
          detail::BGRAToI420With(path, y.data(), w, cb.data(), cr.data(), cw, bgra.data(), stride, w, h);
        } else {
          detail::RGBAToI420With(path, y.data(), w, cb.data(), cr.data(), cw, rgba.data(), stride, w, h);
        }
        const std::string name = std::string(path == detail::Path::kAvx2 ? "avx2" : "portable") +
                                 (swapped ? " bgra " : " rgba ") + std::to_string(w) + "x" +
                                 std::to_string(h);
        EXPECT_EQ(y, y444) << name;
        EXPECT_EQ(cb, want_cb) << name;
        EXPECT_EQ(cr, want_cr) << name;
      }
    }
  }
}

TEST(ToI420, SolidRGBAFrame) {
  FixedSource src{SolidRGBA(4, 2, 255, 0, 0)};
  auto r = ToI420(src.Open());
  frames::video::ReadResult res = r->Read();
  ASSERT_TRUE(res.err) << res.err.error().message();
  const auto* img = dynamic_cast<const frames::YCbCr*>(res.img.get());
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->SubsampleRatio, Sub::k420);
  EXPECT_EQ(img->Rect, frames::Rect(0, 0, 4, 2));
  EXPECT_EQ(img->YStride, 4);
  EXPECT_EQ(img->CStride, 2);
  EXPECT_EQ(Plane(img->Y, img->Y.size()), std::vector<std::uint8_t>(8, 76));
  EXPECT_EQ(Plane(img->Cb, img->Cb.size()), std::vector<std::uint8_t>(2, 85));
  EXPECT_EQ(Plane(img->Cr, img->Cr.size()), std::vector<std::uint8_t>(2, 255));
  res.release();
  EXPECT_EQ(src.releases, 1);
  res.release();  // a second call does nothing more
  EXPECT_EQ(src.releases, 1);
}

TEST(ToI420, OddSizedFrameHasRoundedUpChroma) {
  // 5 x 3, every pixel different: chroma is 3 x 2 and matches the formulas.
  auto rgba = frames::NewRGBA(frames::Rect(0, 0, 5, 3));
  for (std::size_t i = 0; i < rgba->Pix.size(); ++i) rgba->Pix[i] = static_cast<std::uint8_t>(i * 37 + 11);
  FixedSource src{rgba};
  auto r = ToI420(src.Open());
  frames::video::ReadResult res = r->Read();
  ASSERT_TRUE(res.err);
  const auto& img = dynamic_cast<const frames::YCbCr&>(*res.img);
  ASSERT_EQ(img.CStride, 3);
  ASSERT_EQ(img.Cb.size(), 6u);
  auto cb_at = [&](int x, int y) {
    const std::uint8_t* p = rgba->Pix.data() + rgba->PixOffset(x, y);
    return int{rgbToYCbCrCGO(p[0], p[1], p[2]).Cb};
  };
  EXPECT_EQ(img.Cb[0], (cb_at(0, 0) + cb_at(1, 0) + cb_at(0, 1) + cb_at(1, 1)) / 4);
  EXPECT_EQ(img.Cb[2], (cb_at(4, 0) + cb_at(4, 1)) / 2);
  EXPECT_EQ(img.Cb[3], (cb_at(0, 2) + cb_at(1, 2)) / 2);
  EXPECT_EQ(img.Cb[5], cb_at(4, 2));
  // The chroma planes of a frame the encoder accepts fit its layout check.
  EXPECT_GE(img.Cr.size(), static_cast<std::size_t>(img.CStride) * 2);
}

TEST(ToI420, YCbCr420PassesThroughUntouched) {
  ChromaPool::Shared().Clear();
  auto frame = NewYCbCr(frames::Rect(0, 0, 4, 4), Sub::k420);
  frame->Y[0] = 9;
  FixedSource src{frame};
  auto r = ToI420(src.Open());
  frames::video::ReadResult res = r->Read();
  ASSERT_TRUE(res.err);
  const auto& img = dynamic_cast<const frames::YCbCr&>(*res.img);
  EXPECT_EQ(img.Y.data(), frame->Y.data());
  EXPECT_EQ(img.Cb.data(), frame->Cb.data());
  EXPECT_EQ(img.Cr.data(), frame->Cr.data());
  res.release();
  EXPECT_EQ(ChromaPool::Shared().Size(), 0u);  // nothing was pooled
  EXPECT_EQ(frame->Y[0], 9);
}

TEST(ToI420, UnsupportedRatios) {
  for (auto [ratio, name] : std::vector<std::pair<Sub, const char*>>{{Sub::k440, "YCbCrSubsampleRatio440"},
                                                                     {Sub::k411, "YCbCrSubsampleRatio411"},
                                                                     {Sub::k410, "YCbCrSubsampleRatio410"}}) {
    FixedSource src{NewYCbCr(frames::Rect(0, 0, 4, 4), ratio)};
    frames::video::ReadResult res = ToI420(src.Open())->Read();
    ASSERT_FALSE(res.err);
    EXPECT_EQ(res.err.error().message(), std::string("unsupported pixel format: ") + name);
    EXPECT_EQ(res.img, nullptr);
    EXPECT_EQ(src.releases, 1);  // the frame is given back
  }
}

TEST(ToI420, InnerErrorIsPassedOnWithoutRelease) {
  int releases = 0;
  auto inner = std::make_shared<frames::video::ReaderFunc>([&] {
    return frames::video::ReadResult{SolidRGBA(2, 2, 1, 2, 3), [&] { ++releases; },
                                     Status(Error("capture failed"))};
  });
  frames::video::ReadResult res = ToI420(inner)->Read();
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.err.error().message(), "capture failed");
  EXPECT_EQ(res.img, nullptr);
  res.release();
  EXPECT_EQ(releases, 0);
}

TEST(ToI420, Chroma444And422AreDownSampledIntoPooledArrays) {
  ChromaPool::Shared().Clear();
  for (Sub ratio : {Sub::k444, Sub::k422}) {
    auto frame = NewYCbCr(frames::Rect(0, 0, 4, 2), ratio);
    for (std::size_t i = 0; i < frame->Cb.size(); ++i) {
      frame->Cb[i] = static_cast<std::uint8_t>(10 * (i + 1));
      frame->Cr[i] = static_cast<std::uint8_t>(i + 1);
    }
    FixedSource src{frame};
    auto r = ToI420(src.Open());
    frames::video::ReadResult first = r->Read();
    ASSERT_TRUE(first.err);
    const auto& img = dynamic_cast<const frames::YCbCr&>(*first.img);
    EXPECT_EQ(img.SubsampleRatio, Sub::k420);
    EXPECT_EQ(img.Y.data(), frame->Y.data());  // luma shared
    if (ratio == Sub::k444) {
      // rows 10 20 30 40 / 50 60 70 80: blocks (10+20+50+60)/4, (30+40+70+80)/4
      EXPECT_EQ(Plane(img.Cb, 2), (std::vector<std::uint8_t>{35, 55}));
      EXPECT_EQ(Plane(img.Cr, 2), (std::vector<std::uint8_t>{3, 5}));  // (1+2+5+6)/4 truncated
    } else {
      // rows 10 20 / 30 40: vertical pairs.
      EXPECT_EQ(Plane(img.Cb, 2), (std::vector<std::uint8_t>{20, 30}));
    }
    const std::uint8_t* chroma = img.Cb.data();
    first.release();
    EXPECT_EQ(ChromaPool::Shared().Size(), 1u);
    frames::video::ReadResult second = r->Read();
    ASSERT_TRUE(second.err);
    EXPECT_EQ(dynamic_cast<const frames::YCbCr&>(*second.img).Cb.data(), chroma);  // the same array again
    EXPECT_EQ(ChromaPool::Shared().Size(), 0u);
    second.release();
  }
}

TEST(ToI420, SteadyStateAllocatesNothing) {
  ChromaPool::Shared().Clear();
  FixedSource src{SolidRGBA(64, 48, 10, 200, 30)};
  auto r = ToI420(src.Open());
  for (int i = 0; i < 2; ++i) r->Read().release();  // warm up: working planes and one pooled array
  g_allocations = 0;
  g_counting = true;
  const std::uint8_t* y_plane = nullptr;
  for (int i = 0; i < 10; ++i) {
    frames::video::ReadResult res = r->Read();
    ASSERT_TRUE(res.err);
    const auto& img = dynamic_cast<const frames::YCbCr&>(*res.img);
    if (y_plane == nullptr) y_plane = img.Y.data();
    EXPECT_EQ(img.Y.data(), y_plane);
    res.release();
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
}

TEST(ImageToYCbCr, GrayWithOffsetRectangleConvertsItsOwnPixels) {
  auto gray = frames::NewGray(frames::Rect(3, 2, 5, 4));
  gray->Pix[gray->PixOffset(3, 2)] = 10;
  gray->Pix[gray->PixOffset(4, 2)] = 20;
  gray->Pix[gray->PixOffset(3, 3)] = 30;
  gray->Pix[gray->PixOffset(4, 3)] = 40;
  frames::YCbCr dst;
  imageToYCbCr(&dst, *gray);
  EXPECT_EQ(dst.Rect, frames::Rect(3, 2, 5, 4));
  EXPECT_EQ(dst.SubsampleRatio, Sub::k444);
  EXPECT_EQ(Plane(dst.Y, 4), (std::vector<std::uint8_t>{10, 20, 30, 40}));
  EXPECT_EQ(Plane(dst.Cb, 4), std::vector<std::uint8_t>(4, 128));
}

TEST(ImageToYCbCr, RelaysOutPlanesThatAreTooShort) {
  // A record left by a 4:2:0 frame: a large Y plane, small chroma planes.
  frames::YCbCr dst = *NewYCbCr(frames::Rect(0, 0, 8, 8), Sub::k420);
  auto rgba = SolidRGBA(4, 4, 255, 255, 255);
  imageToYCbCr(&dst, *rgba);
  ASSERT_GE(dst.Cb.size(), 16u);
  ASSERT_GE(dst.Cr.size(), 16u);
  EXPECT_EQ(Plane(dst.Cr, 16), std::vector<std::uint8_t>(16, 128));
}

TEST(ImageToRGBA, Conversions) {
  auto ycc = NewYCbCr(frames::Rect(0, 0, 2, 1), Sub::k444);
  ycc->Y[0] = 255;
  ycc->Cb[0] = 128;
  ycc->Cr[0] = 128;
  ycc->Y[1] = 255;
  ycc->Cb[1] = 128;
  ycc->Cr[1] = 250;
  frames::RGBA out;
  imageToRGBA(&out, *ycc);
  EXPECT_EQ(out.Stride, 8);
  EXPECT_EQ(Plane(out.Pix, 4), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(out.Pix[4], 255);  // R clamped

  auto src = SolidRGBA(2, 2, 1, 2, 3);
  imageToRGBA(&out, *src);
  EXPECT_TRUE(out.Pix.SharesArrayWith(src->Pix));

  auto alpha = frames::NewAlpha(frames::Rect(0, 0, 1, 1));
  alpha->Pix[0] = 0x80;
  frames::RGBA a;
  imageToRGBA(&a, *alpha);
  EXPECT_EQ(Plane(a.Pix, 4), (std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0x80}));  // premultiplied
}

TEST(I444ToI420, RefusesAShortDestination) {
  auto img = NewYCbCr(frames::Rect(0, 0, 4, 4), Sub::k444);
  auto r = i444ToI420(*img, frames::Bytes(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid image layout");
}

}  // namespace
}  // namespace lumora::mediadevices::conversion

namespace lumora::mediadevices::conversion {
namespace {

TEST(ConversionDeathTest, MissingDestinationStopsTheProcess) {
  auto img = frames::NewGray(frames::Rect(0, 0, 1, 1));
  EXPECT_DEATH(imageToYCbCr(nullptr, *img), "dst can't be nil");
  EXPECT_DEATH(imageToRGBA(nullptr, *img), "dst can't be nil");
}

}  // namespace
}  // namespace lumora::mediadevices::conversion
