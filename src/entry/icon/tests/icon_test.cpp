#include "entry/icon/icon.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace lumora::entry::icon {
namespace {

std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The embedded bytes are a whole PNG file (signature, a header of 32 by 32
// pixels first, the end chunk last), not a cut or re-encoded copy.
TEST(ApplicationIconTest, IsAWholePngOf32Pixels) {
  const std::string_view png = ApplicationIcon();
  ASSERT_GT(png.size(), 8u + 25u + 12u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(png, 16), 32u);
  EXPECT_EQ(BigEndian32(png, 20), 32u);
  EXPECT_EQ(png.substr(png.size() - 12), std::string_view("\0\0\0\0IEND\xae\x42\x60\x82", 12));
}

}  // namespace
}  // namespace lumora::entry::icon
