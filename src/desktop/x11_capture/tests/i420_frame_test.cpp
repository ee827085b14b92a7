#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/x11_capture/cursor_state_reader.hpp"
#include "desktop/x11_capture/pixel_format.hpp"
#include "mediadevices/conversion/kernels.hpp"

namespace lumora::desktop::x11_capture {
namespace {

namespace video = mediadevices::frames::video;
using mediadevices::conversion::ChromaHeight420;
using mediadevices::conversion::ChromaWidth420;
using mediadevices::frames::Pt;
using mediadevices::frames::Rect;
using Bytes = std::vector<std::uint8_t>;

// A pointer with a random half-transparent shape, or none (the synthetic
// arrow is drawn at `location` then).
class RandomPointer final : public PointerSource {
 public:
  RandomPointer(std::mt19937& rng, int x, int y, bool shaped) : location_(Pt(x, y)), shaped_(shaped) {
    for (auto& p : pixels_) {
      const unsigned a = rng() % 256;
      // Premultiplied: no colour above alpha.
      const unsigned r = a == 0 ? 0 : rng() % (a + 1);
      const unsigned g = a == 0 ? 0 : rng() % (a + 1);
      const unsigned b = a == 0 ? 0 : rng() % (a + 1);
      p = a << 24 | r << 16 | g << 8 | b;
    }
    image_ = x11_pointer::CursorImage{
        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), kW, kH, 3, 5, 7, pixels_};
  }
  Status UpdateCursor() override {
    if (!shaped_) return Fail("no cursor image");
    cursor_.Apply(image_);
    return Ok();
  }
  x11_pointer::Cursor& Cursor() override { return cursor_; }
  Result<Point> Location() override { return location_; }

