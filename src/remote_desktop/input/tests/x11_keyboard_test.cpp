#include "remote_desktop/input/x11_keyboard.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// GoogleTest before Xlib: Xlib defines macros such as None.
#include <gtest/gtest.h>

#include "desktop/robot/robot.hpp"
#include "remote_desktop/input/input_router.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/virtual_input/recording_virtual_input.hpp"
#include "testing/x11_input/x11_input.hpp"
#include "testing/xvfb/xvfb.hpp"

extern char** environ;

namespace lumora::remote_desktop::input {
namespace {

using Events = std::vector<std::string>;

// Runs a program with its arguments; true when it exits with status 0.
bool Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A keyboard layout set on the shared X server for a while; the server's
// "us" layout comes back at the end of its life, also when a test fails.
class ScopedLayout {
 public:
  ScopedLayout(std::string display, const std::string& layout) : display_(std::move(display)) {
    ok_ = Run({"setxkbmap", "-display", display_, layout});
  }
  ~ScopedLayout() { Restore(); }
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;

  bool ok() const { return ok_; }
  bool Restore() {
    if (restored_) return true;
    restored_ = Run({"setxkbmap", "-display", display_, "us"});
    return restored_;
  }

 private:
  std::string display_;
  bool ok_ = false;
  bool restored_ = false;
};

RemoteDesktopRobotCommand Key(std::uint32_t keysym, std::string down, std::string code, int vkey) {
  RemoteDesktopRobotCommand command;
  command.Type = "KeysymToggle";
  command.Keysym = static_cast<std::int32_t>(keysym);
  command.Down = std::move(down);
  command.Code = std::move(code);
  command.VKey = vkey;
  return command;
}

RemoteDesktopRobotCommand Text(std::string text) {
  RemoteDesktopRobotCommand command;
  command.Type = "TypeString";
  command.String = std::move(text);
  return command;
}

// A router over the real X11 paths of the shared Xvfb, and a focused window
// of the test that records what reaches the desktop. The window names keys
// by the key map it read when it opened (the "us" layout).
class X11KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto display = lumora::testing::xvfb::XvfbDisplay(24);
    if (!display) GTEST_SKIP() << lumora::testing::xvfb::XvfbProblem(24);
    display_ = *display;
    env_.Set("DISPLAY", display_.c_str());
    env_.Unset("XDG_SESSION_TYPE");
    std::string problem;
    window_ = lumora::testing::x11_input::InputEventWindow::Open(display_, &problem);
    ASSERT_NE(window_, nullptr) << problem;
    robot_ = std::make_unique<desktop::robot::Robot>(
        std::make_shared<lumora::testing::virtual_input::RecordingVirtualInput>());
    router_ = std::make_unique<InputRouter>(
        [] { return true; },
        InputPaths{NewRobotPath(*robot_), std::make_shared<X11Keyboard>(display_), nullptr});
  }

  void TearDown() override {
    if (window_ == nullptr) return;
    EXPECT_EQ(window_->HeldInput(), std::nullopt) << "input left held on the shared X server";
  }

  void Apply(const RemoteDesktopRobotCommand& command) {
    const Status status = router_->ApplyRemoteDesktopRobotCommand(command);
    ASSERT_TRUE(status.has_value()) << status.error().message();
  }

  // The key and pointer events since the last call, without key-map
  // announcements.
  Events KeyEvents(std::size_t count) {
    Events events = window_->Events(count);
    std::erase(events, "mapping");
    return events;
  }

  std::string display_;
  lumora::testing::test_support::ScopedEnv env_;
  std::unique_ptr<lumora::testing::x11_input::InputEventWindow> window_;
  std::unique_ptr<desktop::robot::Robot> robot_;
  std::unique_ptr<InputRouter> router_;
};

TEST_F(X11KeyboardTest, TypesTextWithShiftWhereTheLayoutNeedsIt) {
  Apply(Text("aB1!\t"));
  EXPECT_EQ(KeyEvents(14), (Events{"key-press a", "key-release a",
                                   // Shift only around the key that needs it.
                                   "key-press Shift_L", "key-press b+shift", "key-release b+shift",
                                   "key-release Shift_L+shift", "key-press 1", "key-release 1",
                                   "key-press Shift_L", "key-press 1+shift", "key-release 1+shift",
                                   "key-release Shift_L+shift", "key-press Tab", "key-release Tab"}));
}

TEST_F(X11KeyboardTest, TypesOnAGermanLayoutWithAltGr) {
  const std::vector<unsigned long> us_map = window_->KeyboardMap();
  {
    ScopedLayout german(display_, "de");
    ASSERT_TRUE(german.ok()) << "setxkbmap failed";
    window_->Events(0);

    // The at sign on the Q key: AltGr (the right Alt key on this layout)
    // around that key; its release was typed with the press.
    Apply(Key(0x40, "down", "KeyQ", 81));
    Apply(Key(0x40, "up", "KeyQ", 81));
    EXPECT_EQ(KeyEvents(4), (Events{"key-press Alt_R", "key-press q", "key-release q", "key-release Alt_R"}));
    EXPECT_EQ(router_->PendingKeyReleases(), 0U);
    // The same from a browser that reported no key: placed as text.
    Apply(Key(0x40, "down", "", 0));
    Apply(Key(0x40, "up", "", 0));
    EXPECT_EQ(KeyEvents(4), (Events{"key-press Alt_R", "key-press q", "key-release q", "key-release Alt_R"}));

    // Text goes to the keys of this layout: Z and y trade places with the
    // US layout, o with diaeresis sits where the US semicolon is.
    Apply(Text("Zy\xC3\xB6@"));
    EXPECT_EQ(KeyEvents(12), (Events{"key-press Shift_L", "key-press y+shift", "key-release y+shift",
                                     "key-release Shift_L+shift", "key-press z", "key-release z",
                                     "key-press semicolon", "key-release semicolon", "key-press Alt_R",
                                     "key-press q", "key-release q", "key-release Alt_R"}));
    ASSERT_TRUE(german.Restore()) << "setxkbmap could not restore the us layout";
  }
  EXPECT_EQ(window_->KeyboardMap(), us_map) << "the shared server's key map was not restored";
}

