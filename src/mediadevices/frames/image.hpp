#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "mediadevices/frames/bytes.hpp"

// The in-tree image library of the media pipeline: points, rectangles,
// 16-bit colours and the image kinds that frames travel in. Capture
// produces RGBA images; the encoder consumes YCbCr 4:2:0 (ycbcr.hpp).
namespace lumora::mediadevices::frames {

struct Point {
  int X = 0;
  int Y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

inline Point Pt(int x, int y) { return Point{x, y}; }

// The points with Min.X <= x < Max.X and Min.Y <= y < Max.Y.
struct Rectangle {
  Point Min;
  Point Max;

  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  // True when the rectangle holds no point.
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  bool Contains(Point p) const { return Min.X <= p.X && p.X < Max.X && Min.Y <= p.Y && p.Y < Max.Y; }

  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// The rectangle between the two corners, whichever order they come in.
Rectangle Rect(int x0, int y0, int x1, int y1);

// A colour as 16-bit components with R, G and B premultiplied by A.
struct Color {
  std::uint16_t R = 0;
  std::uint16_t G = 0;
  std::uint16_t B = 0;
  std::uint16_t A = 0;

  friend bool operator==(const Color&, const Color&) = default;
};

// An image: a rectangle and the colour of each of its pixels. The concrete
// kinds below are final, so a dynamic_cast to one of them is an exact test
// of the kind.
class Image {
 public:
  virtual ~Image() = default;
  virtual Rectangle Bounds() const = 0;
  // The colour of the pixel at (x, y); a point outside Bounds() gives the
  // transparent colour {0, 0, 0, 0}.
  virtual Color At(int x, int y) const = 0;
};

// Images travel through readers as shared, read-only objects.
using ImagePtr = std::shared_ptr<const Image>;

// The byte length of the pixels of `rect` at `bytes_per_pixel` bytes a pixel
// with rows packed end to end. Negative or huge dimensions are a
// programming error and stop the process.
std::size_t PixelArrayLength(const Rectangle& rect, int bytes_per_pixel);

// A zeroed pixel array of PixelArrayLength bytes; sets `stride` to the
// packed row length.
Bytes NewPixelArray(const Rectangle& rect, int bytes_per_pixel, int& stride);

// The common part of the kinds with one interleaved pixel array: `Pix` holds
// the rows of `Rect`, `Stride` bytes apart, `kBytesPerPixel` bytes a pixel.
template <int kBytes>
class PackedImage : public Image {
 public:
  static constexpr int kBytesPerPixel = kBytes;

  PackedImage() = default;
  // An image over an existing pixel array.
  PackedImage(Bytes pix, int stride, Rectangle rect) : Pix(std::move(pix)), Stride(stride), Rect(rect) {}
  // A new zeroed image of `rect`, rows packed end to end. Negative or huge
  // dimensions are a programming error and stop the process.
  explicit PackedImage(const Rectangle& rect) : Rect(rect) { Pix = NewPixelArray(rect, kBytes, Stride); }

  Rectangle Bounds() const final { return Rect; }
  // Index in Pix of the first byte of pixel (x, y).
  std::ptrdiff_t PixOffset(int x, int y) const {
    return static_cast<std::ptrdiff_t>(y - Rect.Min.Y) * Stride +
           static_cast<std::ptrdiff_t>(x - Rect.Min.X) * kBytes;
  }

  Bytes Pix;
  int Stride = 0;
  Rectangle Rect;

 protected:
  // The first byte of pixel (x, y), or null when the point is outside the
  // rectangle or the pixel array.
  const std::uint8_t* PixelAt(int x, int y) const {
    if (!Rect.Contains(Pt(x, y))) return nullptr;
    std::ptrdiff_t i = PixOffset(x, y);
    if (i < 0 || static_cast<std::size_t>(i) + kBytes > Pix.size()) return nullptr;
    return Pix.data() + i;
  }
};

// 4 bytes a pixel: R, G, B, A, colour premultiplied by alpha.
class RGBA final : public PackedImage<4> {
 public:
  using PackedImage::PackedImage;
  RGBA() = default;
  Color At(int x, int y) const override;
};

// 4 bytes a pixel: R, G, B, A, colour not premultiplied.
class NRGBA final : public PackedImage<4> {
 public:
  using PackedImage::PackedImage;
  NRGBA() = default;
  Color At(int x, int y) const override;
};

// 8 bytes a pixel: big-endian 16-bit R, G, B, A, premultiplied.
class RGBA64 final : public PackedImage<8> {
 public:
  using PackedImage::PackedImage;
  RGBA64() = default;
  Color At(int x, int y) const override;
};

// 8 bytes a pixel: big-endian 16-bit R, G, B, A, not premultiplied.
class NRGBA64 final : public PackedImage<8> {
 public:
  using PackedImage::PackedImage;
  NRGBA64() = default;
  Color At(int x, int y) const override;
};

// 1 byte a pixel: grey level, opaque.
class Gray final : public PackedImage<1> {
 public:
  using PackedImage::PackedImage;
  Gray() = default;
  Color At(int x, int y) const override;
};

// 2 bytes a pixel: big-endian 16-bit grey level, opaque.
class Gray16 final : public PackedImage<2> {
 public:
  using PackedImage::PackedImage;
  Gray16() = default;
  Color At(int x, int y) const override;
};

// 1 byte a pixel: alpha only.
class Alpha final : public PackedImage<1> {
 public:
  using PackedImage::PackedImage;
  Alpha() = default;
  Color At(int x, int y) const override;
};

// 2 bytes a pixel: big-endian 16-bit alpha only.
class Alpha16 final : public PackedImage<2> {
 public:
  using PackedImage::PackedImage;
  Alpha16() = default;
  Color At(int x, int y) const override;
};

// 4 bytes a pixel: C, M, Y, K, opaque.
class CMYK final : public PackedImage<4> {
 public:
  using PackedImage::PackedImage;
  CMYK() = default;
  Color At(int x, int y) const override;
};

inline std::shared_ptr<RGBA> NewRGBA(const Rectangle& r) { return std::make_shared<RGBA>(r); }
inline std::shared_ptr<NRGBA> NewNRGBA(const Rectangle& r) { return std::make_shared<NRGBA>(r); }
inline std::shared_ptr<RGBA64> NewRGBA64(const Rectangle& r) { return std::make_shared<RGBA64>(r); }
inline std::shared_ptr<NRGBA64> NewNRGBA64(const Rectangle& r) { return std::make_shared<NRGBA64>(r); }
inline std::shared_ptr<Gray> NewGray(const Rectangle& r) { return std::make_shared<Gray>(r); }
inline std::shared_ptr<Gray16> NewGray16(const Rectangle& r) { return std::make_shared<Gray16>(r); }
inline std::shared_ptr<Alpha> NewAlpha(const Rectangle& r) { return std::make_shared<Alpha>(r); }
inline std::shared_ptr<Alpha16> NewAlpha16(const Rectangle& r) { return std::make_shared<Alpha16>(r); }
inline std::shared_ptr<CMYK> NewCMYK(const Rectangle& r) { return std::make_shared<CMYK>(r); }

}  // namespace lumora::mediadevices::frames
