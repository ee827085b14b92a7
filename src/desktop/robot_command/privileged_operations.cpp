#include "desktop/robot_command/privileged_operations.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/robot/robot.hpp"
#include "desktop/robot_command/executor.hpp"
#include "desktop/robot_command/privileged_policy.hpp"
#include "privileged/rpc/registry.hpp"

namespace lumora::desktop::robot_command {
namespace {

void fallbackCtrlAltDel(robot::Robot& robot) { robot.CtrlAltDel(); }

}  // namespace

Result<bool> RemoteDesktopRobot(const RemoteDesktopRobotCommand& command, robot::Robot& robot) {
  LUMORA_TRY(denyOnDemandPrivilegedHelper(kWordsRemoteDesktopRobot));
  LUMORA_TRY(command.Validate());
  auditPrivilegedOperation(kLabelRemoteDesktopRobot);
  LUMORA_TRY(ApplyRemoteDesktopRobotCommand(command, robot));
  return true;
}

Result<bool> CtrlAltDel(bool /*unused*/, robot::Robot& robot) {
  LUMORA_TRY(denyOnDemandPrivilegedHelper(kWordsCtrlAltDel));
  auditPrivilegedOperation(kLabelCtrlAltDel);
  if (!sendSecureAttentionSequence()) fallbackCtrlAltDel(robot);
  return true;
}

Status sendSecureAttentionSequence() { return Fail(std::string(kErrNoSecureAttentionSequence)); }

Status RegisterRemoteDesktopOperations(privileged::rpc::Registry& registry, robot::Robot& robot) {
  auto input = [&robot](const nlohmann::json& params) -> Result<nlohmann::json> {
    // A helper refuses before it reads the argument.
    LUMORA_TRY(denyOnDemandPrivilegedHelper(kWordsRemoteDesktopRobot));
    auto command = RemoteDesktopRobotCommand::FromJson(params);
    if (!command) return std::move(command).error();
    auto done = RemoteDesktopRobot(*command, robot);
    if (!done) return std::move(done).error();
    return nlohmann::json(*done);
  };
  auto ctrl_alt_del = [&robot](const nlohmann::json&) -> Result<nlohmann::json> {
    auto done = CtrlAltDel(true, robot);
    if (!done) return std::move(done).error();
    return nlohmann::json(*done);
  };
  LUMORA_TRY(registry.Register(kOperationRemoteDesktopRobot, std::move(input)));
  return registry.Register(kOperationCtrlAltDel, std::move(ctrl_alt_del));
}

Status RegisterRemoteDesktopOperations(privileged::rpc::Registry& registry) {
  return RegisterRemoteDesktopOperations(registry, robot::Default());
}

}  // namespace lumora::desktop::robot_command
