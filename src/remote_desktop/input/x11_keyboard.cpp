#include "remote_desktop/input/x11_keyboard.hpp"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

// Xlib names its status type with a macro.
#undef Status

#include "desktop/x11_geometry/x_error.hpp"

namespace lumora::remote_desktop::input {
namespace {

constexpr KeySym kIsoLevel3Shift = 0xFE03;
constexpr KeySym kModeSwitch = 0xFF7E;
constexpr KeySym kAtSign = 0x40;
constexpr std::string_view kRightAltName = "RALT";
constexpr int kXkbKeyNameLength = 4;

// A client-side copy of the core keyboard's XKB description.
struct XkbDesc {
  XkbDescPtr desc = nullptr;
  XkbDesc() = default;
  XkbDesc(const XkbDesc&) = delete;
  XkbDesc& operator=(const XkbDesc&) = delete;
  ~XkbDesc() {
    if (desc != nullptr) XkbFreeKeyboard(desc, 0, True);
  }
};

// The key types, symbols and modifier map; with `names` also the key names.
bool LoadDesc(Display* d, XkbDesc& out, bool names) {
  out.desc = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
  if (out.desc == nullptr) return false;
  if (names && XkbGetNames(d, XkbKeyNamesMask, out.desc) != Success) return false;
  return true;
}

// The keysym a key gives in (group, modifier state); NoSymbol for none.
KeySym LookupKeysym(XkbDescPtr xkb, int keycode, int group, unsigned int state) {
  unsigned int consumed = 0;
  KeySym keysym = NoSymbol;
  if (!XkbTranslateKeyCode(xkb, static_cast<KeyCode>(keycode), XkbBuildCoreState(state, group), &consumed,
                           &keysym)) {
    return NoSymbol;
  }
  return keysym;
}

bool KeyInRange(XkbDescPtr xkb, int keycode) {
  return keycode >= xkb->min_key_code && keycode <= xkb->max_key_code;
}

// get_level3_modifier_mask: the modifiers to which a key whose first two
// levels of group 0 hold ISO Level 3 Shift or Mode switch is bound; 0 when
// none is.
unsigned int Level3ModifierMask(Display* d) {
  XModifierKeymap* map = XGetModifierMapping(d);
  if (map == nullptr) return 0;
  unsigned int mask = 0;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
      if (keycode == 0) continue;
      const KeySym level0 = XkbKeycodeToKeysym(d, keycode, 0, 0);
      const KeySym level1 = XkbKeycodeToKeysym(d, keycode, 0, 1);
      if (level0 == kIsoLevel3Shift || level0 == kModeSwitch || level1 == kIsoLevel3Shift ||
          level1 == kModeSwitch) {
        mask |= 1U << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// keycode_by_name: the lowest keycode whose XKB name is `name`; 0 when
// none, or when the name is not four characters long.
int KeycodeByName(XkbDescPtr xkb, std::string_view name) {
  if (name.size() != kXkbKeyNameLength || xkb->names == nullptr || xkb->names->keys == nullptr) return 0;
  for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
    if (std::memcmp(xkb->names->keys[keycode].name, name.data(), kXkbKeyNameLength) == 0) return keycode;
  }
  return 0;
}

// resolve_unbound_level3: levels 3 and 4 of the key in `group`, for a
// layout that binds no modifier to level 3 (AltGr is then pressed as a key
// of its own).
std::optional<KeyMapping> ResolveUnboundLevel3(XkbDescPtr xkb, int keycode, int group, KeySym keysym) {
  if (!KeyInRange(xkb, keycode) || group >= XkbKeyNumGroups(xkb, keycode)) return std::nullopt;
  const XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
  for (int level = 2; level <= 3 && level < type->num_levels; ++level) {
    if (XkbKeySymEntry(xkb, keycode, level, group) == keysym) return KeyMapping{keycode, level == 3, true};
  }
  return std::nullopt;
}

// The group a key uses for the effective `group`, after its out-of-range
// setting (clamp, redirect or wrap).
int KeyGroup(XkbDescPtr xkb, int keycode, int group) {
  const int groups = XkbKeyNumGroups(xkb, keycode);
  if (group < groups) return group;
  const unsigned char info = XkbKeyGroupInfo(xkb, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return groups - 1;
    case XkbRedirectIntoRange: {
      const int redirect = XkbOutOfRangeGroupNumber(info);
      return redirect < groups ? redirect : 0;
    }
    default:
      return group % groups;
  }
}

// True when the key's first two levels are the lower and upper case of one
// letter.
bool IsLetterKey(XkbDescPtr xkb, int keycode, int group) {
  const XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
  if (type->num_levels < 2) return false;
  const KeySym level0 = XkbKeySymEntry(xkb, keycode, 0, group);
  const KeySym level1 = XkbKeySymEntry(xkb, keycode, 1, group);
  KeySym lower = NoSymbol;
  KeySym upper = NoSymbol;
  XConvertCase(level0, &lower, &upper);
  return lower != upper && level0 == lower && level1 == upper;
}

// resolve_text_keysym: the cheapest position of the keysym over all keys,
// lower levels first and the level-3 levels of letter keys last, for a
// character typed as text (the at sign of a browser that sent no key).
std::optional<KeyMapping> ResolveTextKeysym(XkbDescPtr xkb, int group, unsigned int level3, KeySym keysym) {
  std::optional<KeyMapping> best;
  int best_cost = 0;
  for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
    if (XkbKeyNumGroups(xkb, keycode) == 0) continue;
    const int key_group = KeyGroup(xkb, keycode, group);
    const XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, key_group);
    for (int level = 0; level <= 3 && level < type->num_levels; ++level) {
      if (XkbKeySymEntry(xkb, keycode, level, key_group) != keysym) continue;
      unsigned int state = (level % 2 == 1) ? ShiftMask : 0;
      if (level >= 2) state |= level3;
      if (level3 != 0 && LookupKeysym(xkb, keycode, group, state) != keysym) continue;
      int cost = 2 * level;
      if (level >= 2 && IsLetterKey(xkb, keycode, key_group)) cost += 1;
      if (!best || cost < best_cost) {
        best = KeyMapping{keycode, level % 2 == 1, level >= 2};
        best_cost = cost;
      }
    }
  }
  return best;
}

}  // namespace

