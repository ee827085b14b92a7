#include "remote_desktop/screens/remote_desktop_screens.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::remote_desktop::screens {
namespace {

using mediadevices::frames::Rect;
using mediadevices::frames::video::CursorCaptureFrame;

MediaDeviceInfo Screen(std::string id, Rectangle bounds) {
  return {id, mediadevices::track::MediaDeviceType::VideoInput, id, "screen", bounds};
}

const MediaDeviceInfo kLeft = Screen("left", Rect(0, 0, 1920, 1080));
const MediaDeviceInfo kRight = Screen("right", Rect(1920, 0, 3840, 1080));

// Samplers that put the pointer at a desktop position.
CursorSamplerFactory PointerAt(int x, int y, std::string mode = "native", bool visible = true) {
  return [=](const Rectangle& b) -> CursorSampler {
    return [=]() -> Result<CursorCaptureFrame> {
      CursorCaptureFrame f;
      f.Mode = mode;
      f.Visible = visible;
      f.X = x - b.Min.X;
      f.Y = y - b.Min.Y;
      return f;
    };
  };
}

TEST(InitialScreenTest, TheScreenUnderThePointerWhenAsked) {
  const nlohmann::json cursor = {{"initialScreen", "cursor"}};
  const CursorSamplerFactory failing = [](const Rectangle&) -> CursorSampler {
    return []() -> Result<CursorCaptureFrame> { return Fail("no pointer"); };
  };
  struct Case {
    const char* name;
    std::vector<MediaDeviceInfo> devices;
    nlohmann::json options;
    CursorSamplerFactory sampler;
    int want;
  };
  const std::vector<Case> cases = {
      {"pointer on the second", {kLeft, kRight}, cursor, PointerAt(2000, 10), 1},
      {"pointer on the first", {kLeft, kRight}, cursor, PointerAt(10, 10), 0},
      {"not asked", {kLeft, kRight}, nlohmann::json::object(), PointerAt(2000, 10), 0},
      {"asked otherwise", {kLeft, kRight}, {{"initialScreen", "CURSOR"}}, PointerAt(2000, 10), 0},
      {"one screen", {kLeft}, cursor, PointerAt(2000, 10), 0},
      {"sampler errors", {kLeft, kRight}, cursor, failing, 0},
      {"hidden pointer", {kLeft, kRight}, cursor, PointerAt(2000, 10, "native", false), 0},
      {"synthetic pointer", {kLeft, kRight}, cursor, PointerAt(2000, 10, "synthetic"), 0},
      {"no sampler", {kLeft, kRight}, cursor, [](const Rectangle&) { return CursorSampler(); }, 0},
      {"all-displays entry skipped",
       {kLeft, kRight, Screen(std::string(kAllDisplaysDeviceID), Rect(0, 0, 3840, 1080))},
       cursor,
       PointerAt(2000, 10),
       1},
      {"right edge belongs to the next", {kLeft, kRight}, cursor, PointerAt(1920, 0), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initialRemoteDesktopScreen(c.devices, c.options, c.sampler), c.want) << c.name;
  }
}

// A switch host whose stream enables succeed or fail as scripted.
class FakeSwitchHost final : public ScreenSwitchHost {
 public:
  explicit FakeSwitchHost(RemoteDesktopScreens& screens) : screens_(screens) {}

  void disableRemoteDesktopScreenStream(int index) override {
    calls.push_back("disable " + std::to_string(index));
  }
  Status enableCurrentRemoteDesktopStream() override {
    calls.push_back("enable " + std::to_string(screens_.remoteDesktopCurrentIndex()));
    bool ok = true;
    if (!results.empty()) {
      ok = results.front();
      results.pop_front();
    }
    return ok ? Ok() : Status(Fail("capture failed"));
  }
  void resetRemoteDesktopAnnotations() override { calls.push_back("reset"); }
  void invalidateRemoteDesktopCursorCapture() override { calls.push_back("invalidate"); }

  std::deque<bool> results;
  std::vector<std::string> calls;

