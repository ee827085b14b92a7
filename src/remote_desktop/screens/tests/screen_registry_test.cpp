#include "remote_desktop/screens/screen_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace lumora::remote_desktop::screens {
namespace {

using mediadevices::frames::Rect;

// A driver registry and desktop under the test's control: each
// registration adds one fresh driver per entry of `registers`, with a new
// id; the rectangles are handed out from a script, the last one repeated.
class FakeDesktop {
 public:
  std::deque<Result<std::vector<Rectangle>>> bounds;
  // Label and bounds of the drivers one registration makes.
  std::vector<std::pair<std::string, Rectangle>> registers;
  std::vector<MediaDeviceInfo> drivers;
  int registrations = 0;

  fallbackScreenSource Source() {
    return {
        .bounds =
            [this] {
              Result<std::vector<Rectangle>> r = bounds.front();
              if (bounds.size() > 1) bounds.pop_front();
              return r;
            },
        .initialize =
            [this] {
              ++registrations;
              for (const auto& [label, rect] : registers) {
                drivers.push_back({"id" + std::to_string(next_++),
                                   mediadevices::track::MediaDeviceType::VideoInput, label, "screen", rect});
              }
            },
        .enumerate = [this] { return drivers; },
        .remove =
            [this](const std::string& id) {
              std::erase_if(drivers, [&](const MediaDeviceInfo& d) { return d.DeviceID == id; });
            },
    };
  }

  std::vector<std::string> Ids() const {
    std::vector<std::string> out;
    for (const auto& d : drivers) out.push_back(d.DeviceID);
    return out;
  }

 private:
  int next_ = 1;
};

const Rectangle kFull = Rect(0, 0, 1920, 1080);

TEST(ScreenRegistryTest, FirstRefreshRegistersAndKeepsOnlyTheMatchingDriver) {
  FakeDesktop desktop;
  desktop.bounds = {std::vector<Rectangle>{kFull}};
  // One registration makes a driver per X screen; only X11Screen0 matches.
  desktop.registers = {{"X11Screen0", kFull}, {"X11Screen1", Rect(0, 0, 800, 600)}};
  desktop.drivers.push_back(
      {"camera", mediadevices::track::MediaDeviceType::VideoInput, "cam", "camera", {}});
  fallbackScreenRegistry registry;

  Result<std::vector<MediaDeviceInfo>> first = registry.refresh(desktop.Source());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Label, "X11Screen0");
  EXPECT_EQ((*first)[0].Bounds, kFull);
  const std::string id = (*first)[0].DeviceID;
  EXPECT_EQ(desktop.Ids(), (std::vector<std::string>{"camera", id})) << "the unchosen new driver is removed";

  Result<std::vector<MediaDeviceInfo>> second = registry.refresh(desktop.Source());
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].DeviceID, id) << "the same driver again";
  EXPECT_EQ(desktop.registrations, 1) << "nothing registered the second time";
}

TEST(ScreenRegistryTest, ADriverThatWentAwayIsReplaced) {
  FakeDesktop desktop;
  desktop.bounds = {std::vector<Rectangle>{kFull}};
  desktop.registers = {{"X11Screen0", kFull}};
  fallbackScreenRegistry registry;
  ASSERT_TRUE(registry.refresh(desktop.Source()).has_value());
  desktop.drivers.clear();
  Result<std::vector<MediaDeviceInfo>> again = registry.refresh(desktop.Source());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(desktop.registrations, 2);
  EXPECT_EQ(desktop.Ids(), (std::vector<std::string>{(*again)[0].DeviceID}));
}

