#include "mediadevices/frames/image.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "mediadevices/frames/ycbcr.hpp"

namespace lumora::mediadevices::frames {
namespace {

[[noreturn]] void Stop(const char* what, const Rectangle& r) {
  std::fprintf(stderr, "%s: rectangle (%d,%d)-(%d,%d) has huge or negative dimensions\n", what, r.Min.X,
               r.Min.Y, r.Max.X, r.Max.Y);
  std::abort();
}

// w * h * n as a byte count, or stops the process when it does not fit.
std::size_t PlaneLength(const char* what, const Rectangle& r, long long w, long long h, long long n) {
  constexpr long long kMax = std::numeric_limits<int>::max();
  if (w < 0 || h < 0 || w * n > kMax || (w != 0 && h > std::numeric_limits<long long>::max() / (w * n))) {
    Stop(what, r);
  }
  return static_cast<std::size_t>(w * n * h);
}

std::uint16_t Wide(std::uint8_t v) { return static_cast<std::uint16_t>(v * 0x101); }
std::uint16_t BigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// One 16-bit component of a Y'CbCr to R'G'B' conversion, clamped.
std::uint16_t Clamp16(std::int32_t v) {
  if ((static_cast<std::uint32_t>(v) & 0xff000000u) == 0) return static_cast<std::uint16_t>(v >> 8);
  return static_cast<std::uint16_t>(~(v >> 31) & 0xffff);
}

// One 8-bit component of a conversion working at 16 fractional bits, clamped.
std::uint8_t Clamp8(std::int32_t v) {
  if ((static_cast<std::uint32_t>(v) & 0xff000000u) == 0) return static_cast<std::uint8_t>(v >> 16);
  return static_cast<std::uint8_t>(~(v >> 31));
}

std::ptrdiff_t ChromaOffset(YCbCrSubsampleRatio ratio, const Rectangle& r, int cstride, int x, int y) {
  auto row = [&](int yy, int min_y) { return static_cast<std::ptrdiff_t>(yy - min_y) * cstride; };
  switch (ratio) {
    case YCbCrSubsampleRatio::k422:
      return row(y, r.Min.Y) + (x / 2 - r.Min.X / 2);
    case YCbCrSubsampleRatio::k420:
      return row(y / 2, r.Min.Y / 2) + (x / 2 - r.Min.X / 2);
    case YCbCrSubsampleRatio::k440:
      return row(y / 2, r.Min.Y / 2) + (x - r.Min.X);
    case YCbCrSubsampleRatio::k411:
      return row(y, r.Min.Y) + (x / 4 - r.Min.X / 4);
    case YCbCrSubsampleRatio::k410:
      return row(y / 2, r.Min.Y / 2) + (x / 4 - r.Min.X / 4);
    case YCbCrSubsampleRatio::k444:
      break;
  }
  return row(y, r.Min.Y) + (x - r.Min.X);
}

bool InPlane(const Bytes& plane, std::ptrdiff_t i) {
  return i >= 0 && static_cast<std::size_t>(i) < plane.size();
}

// The planes of a Y'CbCr image of `rect`, laid end to end in one zeroed
// array, with an alpha plane of the luma size after them when asked for.
struct Planes {
  Bytes y, cb, cr, a;
  int y_stride = 0;
  int c_stride = 0;
};
Planes MakePlanes(const char* what, const Rectangle& rect, YCbCrSubsampleRatio ratio, bool with_alpha) {
  ChromaSize c = ChromaPlaneSize(rect, ratio);
  std::size_t ylen = PlaneLength(what, rect, rect.Dx(), rect.Dy(), 1);
  std::size_t clen = PlaneLength(what, rect, c.Width, c.Height, 1);
  std::size_t i0 = ylen;
  std::size_t i1 = i0 + clen;
  std::size_t i2 = i1 + clen;
  std::size_t i3 = with_alpha ? i2 + ylen : i2;
  Bytes b(i3);
  Planes p;
  p.y = b.Slice(0, i0, i0);
  p.cb = b.Slice(i0, i1, i1);
  p.cr = b.Slice(i1, i2, i2);
  if (with_alpha) p.a = b.Slice(i2, i3, i3);
  p.y_stride = rect.Dx();
  p.c_stride = c.Width;
  return p;
}

}  // namespace

Rectangle Rect(int x0, int y0, int x1, int y1) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  return Rectangle{Point{x0, y0}, Point{x1, y1}};
}

