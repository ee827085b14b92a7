#pragma once

#include <cstdint>

// What a tunnel remembers about the keyboard between input commands: which
// modifier keys the remote user holds, and the keys whose press was already
// typed here.
namespace lumora::remote_desktop::input {

// X11 keysyms of the modifier keys.
inline constexpr std::uint32_t kKeysymIsoLevel3Shift = 0xFE03;
inline constexpr std::uint32_t kKeysymModeSwitch = 0xFF7E;
inline constexpr std::uint32_t kKeysymShiftL = 0xFFE1;
inline constexpr std::uint32_t kKeysymShiftR = 0xFFE2;
inline constexpr std::uint32_t kKeysymControlL = 0xFFE3;
inline constexpr std::uint32_t kKeysymControlR = 0xFFE4;
inline constexpr std::uint32_t kKeysymMetaL = 0xFFE7;
inline constexpr std::uint32_t kKeysymMetaR = 0xFFE8;
inline constexpr std::uint32_t kKeysymAltL = 0xFFE9;
inline constexpr std::uint32_t kKeysymAltR = 0xFFEA;
inline constexpr std::uint32_t kKeysymSuperL = 0xFFEB;
inline constexpr std::uint32_t kKeysymSuperR = 0xFFEC;

// The browser's key code of AltGraph.
inline constexpr int kVKeyAltGraph = 225;

// The modifier keys the remote user holds, as the browser reported them.
struct remoteDesktopModifierState {
  bool shiftLeft = false;
  bool shiftRight = false;
  bool ctrlLeft = false;
  bool ctrlRight = false;
  bool altLeft = false;
  bool altRight = false;
  bool metaLeft = false;
  bool metaRight = false;
  bool altGr = false;

  bool shiftDown() const { return shiftLeft || shiftRight; }
  bool altGrDown() const { return altGr; }
  bool ctrlAltMetaDown() const {
    return ctrlLeft || ctrlRight || altLeft || altRight || metaLeft || metaRight;
  }
  bool anyDown() const { return shiftDown() || altGr || ctrlAltMetaDown(); }

  // Sets the flag of a modifier keysym to `down` and answers true; false
  // (and no change) for any other keysym. Alt right with the AltGraph key
  // code is AltGr.
  bool Update(std::uint32_t keysym, int vkey, bool down);

  friend bool operator==(const remoteDesktopModifierState&, const remoteDesktopModifierState&) = default;
};

// The modifier changes made around one typed key. Stored for a key whose
// press was typed (only `unicodeInjected` set), it marks that the key's
// release is to be swallowed.
struct remoteDesktopKeyAdjust {
  int keycode = 0;
  bool shiftPressed = false;
  bool shiftLeftReleased = false;
  bool shiftRightReleased = false;
  bool altGrPressed = false;
  bool altGrReleased = false;
  bool unicodeInjected = false;
};

// The key of the adjustment map: the keysym in the upper 32 bits, the
// browser's key code in the lower.
inline std::uint64_t KeyAdjustmentKey(std::uint32_t keysym, int vkey) {
  return (static_cast<std::uint64_t>(keysym) << 32) | static_cast<std::uint32_t>(vkey);
}

}  // namespace lumora::remote_desktop::input
