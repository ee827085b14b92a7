#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/robot_command/remote_desktop_robot_command.hpp"
#include "foundation/base/result.hpp"

// The input command of a "robot" message on the control channel, and what
// is done with one.
namespace lumora::remote_desktop::input {

class InputRouter;

inline constexpr std::string_view kMessageTypeRobot = "robot";
inline constexpr std::string_view kLogInvalidRobotMessage = "Invalid remote desktop robot message";

// The tunnel's form of an input command: the command with the input
// sequence number and the cursor generation of a sequenced pointer move
// (both 0 otherwise).
struct Robot {
  desktop::robot_command::RemoteDesktopRobotCommand Command;
  std::uint64_t InputSeq = 0;
  std::uint64_t Generation = 0;

  // Reads the "message" of a "robot" message: the command's members and
  // "inputSeq" and "generation", letter case ignored; absent and null
  // members stay empty. A member that does not decode (a wrong type, a
  // number out of range) is an error, so that a damaged command is never
  // taken for one with empty fields.
  static Result<Robot> FromJson(const nlohmann::json& message);

  friend bool operator==(const Robot&, const Robot&) = default;
};

// The sequenced input path that performs every command but Ctrl+Alt+Delete.
using SequencedInput = std::function<Status(const desktop::robot_command::RemoteDesktopRobotCommand& command,
                                            std::uint64_t generation, std::uint64_t input_seq)>;

// Handles the "message" of one "robot" message: a command that does not
// decode is dropped and logged; a command of type "CtrlAltDel" goes to the
// router's secure-attention keys, any other to `sequenced`. A failure is
// logged, not answered.
void HandleRemoteDesktopRobotMessage(const nlohmann::json& message, InputRouter& router,
                                     const SequencedInput& sequenced);

}  // namespace lumora::remote_desktop::input
