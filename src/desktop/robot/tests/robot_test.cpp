#include "desktop/robot/robot.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

// GoogleTest before Xlib: Xlib defines macros such as None.
#include <gtest/gtest.h>

#include "testing/test_support/test_support.hpp"
#include "testing/virtual_input/recording_virtual_input.hpp"
#include "testing/x11_input/x11_input.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::desktop::robot {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kXkA = 0x61;
constexpr unsigned long kXkEacute = 0xE9;

// A robot on the shared Xvfb with a recording stand-in for its virtual
// devices, and a focused window of the test that sees what it injects.
class RobotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto display = lumora::testing::xvfb::XvfbDisplay(24);
    if (!display) GTEST_SKIP() << lumora::testing::xvfb::XvfbProblem(24);
    env_.Set("DISPLAY", display->c_str());
    env_.Unset("XDG_SESSION_TYPE");
    std::string problem;
    window_ = lumora::testing::x11_input::InputEventWindow::Open(*display, &problem);
    ASSERT_NE(window_, nullptr) << problem;
    devices_ = std::make_shared<lumora::testing::virtual_input::RecordingVirtualInput>();
    robot_ = std::make_unique<Robot>(devices_);
  }

  void TearDown() override {
    if (window_ == nullptr) return;
    EXPECT_EQ(window_->HeldInput(), std::nullopt) << "input left held on the shared X server";
  }

  lumora::testing::test_support::ScopedEnv env_;
  std::unique_ptr<lumora::testing::x11_input::InputEventWindow> window_;
  std::shared_ptr<lumora::testing::virtual_input::RecordingVirtualInput> devices_;
  std::unique_ptr<Robot> robot_;
};

// The X server the robot injects into goes away: the operation that meets
// the loss does nothing (the process keeps running) and, once DISPLAY names
// a new server, the robot injects there.
TEST(RobotLostDisplay, InputMovesOnToTheNextServer) {
  lumora::testing::xvfb::PrivateXvfb first;
  ASSERT_TRUE(first.Display().has_value()) << first.Problem();
  lumora::testing::test_support::ScopedEnv env("DISPLAY", first.Display()->c_str());
  env.Unset("XDG_SESSION_TYPE");
  Robot robot(std::make_shared<lumora::testing::virtual_input::RecordingVirtualInput>());
  robot.Move(30, 40);
  EXPECT_EQ(robot.Location(), (Point{30, 40}));

  first.Kill();
  // The move finds the connection lost. (A further operation here would
  // fall back to ":0.0", which may be another test's server.)
  robot.Move(50, 60);

  lumora::testing::xvfb::PrivateXvfb second;
  ASSERT_TRUE(second.Display().has_value()) << second.Problem();
  env.Set("DISPLAY", second.Display()->c_str());
  std::string problem;
  auto window = lumora::testing::x11_input::InputEventWindow::Open(*second.Display(), &problem);
  ASSERT_NE(window, nullptr) << problem;
  robot.Move(100, 200);
  EXPECT_EQ(window->Events(1), (Events{"motion 100 200"}));
  EXPECT_EQ(robot.Location(), (Point{100, 200}));
}

TEST_F(RobotTest, MovesThePointerAbsoluteAndRelative) {
  robot_->Move(100, 200);
  EXPECT_EQ(window_->Events(1), (Events{"motion 100 200"}));
  EXPECT_EQ(robot_->Location(), (Point{100, 200}));
  EXPECT_EQ(robot_->MoveArgs(5, -7), (Point{105, 193}));

  robot_->MoveRelative(10, -5);
  EXPECT_EQ(window_->Events(1), (Events{"motion 110 195"}));
  EXPECT_EQ(robot_->Location(), (Point{110, 195}));
  EXPECT_TRUE(devices_->Lines().empty()) << "the X11 path used the virtual devices";
}

TEST_F(RobotTest, ClicksAndTogglesButtonsByName) {
  robot_->Move(300, 300);
  window_->Events(1);

  robot_->Click("left");
  EXPECT_EQ(window_->Events(2), (Events{"button-press 1", "button-release 1"}));
  robot_->Click("right", true);
  EXPECT_EQ(window_->Events(4),
            (Events{"button-press 3", "button-release 3", "button-press 3", "button-release 3"}));

  struct Case {
    std::string button;
    int x_button;
  };
  // The name table, not the wheel direction; unknown names are button 1.
  for (const Case& c : {Case{"center", 2}, Case{"wheelDown", 4}, Case{"wheelUp", 5}, Case{"wheelLeft", 6},
                        Case{"wheelRight", 7}, Case{"Left", 1}, Case{"bogus", 1}}) {
    SCOPED_TRACE(c.button);
    const std::string n = std::to_string(c.x_button);
    EXPECT_TRUE(robot_->Toggle(c.button, "down").has_value());
    EXPECT_TRUE(robot_->Toggle(c.button, "up").has_value());
    EXPECT_EQ(window_->Events(2), (Events{"button-press " + n, "button-release " + n}));
    // Anything but exactly "up" presses.
    EXPECT_TRUE(robot_->Toggle(c.button, "UP").has_value());
    EXPECT_TRUE(robot_->Toggle(c.button, "up").has_value());
    EXPECT_EQ(window_->Events(2), (Events{"button-press " + n, "button-release " + n}));
  }
}