// Failed refreshes: the error, no new driver left behind, and the choice of
// the last successful refresh unchanged.
TEST(ScreenRegistryTest, AFailedRefreshLeavesNoDriversAndKeepsTheLastChoice) {
  struct Case {
    const char* name;
    std::deque<Result<std::vector<Rectangle>>> bounds;
    std::vector<std::pair<std::string, Rectangle>> registers;
    std::string error;
  };
  const Rectangle left = Rect(0, 0, 1920, 1080);
  const Rectangle right = Rect(1920, 0, 3840, 1080);
  const std::vector<Case> cases = {
      {"no rectangle", {std::vector<Rectangle>{}}, {}, "no active desktop display"},
      {"rectangle without area",
       {std::vector<Rectangle>{left, Rect(5, 5, 5, 9)}},
       {},
       "desktop display 1 has invalid bounds"},
      {"bounds error", {Result<std::vector<Rectangle>>(Fail("X is gone"))}, {}, "X is gone"},
      {"two monitors, one X screen",
       {std::vector<Rectangle>{left, right}},
       {{"X11Screen0", left}},
       "desktop display 1 has no unambiguous capture driver"},
      {"two drivers for one display",
       {std::vector<Rectangle>{left, right}},
       {{"X11Screen0", left}, {"X11Screen1", right}, {"X11Screen1", right}},
       "desktop display 1 has no unambiguous capture driver"},
      {"driver bounds differ",
       {std::vector<Rectangle>{left, right}},
       {{"X11Screen0", left}, {"X11Screen1", left}},
       "desktop display 1 has no unambiguous capture driver"},
      {"rearranged meanwhile",
       {std::vector<Rectangle>{left, right}, std::vector<Rectangle>{left, Rect(0, 1080, 1920, 2160)}},
       {{"X11Screen0", left}, {"X11Screen1", right}},
       "desktop display topology changed during enumeration; retry opening the desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    desktop.bounds = {std::vector<Rectangle>{left}};
    desktop.registers = {{"X11Screen0", left}};
    fallbackScreenRegistry registry;
    ASSERT_TRUE(registry.refresh(desktop.Source()).has_value());
    const std::vector<std::string> before = desktop.Ids();
    // The kept driver of display 0 must not count as a candidate either.
    desktop.drivers.clear();

    desktop.bounds = c.bounds;
    desktop.registers = c.registers;
    Result<std::vector<MediaDeviceInfo>> r = registry.refresh(desktop.Source());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(desktop.drivers.empty()) << "drivers of a failed refresh are removed";
    ASSERT_EQ(registry.Devices().size(), 1u);
    EXPECT_EQ(registry.Devices()[0].DeviceID, before[0]);
  }
}

TEST(ScreenRegistryTest, ADisplayThatIsGoneRemovesItsDriver) {
  FakeDesktop desktop;
  const Rectangle left = Rect(0, 0, 1920, 1080);
  const Rectangle right = Rect(1920, 0, 3840, 1080);
  desktop.bounds = {std::vector<Rectangle>{left, right}};
  desktop.registers = {{"X11Screen0", left}, {"X11Screen1", right}};
  fallbackScreenRegistry registry;
  Result<std::vector<MediaDeviceInfo>> two = registry.refresh(desktop.Source());
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].Label, "X11Screen1");

  desktop.bounds = {std::vector<Rectangle>{left}};
  Result<std::vector<MediaDeviceInfo>> one = registry.refresh(desktop.Source());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(desktop.Ids(), (std::vector<std::string>{(*two)[0].DeviceID}));
}

TEST(ScreenRegistryTest, ScreenDevicesAreFilteredAndSorted) {
  auto dev = [](std::string label, int x, int y, std::string type = "screen") {
    return MediaDeviceInfo{label, mediadevices::track::MediaDeviceType::VideoInput, label, type,
                           Rect(x, y, x + 10, y + 10)};
  };
  const std::vector<MediaDeviceInfo> sorted = remoteDesktopScreenDevices(
      {dev("c", 0, 1080), dev("b", 1920, 0), dev("cam", 0, 0, "camera"), dev("a2", 0, 0), dev("a1", 0, 0)});
  std::vector<std::string> labels;
  for (const auto& d : sorted) labels.push_back(d.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"a1", "a2", "b", "c"}));
}

}  // namespace
}  // namespace lumora::remote_desktop::screens
