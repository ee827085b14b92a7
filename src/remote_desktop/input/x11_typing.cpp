#include "remote_desktop/input/x11_typing.hpp"

#include <cstdlib>
#include <utility>

#include "foundation/text/text.hpp"
#include "remote_desktop/input/keyboard_state.hpp"

namespace lumora::remote_desktop::input {
namespace {

constexpr std::uint32_t kUnicodeKeysymBase = 0x1000000;

// The keysym of the control characters typed by their own keys; 0 for
// other characters.
std::uint32_t SpecialKeysym(char32_t rune) {
  switch (rune) {
    case 8:
      return kKeysymBackSpace;
    case 9:
      return kKeysymTab;
    case 10:
    case 13:
      return kKeysymReturn;
    case 27:
      return kKeysymEscape;
    default:
      return 0;
  }
}

}  // namespace

bool IsExactWaylandSession() {
  const char* value = std::getenv("XDG_SESSION_TYPE");
  return value != nullptr && std::string_view(value) == "wayland";
}

bool isPrintableKeysym(std::uint32_t keysym) {
  return (keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF) ||
         (keysym >= 0x100 && keysym <= 0xFEFF) || keysym >= kUnicodeKeysymBase;
}

std::uint32_t runeToKeysym(char32_t rune) {
  if ((rune >= 1 && rune <= 127) || (rune >= 160 && rune <= 255)) return static_cast<std::uint32_t>(rune);
  return kUnicodeKeysymBase + static_cast<std::uint32_t>(rune);
}

std::size_t X11Typing::typeStringInCurrentDesktop(std::string_view value) {
  if (value.empty()) return 0;
  if (IsExactWaylandSession()) return 0;
  std::size_t at = 0;
  while (at < value.size()) {
    // A byte that does not start a well-formed sequence is typed as U+FFFD.
    const foundation::text::DecodedRune rune = foundation::text::DecodeRune(value, at);
    if (!x11SendRune(rune.code_point)) return at;
    at += rune.length;
  }
  return at;
}

bool X11Typing::x11SendRune(char32_t rune) {
  if (const std::uint32_t special = SpecialKeysym(rune); special != 0) return x11SendSpecialKeysym(special);
  if (rune < 1 || rune > foundation::text::kMaxCodePoint) return false;
  const std::uint32_t keysym = runeToKeysym(rune);
  const auto mapping = x11ResolveKeysym(keysym);
  if (!mapping || mapping->keycode == 0) return x11SendKeysymWithTemporaryMapping(keysym);
  if (mapping->need_shift) sendShiftLeft(true);
  if (mapping->need_level3) sendAltGr(true);
  x11TapKeycode(mapping->keycode);
  if (mapping->need_level3) sendAltGr(false);
  if (mapping->need_shift) sendShiftLeft(false);
  return true;
}

bool X11Typing::x11SendSpecialKeysym(std::uint32_t keysym) {
  const auto mapping = x11ResolveKeysym(keysym);
  if (!mapping || mapping->keycode == 0) return false;
  return x11TapKeycode(mapping->keycode);
}

std::optional<KeyMapping> X11Typing::x11ResolveKeysymMapping(std::uint32_t keysym,
                                                             std::string_view physical_code, bool text_only) {
  std::string_view key_name;
  if (!physical_code.empty()) {
    const auto& names = x11PhysicalKeyNames();
    if (const auto it = names.find(physical_code); it != names.end()) key_name = it->second;
  }
  return keyboard_.ResolveKeysym(keysym, key_name, text_only);
}

std::optional<KeyMapping> X11Typing::x11ResolveKeysym(std::uint32_t keysym) {
  return x11ResolveKeysymMapping(keysym, {}, false);
}

bool X11Typing::x11SendKeycode(int keycode, bool down) { return keyboard_.SendKeycodeEvent(keycode, down); }

bool X11Typing::x11TapKeycode(int keycode) { return keyboard_.SendKeycodeTap(keycode); }

bool X11Typing::x11SendKeysymWithTemporaryMapping(std::uint32_t keysym) {
  return keyboard_.SendKeysymWithTemporaryMapping(keysym);
}

bool X11Typing::x11SendModifierByKeysym(std::uint32_t keysym, bool down) {
  const auto mapping = x11ResolveKeysym(keysym);
  if (!mapping || mapping->keycode == 0) return false;
  return x11SendKeycode(mapping->keycode, down);
}

void X11Typing::sendShiftLeft(bool down) {
  if (!x11SendModifierByKeysym(kKeysymShiftL, down)) {
    robot_.KeysymToggle(static_cast<int>(kKeysymShiftL), 0, down ? "down" : "up");
  }
}

void X11Typing::sendShiftRight(bool down) {
  if (!x11SendModifierByKeysym(kKeysymShiftR, down)) {
    robot_.KeysymToggle(static_cast<int>(kKeysymShiftR), 0, down ? "down" : "up");
  }
}

void X11Typing::sendAltGr(bool down) {
  for (const std::uint32_t keysym : {kKeysymIsoLevel3Shift, kKeysymModeSwitch, kKeysymAltR}) {
    if (x11SendModifierByKeysym(keysym, down)) return;
  }
  robot_.KeysymToggle(static_cast<int>(kKeysymIsoLevel3Shift), 0, down ? "down" : "up");
}

}  // namespace lumora::remote_desktop::input
