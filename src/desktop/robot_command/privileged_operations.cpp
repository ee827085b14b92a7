#include "desktop/robot_command/privileged_operations.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/robot/robot.hpp"
#include "desktop/robot_command/executor.hpp"
#include "privileged/rpc/registry.hpp"

namespace lumora::desktop::robot_command {
namespace {

namespace ops = privileged::operations;

void fallbackCtrlAltDel(robot::Robot& robot) { robot.CtrlAltDel(); }

}  // namespace

Result<bool> RemoteDesktopRobot(const ops::ServingProcess& process, const RemoteDesktopRobotCommand& command,
                                robot::Robot& robot) {
  LUMORA_TRY(ops::denyOnDemandPrivilegedHelper(process, kWordsRemoteDesktopRobot));
  LUMORA_TRY(command.Validate());
  ops::auditPrivilegedOperation(process, kLabelRemoteDesktopRobot);
  LUMORA_TRY(ApplyRemoteDesktopRobotCommand(command, robot));
  return true;
}

Result<bool> CtrlAltDel(const ops::ServingProcess& process, bool /*unused*/, robot::Robot& robot) {
  LUMORA_TRY(ops::denyOnDemandPrivilegedHelper(process, kWordsCtrlAltDel));
  ops::auditPrivilegedOperation(process, kLabelCtrlAltDel);
  if (!sendSecureAttentionSequence()) fallbackCtrlAltDel(robot);
  return true;
}

Status sendSecureAttentionSequence() { return Fail(std::string(kErrNoSecureAttentionSequence)); }

Status RegisterRemoteDesktopOperations(privileged::rpc::Registry& registry,
                                       const ops::ServingProcess& process, robot::Robot& robot) {
  auto input = [process, &robot](const nlohmann::json& params) -> Result<nlohmann::json> {
    // A helper refuses before it reads the argument.
    LUMORA_TRY(ops::denyOnDemandPrivilegedHelper(process, kWordsRemoteDesktopRobot));
    auto command = RemoteDesktopRobotCommand::FromJson(params);
    if (!command) return std::move(command).error();
    auto done = RemoteDesktopRobot(process, *command, robot);
    if (!done) return std::move(done).error();
    return nlohmann::json(*done);
  };
  auto ctrl_alt_del = [process, &robot](const nlohmann::json&) -> Result<nlohmann::json> {
    auto done = CtrlAltDel(process, true, robot);
    if (!done) return std::move(done).error();
    return nlohmann::json(*done);
  };
  LUMORA_TRY(registry.Register(kOperationRemoteDesktopRobot, std::move(input)));
  return registry.Register(kOperationCtrlAltDel, std::move(ctrl_alt_del));
}

Status RegisterRemoteDesktopOperations(privileged::rpc::Registry& registry,
                                       const ops::ServingProcess& process) {
  return RegisterRemoteDesktopOperations(registry, process, robot::Default());
}

}  // namespace lumora::desktop::robot_command
