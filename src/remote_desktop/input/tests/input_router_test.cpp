#include "remote_desktop/input/input_router.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop/input/tests/fakes.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::remote_desktop::input {
namespace {

using Lines = std::vector<std::string>;
using testing::FakeKeyboard;
using testing::FakeRobot;
using testing::FakeWayland;

RemoteDesktopRobotCommand Command(std::string type) {
  RemoteDesktopRobotCommand command;
  command.Type = std::move(type);
  return command;
}

RemoteDesktopRobotCommand Key(std::uint32_t keysym, std::string down, std::string code = {}, int vkey = 0) {
  RemoteDesktopRobotCommand command = Command("KeysymToggle");
  command.Keysym = static_cast<std::int32_t>(keysym);
  command.Down = std::move(down);
  command.Code = std::move(code);
  command.VKey = vkey;
  return command;
}

RemoteDesktopRobotCommand Text(std::string text) {
  RemoteDesktopRobotCommand command = Command("TypeString");
  command.String = std::move(text);
  return command;
}

class InputRouterTest : public ::testing::Test {
 protected:
  InputRouterTest() {
    env_.Unset("XDG_SESSION_TYPE");
    testing::FillUsLayout(*keyboard_);
    wayland_->handled = false;
  }

  std::unique_ptr<InputRouter> Router(bool with_wayland = true) {
    return std::make_unique<InputRouter>([this] { return allowed_; },
                                         InputPaths{robot_, keyboard_, with_wayland ? wayland_ : nullptr});
  }