std::size_t PixelArrayLength(const Rectangle& rect, int bytes_per_pixel) {
  return PlaneLength("PixelArrayLength", rect, rect.Dx(), rect.Dy(), bytes_per_pixel);
}

Bytes NewPixelArray(const Rectangle& rect, int bytes_per_pixel, int& stride) {
  std::size_t n = PixelArrayLength(rect, bytes_per_pixel);
  stride = rect.Dx() * bytes_per_pixel;
  return Bytes(n);
}

Color RGBA::At(int x, int y) const {
  const std::uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  return {Wide(p[0]), Wide(p[1]), Wide(p[2]), Wide(p[3])};
}

Color NRGBA::At(int x, int y) const {
  const std::uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  std::uint32_t a = p[3];
  auto mul = [a](std::uint8_t v) { return static_cast<std::uint16_t>(std::uint32_t{Wide(v)} * a / 0xff); };
  return {mul(p[0]), mul(p[1]), mul(p[2]), Wide(p[3])};
}

Color RGBA64::At(int x, int y) const {
  const std::uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  return {BigEndian16(p), BigEndian16(p + 2), BigEndian16(p + 4), BigEndian16(p + 6)};
}

Color NRGBA64::At(int x, int y) const {
  const std::uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  std::uint32_t a = BigEndian16(p + 6);
  auto mul = [a](const std::uint8_t* q) { return static_cast<std::uint16_t>(BigEndian16(q) * a / 0xffff); };
  return {mul(p), mul(p + 2), mul(p + 4), static_cast<std::uint16_t>(a)};
}

Color Gray::At(int x, int y) const {
  const std::uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  std::uint16_t v = Wide(p[0]);
  return {v, v, v, 0xffff};
}

Color Gray16::At(int x, int y) const {
  const std::uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  std::uint16_t v = BigEndian16(p);
  return {v, v, v, 0xffff};
}

Color Alpha::At(int x, int y) const {
  const std::uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  std::uint16_t v = Wide(p[0]);
  return {v, v, v, v};
}

Color Alpha16::At(int x, int y) const {
  const std::uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  std::uint16_t v = BigEndian16(p);
  return {v, v, v, v};
}

Color CMYK::At(int x, int y) const {
  const std::uint8_t* p = PixelAt(x, y);
  if (p == nullptr) return {};
  std::uint32_t w = 0xffff - std::uint32_t{Wide(p[3])};
  auto ink = [w](std::uint8_t v) {
    return static_cast<std::uint16_t>((0xffff - std::uint32_t{Wide(v)}) * w / 0xffff);
  };
  return {ink(p[0]), ink(p[1]), ink(p[2]), 0xffff};
}

std::string_view ToString(YCbCrSubsampleRatio ratio) {
  switch (ratio) {
    case YCbCrSubsampleRatio::k444:
      return "YCbCrSubsampleRatio444";
    case YCbCrSubsampleRatio::k422:
      return "YCbCrSubsampleRatio422";
    case YCbCrSubsampleRatio::k420:
      return "YCbCrSubsampleRatio420";
    case YCbCrSubsampleRatio::k440:
      return "YCbCrSubsampleRatio440";
    case YCbCrSubsampleRatio::k411:
      return "YCbCrSubsampleRatio411";
    case YCbCrSubsampleRatio::k410:
      return "YCbCrSubsampleRatio410";
  }
  return "YCbCrSubsampleRatioUnknown";
}

ChromaSize ChromaPlaneSize(const Rectangle& r, YCbCrSubsampleRatio ratio) {
  int w = r.Dx();
  int h = r.Dy();
  int half_w = (r.Max.X + 1) / 2 - r.Min.X / 2;
  int half_h = (r.Max.Y + 1) / 2 - r.Min.Y / 2;
  int quarter_w = (r.Max.X + 3) / 4 - r.Min.X / 4;
  switch (ratio) {
    case YCbCrSubsampleRatio::k422:
      return {half_w, h};
    case YCbCrSubsampleRatio::k420:
      return {half_w, half_h};
    case YCbCrSubsampleRatio::k440:
      return {w, half_h};
    case YCbCrSubsampleRatio::k411:
      return {quarter_w, h};
    case YCbCrSubsampleRatio::k410:
      return {quarter_w, half_h};
    case YCbCrSubsampleRatio::k444:
      break;
  }
  return {w, h};
}

