#include "desktop/robot_command/remote_desktop_robot_command.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/text/text.hpp"

namespace lumora::desktop::robot_command {
namespace {

using nlohmann::json;

bool Within(std::int32_t value, std::int32_t low, std::int32_t high) { return value >= low && value <= high; }

Error Failure(std::string_view format, std::string_view value) {
  return Error(fmt::format(fmt::runtime(format), foundation::text::QuoteText(value)));
}

Error FieldType(std::string_view field, std::string_view wanted) {
  return Error(fmt::format(fmt::runtime(kErrFieldType), foundation::text::QuoteText(field), wanted));
}

Status ReadText(const json& member, std::string_view field, std::string& out) {
  if (!member.is_string()) return Fail(FieldType(field, "a string"));
  out = member.get<std::string>();
  return Ok();
}

Status ReadInt32(const json& member, std::string_view field, std::int32_t& out) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (member.is_number_unsigned()) {
    const auto v = member.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) return Fail(FieldType(field, "a 32-bit integer"));
    out = static_cast<std::int32_t>(v);
    return Ok();
  }
  if (member.is_number_integer()) {
    const auto v = member.get<std::int64_t>();
    if (v < kMin || v > kMax) return Fail(FieldType(field, "a 32-bit integer"));
    out = static_cast<std::int32_t>(v);
    return Ok();
  }
  return Fail(FieldType(field, "a 32-bit integer"));
}

Status ReadBool(const json& member, std::string_view field, bool& out) {
  if (!member.is_boolean()) return Fail(FieldType(field, "a boolean"));
  out = member.get<bool>();
  return Ok();
}

}  // namespace

bool remoteDesktopMouseButtonAllowed(std::string_view name) {
  const std::string button = foundation::text::ToLower(foundation::text::TrimSpace(name));
  return button == "left" || button == "right" || button == "center";
}

Status RemoteDesktopRobotCommand::Validate() const {
  if (Type == kTypeMoveMouse) {
    if (!Within(X, -kMaxCoordinate, kMaxCoordinate) || !Within(Y, -kMaxCoordinate, kMaxCoordinate)) {
      return Fail(std::string(kErrCoordinateRange));
    }
    return Ok();
  }
  if (Type == kTypeMouseDown || Type == kTypeMouseUp || Type == kTypeMouseClick) {
    if (!remoteDesktopMouseButtonAllowed(Button)) return Fail(Failure(kErrButtonNotAllowed, Button));
    return Ok();
  }
  if (Type == kTypeTypeString) {
    if (String.size() > kMaxTextBytes) return Fail(std::string(kErrTextTooLarge));
    return Ok();
  }
  if (Type == kTypeScrollMouse) {
    if (!Within(Magnitude, 0, kMaxScrollMagnitude)) return Fail(std::string(kErrScrollMagnitudeRange));
    if (Direction != "up" && Direction != "down") return Fail(Failure(kErrScrollDirection, Direction));
    return Ok();
  }
  if (Type == kTypeKeysymToggle) {
    if (!Within(Keysym, 0, kMaxKeyCode) || !Within(VKey, 0, kMaxKeyCode)) {
      return Fail(std::string(kErrKeyCodeRange));
    }
    if (Code.size() > kMaxDomCodeBytes) return Fail(std::string(kErrDomCodeTooLarge));
    if (Down != "down" && Down != "up") return Fail(Failure(kErrKeyState, Down));
    return Ok();
  }
  return Fail(Failure(kErrUnsupportedCommand, Type));
}

Result<RemoteDesktopRobotCommand> RemoteDesktopRobotCommand::FromJson(const json& value) {
  if (!value.is_object()) return Fail(std::string(kErrNotAnObject));
  RemoteDesktopRobotCommand command;
  for (const auto& [key, member] : value.items()) {
    if (member.is_null()) continue;
    const std::string name = foundation::text::ToLower(key);
    if (name == "type") {
      LUMORA_TRY(ReadText(member, key, command.Type));
    } else if (name == "keysym") {
      LUMORA_TRY(ReadInt32(member, key, command.Keysym));
    } else if (name == "code") {
      LUMORA_TRY(ReadText(member, key, command.Code));
    } else if (name == "vkey") {
      LUMORA_TRY(ReadInt32(member, key, command.VKey));
    } else if (name == "string") {
      LUMORA_TRY(ReadText(member, key, command.String));
    } else if (name == "down") {
      LUMORA_TRY(ReadText(member, key, command.Down));
    } else if (name == "button") {
      LUMORA_TRY(ReadText(member, key, command.Button));
    } else if (name == "x") {
      LUMORA_TRY(ReadInt32(member, key, command.X));
    } else if (name == "y") {
      LUMORA_TRY(ReadInt32(member, key, command.Y));
    } else if (name == "relative") {
      LUMORA_TRY(ReadBool(member, key, command.Relative));
    } else if (name == "direction") {
      LUMORA_TRY(ReadText(member, key, command.Direction));
    } else if (name == "magnitude") {
      LUMORA_TRY(ReadInt32(member, key, command.Magnitude));
    }
  }
  return command;
}

json RemoteDesktopRobotCommand::ToJson() const {
  json out = json::object();
  out["Type"] = Type;
  out["Keysym"] = Keysym;
  out["Code"] = Code;
  out["VKey"] = VKey;
  out["String"] = String;
  out["Down"] = Down;
  out["Button"] = Button;
  out["X"] = X;
  out["Y"] = Y;
  out["Relative"] = Relative;
  out["Direction"] = Direction;
  out["Magnitude"] = Magnitude;
  return out;
}

}  // namespace lumora::desktop::robot_command
