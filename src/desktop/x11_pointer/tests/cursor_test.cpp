#include "desktop/x11_pointer/cursor.hpp"

#include <chrono>
#include <string>
#include <vector>

// GoogleTest before Xlib: Xlib defines macros such as None.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
// Xlib's Status macro would hide ours.
#undef Status

#include "desktop/x11_geometry/x_error.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::desktop::x11_pointer {
namespace {

using mediadevices::frames::Point;
using mediadevices::frames::Rect;

// A w x h shape of one premultiplied ARGB value.
std::vector<unsigned long> Solid(int w, int h, unsigned long argb) {  // NOLINT(google-runtime-int)
  return std::vector<unsigned long>(static_cast<std::size_t>(w) * h, argb);
}

CursorImage ImageOf(const std::vector<unsigned long>& px, int w, int h, std::uint64_t serial, int x = 10,
                    int y = 20) {
  CursorImage img;
  img.x = static_cast<std::int16_t>(x);
  img.y = static_cast<std::int16_t>(y);
  img.width = static_cast<std::uint16_t>(w);
  img.height = static_cast<std::uint16_t>(h);
  img.xhot = 1;
  img.yhot = 2;
  img.serial = serial;
  img.pixels = px;
  return img;
}

std::vector<std::uint8_t> PixelAt(const RGBA& img, int x, int y) {
  const auto* p = img.Pix.data() + img.PixOffset(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(Cursor, ConvertsPremultipliedArgbToRgba) {
  // Half-transparent red, opaque blue.
  const std::vector<unsigned long> px = {0x80800000UL, 0xff0000ffUL};
  Cursor c;
  c.Apply(ImageOf(px, 2, 1, 7));
  ASSERT_TRUE(c.Img);
  EXPECT_EQ(c.Img->Rect, Rect(0, 0, 2, 1));
  EXPECT_EQ(PixelAt(*c.Img, 0, 0), (std::vector<std::uint8_t>{128, 0, 0, 128}));
  EXPECT_EQ(PixelAt(*c.Img, 1, 0), (std::vector<std::uint8_t>{0, 0, 255, 255}));
  EXPECT_TRUE(c.Visible);
  EXPECT_EQ(c.X, 10);
  EXPECT_EQ(c.Y, 20);
  EXPECT_EQ(c.HotspotX, 1);
  EXPECT_EQ(c.HotspotY, 2);
}

TEST(Cursor, ShapeIdFollowsTheShapeNotThePosition) {
  const auto white = Solid(3, 3, 0xffffffffUL);
  const auto black = Solid(3, 3, 0xff000000UL);
  Cursor c;
  EXPECT_EQ(c.Snapshot().first, "");
  EXPECT_EQ(c.Snapshot().second, nullptr);

  c.Apply(ImageOf(white, 3, 3, 5, 10, 20));
  const auto [id, img] = c.Snapshot();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  ASSERT_TRUE(img);
  EXPECT_NE(img.get(), c.Img.get()) << "the snapshot is an independent copy";

  // Same serial, new position: same shape, position follows, nothing rebuilt
  // (even when the server would hand other pixels along).
  const RGBA* shape = c.Img.get();
  c.Apply(ImageOf(black, 3, 3, 5, 300, 400));
  EXPECT_EQ(c.Img.get(), shape);
  EXPECT_EQ(c.X, 300);
  EXPECT_EQ(c.Y, 400);
  EXPECT_EQ(c.Snapshot().first, id);
  EXPECT_EQ(c.Snapshot().second, img) << "served from the cache";

  // Serial 0 rebuilds every time; the same pixels keep the id.
  c.Apply(ImageOf(white, 3, 3, 0));
  EXPECT_NE(c.Img.get(), shape);
  EXPECT_EQ(c.Snapshot().first, id);
  shape = c.Img.get();
  c.Apply(ImageOf(white, 3, 3, 0));
  EXPECT_NE(c.Img.get(), shape);
  EXPECT_EQ(c.Snapshot().first, id);

  // Other pixels or another hotspot give another id.
  c.Apply(ImageOf(black, 3, 3, 6));
  EXPECT_NE(c.Snapshot().first, id);
  CursorImage moved_hotspot = ImageOf(white, 3, 3, 8);
  moved_hotspot.xhot = 2;
  c.Apply(moved_hotspot);
  EXPECT_NE(c.Snapshot().first, id);
}

TEST(Cursor, CompositeDrawsAtTheHotspotAndClips) {
  // A 3 x 3 opaque red shape, hotspot (1, 2).
  const auto red = Solid(3, 3, 0xffff0000UL);
  struct Case {
    const char* name;
    int x, y;               // pointer
    Rectangle screen;       // screen bounds
    Point first;            // top-left drawn pixel in the frame
    bool visible_in_frame;  // any pixel drawn
  };
  const std::vector<Case> cases = {
      {"inside", 11, 22, Rect(0, 0, 40, 30), {10, 20}, true},
      {"screen offset", 111, 72, Rect(100, 50, 140, 80), {10, 20}, true},
      {"clipped top-left", 0, 0, Rect(0, 0, 40, 30), {0, 0}, true},
      {"outside", 60, 60, Rect(0, 0, 40, 30), {0, 0}, false},
  };
  for (const auto& c : cases) {
    Cursor cur;
    CursorImage img = ImageOf(red, 3, 3, 1, c.x, c.y);
    cur.Apply(img);
    RGBA frame(Rect(0, 0, 40, 30));
    ASSERT_TRUE(cur.Composite(frame, c.screen).has_value());
    int drawn = 0;
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) {
        if (PixelAt(frame, x, y)[3] != 0) ++drawn;
      }
    }
    if (!c.visible_in_frame) {
      EXPECT_EQ(drawn, 0) << c.name;
      continue;
    }
    EXPECT_EQ(PixelAt(frame, c.first.X, c.first.Y), (std::vector<std::uint8_t>{255, 0, 0, 255})) << c.name;
    if (c.first.X > 0) {
      EXPECT_EQ(PixelAt(frame, c.first.X - 1, c.first.Y)[3], 0) << c.name;
    }
    if (c.first.Y > 0) {
      EXPECT_EQ(PixelAt(frame, c.first.X, c.first.Y - 1)[3], 0) << c.name;
    }
  }
}

TEST(Cursor, CompositeBlendsSourceOver) {
  // Half-transparent white over opaque blue; hidden pointers draw nothing.
  const auto half_white = Solid(1, 1, 0x80808080UL);
  Cursor c;
  c.Apply(ImageOf(half_white, 1, 1, 1, 0, 0));
  c.HotspotX = 0;
  c.HotspotY = 0;
  RGBA frame(Rect(0, 0, 2, 1));
  for (int i = 0; i < 2; ++i) {
    frame.Pix[4 * i + 2] = 255;
    frame.Pix[4 * i + 3] = 255;
  }
  ASSERT_TRUE(c.Composite(frame, Rect(0, 0, 2, 1)).has_value());
  EXPECT_EQ(PixelAt(frame, 0, 0), (std::vector<std::uint8_t>{128, 128, 255, 255}));
  EXPECT_EQ(PixelAt(frame, 1, 0), (std::vector<std::uint8_t>{0, 0, 255, 255}));

  c.Visible = false;
  c.X = 1;
  ASSERT_TRUE(c.Composite(frame, Rect(0, 0, 2, 1)).has_value());
  EXPECT_EQ(PixelAt(frame, 1, 0), (std::vector<std::uint8_t>{0, 0, 255, 255}));
}

TEST(Cursor, UpdateReadsThePointerOfTheServer) {
  const auto display = testing::xvfb::XvfbDisplay(24);
  ASSERT_TRUE(display.has_value()) << testing::xvfb::XvfbProblem(24);
  testing::test_support::ScopedEnv env("DISPLAY", display->c_str());
  x11_geometry::InitializeX11();
  Display* dpy = x11_geometry::OpenDisplay(display->c_str());
  ASSERT_NE(dpy, nullptr);
  Cursor c;
  // Another test may move the pointer meanwhile: compare with the server's
  // answer taken before and after the update, until both agree.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool matched = false;
  while (!matched && std::chrono::steady_clock::now() < deadline) {
    Window root = 0, child = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x0, &y0, &wx, &wy, &mask);
    ASSERT_TRUE(c.UpdateCursor().has_value());
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x1, &y1, &wx, &wy, &mask);
    matched = x0 == x1 && y0 == y1 && c.X == x0 && c.Y == y0;
  }
  EXPECT_TRUE(matched);
  EXPECT_TRUE(c.Visible);
  ASSERT_TRUE(c.Img);
  EXPECT_GT(c.Width, 0);
  EXPECT_GT(c.Height, 0);
  EXPECT_EQ(c.Snapshot().first.size(), 24u);
  x11_geometry::CloseDisplay(dpy);
}

TEST(Cursor, UpdateWithoutDisplayFails) {
  testing::test_support::ScopedEnv env("DISPLAY", ":9999");
  Cursor c;
  const Status s = c.UpdateCursor();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), kErrOpenDisplay);
}

}  // namespace
}  // namespace lumora::desktop::x11_pointer