  lumora::testing::test_support::ScopedEnv env_;
  bool allowed_ = true;
  std::shared_ptr<FakeRobot> robot_ = std::make_shared<FakeRobot>();
  std::shared_ptr<FakeKeyboard> keyboard_ = std::make_shared<FakeKeyboard>();
  std::shared_ptr<FakeWayland> wayland_ = std::make_shared<FakeWayland>();
};

TEST_F(InputRouterTest, RoutesEachCommandToItsPath) {
  RemoteDesktopRobotCommand move = Command("MoveMouse");
  move.X = 10;
  move.Y = 20;
  RemoteDesktopRobotCommand down = Command("MouseDown");
  down.Button = "left";
  RemoteDesktopRobotCommand up = Command("MouseUp");
  up.Button = "right";
  RemoteDesktopRobotCommand click = Command("MouseClick");
  click.Button = " Center ";
  RemoteDesktopRobotCommand scroll = Command("ScrollMouse");
  scroll.Direction = "down";
  scroll.Magnitude = 3;

  enum class Path { kWayland, kRobot, kKeyboard };
  struct Case {
    std::string name;
    RemoteDesktopRobotCommand command;
    bool wayland_session;
    Path path;
    Lines keyboard_events;
  };
  const std::vector<Case> cases = {
      {"move on Wayland", move, true, Path::kWayland, {}},
      {"key on Wayland", Key(0x61, "down", "KeyA", 65), true, Path::kWayland, {}},
      {"text on Wayland", Text("ab"), true, Path::kWayland, {}},
      {"move on X11", move, false, Path::kRobot, {}},
      {"button down", down, false, Path::kRobot, {}},
      {"button up", up, false, Path::kRobot, {}},
      {"click", click, false, Path::kRobot, {}},
      {"scroll", scroll, false, Path::kRobot, {}},
      {"text", Text("aB"), false, Path::kKeyboard, {"tap 38", "press 50", "tap 56", "release 50"}},
      {"printable key", Key(0x61, "down", "KeyA", 65), false, Path::kKeyboard, {"tap 38"}},
      {"key that is not printable", Key(0xFF0D, "down", "Enter", 13), false, Path::kRobot, {}},
      {"modifier key", Key(0xFFE3, "down", "ControlLeft", 17), false, Path::kRobot, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    robot_->applied.clear();
    keyboard_->events.clear();
    keyboard_->asked.clear();
    wayland_->offered.clear();
    wayland_->handled = c.wayland_session;
    auto router = Router();
    EXPECT_TRUE(router->ApplyRemoteDesktopRobotCommand(c.command).has_value());

    // Every command is offered to the Wayland back-end first.
    EXPECT_EQ(wayland_->offered, std::vector<RemoteDesktopRobotCommand>{c.command});
    const std::vector<RemoteDesktopRobotCommand> to_robot =
        c.path == Path::kRobot ? std::vector<RemoteDesktopRobotCommand>{c.command}
                               : std::vector<RemoteDesktopRobotCommand>{};
    EXPECT_EQ(robot_->applied, to_robot);
    EXPECT_EQ(keyboard_->events, c.keyboard_events);
    if (c.path != Path::kKeyboard && c.command.Type != "KeysymToggle") {
      EXPECT_EQ(keyboard_->asked, Lines{}) << "the keyboard normalisation was consulted";
    }
  }
}

TEST_F(InputRouterTest, RefusesBeforeAnyPathIsTouched) {
  RemoteDesktopRobotCommand far = Command("MoveMouse");
  far.X = 1000001;
  struct Case {
    std::string name;
    RemoteDesktopRobotCommand command;
    bool allowed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"interaction off, valid command", Text("a"), false, "remote desktop interaction disabled"},
      // The right is checked before validation.
      {"interaction off, invalid command", far, false, "remote desktop interaction disabled"},
      {"invalid command", far, true, "remote desktop mouse coordinate out of range"},
      {"bad key state", Key(0x61, "Down"), true, "remote desktop key state \"Down\" is not allowed"},
      // Ctrl+Alt+Delete has its own entry.
      {"CtrlAltDel as a command", Command("CtrlAltDel"), true,
       "unsupported remote desktop command \"CtrlAltDel\""},
      {"unknown type", Command("mousedown"), true, "unsupported remote desktop command \"mousedown\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    allowed_ = c.allowed;
    auto router = Router();
    const Status status = router->ApplyRemoteDesktopRobotCommand(c.command);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_TRUE(wayland_->offered.empty());
    EXPECT_TRUE(robot_->applied.empty());
    EXPECT_TRUE(keyboard_->events.empty());
  }
}

TEST_F(InputRouterTest, PassesErrorsOfThePathsThrough) {
  RemoteDesktopRobotCommand move = Command("MoveMouse");
  wayland_->handled = true;
  wayland_->status = Fail(std::string("Wayland desktop input command was not applied"));
  auto router = Router();
  Status status = router->ApplyRemoteDesktopRobotCommand(move);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Wayland desktop input command was not applied");
  EXPECT_TRUE(robot_->applied.empty()) << "a Wayland failure fell back to X11";

  wayland_->handled = false;
  robot_->result = Fail(std::string("robot failed"));
  status = router->ApplyRemoteDesktopRobotCommand(move);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "robot failed");
}

TEST_F(InputRouterTest, CtrlAltDelGoesToTheBrokerOrTheRobot) {
  auto router = Router();
  wayland_->handled = true;
  EXPECT_TRUE(router->ApplyRemoteDesktopCtrlAltDel().has_value());
  EXPECT_EQ(wayland_->offered, std::vector<RemoteDesktopRobotCommand>{Command("CtrlAltDel")});
  EXPECT_EQ(robot_->ctrl_alt_del, 0);

  wayland_->handled = false;
  EXPECT_TRUE(router->ApplyRemoteDesktopCtrlAltDel().has_value());
  EXPECT_EQ(robot_->ctrl_alt_del, 1);

  // Without a Wayland back-end the robot's keys are used.
  EXPECT_TRUE(Router(false)->ApplyRemoteDesktopCtrlAltDel().has_value());
  EXPECT_EQ(robot_->ctrl_alt_del, 2);

  allowed_ = false;
  const Status refused = router->ApplyRemoteDesktopCtrlAltDel();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "remote desktop interaction disabled");
  EXPECT_EQ(robot_->ctrl_alt_del, 2);
}

