#pragma once

#include <memory>
#include <string_view>

#include "desktop/robot_command/remote_desktop_robot_command.hpp"
#include "foundation/base/result.hpp"

namespace lumora::desktop::robot {
class Robot;
}

// The paths an input command can take to the desktop besides the X11
// keyboard normalisation: the input robot with its command executor, and
// the Wayland back-end of the root service's broker.
namespace lumora::remote_desktop::input {

using desktop::robot_command::RemoteDesktopRobotCommand;

// The input robot: the command executor, single keys by keysym and the
// simulated Ctrl+Alt+Delete.
class RobotPath {
 public:
  virtual ~RobotPath() = default;
  // Validates and performs the command through the robot.
  virtual Status Apply(const RemoteDesktopRobotCommand& command) = 0;
  // Presses (state exactly "down") or releases the key of the keysym.
  virtual void KeysymToggle(int keysym, int vkey, std::string_view state) = 0;
  // Control, Alt and Delete pressed and released again.
  virtual void CtrlAltDel() = 0;
};

// The robot path over `robot`, which must outlive it.
std::shared_ptr<RobotPath> NewRobotPath(desktop::robot::Robot& robot);
// The robot path over the process's robot.
std::shared_ptr<RobotPath> DefaultRobotPath();

// What the Wayland back-end did with a command.
struct WaylandInputResult {
  // False outside a Wayland session: the caller uses its X11 paths.
  bool handled = false;
  // With `handled`, the outcome of the command on the broker.
  Status status;
};

// The Wayland back-end's input entry: every command, and Ctrl+Alt+Delete as
// a command of type "CtrlAltDel" with no other field, is offered here first.
class WaylandInputPath {
 public:
  virtual ~WaylandInputPath() = default;
  virtual WaylandInputResult ApplyInput(const RemoteDesktopRobotCommand& command) = 0;
};

// The type of the secure-attention command offered to the Wayland back-end.
inline constexpr std::string_view kTypeCtrlAltDel = "CtrlAltDel";

}  // namespace lumora::remote_desktop::input
