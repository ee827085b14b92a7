#include "desktop/robot_command/executor.hpp"

#include <string>

#include "desktop/robot/robot.hpp"
#include "foundation/text/text.hpp"

namespace lumora::desktop::robot_command {

Status ApplyRemoteDesktopRobotCommand(const RemoteDesktopRobotCommand& command, robot::Robot& robot) {
  LUMORA_TRY(command.Validate());
  const std::string& type = command.Type;
  if (type == kTypeMouseDown || type == kTypeMouseUp || type == kTypeMouseClick) {
    // The robot knows only the exact lower-case names.
    const std::string button = foundation::text::ToLower(foundation::text::TrimSpace(command.Button));
    if (type == kTypeMouseDown) return robot.Toggle(button, "down");
    if (type == kTypeMouseUp) return robot.Toggle(button, "up");
    robot.Click(button, false);
  } else if (type == kTypeMoveMouse) {
    if (command.Relative) {
      robot.MoveRelative(command.X, command.Y);
    } else {
      robot.Move(command.X, command.Y);
    }
  } else if (type == kTypeScrollMouse) {
    robot.ScrollDir(command.Magnitude, command.Direction);
  } else if (type == kTypeTypeString) {
    robot.TypeStr(command.String);
  } else if (type == kTypeKeysymToggle) {
    robot.KeysymToggle(command.Keysym, command.VKey, command.Down);
  }
  return Ok();
}

Status ApplyRemoteDesktopRobotCommand(const RemoteDesktopRobotCommand& command) {
  return ApplyRemoteDesktopRobotCommand(command, robot::Default());
}

}  // namespace lumora::desktop::robot_command
