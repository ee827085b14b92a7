#include "remote_desktop/input/robot_message.hpp"

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "remote_desktop/input/input_paths.hpp"
#include "remote_desktop/input/input_router.hpp"

// What is done with a "robot" message; its reader (robot_message.cpp) is a
// file of its own, which the fuzz target compiles without the input paths.
namespace lumora::remote_desktop::input {

void HandleRemoteDesktopRobotMessage(const nlohmann::json& message, InputRouter& router,
                                     const SequencedInput& sequenced) {
  auto robot = Robot::FromJson(message);
  if (!robot) {
    foundation::logger::Info(kLogInvalidRobotMessage);
    foundation::logger::Error(robot.error().message());
    return;
  }
  const Status status = robot->Command.Type == kTypeCtrlAltDel
                            ? router.ApplyRemoteDesktopCtrlAltDel()
                            : sequenced(robot->Command, robot->Generation, robot->InputSeq);
  if (!status) foundation::logger::Error(status.error().message());
}

}  // namespace lumora::remote_desktop::input
