#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "mediadevices/frames/bytes.hpp"
#include "mediadevices/frames/image.hpp"

namespace lumora::mediadevices::frames {

// How the chroma planes of a YCbCr image are subsampled: the chroma of one
// sample covers (horizontally x vertically) 1x1 for 4:4:4, 2x1 for 4:2:2,
// 2x2 for 4:2:0, 1x2 for 4:4:0, 4x1 for 4:1:1 and 4x2 for 4:1:0.
enum class YCbCrSubsampleRatio {
  k444,
  k422,
  k420,
  k440,
  k411,
  k410,
};

// "YCbCrSubsampleRatio444", "YCbCrSubsampleRatio422", ... and
// "YCbCrSubsampleRatioUnknown" for a value outside the enumeration.
std::string_view ToString(YCbCrSubsampleRatio ratio);

// Width and height of the chroma planes of an image of `rect`.
struct ChromaSize {
  int Width = 0;
  int Height = 0;
};
ChromaSize ChromaPlaneSize(const Rectangle& rect, YCbCrSubsampleRatio ratio);

// A Y'CbCr image: a full-size luma plane Y (`YStride` bytes a row) and two
// chroma planes Cb and Cr (`CStride` bytes a row) subsampled by
// `SubsampleRatio`; one byte a sample.
class YCbCr final : public Image {
 public:
  YCbCr() = default;
  // A new zeroed image of `rect`: the three planes laid end to end in one
  // array, each view limited to its plane, strides equal to the plane widths.
  // Negative or huge dimensions are a programming error and stop the process.
  YCbCr(const Rectangle& rect, YCbCrSubsampleRatio ratio);

  Rectangle Bounds() const override { return Rect; }
  Color At(int x, int y) const override;
  // Index in Y of the sample of pixel (x, y).
  std::ptrdiff_t YOffset(int x, int y) const;
  // Index in Cb and Cr of the samples of pixel (x, y).
  std::ptrdiff_t COffset(int x, int y) const;

  Bytes Y;
  Bytes Cb;
  Bytes Cr;
  int YStride = 0;
  int CStride = 0;
  YCbCrSubsampleRatio SubsampleRatio = YCbCrSubsampleRatio::k444;
  Rectangle Rect;
};

// A YCbCr image with a non-premultiplied alpha plane A (`AStride` bytes a
// row, full size).
class NYCbCrA final : public Image {
 public:
  NYCbCrA() = default;
  // A new zeroed image: Y, Cb, Cr and A laid end to end in one array.
  NYCbCrA(const Rectangle& rect, YCbCrSubsampleRatio ratio);

  Rectangle Bounds() const override { return Rect; }
  Color At(int x, int y) const override;
  std::ptrdiff_t YOffset(int x, int y) const;
  std::ptrdiff_t COffset(int x, int y) const;
  std::ptrdiff_t AOffset(int x, int y) const;

  Bytes Y;
  Bytes Cb;
  Bytes Cr;
  Bytes A;
  int YStride = 0;
  int CStride = 0;
  int AStride = 0;
  YCbCrSubsampleRatio SubsampleRatio = YCbCrSubsampleRatio::k444;
  Rectangle Rect;
};

inline std::shared_ptr<YCbCr> NewYCbCr(const Rectangle& r, YCbCrSubsampleRatio ratio) {
  return std::make_shared<YCbCr>(r, ratio);
}
inline std::shared_ptr<NYCbCrA> NewNYCbCrA(const Rectangle& r, YCbCrSubsampleRatio ratio) {
  return std::make_shared<NYCbCrA>(r, ratio);
}

// The JFIF full-range conversions between 8-bit R'G'B' and Y'CbCr.
struct YCbCrTriple {
  std::uint8_t Y = 0;
  std::uint8_t Cb = 0;
  std::uint8_t Cr = 0;
  friend bool operator==(const YCbCrTriple&, const YCbCrTriple&) = default;
};
struct RGBTriple {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  friend bool operator==(const RGBTriple&, const RGBTriple&) = default;
};
YCbCrTriple RGBToYCbCr(std::uint8_t r, std::uint8_t g, std::uint8_t b);
RGBTriple YCbCrToRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);
// The 16-bit opaque colour of one Y'CbCr sample triple.
Color YCbCrColor(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);

}  // namespace lumora::mediadevices::frames