TEST_F(RobotTest, ScrollsWithButtonsFourToSeven) {
  robot_->Move(400, 400);
  window_->Events(1);
  auto pairs = [](int button, int count) {
    Events out;
    for (int i = 0; i < count; ++i) {
      out.push_back("button-press " + std::to_string(button));
      out.push_back("button-release " + std::to_string(button));
    }
    return out;
  };
  robot_->ScrollDir(3, "down");
  EXPECT_EQ(window_->Events(6), pairs(5, 3));
  robot_->ScrollDir(2, "up");
  EXPECT_EQ(window_->Events(4), pairs(4, 2));
  robot_->ScrollDir(1, "left");
  EXPECT_EQ(window_->Events(2), pairs(6, 1));
  robot_->ScrollDir(1, "right");
  EXPECT_EQ(window_->Events(2), pairs(7, 1));
  // Horizontal steps come before vertical ones.
  robot_->Scroll(-1, 1);
  Events both = pairs(7, 1);
  for (auto& e : pairs(4, 1)) both.push_back(e);
  EXPECT_EQ(window_->Events(4), both);

  // Nothing to send, but the pause still follows.
  const auto start = Clock::now();
  robot_->ScrollDir(0, "down");
  robot_->ScrollDir(4, "sideways");
  EXPECT_GE(Clock::now() - start, 10ms);
  EXPECT_EQ(window_->Events(0), Events{});
}

TEST_F(RobotTest, TogglesKeysByKeysym) {
  robot_->KeysymToggle(static_cast<int>(kXkA), 65, "down");
  robot_->KeysymToggle(static_cast<int>(kXkA), 65, "up");
  EXPECT_EQ(window_->Events(2), (Events{"key-press a", "key-release a"}));
  // A keysym without a key sends nothing.
  robot_->KeysymToggle(0x10fffff, 0, "down");
  robot_->KeysymToggle(0x10fffff, 0, "up");
  EXPECT_EQ(window_->Events(0), Events{});
}

