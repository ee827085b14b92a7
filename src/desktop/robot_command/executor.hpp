#pragma once

#include "desktop/robot_command/remote_desktop_robot_command.hpp"
#include "foundation/base/result.hpp"

namespace lumora::desktop::robot {
class Robot;
}

namespace lumora::desktop::robot_command {

// Validates the command again and performs it through the robot: the
// validation error, or success (the robot reports no failures). A button
// name that passed validation only after trimming or lower-casing is applied
// as its trimmed lower-case name.
Status ApplyRemoteDesktopRobotCommand(const RemoteDesktopRobotCommand& command, robot::Robot& robot);
// The same through the process's robot.
Status ApplyRemoteDesktopRobotCommand(const RemoteDesktopRobotCommand& command);

}  // namespace lumora::desktop::robot_command
