#include "remote_desktop/cursor/cursor_sampler.hpp"

#include <chrono>

#include <gtest/gtest.h>
// After gtest, whose names the X headers' macros would hit.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "desktop/x11_geometry/x_error.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/x11_input/x11_input.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::remote_desktop::cursor {
namespace {

using testing::test_support::ScopedEnv;

TEST(CursorSampler, NoSamplerForEmptyBoundsOrAWaylandSession) {
  EXPECT_FALSE(newRemoteDesktopCursorSampler(screens::Rectangle{}));
  ScopedEnv session("XDG_SESSION_TYPE", " Wayland ");
  EXPECT_FALSE(newRemoteDesktopCursorSampler(screens::Rectangle{{0, 0}, {10, 10}}));
  // A Wayland sampler is taken when it gives one.
  bool asked = false;
  screens::CursorSampler s =
      newRemoteDesktopCursorSampler(screens::Rectangle{}, [&](const screens::Rectangle&) {
        asked = true;
        return screens::CursorSampler([]() -> Result<mediadevices::frames::video::CursorCaptureFrame> {
          return mediadevices::frames::video::CursorCaptureFrame{};
        });
      });
  EXPECT_TRUE(asked);
  EXPECT_TRUE(s);
}

TEST(CursorSampler, WithoutADisplayEverySampleFails) {
  ScopedEnv session("XDG_SESSION_TYPE", "x11");
  ScopedEnv display("DISPLAY", ":9999");
  screens::CursorSampler s = newRemoteDesktopCursorSampler(screens::Rectangle{{0, 0}, {10, 10}});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s().has_value());
}

TEST(CursorSampler, TheX11PointerInPixelsOfTheScreen) {
  const auto name = testing::xvfb::XvfbDisplay(24);
  ASSERT_TRUE(name.has_value()) << testing::xvfb::XvfbProblem(24);
  // The moves below are input on the shared server: the tests watching
  // input there wait meanwhile.
  testing::x11_input::X11InputLock input(*name);
  ASSERT_TRUE(input.ok());
  ScopedEnv display("DISPLAY", name->c_str());
  ScopedEnv session("XDG_SESSION_TYPE", "x11");
  desktop::x11_geometry::InitializeX11();
  Display* dpy = desktop::x11_geometry::OpenDisplay(name->c_str());
  ASSERT_NE(dpy, nullptr);
  screens::CursorSampler s = newRemoteDesktopCursorSampler(screens::Rectangle{{30, 10}, {1024, 768}});
  ASSERT_TRUE(s);
  // Another test may move the pointer meanwhile: move it and sample until
  // the sample shows this move.
  const auto deadline =
      std::chrono::steady_clock::now() + testing::test_support::Scaled(std::chrono::seconds(10));
  bool matched = false;
  mediadevices::frames::video::CursorCaptureFrame f;
  while (!matched && std::chrono::steady_clock::now() < deadline) {
    XTestFakeMotionEvent(dpy, -1, 130, 60, 0);
    XSync(dpy, False);
    Result<mediadevices::frames::video::CursorCaptureFrame> sample = s();
    ASSERT_TRUE(sample.has_value()) << sample.error().message();
    f = *sample;
    matched = f.X == 100 && f.Y == 50;
  }
  EXPECT_TRUE(matched);
  EXPECT_EQ(f.Mode, "native");
  EXPECT_TRUE(f.Visible);
  EXPECT_EQ(f.ShapeID.size(), 24u);
  ASSERT_TRUE(f.Image);
  EXPECT_GT(f.Width, 0);
  EXPECT_LT(f.HotspotX, f.Width);
  desktop::x11_geometry::CloseDisplay(dpy);
}

}  // namespace
}  // namespace lumora::remote_desktop::cursor
