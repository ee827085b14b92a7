#pragma once

#include <string_view>

#include "desktop/robot_command/remote_desktop_robot_command.hpp"
#include "foundation/base/result.hpp"
#include "privileged/operations/policy.hpp"

namespace lumora::desktop::robot {
class Robot;
}
namespace lumora::privileged::rpc {
class Registry;
}

// The remote-desktop operations of the privileged service: one input command
// and Ctrl+Alt+Delete, both performed only by the service supervisor.
namespace lumora::desktop::robot_command {

inline constexpr std::string_view kOperationRemoteDesktopRobot = "RemoteDesktopRobot";
inline constexpr std::string_view kOperationCtrlAltDel = "CtrlAltDel";
inline constexpr std::string_view kWordsRemoteDesktopRobot = "remote desktop robot";
inline constexpr std::string_view kWordsCtrlAltDel = "remote desktop control";
inline constexpr std::string_view kLabelRemoteDesktopRobot = "remote-desktop:robot";
inline constexpr std::string_view kLabelCtrlAltDel = "remote-desktop:ctrl-alt-del";
inline constexpr std::string_view kErrNoSecureAttentionSequence =
    "secure attention sequence is not available on this platform";

// Both are supervisor-only operations of the privileged service's policy,
// for the serving process `process`.

// Refused on an on-demand helper; then validated (its error returned before
// any audit line), audited and applied. True on success.
Result<bool> RemoteDesktopRobot(const privileged::operations::ServingProcess& process,
                                const RemoteDesktopRobotCommand& command, robot::Robot& robot);

// Refused on an on-demand helper; then audited, and Ctrl+Alt+Delete sent
// (the platform's secure attention sequence, else the robot's simulated
// keys). Always true after the refusal check. The argument is not used.
Result<bool> CtrlAltDel(const privileged::operations::ServingProcess& process, bool unused,
                        robot::Robot& robot);

// The platform's own secure attention sequence; Linux has none, so this
// always fails.
Status sendSecureAttentionSequence();

// Registers "RemoteDesktopRobot" (argument: the command as a JSON object,
// reply: true) and "CtrlAltDel" (argument ignored, reply: true) with the
// registry, served by `process` through `robot`.
Status RegisterRemoteDesktopOperations(privileged::rpc::Registry& registry,
                                       const privileged::operations::ServingProcess& process,
                                       robot::Robot& robot);
// The same through the process's robot.
Status RegisterRemoteDesktopOperations(privileged::rpc::Registry& registry,
                                       const privileged::operations::ServingProcess& process);

}  // namespace lumora::desktop::robot_command
