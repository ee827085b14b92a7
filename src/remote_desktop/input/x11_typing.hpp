#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "remote_desktop/input/input_paths.hpp"
#include "remote_desktop/input/x11_keyboard.hpp"

// Typing characters on an X11 desktop so that the device produces the
// character the remote user typed, whatever the device's layout: each
// character goes to the key of the current layout that gives it, with Shift
// or AltGr pressed only around that key, or, when no key gives it, to a
// spare keycode mapped to it for the moment. Not used on a Wayland session.
namespace lumora::remote_desktop::input {

inline constexpr std::uint32_t kKeysymBackSpace = 0xFF08;
inline constexpr std::uint32_t kKeysymTab = 0xFF09;
inline constexpr std::uint32_t kKeysymReturn = 0xFF0D;
inline constexpr std::uint32_t kKeysymEscape = 0xFF1B;

// True when XDG_SESSION_TYPE is exactly "wayland".
bool IsExactWaylandSession();

// 0x20..0x7E, 0xA0..0xFF, 0x100..0xFEFF, or 0x1000000 and above.
bool isPrintableKeysym(std::uint32_t keysym);

// The keysym of a character: the code point for 1..127 and 160..255, the
// Unicode keysym (0x1000000 plus the code point) for the others.
std::uint32_t runeToKeysym(char32_t rune);

// The program side of the keyboard layer. Modifier keys that the layer
// cannot place go through the robot's own key path. Not thread-safe on its
// own: the layer serialises each call, its caller the sequences.
class X11Typing {
 public:
  X11Typing(X11KeyboardLayer& keyboard, RobotPath& robot) : keyboard_(keyboard), robot_(robot) {}

  // Types a UTF-8 text (a byte that is not UTF-8 counts as U+FFFD) and
  // returns how many of its leading bytes were typed: all of them when the
  // text was handled; fewer when a character could not be typed, which then
  // starts the part left to type. Nothing is typed on a Wayland session.
  std::size_t typeStringInCurrentDesktop(std::string_view value);

  // One character; false when it could not be typed.
  bool x11SendRune(char32_t rune);
  // Taps the key of a keysym; false when it has no key.
  bool x11SendSpecialKeysym(std::uint32_t keysym);

  // The key of the keysym, trying the XKB key of the browser's physical key
  // code first (a code without an entry in the key table has none).
  std::optional<KeyMapping> x11ResolveKeysymMapping(std::uint32_t keysym, std::string_view physical_code,
                                                    bool text_only);
  std::optional<KeyMapping> x11ResolveKeysym(std::uint32_t keysym);

  bool x11SendKeycode(int keycode, bool down);
  bool x11TapKeycode(int keycode);
  bool x11SendKeysymWithTemporaryMapping(std::uint32_t keysym);
  // One press or release of the key of a modifier keysym; false when it
  // has no key.
  bool x11SendModifierByKeysym(std::uint32_t keysym, bool down);

  void sendShiftLeft(bool down);
  void sendShiftRight(bool down);
  // ISO Level 3 Shift, else Mode switch, else Alt right.
  void sendAltGr(bool down);

 private:
  X11KeyboardLayer& keyboard_;
  RobotPath& robot_;
};

}  // namespace lumora::remote_desktop::input
