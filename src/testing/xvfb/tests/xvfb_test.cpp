#include "testing/xvfb/xvfb.hpp"

// GoogleTest before Xlib: Xlib defines macros such as None.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace lumora::testing::xvfb {
namespace {

// Both fixture screens answer with the depth and size the x11 tests expect.
TEST(Xvfb, ScreensHaveTheirDepthAndSize) {
  for (int depth : {24, 16}) {
    const auto display = XvfbDisplay(depth);
    ASSERT_TRUE(display.has_value()) << XvfbProblem(depth);
    Display* dpy = XOpenDisplay(display->c_str());
    ASSERT_NE(dpy, nullptr) << *display;
    EXPECT_EQ(DefaultDepth(dpy, DefaultScreen(dpy)), depth);
    EXPECT_EQ(DisplayWidth(dpy, DefaultScreen(dpy)), 1920);
    EXPECT_EQ(DisplayHeight(dpy, DefaultScreen(dpy)), 1080);
    XCloseDisplay(dpy);
  }
}

}  // namespace
}  // namespace lumora::testing::xvfb