struct X11Keyboard::Impl {
  explicit Impl(std::string name) : display_name(std::move(name)) {}
  ~Impl() { desktop::x11_geometry::CloseDisplay(display); }

  // get_display: the connection, opened on first use. Events the server
  // sent it are read so that its key map follows mapping changes. A
  // connection whose server has gone away is dropped and opened again.
  Display* GetDisplay() {
    if (display != nullptr && desktop::x11_geometry::DisplayLost(display)) {
      desktop::x11_geometry::CloseDisplay(display);
      display = nullptr;
    }
    if (display == nullptr) {
      display = desktop::x11_geometry::OpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
      if (display == nullptr) return nullptr;
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
    return display;
  }

  // resolve_keysym.
  std::optional<KeyMapping> Resolve(KeySym keysym, std::string_view key_name, bool text_only) {
    Display* d = GetDisplay();
    if (d == nullptr) return std::nullopt;
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    if (min_code <= 0 || max_code < min_code) return std::nullopt;
    XkbDesc xkb;
    if (!LoadDesc(d, xkb, true)) return std::nullopt;
    XkbStateRec state{};
    const int group = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.group : 0;

    if (keysym == kIsoLevel3Shift || keysym == kModeSwitch) {
      const int right_alt = KeycodeByName(xkb.desc, kRightAltName);
      if (right_alt != 0 && XkbKeycodeToKeysym(d, static_cast<KeyCode>(right_alt), group, 0) == keysym) {
        return KeyMapping{right_alt, false, false};
      }
    }

    const unsigned int level3 = Level3ModifierMask(d);
    std::vector<unsigned int> states = {0, ShiftMask};
    if (level3 != 0) {
      states.push_back(level3);
      states.push_back(level3 | ShiftMask);
    }
    auto mapping = [level3](int keycode, unsigned int s) {
      return KeyMapping{keycode, (s & ShiftMask) != 0, level3 != 0 && (s & level3) == level3};
    };

    if (const int named = key_name.empty() ? 0 : KeycodeByName(xkb.desc, key_name); named != 0) {
      if (level3 == 0) {
        if (auto found = ResolveUnboundLevel3(xkb.desc, named, group, keysym)) return found;
      }
      for (const unsigned int s : states) {
        if (LookupKeysym(xkb.desc, named, group, s) == keysym) return mapping(named, s);
      }
    }

    if (text_only && keysym == kAtSign) {
      if (auto found = ResolveTextKeysym(xkb.desc, group, level3, keysym)) return found;
    }

    for (const unsigned int s : states) {
      for (int keycode = xkb.desc->min_key_code; keycode <= xkb.desc->max_key_code; ++keycode) {
        if (LookupKeysym(xkb.desc, keycode, group, s) == keysym) return mapping(keycode, s);
      }
    }

    const KeyCode keycode = XKeysymToKeycode(d, keysym);
    if (keycode == 0) return std::nullopt;
    return KeyMapping{keycode, false, false};
  }

  // send_keycode_event.
  bool SendEvent(int keycode, bool press) {
    Display* d = GetDisplay();
    if (d == nullptr || keycode <= 0) return false;
    if (!XTestFakeKeyEvent(d, static_cast<unsigned int>(keycode), press ? True : False, CurrentTime)) {
      return false;
    }
    XSync(d, False);
    return true;
  }

  // send_keycode_tap.
  bool SendTap(int keycode) {
    Display* d = GetDisplay();
    if (d == nullptr || keycode <= 0) return false;
    const auto code = static_cast<unsigned int>(keycode);
    if (!XTestFakeKeyEvent(d, code, True, CurrentTime) || !XTestFakeKeyEvent(d, code, False, CurrentTime)) {
      XSync(d, False);
      return false;
    }
    XSync(d, False);
    return true;
  }

  // send_keysym_with_temporary_mapping.
  bool SendWithTemporaryMapping(KeySym keysym) {
    Display* d = GetDisplay();
    if (d == nullptr) return false;
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    if (min_code <= 0 || max_code < min_code) return false;
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (map == nullptr) return false;
    int spare = 0;
    for (int keycode = max_code; keycode >= min_code && spare == 0 && per_code > 0; --keycode) {
      const KeySym* row = map + static_cast<std::ptrdiff_t>(keycode - min_code) * per_code;
      bool empty = true;
      for (int i = 0; i < per_code && empty; ++i) empty = row[i] == NoSymbol;
      if (empty) spare = keycode;
    }
    if (spare == 0) {
      XFree(map);
      return false;
    }
    const KeySym* saved_row = map + static_cast<std::ptrdiff_t>(spare - min_code) * per_code;
    std::vector<KeySym> saved(saved_row, saved_row + per_code);
    XFree(map);
    std::vector<KeySym> changed(static_cast<std::size_t>(per_code), keysym);
    XChangeKeyboardMapping(d, spare, per_code, changed.data(), 1);
    XSync(d, False);
    const auto code = static_cast<unsigned int>(spare);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    XChangeKeyboardMapping(d, spare, per_code, saved.data(), 1);
    XSync(d, False);
    return true;
  }

  std::string display_name;
  std::mutex mu;  // one caller at a time on the connection
  Display* display = nullptr;
};

X11Keyboard::X11Keyboard(std::string display_name) : impl_(std::make_unique<Impl>(std::move(display_name))) {}

X11Keyboard::~X11Keyboard() = default;

std::optional<KeyMapping> X11Keyboard::ResolveKeysym(std::uint32_t keysym, std::string_view key_name,
                                                     bool text_only) {
  std::lock_guard lock(impl_->mu);
  return impl_->Resolve(static_cast<KeySym>(keysym), key_name, text_only);
}

bool X11Keyboard::SendKeycodeEvent(int keycode, bool press) {
  std::lock_guard lock(impl_->mu);
  return impl_->SendEvent(keycode, press);
}

bool X11Keyboard::SendKeycodeTap(int keycode) {
  std::lock_guard lock(impl_->mu);
  return impl_->SendTap(keycode);
}

bool X11Keyboard::SendKeysymWithTemporaryMapping(std::uint32_t keysym) {
  std::lock_guard lock(impl_->mu);
  return impl_->SendWithTemporaryMapping(static_cast<KeySym>(keysym));
}

X11Keyboard& DefaultX11Keyboard() {
  // Never destroyed: the connection lives until the process ends.
  static X11Keyboard* keyboard = new X11Keyboard();
  return *keyboard;
}

const std::map<std::string, std::string, std::less<>>& x11PhysicalKeyNames() {
  static const std::map<std::string, std::string, std::less<>> names = [] {
    std::map<std::string, std::string, std::less<>> out = {
        {"Backquote", "TLDE"},     {"Minus", "AE11"},     {"Equal", "AE12"},     {"BracketLeft", "AD11"},
        {"BracketRight", "AD12"},  {"Backslash", "BKSL"}, {"Semicolon", "AC10"}, {"Quote", "AC11"},
        {"IntlBackslash", "LSGT"}, {"Comma", "AB08"},     {"Period", "AB09"},    {"Slash", "AB10"},
        {"Space", "SPCE"},
    };
    auto row = [&out](std::string_view prefix, std::string_view keys, std::string_view row_name) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string number = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
        out.emplace(std::string(prefix) + keys[i], std::string(row_name) + number);
      }
    };
    row("Digit", "1234567890", "AE");
    row("Key", "QWERTYUIOP", "AD");
    row("Key", "ASDFGHJKL", "AC");
    row("Key", "ZXCVBNM", "AB");
    return out;
  }();
  return names;
}

}  // namespace lumora::remote_desktop::input
