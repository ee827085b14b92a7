#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/icon/icon.hpp"

namespace lumora::entry::icon {
namespace {

constexpr Color kWhite = kBadgeLabelColor;

Image Badge(int incoming, int outgoing) {
  auto png = WithConnections(incoming, outgoing);
  EXPECT_TRUE(png) << png.error().message();
  if (!png) return {};
  auto image = DecodePNG(*png);
  EXPECT_TRUE(image) << image.error().message();
  return image ? *image : Image{};
}

// A label pixel of the doubled 7x13 font: cell column `col`, row `row` of
// the character at `index` of a label `chars` long.
Color LabelPixel(const Image& badge, int chars, int index, int col, int row) {
  const int x0 = kBadgeCentre - 7 * chars;
  return badge.At(x0 + 2 * (7 * index + col), 33 + 2 * row);
}

// The tray's icon is the interface's 192-pixel application icon with its
// alpha channel.
TEST(TrayIconTest, DataIsTheIconOf192Pixels) {
  auto image = DecodePNG(Data());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 192);
  EXPECT_EQ(image->height, 192);
  EXPECT_EQ(image->At(0, 0).a, 0);  // outside the rounded tile
  EXPECT_EQ(image->At(96, 96).a, 255);
}

TEST(ConnectionBadgeTest, NoSessionsGiveThePlainIcon) {
  for (auto [in, out] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 0}, {0, -3}, {-2, -2}}) {
    auto png = WithConnections(in, out);
    ASSERT_TRUE(png);
    EXPECT_EQ(*png, Data()) << in << "," << out;
  }
}

TEST(ConnectionBadgeTest, ThreeIncomingDrawAnOrangeBrownDiscWithTheLabelThree) {
  const Image badge = Badge(3, 0);
  ASSERT_EQ(badge.width, kBadgeIconSize);
  ASSERT_EQ(badge.height, kBadgeIconSize);
  // Inside the ring, clear of the label: both sides of the split line.
  EXPECT_EQ(badge.At(34, 46), IncomingBadgeColor);
  EXPECT_EQ(badge.At(58, 46), IncomingBadgeColor);
  EXPECT_EQ(badge.At(46, 31), IncomingBadgeColor);
  // The "3": its top bar, its middle and its bowl's bottom; the hole
  // beside the bar's end shows the disc.
  for (int col = 1; col <= 5; ++col) EXPECT_EQ(LabelPixel(badge, 1, 0, col, 2), kWhite) << col;
  EXPECT_EQ(LabelPixel(badge, 1, 0, 3, 6), kWhite);
  EXPECT_EQ(LabelPixel(badge, 1, 0, 2, 10), kWhite);
  EXPECT_EQ(LabelPixel(badge, 1, 0, 1, 4), IncomingBadgeColor);
  // Doubled: the pixel right of and below a label pixel is white too.
  EXPECT_EQ(badge.At(39 + 2 + 1, 33 + 4 + 1), kWhite);
}

TEST(ConnectionBadgeTest, TheRingSurroundsTheDisc) {
  const Image badge = Badge(1, 0);
  // Squared distances 256 and 289: ring; 290: outside, the scaled icon.
  EXPECT_EQ(badge.At(46 + 16, 46), kBadgeRingColor);
  EXPECT_EQ(badge.At(46, 46 + 17), kBadgeRingColor);
  EXPECT_EQ(badge.At(46 - 17, 46), kBadgeRingColor);
  EXPECT_EQ(badge.At(46 - 15, 46), IncomingBadgeColor);
  EXPECT_NE(badge.At(46 - 17, 46 - 1), kBadgeRingColor);
  EXPECT_NE(badge.At(28, 28), kBadgeRingColor);
}

TEST(ConnectionBadgeTest, DirectionsAndLabels) {
  struct Case {
    int incoming, outgoing;
    Color left, right;
    std::string label;
  };
  const std::vector<Case> cases = {
      {0, 2, OutgoingBadgeColor, OutgoingBadgeColor, "2"},
      {1, 1, IncomingBadgeColor, OutgoingBadgeColor, "2"},
      {5, -4, IncomingBadgeColor, IncomingBadgeColor, "5"},
      {12, 0, IncomingBadgeColor, IncomingBadgeColor, "9+"},
      {4, 6, IncomingBadgeColor, OutgoingBadgeColor, "9+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.incoming << "," << c.outgoing);
    const Image badge = Badge(c.incoming, c.outgoing);
    ASSERT_EQ(badge.width, kBadgeIconSize);
    // Row 32 lies above the label: x = 45 is the last of the left half.
    EXPECT_EQ(badge.At(45, 32), c.left);
    EXPECT_EQ(badge.At(46, 32), c.right);
    const int chars = static_cast<int>(c.label.size());
    if (c.label == "9+") {
      // The 9's top, and the plus's bar and stem in the second cell.
      EXPECT_EQ(LabelPixel(badge, 2, 0, 3, 2), kWhite);
      EXPECT_EQ(LabelPixel(badge, 2, 1, 1, 7), kWhite);
      EXPECT_EQ(LabelPixel(badge, 2, 1, 3, 5), kWhite);
      EXPECT_NE(LabelPixel(badge, 2, 1, 1, 5), kWhite);
    } else {
      // Both labels are "2" or "5": the top row holds white either way.
      EXPECT_EQ(LabelPixel(badge, chars, 0, 2, 2), kWhite);
    }
  }
}

TEST(ConnectionBadgeTest, ScalingKeepsAFlatImageFlat) {
  Image flat;
  flat.width = 8;
  flat.height = 8;
  flat.rgba.assign(8 * 8 * 4, '\0');
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) flat.Set(x, y, {10, 200, 30, 255});
  for (int size : {3, 8, 20}) {
    const Image scaled = ScaleCatmullRom(flat, size, size);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) ASSERT_EQ(scaled.At(x, y), (Color{10, 200, 30, 255})) << size;
  }
}

TEST(ConnectionBadgeTest, BrokenPngIsAnError) { EXPECT_FALSE(DecodePNG("not a png")); }

}  // namespace
}  // namespace lumora::entry::icon