TEST_F(RobotTest, TypesTextWithShiftWhereNeeded) {
  struct Case {
    std::string text;
    Events events;
  };
  const std::vector<Case> cases = {
      // Shift goes down before the key and up before it.
      {"aB",
       {"key-press a", "key-release a", "key-press Shift_L", "key-press b+shift", "key-release Shift_L+shift",
        "key-release b"}},
      {"<", {"key-press Shift_L", "key-press comma+shift", "key-release Shift_L+shift", "key-release comma"}},
      {"\"'",
       {"key-press Shift_L", "key-press apostrophe+shift", "key-release Shift_L+shift",
        "key-release apostrophe", "key-press apostrophe", "key-release apostrophe"}},
      {" \n", {"key-press space", "key-release space", "key-press Return", "key-release Return"}},
      // Control characters other than tab and newline type nothing.
      {std::string("\x01", 1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto start = Clock::now();
    robot_->TypeStr(c.text);
    // 5 ms between the press and the release of every plain character.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(5 * (c.events.size() / 2 / 2)));
    EXPECT_EQ(window_->Events(c.events.size()), c.events);
  }
  robot_->UnicodeType("z");
  EXPECT_EQ(window_->Events(2), (Events{"key-press z", "key-release z"}));
}

TEST_F(RobotTest, ComposedTypingTapsARemappedKeyAndRestoresTheMap) {
  const int composed_code = window_->KeycodeRange().second - 1;
  const std::string composed_key = window_->KeyName(composed_code);
  const auto before = window_->KeyboardMap();
  ASSERT_FALSE(before.empty());
  const int eacute_before = window_->KeycodeOf(kXkEacute);

  robot_->TypeStr("\xC3\xA9");  // é
  // The map changes, the key is tapped, the map changes back.
  Events events = window_->Events(4);
  auto is_mapping = [](const std::string& e) { return e == "mapping"; };
  const auto tap = std::find_if_not(events.begin(), events.end(), is_mapping);
  ASSERT_NE(tap, events.begin()) << ::testing::PrintToString(events);
  ASSERT_GE(events.end() - tap, 3) << ::testing::PrintToString(events);
  EXPECT_EQ(*tap, "key-press " + composed_key);
  EXPECT_EQ(*(tap + 1), "key-release " + composed_key);
  EXPECT_TRUE(std::all_of(tap + 2, events.end(), is_mapping)) << ::testing::PrintToString(events);

  EXPECT_EQ(window_->KeyboardMap(), before);
  EXPECT_EQ(window_->KeycodeOf(kXkEacute), eacute_before);
}

TEST_F(RobotTest, SimulatesCtrlAltDelete) {
  robot_->CtrlAltDel();
  EXPECT_EQ(window_->Events(6), (Events{"key-press Control_L", "key-press Alt_L+control",
                                        "key-press Delete+control+mod1", "key-release Delete+control+mod1",
                                        "key-release Alt_L+control+mod1", "key-release Control_L+control"}));
}

TEST_F(RobotTest, CapitalisedWaylandSessionStillUsesX11) {
  env_.Set("XDG_SESSION_TYPE", "Wayland");
  robot_->Move(50, 60);
  EXPECT_EQ(window_->Events(1), (Events{"motion 50 60"}));
  EXPECT_TRUE(devices_->Lines().empty());
}

// The virtual-device path, seen through the recording devices; the X
// server only lends its size and key map and receives nothing.
TEST_F(RobotTest, WaylandSessionDrivesTheVirtualDevices) {
  env_.Set("XDG_SESSION_TYPE", "wayland");
  const int keycode_a = window_->KeycodeOf(kXkA);
  ASSERT_GT(keycode_a, 8);

  robot_->Move(10, 20);
  EXPECT_TRUE(robot_->Initialized());
  EXPECT_EQ(devices_->TakeLines(),
            (Events{"create zkpad 1920x1080", "create zkkeyboard", "create zkmouse", "zkpad move 10 20"}));

  EXPECT_TRUE(robot_->Toggle("middle").has_value());
  EXPECT_TRUE(robot_->Toggle("center", "up").has_value());
  EXPECT_TRUE(robot_->Toggle("wheelUp", "down").has_value());  // no such button here
  robot_->Click("right", true);
  robot_->Scroll(2, -3, 0);
  robot_->ScrollDir(4, "up");
  robot_->KeysymToggle(static_cast<int>(kXkA), 0, "down");
  robot_->KeysymToggle(static_cast<int>(kXkA), 0, "Down");
  EXPECT_EQ(devices_->TakeLines(),
            (Events{"zkmouse middle down", "zkmouse middle up", "zkmouse right down", "zkmouse right up",
                    "zkmouse right down", "zkmouse right up", "zkmouse wheel -3", "zkmouse hwheel 2",
                    "zkmouse wheel 4", "zkkeyboard key " + std::to_string(keycode_a - 8) + " down",
                    "zkkeyboard key " + std::to_string(keycode_a - 8) + " up"}));

  ::testing::internal::CaptureStdout();
  robot_->KeysymToggle(0x10fffff, 0, "down");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Keycode is 0!!!!\n");
  EXPECT_TRUE(devices_->Lines().empty());
  EXPECT_EQ(window_->Events(0), Events{});
}

TEST_F(RobotTest, VirtualDevicesThatFailAreCreatedAtTheNextOperation) {
  env_.Set("XDG_SESSION_TYPE", "wayland");
  devices_->SetCreateError(kKeyboardName, "uinput keyboard unavailable");

  ::testing::internal::CaptureStdout();
  robot_->Move(1, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "uinput keyboard unavailable\n");
  EXPECT_FALSE(robot_->Initialized());
  // The pad that was made is used; the mouse was never reached.
  EXPECT_EQ(devices_->TakeLines(), (Events{"create zkpad 1920x1080", "zkpad move 1 2"}));
  const Status failed = robot_->Initialize();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "uinput keyboard unavailable");

  devices_->SetCreateError(kKeyboardName, std::nullopt);
  robot_->Click("left");
  EXPECT_TRUE(robot_->Initialized());
  EXPECT_EQ(devices_->TakeLines(),
            (Events{"create zkkeyboard", "create zkmouse", "zkmouse left down", "zkmouse left up"}));
  EXPECT_TRUE(robot_->Initialize().has_value());
  EXPECT_TRUE(devices_->Lines().empty());
}

}  // namespace
}  // namespace lumora::desktop::robot
