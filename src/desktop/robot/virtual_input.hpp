#pragma once

#include <memory>
#include <string_view>

#include "foundation/base/result.hpp"

// The virtual input devices the robot drives on a Wayland session: an
// absolute pointer pad, a keyboard and a relative mouse. The Linux
// implementation creates them on "/dev/uinput".
namespace lumora::desktop::robot {

inline constexpr std::string_view kUinputPath = "/dev/uinput";

enum class MouseButton { kLeft, kRight, kMiddle };

// A pad with absolute axes from 0 to its width and height.
class VirtualPad {
 public:
  virtual ~VirtualPad() = default;
  virtual Status MoveTo(int x, int y) = 0;
};

// A keyboard that takes Linux (evdev) key codes.
class VirtualKeyboard {
 public:
  virtual ~VirtualKeyboard() = default;
  virtual Status Key(int code, bool down) = 0;
};

// A relative mouse with left, right and middle buttons and two wheels.
class VirtualMouse {
 public:
  virtual ~VirtualMouse() = default;
  virtual Status Button(MouseButton button, bool down) = 0;
  // Vertical wheel steps; positive is away from the user.
  virtual Status Wheel(int steps) = 0;
  // Horizontal wheel steps; positive is to the right.
  virtual Status HWheel(int steps) = 0;
};

// Creates named devices. A device lives until its object is destroyed.
class VirtualInputFacility {
 public:
  virtual ~VirtualInputFacility() = default;
  virtual Result<std::unique_ptr<VirtualPad>> CreatePad(std::string_view name, int width, int height) = 0;
  virtual Result<std::unique_ptr<VirtualKeyboard>> CreateKeyboard(std::string_view name) = 0;
  virtual Result<std::unique_ptr<VirtualMouse>> CreateMouse(std::string_view name) = 0;
};

// The facility over "/dev/uinput".
std::shared_ptr<VirtualInputFacility> NewUinputFacility();

}  // namespace lumora::desktop::robot
