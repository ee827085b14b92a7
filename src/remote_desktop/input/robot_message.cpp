#include "remote_desktop/input/robot_message.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/text/text.hpp"

namespace lumora::remote_desktop::input {
namespace {

using nlohmann::json;

Status ReadUint64(const json& member, std::string_view field, std::uint64_t& out) {
  if (member.is_number_unsigned()) {
    out = member.get<std::uint64_t>();
    return Ok();
  }
  if (member.is_number_integer() && member.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(member.get<std::int64_t>());
    return Ok();
  }
  return Fail(fmt::format(fmt::runtime(desktop::robot_command::kErrFieldType),
                          foundation::text::QuoteText(field), "an unsigned 64-bit integer"));
}

}  // namespace

Result<Robot> Robot::FromJson(const json& message) {
  auto command = desktop::robot_command::RemoteDesktopRobotCommand::FromJson(message);
  if (!command) return std::move(command).error();
  Robot robot;
  robot.Command = std::move(*command);
  for (const auto& [key, member] : message.items()) {
    if (member.is_null()) continue;
    const std::string name = foundation::text::ToLower(key);
    if (name == "inputseq") {
      LUMORA_TRY(ReadUint64(member, key, robot.InputSeq));
    } else if (name == "generation") {
      LUMORA_TRY(ReadUint64(member, key, robot.Generation));
    }
  }
  return robot;
}

}  // namespace lumora::remote_desktop::input
