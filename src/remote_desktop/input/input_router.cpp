#include "remote_desktop/input/input_router.hpp"

#include <cassert>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "foundation/text/text.hpp"

namespace lumora::remote_desktop::input {
namespace {

using desktop::robot_command::kTypeKeysymToggle;
using desktop::robot_command::kTypeMouseClick;
using desktop::robot_command::kTypeMouseDown;
using desktop::robot_command::kTypeMouseUp;
using desktop::robot_command::kTypeMoveMouse;
using desktop::robot_command::kTypeScrollMouse;
using desktop::robot_command::kTypeTypeString;

template <typename T>
T& Required(const std::shared_ptr<T>& path) {
  assert(path != nullptr);
  return *path;
}

}  // namespace

InputPaths DefaultInputPaths(std::shared_ptr<WaylandInputPath> wayland) {
  // The process's keyboard layer is never destroyed; the pointer owns
  // nothing.
  std::shared_ptr<X11KeyboardLayer> keyboard(std::shared_ptr<void>(), &DefaultX11Keyboard());
  return InputPaths{DefaultRobotPath(), std::move(keyboard), std::move(wayland)};
}

InputRouter::InputRouter(std::function<bool()> interaction_allowed, InputPaths paths)
    : interaction_allowed_(std::move(interaction_allowed)),
      paths_(std::move(paths)),
      typing_(Required(paths_.keyboard), Required(paths_.robot)) {}

Status InputRouter::ApplyRemoteDesktopRobotCommand(const RemoteDesktopRobotCommand& command) {
  if (!interaction_allowed_ || !interaction_allowed_()) return Fail(std::string(kErrInteractionDisabled));
  LUMORA_TRY(command.Validate());
  std::lock_guard lock(mu_);
  if (paths_.wayland) {
    WaylandInputResult result = paths_.wayland->ApplyInput(command);
    if (result.handled) return std::move(result.status);
  }
  const std::string& type = command.Type;
  if (type == kTypeMouseDown || type == kTypeMouseUp || type == kTypeMoveMouse || type == kTypeMouseClick ||
      type == kTypeScrollMouse) {
    return applyRemoteDesktopMouseCommand(command);
  }
  if (type == kTypeTypeString) return TypeString(command);
  if (type == kTypeKeysymToggle) {
    const auto keysym = static_cast<std::uint32_t>(command.Keysym);
    updateRemoteDesktopModifierState(keysym, command.VKey, command.Down == "down");
    if (tryNormalizedKeysymToggle(keysym, command.VKey, command.Down, command.Code)) return Ok();
    return paths_.robot->Apply(command);
  }
  // Validate refuses every other type with the same text.
  return Fail(fmt::format(fmt::runtime(desktop::robot_command::kErrUnsupportedCommand),
                          foundation::text::QuoteText(type)));
}

Status InputRouter::ApplyRemoteDesktopCtrlAltDel() {
  if (!interaction_allowed_ || !interaction_allowed_()) return Fail(std::string(kErrInteractionDisabled));
  std::lock_guard lock(mu_);
  if (paths_.wayland) {
    RemoteDesktopRobotCommand command;
    command.Type = std::string(kTypeCtrlAltDel);
    WaylandInputResult result = paths_.wayland->ApplyInput(command);
    if (result.handled) return std::move(result.status);
  }
  paths_.robot->CtrlAltDel();
  return Ok();
}

void InputRouter::Reset() {
  std::lock_guard lock(mu_);
  remoteDesktopModifiers = {};
  remoteDesktopKeyAdjustments.clear();
}

remoteDesktopModifierState InputRouter::Modifiers() const {
  std::lock_guard lock(mu_);
  return remoteDesktopModifiers;
}

std::size_t InputRouter::PendingKeyReleases() const {
  std::lock_guard lock(mu_);
  return remoteDesktopKeyAdjustments.size();
}

Status InputRouter::applyRemoteDesktopMouseCommand(const RemoteDesktopRobotCommand& command) {
  return paths_.robot->Apply(command);
}

Status InputRouter::TypeString(const RemoteDesktopRobotCommand& command) {
  const std::size_t typed = typing_.typeStringInCurrentDesktop(command.String);
  if (typed == command.String.size()) return Ok();
  // What was typed stays typed; only the rest goes to the robot, so that
  // no character reaches the desktop twice.
  RemoteDesktopRobotCommand rest = command;
  rest.String = command.String.substr(typed);
  return paths_.robot->Apply(rest);
}

bool InputRouter::updateRemoteDesktopModifierState(std::uint32_t keysym, int vkey, bool down) {
  return remoteDesktopModifiers.Update(keysym, vkey, down);
}

bool InputRouter::tryNormalizedKeysymToggle(std::uint32_t keysym, int vkey, std::string_view down,
                                            std::string_view physical_code) {
  if (IsExactWaylandSession()) return false;
  const bool is_down = down == "down";

  if (keysym == kKeysymIsoLevel3Shift || keysym == kKeysymModeSwitch ||
      (keysym == kKeysymAltR && vkey == kVKeyAltGraph)) {
    return typing_.x11SendModifierByKeysym(kKeysymIsoLevel3Shift, is_down);
  }
  if (!isPrintableKeysym(keysym)) return false;

  const std::uint64_t marker = KeyAdjustmentKey(keysym, vkey);
  if (!is_down) {
    // Typed at its press: the release has nothing left to do.
    return remoteDesktopKeyAdjustments.erase(marker) > 0;
  }
  // The robot sends the key with the user's modifiers as they are, so that
  // shortcuts keep working.
  if (remoteDesktopModifiers.ctrlAltMetaDown()) return false;

  const bool text_only = physical_code.empty() && vkey == 0;
  const auto mapping = typing_.x11ResolveKeysymMapping(keysym, physical_code, text_only);
  if (!mapping) {
    if (!typing_.x11SendKeysymWithTemporaryMapping(keysym)) return false;
    remoteDesktopKeyAdjustments[marker] = remoteDesktopKeyAdjust{.unicodeInjected = true};
    return true;
  }

  remoteDesktopKeyAdjust adj;
  adj.keycode = mapping->keycode;
  if (mapping->need_shift) {
    if (!remoteDesktopModifiers.shiftDown()) {
      typing_.sendShiftLeft(true);
      adj.shiftPressed = true;
    }
  } else {
    if (remoteDesktopModifiers.shiftLeft) {
      typing_.sendShiftLeft(false);
      adj.shiftLeftReleased = true;
    }
    if (remoteDesktopModifiers.shiftRight) {
      typing_.sendShiftRight(false);
      adj.shiftRightReleased = true;
    }
  }
  if (mapping->need_level3) {
    if (!remoteDesktopModifiers.altGr) {
      typing_.sendAltGr(true);
      adj.altGrPressed = true;
    }
  } else if (remoteDesktopModifiers.altGr) {
    typing_.sendAltGr(false);
    adj.altGrReleased = true;
  }
  typing_.x11TapKeycode(mapping->keycode);
  restoreRemoteDesktopKeyModifiers(adj);
  remoteDesktopKeyAdjustments[marker] = remoteDesktopKeyAdjust{.unicodeInjected = true};
  return true;
}

void InputRouter::restoreRemoteDesktopKeyModifiers(const remoteDesktopKeyAdjust& adj) {
  const remoteDesktopModifierState& now = remoteDesktopModifiers;
  if (adj.shiftPressed && !now.shiftDown()) typing_.sendShiftLeft(false);
  if (adj.shiftLeftReleased && now.shiftLeft) typing_.sendShiftLeft(true);
  if (adj.shiftRightReleased && now.shiftRight) typing_.sendShiftRight(true);
  if (adj.altGrPressed && !now.altGr) typing_.sendAltGr(false);
  if (adj.altGrReleased && now.altGr) typing_.sendAltGr(true);
}

}  // namespace lumora::remote_desktop::input
