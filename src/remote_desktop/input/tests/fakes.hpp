#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "remote_desktop/input/input_paths.hpp"
#include "remote_desktop/input/x11_keyboard.hpp"

// Recording stand-ins for the paths of an input router.
namespace lumora::remote_desktop::input::testing {

// The robot: records every command, key and Ctrl+Alt+Delete.
class FakeRobot final : public RobotPath {
 public:
  Status Apply(const RemoteDesktopRobotCommand& command) override {
    applied.push_back(command);
    return result;
  }
  void KeysymToggle(int keysym, int /*vkey*/, std::string_view state) override {
    keys.push_back(fmt::format("{:#x} {}", keysym, state));
  }
  void CtrlAltDel() override { ++ctrl_alt_del; }

  Status result;
  std::vector<RemoteDesktopRobotCommand> applied;
  std::vector<std::string> keys;
  int ctrl_alt_del = 0;
};

// The Wayland back-end: handles everything when `handled` is set.
class FakeWayland final : public WaylandInputPath {
 public:
  WaylandInputResult ApplyInput(const RemoteDesktopRobotCommand& command) override {
    offered.push_back(command);
    return {handled, status};
  }

  bool handled = true;
  Status status;
  std::vector<RemoteDesktopRobotCommand> offered;
};

// A keyboard layout given as keysym -> key (a named key may give another
// key for the same keysym), with events recorded as "press 50",
// "release 50", "tap 38" and "temp 0x1f600".
class FakeKeyboard final : public X11KeyboardLayer {
 public:
  std::optional<KeyMapping> ResolveKeysym(std::uint32_t keysym, std::string_view key_name,
                                          bool text_only) override {
    asked.push_back(
        fmt::format("{:#x} {}{}", keysym, key_name.empty() ? "-" : key_name, text_only ? " text" : ""));
    if (!key_name.empty()) {
      if (auto it = named.find({std::string(key_name), keysym}); it != named.end()) return it->second;
    }
    if (auto it = keys.find(keysym); it != keys.end()) return it->second;
    return std::nullopt;
  }
  bool SendKeycodeEvent(int keycode, bool press) override {
    events.push_back(fmt::format("{} {}", press ? "press" : "release", keycode));
    return true;
  }
  bool SendKeycodeTap(int keycode) override {
    events.push_back(fmt::format("tap {}", keycode));
    return true;
  }
  bool SendKeysymWithTemporaryMapping(std::uint32_t keysym) override {
    if (!spare_keycode) return false;
    events.push_back(fmt::format("temp {:#x}", keysym));
    return true;
  }

  std::map<std::uint32_t, KeyMapping> keys;
  std::map<std::pair<std::string, std::uint32_t>, KeyMapping> named;
  bool spare_keycode = true;
  std::vector<std::string> asked;
  std::vector<std::string> events;
};

// A small US-like layout: Shift_L 50, Shift_R 62, ISO_Level3_Shift 92,
// a..d 38, 56, 54, 40 (capitals with Shift), digit one 10, Return 36.
inline void FillUsLayout(FakeKeyboard& keyboard) {
  keyboard.keys = {
      {0xFFE1, {50, false, false}}, {0xFFE2, {62, false, false}}, {0xFE03, {92, false, false}},
      {0x61, {38, false, false}},   {0x62, {56, false, false}},   {0x63, {54, false, false}},
      {0x64, {40, false, false}},   {0x41, {38, true, false}},    {0x42, {56, true, false}},
      {0x31, {10, false, false}},   {0xFF0D, {36, false, false}},
  };
}

}  // namespace lumora::remote_desktop::input::testing
