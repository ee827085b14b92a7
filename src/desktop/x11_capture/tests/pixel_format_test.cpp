#include "desktop/x11_capture/pixel_format.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::desktop::x11_capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PixelFormat, FromMasks) {
  EXPECT_EQ(PixelFormatFromMasks(0xFF0000, 0x00FF00, 0x0000FF), PixelFormat::kBGR24);
  EXPECT_EQ(PixelFormatFromMasks(0x0000FF, 0x00FF00, 0xFF0000), PixelFormat::kRGB24);
  EXPECT_EQ(PixelFormatFromMasks(0xF800, 0x07E0, 0x001F), PixelFormat::kBGR16);
  EXPECT_EQ(PixelFormatFromMasks(0x001F, 0x07E0, 0xF800), PixelFormat::kRGB16);
  EXPECT_FALSE(PixelFormatFromMasks(0x7C00, 0x03E0, 0x001F).has_value());  // 15-bit
  EXPECT_FALSE(PixelFormatFromMasks(0, 0, 0).has_value());
}

// Three pixels: an odd count, so the trailing single pixel is converted too.
TEST(PixelFormat, ConvertsEveryPixelOfEachFormat) {
  struct Case {
    const char* name;
    PixelFormat format;
    Bytes src;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"BGR24",
       PixelFormat::kBGR24,
       {0x30, 0x20, 0x10, 0x00, 0xFF, 0x00, 0x00, 0x7F, 0x01, 0x02, 0x03, 0x04},
       {0x10, 0x20, 0x30, 255, 0x00, 0x00, 0xFF, 255, 0x03, 0x02, 0x01, 255}},
      {"RGB24 copied as it is",
       PixelFormat::kRGB24,
       {0x30, 0x20, 0x10, 0x00, 0xFF, 0x00, 0x00, 0x7F, 0x01, 0x02, 0x03, 0x04},
       {0x30, 0x20, 0x10, 0x00, 0xFF, 0x00, 0x00, 0x7F, 0x01, 0x02, 0x03, 0x04}},
      {"BGR16",
       PixelFormat::kBGR16,
       {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00},
       {248, 0, 0, 255, 0, 252, 0, 255, 0, 0, 248, 255}},
      {"RGB16",
       PixelFormat::kRGB16,
       {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00},
       {0, 0, 248, 255, 0, 252, 0, 255, 248, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    Bytes dst(12, 0xAA);
    ConvertToRGBA(c.format, dst.data(), c.src.data(), 3, 1, c.src.size());
    EXPECT_EQ(dst, c.want) << c.name;
  }
}

// The 16-bit values of a 3 x 3 image with padded rows (X pads each row to
// 32 bits): every row starts at its own stride, nothing of the pad leaks in.
TEST(PixelFormat, FollowsTheRowStride) {
  const std::size_t stride = 8;  // 3 pixels = 6 bytes, padded to 8
  Bytes src(stride * 3, 0x55);
  const std::uint16_t values[3] = {0xF800, 0x07E0, 0x001F};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      const std::uint16_t v = values[(x + y) % 3];
      src[y * stride + 2 * x] = static_cast<std::uint8_t>(v);
      src[y * stride + 2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  Bytes dst(4 * 9, 0);
  ConvertToRGBA(PixelFormat::kBGR16, dst.data(), src.data(), 3, 3, stride);
  const Bytes red = {248, 0, 0, 255}, green = {0, 252, 0, 255}, blue = {0, 0, 248, 255};
  const Bytes* want[3] = {&red, &green, &blue};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      const Bytes got(dst.begin() + 4 * (3 * y + x), dst.begin() + 4 * (3 * y + x) + 4);
      EXPECT_EQ(got, *want[(x + y) % 3]) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace lumora::desktop::x11_capture