YCbCr::YCbCr(const Rectangle& rect, YCbCrSubsampleRatio ratio) : SubsampleRatio(ratio), Rect(rect) {
  Planes p = MakePlanes("NewYCbCr", rect, ratio, false);
  Y = std::move(p.y);
  Cb = std::move(p.cb);
  Cr = std::move(p.cr);
  YStride = p.y_stride;
  CStride = p.c_stride;
}

std::ptrdiff_t YCbCr::YOffset(int x, int y) const {
  return static_cast<std::ptrdiff_t>(y - Rect.Min.Y) * YStride + (x - Rect.Min.X);
}

std::ptrdiff_t YCbCr::COffset(int x, int y) const {
  return ChromaOffset(SubsampleRatio, Rect, CStride, x, y);
}

Color YCbCr::At(int x, int y) const {
  if (!Rect.Contains(Pt(x, y))) return {};
  std::ptrdiff_t yi = YOffset(x, y);
  std::ptrdiff_t ci = COffset(x, y);
  if (!InPlane(Y, yi) || !InPlane(Cb, ci) || !InPlane(Cr, ci)) return {};
  return YCbCrColor(Y[yi], Cb[ci], Cr[ci]);
}

NYCbCrA::NYCbCrA(const Rectangle& rect, YCbCrSubsampleRatio ratio) : SubsampleRatio(ratio), Rect(rect) {
  Planes p = MakePlanes("NewNYCbCrA", rect, ratio, true);
  Y = std::move(p.y);
  Cb = std::move(p.cb);
  Cr = std::move(p.cr);
  A = std::move(p.a);
  YStride = p.y_stride;
  CStride = p.c_stride;
  AStride = p.y_stride;
}

std::ptrdiff_t NYCbCrA::YOffset(int x, int y) const {
  return static_cast<std::ptrdiff_t>(y - Rect.Min.Y) * YStride + (x - Rect.Min.X);
}

std::ptrdiff_t NYCbCrA::COffset(int x, int y) const {
  return ChromaOffset(SubsampleRatio, Rect, CStride, x, y);
}

std::ptrdiff_t NYCbCrA::AOffset(int x, int y) const {
  return static_cast<std::ptrdiff_t>(y - Rect.Min.Y) * AStride + (x - Rect.Min.X);
}

Color NYCbCrA::At(int x, int y) const {
  if (!Rect.Contains(Pt(x, y))) return {};
  std::ptrdiff_t yi = YOffset(x, y);
  std::ptrdiff_t ci = COffset(x, y);
  std::ptrdiff_t ai = AOffset(x, y);
  if (!InPlane(Y, yi) || !InPlane(Cb, ci) || !InPlane(Cr, ci) || !InPlane(A, ai)) return {};
  Color c = YCbCrColor(Y[yi], Cb[ci], Cr[ci]);
  std::uint32_t a = Wide(A[ai]);
  auto mul = [a](std::uint16_t v) { return static_cast<std::uint16_t>(std::uint32_t{v} * a / 0xffff); };
  return {mul(c.R), mul(c.G), mul(c.B), static_cast<std::uint16_t>(a)};
}

YCbCrTriple RGBToYCbCr(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::int32_t r1 = r;
  std::int32_t g1 = g;
  std::int32_t b1 = b;
  std::int32_t yy = (19595 * r1 + 38470 * g1 + 7471 * b1 + (1 << 15)) >> 16;
  std::int32_t cb = -11056 * r1 - 21712 * g1 + 32768 * b1 + (257 << 15);
  std::int32_t cr = 32768 * r1 - 27440 * g1 - 5328 * b1 + (257 << 15);
  return {static_cast<std::uint8_t>(yy), Clamp8(cb), Clamp8(cr)};
}

RGBTriple YCbCrToRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  std::int32_t yy1 = std::int32_t{y} * 0x10101;
  std::int32_t cb1 = std::int32_t{cb} - 128;
  std::int32_t cr1 = std::int32_t{cr} - 128;
  return {Clamp8(yy1 + 91881 * cr1), Clamp8(yy1 - 22554 * cb1 - 46802 * cr1), Clamp8(yy1 + 116130 * cb1)};
}

Color YCbCrColor(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  std::int32_t yy1 = std::int32_t{y} * 0x10101;
  std::int32_t cb1 = std::int32_t{cb} - 128;
  std::int32_t cr1 = std::int32_t{cr} - 128;
  return {Clamp16(yy1 + 91881 * cr1), Clamp16(yy1 - 22554 * cb1 - 46802 * cr1), Clamp16(yy1 + 116130 * cb1),
          0xffff};
}

}  // namespace lumora::mediadevices::frames
