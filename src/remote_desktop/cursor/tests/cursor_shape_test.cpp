#include "remote_desktop/cursor/cursor_shape.hpp"

#include <png.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/crypto/crypto.hpp"

namespace lumora::remote_desktop::cursor {
namespace {

using mediadevices::frames::Rectangle;
using mediadevices::frames::RGBA;
using mediadevices::frames::video::CursorCaptureFrame;

std::vector<std::uint8_t> DecodePng(const std::string& png, int& w, int& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  w = static_cast<int>(image.width);
  h = static_cast<int>(image.height);
  return out;
}

CursorCaptureFrame Shape(int w, int h, int hx = 0, int hy = 0) {
  CursorCaptureFrame f;
  f.ShapeID = "id";
  f.Width = w;
  f.Height = h;
  f.HotspotX = hx;
  f.HotspotY = hy;
  if (w > 0 && h > 0) {
    auto img = std::make_shared<RGBA>(Rectangle{{0, 0}, {w, h}});
    for (std::size_t i = 3; i < img->Pix.size(); i += 4) img->Pix[i] = 255;
    f.Image = img;
  }
  return f;
}

TEST(CursorShape, ThePngHoldsTheColoursWithoutPremultiplication) {
  RGBA img(Rectangle{{0, 0}, {2, 1}});
  // Half-transparent red, premultiplied; then opaque blue.
  const std::uint8_t px[] = {64, 0, 0, 128, 0, 0, 255, 255};
  std::copy(std::begin(px), std::end(px), img.Pix.begin());
  Result<std::string> png = EncodeCursorPng(img);
  ASSERT_TRUE(png.has_value());
  int w = 0, h = 0;
  const std::vector<std::uint8_t> back = DecodePng(*png, w, h);
  ASSERT_EQ(w, 2);
  ASSERT_EQ(h, 1);
  EXPECT_EQ(back, (std::vector<std::uint8_t>{128, 0, 0, 128, 0, 0, 255, 255}));
}

TEST(CursorShape, TheMessageCarriesSizeHotspotAndADataURLOfThePng) {
  std::optional<nlohmann::json> m = encodeRemoteDesktopCursorShape(Shape(3, 4, 1, 2), 2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["version"], 1);
  EXPECT_EQ((*m)["screen"], 2);
  EXPECT_EQ((*m)["shapeId"], "id");
  EXPECT_EQ((*m)["width"], 3);
  EXPECT_EQ((*m)["height"], 4);
  EXPECT_EQ((*m)["hotspotX"], 1);
  EXPECT_EQ((*m)["hotspotY"], 2);
  const std::string url = (*m)["image"];
  ASSERT_TRUE(url.starts_with(kPngDataURLPrefix));
  Result<std::string> png = foundation::crypto::Decode(url.substr(kPngDataURLPrefix.size()));
  ASSERT_TRUE(png.has_value());
  int w = 0, h = 0;
  EXPECT_EQ(DecodePng(*png, w, h).size(), 3u * 4u * 4u);
}

TEST(CursorShape, ShapesOutsideTheLimitsGiveNoMessage) {
  CursorCaptureFrame noId = Shape(2, 2);
  noId.ShapeID.clear();
  CursorCaptureFrame noImage = Shape(2, 2);
  noImage.Image.reset();
  const struct {
    const char* what;
    CursorCaptureFrame frame;
    bool sent;
  } cases[] = {
      {"600 x 32", Shape(600, 32), false},
      {"512 x 512", Shape(512, 512), true},
      {"0 wide", Shape(0, 4), false},
      {"hotspot at the width", Shape(4, 4, 4, 0), false},
      {"negative hotspot", Shape(4, 4, 0, -1), false},
      {"no id", noId, false},
      {"no image", noImage, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encodeRemoteDesktopCursorShape(c.frame, 0).has_value(), c.sent) << c.what;
}

TEST(CursorShape, APngOverTheByteLimitGivesNoMessage) {
  // Noise does not compress: 512 x 512 random pixels make about 1 MiB.
  CursorCaptureFrame f = Shape(512, 512);
  auto img = std::make_shared<RGBA>(Rectangle{{0, 0}, {512, 512}});
  std::mt19937 random(7);
  for (auto& b : img->Pix) b = static_cast<std::uint8_t>(random());
  for (std::size_t i = 3; i < img->Pix.size(); i += 4) img->Pix[i] = 255;
  f.Image = img;
  Result<std::string> png = EncodeCursorPng(*img);
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), kMaxCursorShapePngBytes);
  EXPECT_FALSE(encodeRemoteDesktopCursorShape(f, 0).has_value());
}

}  // namespace
}  // namespace lumora::remote_desktop::cursor
