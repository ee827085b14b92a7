#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"

// One remote-desktop input command (a pointer move, a button press, release
// or click, a scroll, a typed text or one key) and the limits it must pass
// before anything is injected.
namespace lumora::desktop::robot_command {

inline constexpr std::string_view kTypeMouseDown = "MouseDown";
inline constexpr std::string_view kTypeMouseUp = "MouseUp";
inline constexpr std::string_view kTypeMouseClick = "MouseClick";
inline constexpr std::string_view kTypeMoveMouse = "MoveMouse";
inline constexpr std::string_view kTypeScrollMouse = "ScrollMouse";
inline constexpr std::string_view kTypeTypeString = "TypeString";
inline constexpr std::string_view kTypeKeysymToggle = "KeysymToggle";

inline constexpr std::int32_t kMaxCoordinate = 1000000;
inline constexpr std::int32_t kMaxScrollMagnitude = 10000;
inline constexpr std::int32_t kMaxKeyCode = 16777216;
inline constexpr std::size_t kMaxTextBytes = 4096;
inline constexpr std::size_t kMaxDomCodeBytes = 64;

// Validation failures; "{}" is the offending value, double-quoted with
// escapes.
inline constexpr std::string_view kErrCoordinateRange = "remote desktop mouse coordinate out of range";
inline constexpr std::string_view kErrButtonNotAllowed = "remote desktop mouse button {} is not allowed";
inline constexpr std::string_view kErrTextTooLarge = "remote desktop text command is too large";
inline constexpr std::string_view kErrScrollMagnitudeRange = "remote desktop scroll magnitude out of range";
inline constexpr std::string_view kErrScrollDirection = "remote desktop scroll direction {} is not allowed";
inline constexpr std::string_view kErrKeyCodeRange = "remote desktop key code out of range";
inline constexpr std::string_view kErrDomCodeTooLarge = "remote desktop DOM key code is too large";
inline constexpr std::string_view kErrKeyState = "remote desktop key state {} is not allowed";
inline constexpr std::string_view kErrUnsupportedCommand = "unsupported remote desktop command {}";

// Reading failures.
inline constexpr std::string_view kErrNotAnObject = "remote desktop robot command is not a JSON object";
inline constexpr std::string_view kErrFieldType = "remote desktop robot command field {} must be {}";

struct RemoteDesktopRobotCommand {
  std::string Type;         // one of the seven kType names, exact
  std::int32_t Keysym = 0;  // X11 keysym ("KeysymToggle")
  std::string Code;         // the browser's physical key code, bounded only
  std::int32_t VKey = 0;    // the browser's virtual key number, bounded only
  std::string String;       // UTF-8 text to type ("TypeString")
  std::string Down;         // "down" or "up" ("KeysymToggle")
  std::string Button;       // button name (the three mouse-button types)
  std::int32_t X = 0;       // position, or offset when Relative ("MoveMouse")
  std::int32_t Y = 0;
  bool Relative = false;
  std::string Direction;       // "up" or "down" ("ScrollMouse")
  std::int32_t Magnitude = 0;  // wheel steps ("ScrollMouse")

  // Success, or the first limit the command fails; only the fields its type
  // uses are checked.
  Status Validate() const;

  // Reads a JSON object: each member fills the field of the same name,
  // letter case ignored; missing and null members leave the field empty.
  // A member of the wrong type (or an integer outside 32 bits) is an error.
  static Result<RemoteDesktopRobotCommand> FromJson(const nlohmann::json& value);
  // Every field, under its own name.
  nlohmann::json ToJson() const;

  friend bool operator==(const RemoteDesktopRobotCommand&, const RemoteDesktopRobotCommand&) = default;
};

// True when the name, trimmed and lower-cased, is "left", "right" or
// "center".
bool remoteDesktopMouseButtonAllowed(std::string_view name);

}  // namespace lumora::desktop::robot_command