 private:
  static constexpr int kW = 13;
  static constexpr int kH = 19;
  std::vector<unsigned long> pixels_ = std::vector<unsigned long>(kW * kH);  // NOLINT(google-runtime-int)
  x11_pointer::CursorImage image_;
  x11_pointer::Cursor cursor_;
  Point location_;
  bool shaped_;
};

struct Planes {
  Bytes y, cb, cr;
  bool operator==(const Planes&) const = default;
};

Planes NewPlanes(int w, int h) {
  const std::size_t c = static_cast<std::size_t>(ChromaWidth420(w)) * ChromaHeight420(h);
  return {Bytes(static_cast<std::size_t>(w) * h, 1), Bytes(c, 2), Bytes(c, 3)};
}

// Today's two steps: the whole X image to RGBA, the pointer drawn into it,
// then the encoder's conversion of the RGBA frame.
Planes TwoStep(PixelFormat format, const Bytes& x, std::size_t stride, int w, int h, PointerSource& pointer,
               const Rectangle& bounds, std::vector<video::CursorCaptureState>& states) {
  RGBA frame(Rect(0, 0, w, h));
  ConvertToRGBA(format, frame.Pix.data(), x.data(), w, h, stride);
  CursorStateReader reader([](CursorStateReader&) { return video::ReadResult{}; });
  reader.SetCursorStateHandler([&](const video::CursorCaptureState& s) { states.push_back(s); });
  reader.CaptureCursor(frame, bounds, pointer);
  Planes out = NewPlanes(w, h);
  mediadevices::conversion::RGBAToI420(out.y.data(), w, out.cb.data(), out.cr.data(), ChromaWidth420(w),
                                       frame.Pix.data(), frame.Stride, w, h);
  return out;
}

// The one pass: straight from the X image, the pointer drawn into a copy of
// its own area only.
Planes OnePass(PixelFormat format, const Bytes& x, std::size_t stride, int w, int h, PointerSource& pointer,
               const Rectangle& bounds, std::vector<video::CursorCaptureState>& states) {
  RGBA patch;
  XImageCanvas canvas(patch, format, x.data(), stride, Rect(0, 0, w, h));
  CursorStateReader reader([](CursorStateReader&) { return video::ReadResult{}; });
  reader.SetCursorStateHandler([&](const video::CursorCaptureState& s) { states.push_back(s); });
  reader.CaptureCursor(canvas, Rect(0, 0, w, h), bounds, pointer);
  Planes out = NewPlanes(w, h);
  std::vector<std::uint8_t> scratch;
  ConvertToI420(format, x.data(), stride, w, h, canvas.Drawn(),
                I420Planes{out.y.data(), w, out.cb.data(), out.cr.data(), ChromaWidth420(w)}, scratch);
  return out;
}

// Random X images of both depths (and both channel orders), odd and even
// sizes, padded rows, with the pointer on every edge and corner, inside,
// outside, and drawn as the synthetic arrow: the one pass gives the two
// steps' samples exactly, and the same pointer state.
TEST(I420Frame, OnePassEqualsRGBAThenI420) {
  std::mt19937 rng(20261217);
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{37, 23}, {64, 34}, {5, 3}, {1, 1}, {70, 1}, {2, 9}};
  const PixelFormat formats[] = {PixelFormat::kBGR24, PixelFormat::kRGB24, PixelFormat::kBGR16,
                                 PixelFormat::kRGB16};
  int cases = 0;
  for (const PixelFormat format : formats) {
    for (const Size s : sizes) {
      const std::size_t stride = static_cast<std::size_t>(BytesPerPixel(format)) * s.w + 4 * (rng() % 3);
      Bytes x(stride * s.h);
      for (auto& b : x) b = static_cast<std::uint8_t>(rng());
      // Hotspot (3, 5), 13 x 19: positions that put the shape across each
      // edge and corner, inside and wholly outside.
      const std::vector<Point> spots = {Pt(0, 0),
                                        Pt(s.w, s.h),
                                        Pt(s.w / 2, 0),
                                        Pt(0, s.h / 2),
                                        Pt(s.w - 1, s.h / 2),
                                        Pt(s.w / 2, s.h - 1),
                                        Pt(s.w / 2, s.h / 2),
                                        Pt(-20, -30),
                                        Pt(s.w + 12, 2),
                                        Pt(-5, s.h + 3)};
      // The desktop rectangle the frame shows need not start at 0, 0.
      const Rectangle bounds = Rect(100, 50, 100 + s.w, 50 + s.h);
      for (const Point p : spots) {
        for (const bool shaped : {true, false}) {
          RandomPointer pointer(rng, bounds.Min.X + p.X, bounds.Min.Y + p.Y, shaped);
          std::vector<video::CursorCaptureState> old_states, new_states;
          const Planes want = TwoStep(format, x, stride, s.w, s.h, pointer, bounds, old_states);
          const Planes got = OnePass(format, x, stride, s.w, s.h, pointer, bounds, new_states);
          const std::string what = "format " + std::to_string(static_cast<int>(format)) + ", " +
                                   std::to_string(s.w) + "x" + std::to_string(s.h) + ", pointer at " +
                                   std::to_string(p.X) + "," + std::to_string(p.Y) +
                                   (shaped ? "" : " (arrow)");
          EXPECT_EQ(got.y, want.y) << what;
          EXPECT_EQ(got.cb, want.cb) << what;
          EXPECT_EQ(got.cr, want.cr) << what;
          EXPECT_EQ(new_states, old_states) << what;
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 4 * 6 * 10 * 2);
}

// A frame with no pointer drawn (separate cursor) converts the X pixels
// alone, and a canvas area outside the frame is no overlay.
TEST(I420Frame, NoOverlayOutsideTheFrame) {
  RGBA patch;
  Bytes x(4 * 8 * 4, 0x40);
  XImageCanvas canvas(patch, PixelFormat::kBGR24, x.data(), 32, Rect(0, 0, 8, 4));
  EXPECT_EQ(canvas.Drawn(), nullptr);
  RGBA& area = canvas.Area(Rect(20, 20, 30, 30));
  EXPECT_TRUE(area.Rect.Empty());
  EXPECT_EQ(canvas.Drawn(), nullptr);
  RGBA& inside = canvas.Area(Rect(-2, 1, 3, 9));
  EXPECT_EQ(inside.Rect, Rect(0, 1, 3, 4));
  EXPECT_EQ(inside.Pix.size(), 4u * 3 * 3);
  EXPECT_EQ(canvas.Drawn(), &patch);
}

}  // namespace
}  // namespace lumora::desktop::x11_capture