TEST_F(InputRouterTest, TracksTheModifierFlags) {
  using S = remoteDesktopModifierState;
  struct Case {
    std::uint32_t keysym;
    int vkey;
    S held;
  };
  const std::vector<Case> cases = {
      {0xFE03, 0, S{.altGr = true}},
      {0xFF7E, 0, S{.altGr = true}},
      {0xFFE1, 16, S{.shiftLeft = true}},
      {0xFFE2, 16, S{.shiftRight = true}},
      {0xFFE3, 17, S{.ctrlLeft = true}},
      {0xFFE4, 17, S{.ctrlRight = true}},
      {0xFFE7, 0, S{.metaLeft = true}},
      {0xFFEB, 91, S{.metaLeft = true}},
      {0xFFE8, 0, S{.metaRight = true}},
      {0xFFEC, 92, S{.metaRight = true}},
      {0xFFE9, 18, S{.altLeft = true}},
      {0xFFEA, 0, S{.altRight = true}},
      {0xFFEA, 225, S{.altGr = true}},  // the browser's AltGraph
      {0x61, 65, S{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:#x} vkey {}", c.keysym, c.vkey));
    auto router = Router();
    ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(Key(c.keysym, "down", {}, c.vkey)).has_value());
    EXPECT_EQ(router->Modifiers(), c.held);
    ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(Key(c.keysym, "up", {}, c.vkey)).has_value());
    EXPECT_EQ(router->Modifiers(), S{});
  }

  // The stop clears whatever is still held.
  auto router = Router();
  ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(Key(0xFFE1, "down")).has_value());
  ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(Key(0x62, "down", "KeyB", 66)).has_value());
  EXPECT_EQ(router->PendingKeyReleases(), 1U);
  router->Reset();
  EXPECT_EQ(router->Modifiers(), S{});
  EXPECT_EQ(router->PendingKeyReleases(), 0U);
}

// What goes to the keyboard layer around one key, for the modifiers the
// remote user holds.
TEST_F(InputRouterTest, AdjustsShiftAndAltGrAroundAKey) {
  // A German-like key: the at sign on the key named AD01 at level 3.
  keyboard_->named[{"AD01", 0x40}] = KeyMapping{24, false, true};
  keyboard_->keys[0x40] = KeyMapping{11, true, false};
  struct Case {
    std::string name;
    std::vector<RemoteDesktopRobotCommand> held;
    RemoteDesktopRobotCommand key;
    Lines events;
  };
  const std::vector<Case> cases = {
      {"capital without Shift held", {}, Key(0x41, "down", "KeyA", 65), {"press 50", "tap 38", "release 50"}},
      {"capital with Shift held", {Key(0xFFE2, "down")}, Key(0x41, "down", "KeyA", 65), {"tap 38"}},
      {"digit with both shifts held",
       {Key(0xFFE1, "down"), Key(0xFFE2, "down")},
       Key(0x31, "down", "Digit1", 49),
       {"release 50", "release 62", "tap 10", "press 50", "press 62"}},
      {"at sign on its physical key",
       {},
       Key(0x40, "down", "KeyQ", 81),
       {"press 92", "tap 24", "release 92"}},
      {"at sign with AltGr held", {Key(0xFE03, "down")}, Key(0x40, "down", "KeyQ", 81), {"tap 24"}},
      {"letter with AltGr held",
       {Key(0xFFEA, "down", "AltRight", 225)},
       Key(0x61, "down", "KeyA", 65),
       {"release 92", "tap 38", "press 92"}},
      {"key without a key on the layout", {}, Key(0x20AC, "down"), {"temp 0x20ac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = Router();
    for (const auto& held : c.held) ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(held).has_value());
    keyboard_->events.clear();
    robot_->applied.clear();
    ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(c.key).has_value());
    EXPECT_EQ(keyboard_->events, c.events);
    EXPECT_TRUE(robot_->applied.empty());
    // The release was typed with the press.
    RemoteDesktopRobotCommand release = c.key;
    release.Down = "up";
    keyboard_->events.clear();
    ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(release).has_value());
    EXPECT_TRUE(keyboard_->events.empty());
    EXPECT_TRUE(robot_->applied.empty());
    EXPECT_EQ(router->PendingKeyReleases(), 0U);
  }
}

