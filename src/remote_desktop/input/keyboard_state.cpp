#include "remote_desktop/input/keyboard_state.hpp"

namespace lumora::remote_desktop::input {

bool remoteDesktopModifierState::Update(std::uint32_t keysym, int vkey, bool down) {
  bool* flag = nullptr;
  switch (keysym) {
    case kKeysymIsoLevel3Shift:
    case kKeysymModeSwitch:
      flag = &altGr;
      break;
    case kKeysymShiftL:
      flag = &shiftLeft;
      break;
    case kKeysymShiftR:
      flag = &shiftRight;
      break;
    case kKeysymControlL:
      flag = &ctrlLeft;
      break;
    case kKeysymControlR:
      flag = &ctrlRight;
      break;
    case kKeysymMetaL:
    case kKeysymSuperL:
      flag = &metaLeft;
      break;
    case kKeysymMetaR:
    case kKeysymSuperR:
      flag = &metaRight;
      break;
    case kKeysymAltL:
      flag = &altLeft;
      break;
    case kKeysymAltR:
      flag = vkey == kVKeyAltGraph ? &altGr : &altRight;
      break;
    default:
      return false;
  }
  *flag = down;
  return true;
}

}  // namespace lumora::remote_desktop::input
