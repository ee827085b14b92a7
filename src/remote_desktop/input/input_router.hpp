#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "desktop/robot_command/remote_desktop_robot_command.hpp"
#include "foundation/base/result.hpp"
#include "remote_desktop/input/input_paths.hpp"
#include "remote_desktop/input/keyboard_state.hpp"
#include "remote_desktop/input/x11_keyboard.hpp"
#include "remote_desktop/input/x11_typing.hpp"

// The route of one remote input command to the desktop: on a Wayland
// session the broker's virtual devices; otherwise pointer commands through
// the input robot, text and keys first through the X11 keyboard
// normalisation and, where that cannot type them, through the robot.
namespace lumora::remote_desktop::input {

inline constexpr std::string_view kErrInteractionDisabled = "remote desktop interaction disabled";

// The paths a router uses. `robot` and `keyboard` are required; `wayland`
// may be empty when this build has no Wayland back-end.
struct InputPaths {
  std::shared_ptr<RobotPath> robot;
  std::shared_ptr<X11KeyboardLayer> keyboard;
  std::shared_ptr<WaylandInputPath> wayland;
};

// The process's robot and X11 keyboard layer, with the given Wayland
// back-end.
InputPaths DefaultInputPaths(std::shared_ptr<WaylandInputPath> wayland);

// One tunnel's input state and router: the nine modifier flags the remote
// user holds and the keys whose release is to be swallowed. The tunnel owns
// one and calls it with its input lock held; the router also serialises its
// own calls, so a caller without that lock (the local page's command
// channel) and the stop sequence never race a running command.
class InputRouter {
 public:
  // `interaction_allowed` answers whether the tunnel's user may send input
  // now (the interaction preference and right); it is asked before any
  // lock of the router is taken.
  InputRouter(std::function<bool()> interaction_allowed, InputPaths paths);
  InputRouter(const InputRouter&) = delete;
  InputRouter& operator=(const InputRouter&) = delete;

  // Checks the right, validates, then performs the command on the path
  // that applies. Errors of validation, the broker and the executor pass
  // through unchanged.
  Status ApplyRemoteDesktopRobotCommand(const RemoteDesktopRobotCommand& command);
  // Ctrl+Alt+Delete: through the broker on a Wayland session, else the
  // robot's simulated keys.
  Status ApplyRemoteDesktopCtrlAltDel();

  // Back to the state of a new tunnel: no modifier held, no key marked
  // (the remote desktop stopped).
  void Reset();

  remoteDesktopModifierState Modifiers() const;
  // How many typed keys still wait for their release.
  std::size_t PendingKeyReleases() const;

 private:
  Status applyRemoteDesktopMouseCommand(const RemoteDesktopRobotCommand& command);
  bool updateRemoteDesktopModifierState(std::uint32_t keysym, int vkey, bool down);
  bool tryNormalizedKeysymToggle(std::uint32_t keysym, int vkey, std::string_view down,
                                 std::string_view physical_code);
  void restoreRemoteDesktopKeyModifiers(const remoteDesktopKeyAdjust& adj);
  Status TypeString(const RemoteDesktopRobotCommand& command);

  std::function<bool()> interaction_allowed_;
  InputPaths paths_;
  X11Typing typing_;

  mutable std::mutex mu_;  // taken after the tunnel's input lock
  remoteDesktopModifierState remoteDesktopModifiers;
  std::map<std::uint64_t, remoteDesktopKeyAdjust> remoteDesktopKeyAdjustments;
};

}  // namespace lumora::remote_desktop::input