TEST_F(InputRouterTest, LeavesKeysItCannotTypeToTheRobot) {
  struct Case {
    std::string name;
    std::vector<RemoteDesktopRobotCommand> held;
    RemoteDesktopRobotCommand key;
  };
  keyboard_->spare_keycode = false;
  const std::vector<Case> cases = {
      // The robot sends it with the user's Control, so that shortcuts work.
      {"letter with Control held", {Key(0xFFE3, "down")}, Key(0x63, "down", "KeyC", 67)},
      {"letter with Alt held", {Key(0xFFE9, "down")}, Key(0x63, "down", "KeyC", 67)},
      {"release never typed here", {}, Key(0x63, "up", "KeyC", 67)},
      {"character without a key and no spare keycode", {}, Key(0x20AC, "down")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = Router();
    for (const auto& held : c.held) ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(held).has_value());
    keyboard_->events.clear();
    robot_->applied.clear();
    ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(c.key).has_value());
    EXPECT_EQ(robot_->applied, std::vector<RemoteDesktopRobotCommand>{c.key});
    EXPECT_TRUE(keyboard_->events.empty());
  }
}

TEST_F(InputRouterTest, PressesModifiersThroughTheRobotWhenTheLayoutHasNone) {
  keyboard_->keys.erase(0xFFE1);
  keyboard_->keys.erase(0xFE03);
  keyboard_->named[{"AD01", 0x40}] = KeyMapping{24, true, true};
  auto router = Router();
  ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(Key(0x40, "down", "KeyQ", 81)).has_value());
  EXPECT_EQ(keyboard_->events, Lines{"tap 24"});
  EXPECT_EQ(robot_->keys, (Lines{"0xffe1 down", "0xfe03 down", "0xffe1 up", "0xfe03 up"}));
}

// Text that the keyboard layer stops on part-way: the characters before
// the stop stay typed and only the rest goes to the robot.
TEST_F(InputRouterTest, HandsOnlyTheUntypedRestToTheRobot) {
  keyboard_->spare_keycode = false;
  struct Case {
    std::string name;
    std::string text;
    Lines typed;
    std::optional<std::string> rest;
  };
  const std::vector<Case> cases = {
      {"stop at the third character",
       "ab\xF0\x9F\x98\x80"
       "cd",
       {"tap 38", "tap 56"},
       "\xF0\x9F\x98\x80"
       "cd"},
      {"stop at the first character",
       "\xF0\x9F\x98\x80"
       "ab",
       {},
       "\xF0\x9F\x98\x80"
       "ab"},
      // A byte that is not UTF-8 is one character of its own.
      {"stop at a bad byte",
       "a\xFF"
       "b",
       {"tap 38"},
       "\xFF"
       "b"},
      {"stop at a control key without a key", "ab\tc", {"tap 38", "tap 56"}, "\tc"},
      {"all typed", "abcd", {"tap 38", "tap 56", "tap 54", "tap 40"}, std::nullopt},
      {"line break", "a\nb", {"tap 38", "tap 36", "tap 56"}, std::nullopt},
      {"empty", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyboard_->events.clear();
    robot_->applied.clear();
    auto router = Router();
    ASSERT_TRUE(router->ApplyRemoteDesktopRobotCommand(Text(c.text)).has_value());
    EXPECT_EQ(keyboard_->events, c.typed);
    if (c.rest) {
      EXPECT_EQ(robot_->applied, std::vector<RemoteDesktopRobotCommand>{Text(*c.rest)});
    } else {
      EXPECT_TRUE(robot_->applied.empty());
    }
  }

  // Outside X11 nothing is typed here and the robot gets the whole text.
  env_.Set("XDG_SESSION_TYPE", "wayland");
  keyboard_->events.clear();
  robot_->applied.clear();
  ASSERT_TRUE(Router(false)->ApplyRemoteDesktopRobotCommand(Text("ab")).has_value());
  EXPECT_TRUE(keyboard_->events.empty());
  EXPECT_EQ(robot_->applied, std::vector<RemoteDesktopRobotCommand>{Text("ab")});
}

}  // namespace
}  // namespace lumora::remote_desktop::input
