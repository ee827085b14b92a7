#pragma once

#include <memory>
#include <string_view>

#include "desktop/robot/virtual_input.hpp"
#include "foundation/base/result.hpp"

// Synthetic pointer and keyboard input on the local desktop. On an X11
// session it injects through the XTEST extension of the main X display; when
// XDG_SESSION_TYPE is exactly "wayland" the pointer, button, wheel and key
// operations drive three virtual devices instead ("zkpad", "zkkeyboard",
// "zkmouse"), which still take the display size and key map from X.
namespace lumora::desktop::robot {

inline constexpr std::string_view kErrNoMainDisplay = "Could not open main display";
inline constexpr std::string_view kPadName = "zkpad";
inline constexpr std::string_view kKeyboardName = "zkkeyboard";
inline constexpr std::string_view kMouseName = "zkmouse";

// Keysym typed for a character that has none.
inline constexpr int kNoKeysym = 9999;

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// One robot owns its main display connection (opened on first use from
// DISPLAY, else ":0.0", and kept) and its virtual devices (created at the
// first virtual-device operation and kept). Operations are serialised inside
// the robot, so several callers may share one; none reports a failure to its
// caller except Initialize.
class Robot {
 public:
  explicit Robot(std::shared_ptr<VirtualInputFacility> devices);
  ~Robot();
  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;

  // The pointer to (x, y) desktop pixels.
  void Move(int x, int y);
  // The current pointer location plus (dx, dy).
  Point MoveArgs(int dx, int dy);
  // Move to MoveArgs(dx, dy).
  void MoveRelative(int dx, int dy);
  // The pointer position on the root window of the main display; (0, 0)
  // without a display.
  Point Location();

  // Presses the button (any state but exactly "up") or releases it. X11
  // names: "left", "center", "right", "wheelDown", "wheelUp", "wheelLeft",
  // "wheelRight"; any other name is button 1. Virtual-device names: "left",
  // "right", "middle" (and "center" as middle); any other does nothing. The
  // result is always success.
  Status Toggle(std::string_view button, std::string_view state = "down");
  // One click, or two 200 ms apart.
  void Click(std::string_view button, bool double_click = false);
  // |x| horizontal then |y| vertical wheel steps, then a pause.
  void Scroll(int x, int y, int pause_ms = 10);
  // "down", "up", "left" or "right" by `amount` steps; other directions do
  // nothing.
  void ScrollDir(int amount, std::string_view direction = "down");
  // Presses the key of the keysym when `state` is exactly "down", else
  // releases it. The virtual key and the process id are not used.
  void KeysymToggle(int keysym, int vkey, std::string_view state, int pid = 0);
  // Types the text, one character at a time: printable ASCII through its key
  // (with Shift where needed), other characters through a key that is
  // remapped to the character for the tap and restored afterwards.
  void TypeStr(std::string_view text, int pid = 0, int char_pause_ms = 0, int composed_pause_ms = 7);
  // Types one printable ASCII character.
  void UnicodeType(std::string_view character, int pid = 0);
  // Control_L, Alt_L and Delete pressed and released again.
  void CtrlAltDel();
  // Creates the virtual devices that do not exist yet, in the order pad,
  // keyboard, mouse; the first creation error is returned.
  Status Initialize();
  // True once all three virtual devices exist.
  bool Initialized() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's robot, over "/dev/uinput"; made on first use, its display
// closed at process exit.
Robot& Default();

}  // namespace lumora::desktop::robot