 private:
  RemoteDesktopScreens& screens_;
};

TEST(ScreenSwitchTest, SwitchesAndRollsBackAFailedSwitch) {
  RemoteDesktopScreens screens({.clock = foundation::clock::SystemClock()});
  screens.setRemoteDesktopDevices({kLeft, kRight});
  screens.setRemoteDesktopCurrentIndex(0);
  FakeSwitchHost host(screens);

  EXPECT_TRUE(screens.switchRemoteDesktopScreen(0, host)) << "the shown screen";
  EXPECT_FALSE(screens.switchRemoteDesktopScreen(2, host)) << "past the list";
  EXPECT_FALSE(screens.switchRemoteDesktopScreen(-1, host));
  EXPECT_TRUE(host.calls.empty()) << "no stream change for either";

  EXPECT_TRUE(screens.switchRemoteDesktopScreen(1, host));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"disable 0", "reset", "enable 1"}));
  EXPECT_EQ(screens.Snapshot().currentDevice.DeviceID, "right");

  host.calls.clear();
  host.results = {false, true};
  EXPECT_FALSE(screens.switchRemoteDesktopScreen(0, host));
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"disable 1", "reset", "enable 0", "invalidate", "enable 1"}))
      << "the old screen's stream comes back";
  EXPECT_EQ(screens.remoteDesktopCurrentIndex(), 1);
  EXPECT_EQ(screens.Snapshot().currentDevice.DeviceID, "right");
}

TEST(ScreenSwitchTest, AFailedFirstSwitchBeforeAnyScreenRestoresNoStream) {
  RemoteDesktopScreens screens({.clock = foundation::clock::SystemClock()});
  screens.setRemoteDesktopDevices({kLeft, kRight});
  FakeSwitchHost host(screens);
  host.results = {false};
  EXPECT_FALSE(screens.switchRemoteDesktopScreen(1, host));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"reset", "enable 1", "invalidate"}));
  EXPECT_EQ(screens.remoteDesktopCurrentIndex(), -1);
}

class FakeWayland final : public WaylandScreenBackend {
 public:
  Prepared answer;
  int calls = 0;
  Prepared InitializeMediaDevices() override {
    ++calls;
    return answer;
  }
};

TEST(ScreenDetectionTest, WaylandX11AndTheirFailures) {
  auto wayland = std::make_shared<FakeWayland>();
  std::vector<MediaDeviceInfo> registered = {kRight, Screen("cam", Rect(0, 0, 1, 1)), kLeft};
  registered[1].DeviceType = "camera";
  Result<std::vector<MediaDeviceInfo>> x11 = std::vector<MediaDeviceInfo>{kRight, kLeft};
  RemoteDesktopScreens screens(
      {.wayland = wayland, .fallback = [&] { return x11; }, .enumerate = [&] { return registered; }});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& d : screens.remoteDesktopDevices()) out.push_back(d.DeviceID);
    return out;
  };

  wayland->answer = {true, Ok()};
  screens.refreshRemoteDesktop();
  EXPECT_EQ(ids(), (std::vector<std::string>{"left", "right"})) << "Wayland screens, sorted";

  wayland->answer = {true, Fail("broker unavailable")};
  screens.refreshRemoteDesktop();
  EXPECT_TRUE(ids().empty());

  wayland->answer = {false, Ok()};
  screens.refreshRemoteDesktop();
  EXPECT_EQ(ids(), (std::vector<std::string>{"right", "left"})) << "the X11 registry's order as it comes";

  x11 = Fail("X11 reported no active desktop display");
  screens.refreshRemoteDesktop();
  EXPECT_TRUE(ids().empty());

  // Detection that is not forced runs once per tunnel, even when it found
  // nothing.
  const int before = wayland->calls;
  screens.initRemoteDesktop();
  EXPECT_EQ(wayland->calls, before);
  RemoteDesktopScreens fresh(
      {.wayland = wayland, .fallback = [&] { return x11; }, .enumerate = [&] { return registered; }});
  fresh.initRemoteDesktop();
  fresh.initRemoteDesktop();
  EXPECT_EQ(wayland->calls, before + 1);
}

}  // namespace
}  // namespace lumora::remote_desktop::screens
