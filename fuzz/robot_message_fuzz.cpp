// The "message" of a remote-desktop "robot" control message, as the
// browser sends it: the input command (RemoteDesktopRobotCommand) with its
// sequence number and cursor generation (Robot).
//
// Properties: no crash, no exception out of a reader; a command that reads
// and passes its limits is written (ToJson) and read back to itself.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "desktop/robot_command/remote_desktop_robot_command.hpp"
#include "foundation/json_input/json_input.hpp"
#include "remote_desktop/input/robot_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rc = lumora::desktop::robot_command;
  auto doc = lumora::foundation::json_input::Parse(lumora::fuzz::AsText(data, size));
  if (!doc) return 0;
  auto robot = lumora::remote_desktop::input::Robot::FromJson(*doc);
  auto command = rc::RemoteDesktopRobotCommand::FromJson(*doc);
  LUMORA_FUZZ_CHECK(robot.has_value() <= command.has_value());
  if (!command) return 0;
  if (robot) LUMORA_FUZZ_CHECK(robot->Command == *command);
  (void)rc::remoteDesktopMouseButtonAllowed(command->Button);
  if (!command->Validate()) return 0;
  auto back = rc::RemoteDesktopRobotCommand::FromJson(command->ToJson());
  LUMORA_FUZZ_CHECK(back.has_value() && *back == *command);
  LUMORA_FUZZ_CHECK(back->Validate().has_value());
  return 0;
}