TEST_F(X11KeyboardTest, PressAndReleaseSequencesLeaveNoModifierHeld) {
  Apply(Key(0xFFE1, "down", "ShiftLeft", 16));
  Apply(Key(0x41, "down", "KeyA", 65));  // Shift is held: typed as it is
  Apply(Key(0x41, "up", "KeyA", 65));
  Apply(Key(0x31, "down", "Digit1", 49));  // needs no Shift: released around it
  Apply(Key(0x31, "up", "Digit1", 49));
  Apply(Key(0xFFE1, "up", "ShiftLeft", 16));
  EXPECT_EQ(KeyEvents(8), (Events{"key-press Shift_L", "key-press a+shift", "key-release a+shift",
                                  "key-release Shift_L+shift", "key-press 1", "key-release 1",
                                  "key-press Shift_L", "key-release Shift_L+shift"}));

  // With Control held the key goes to the desktop as it is, for shortcuts.
  Apply(Key(0xFFE3, "down", "ControlLeft", 17));
  Apply(Key(0x63, "down", "KeyC", 67));
  Apply(Key(0x63, "up", "KeyC", 67));
  Apply(Key(0xFFE3, "up", "ControlLeft", 17));
  EXPECT_EQ(KeyEvents(4), (Events{"key-press Control_L", "key-press c+control", "key-release c+control",
                                  "key-release Control_L+control"}));

  // The browser's AltGraph presses the level-3 key.
  Apply(Key(0xFFEA, "down", "AltRight", 225));
  EXPECT_TRUE(router_->Modifiers().altGr);
  Apply(Key(0xFFEA, "up", "AltRight", 225));
  EXPECT_EQ(KeyEvents(2), (Events{"key-press ISO_Level3_Shift", "key-release ISO_Level3_Shift"}));

  EXPECT_EQ(router_->Modifiers(), remoteDesktopModifierState{});
  EXPECT_EQ(router_->PendingKeyReleases(), 0U);
}

TEST_F(X11KeyboardTest, TypesACharacterWithoutAKeyThroughASpareKeycode) {
  const std::vector<unsigned long> before = window_->KeyboardMap();
  const auto [min_code, max_code] = window_->KeycodeRange();
  const std::size_t per_code = before.size() / static_cast<std::size_t>(max_code - min_code + 1);
  int spare = 0;
  for (int code = max_code; code >= min_code && spare == 0; --code) {
    const auto row = before.begin() + static_cast<std::ptrdiff_t>((code - min_code) * per_code);
    if (std::all_of(row, row + static_cast<std::ptrdiff_t>(per_code),
                    [](unsigned long k) { return k == 0; })) {
      spare = code;
    }
  }
  ASSERT_NE(spare, 0) << "the server has no keycode without keysyms";

  Apply(Text("\xC3\xA9"));  // e with acute: no key on the US layout
  const Events all = window_->Events(4);
  EXPECT_GE(std::count(all.begin(), all.end(), "mapping"), 1);
  Events keys = all;
  std::erase(keys, "mapping");
  const std::string name = window_->KeyName(spare);
  EXPECT_EQ(keys, (Events{"key-press " + name, "key-release " + name}));
  EXPECT_EQ(window_->KeyboardMap(), before) << "the spare keycode kept its temporary keysym";
}

TEST(X11KeyboardNamesTest, MapsTheMainBlockOfPhysicalKeys) {
  const auto& names = x11PhysicalKeyNames();
  EXPECT_EQ(names.size(), 49U);
  for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>>{{"Backquote", "TLDE"},
                                                                                   {"Digit1", "AE01"},
                                                                                   {"Digit0", "AE10"},
                                                                                   {"Equal", "AE12"},
                                                                                   {"KeyQ", "AD01"},
                                                                                   {"KeyP", "AD10"},
                                                                                   {"BracketRight", "AD12"},
                                                                                   {"Backslash", "BKSL"},
                                                                                   {"KeyA", "AC01"},
                                                                                   {"KeyL", "AC09"},
                                                                                   {"Quote", "AC11"},
                                                                                   {"IntlBackslash", "LSGT"},
                                                                                   {"KeyZ", "AB01"},
                                                                                   {"KeyM", "AB07"},
                                                                                   {"Slash", "AB10"},
                                                                                   {"Space", "SPCE"}}) {
    const auto it = names.find(code);
    ASSERT_NE(it, names.end()) << code;
    EXPECT_EQ(it->second, name) << code;
  }
  EXPECT_EQ(names.count("Enter"), 0U);
}

}  // namespace
}  // namespace lumora::remote_desktop::input
