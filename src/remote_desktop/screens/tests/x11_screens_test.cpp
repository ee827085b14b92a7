#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/x11_geometry/x_error.hpp"
#include "mediadevices/driver/manager.hpp"
#include "remote_desktop/screens/screen_registry.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::remote_desktop::screens {
namespace {

namespace driver = mediadevices::driver;

std::vector<std::string> ScreenDriverIds() {
  std::vector<std::string> out;
  for (const auto& d :
       driver::GetManager().Query(driver::FilterDeviceType(std::string(driver::kDeviceTypeScreen)))) {
    out.push_back(d->ID());
  }
  return out;
}

// The fixture's Xvfb shows one X screen of 1920 x 1080.
TEST(X11ScreensTest, OneScreenIsDetectedOnceAndKept) {
  const auto name = testing::xvfb::XvfbDisplay(24);
  ASSERT_TRUE(name.has_value()) << testing::xvfb::XvfbProblem(24);
  testing::test_support::ScopedEnv env("DISPLAY", name->c_str());
  desktop::x11_geometry::InitializeX11();

  Result<std::vector<Rectangle>> rects = nativeFallbackScreenBounds();
  ASSERT_TRUE(rects.has_value()) << rects.error().message();
  EXPECT_EQ(*rects, (std::vector<Rectangle>{mediadevices::frames::Rect(0, 0, 1920, 1080)}));

  Result<std::vector<MediaDeviceInfo>> first =
      initializeFallbackRemoteDesktopScreens(foundation::clock::SystemClock());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Label, "X11Screen0");
  EXPECT_EQ((*first)[0].DeviceType, "screen");
  EXPECT_EQ((*first)[0].Bounds, mediadevices::frames::Rect(0, 0, 1920, 1080));
  EXPECT_EQ(ScreenDriverIds(), (std::vector<std::string>{(*first)[0].DeviceID}));

  Result<std::vector<MediaDeviceInfo>> second =
      initializeFallbackRemoteDesktopScreens(foundation::clock::SystemClock());
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].DeviceID, (*first)[0].DeviceID) << "the same driver, so tunnels share it";
  EXPECT_EQ(ScreenDriverIds().size(), 1u) << "nothing left over";
}

TEST(X11ScreensTest, NoDisplayGivesTheX11Error) {
  testing::test_support::ScopedEnv env("DISPLAY", ":987654");
  desktop::x11_geometry::InitializeX11();
  Result<std::vector<Rectangle>> rects = nativeFallbackScreenBounds();
  ASSERT_FALSE(rects.has_value());
  EXPECT_EQ(rects.error().message(), "X11 reported no active desktop display");
}

}  // namespace
}  // namespace lumora::remote_desktop::screens
