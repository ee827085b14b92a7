#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The X11 keyboard layer: where a keysym sits on the device's current
// keyboard layout (keycode, and whether Shift or the level-3 modifier is
// needed), synthetic key events by keycode, and typing a keysym that no key
// holds through a keycode remapped for the moment.
namespace lumora::remote_desktop::input {

// Where a keysym sits: its keycode and the modifiers it needs there.
struct KeyMapping {
  int keycode = 0;
  bool need_shift = false;
  bool need_level3 = false;

  friend bool operator==(const KeyMapping&, const KeyMapping&) = default;
};

// The operations the keyboard normalisation needs of the X server; every
// failure (no display, no key, no free keycode) answers false or nothing.
class X11KeyboardLayer {
 public:
  virtual ~X11KeyboardLayer() = default;

  // The key of `keysym` on the current layout and group. `key_name` (an
  // XKB key name such as "AD01", empty for none) is tried first; with
  // `text_only` the at sign is placed by the cheapest level over all keys.
  virtual std::optional<KeyMapping> ResolveKeysym(std::uint32_t keysym, std::string_view key_name,
                                                  bool text_only) = 0;
  // One press or release of the keycode, processed by the server on return.
  virtual bool SendKeycodeEvent(int keycode, bool press) = 0;
  // Press and release of the keycode, processed by the server on return.
  virtual bool SendKeycodeTap(int keycode) = 0;
  // Maps the highest keycode without any keysym to `keysym`, taps it and
  // puts its empty row back; false when no keycode is free.
  virtual bool SendKeysymWithTemporaryMapping(std::uint32_t keysym) = 0;
};

// The layer over Xlib, XKB and XTEST. It keeps one display connection,
// opened on first use (again at each use until it opens) and closed with the
// object. Calls are serialised inside.
class X11Keyboard final : public X11KeyboardLayer {
 public:
  // `display_name` empty: the default display (DISPLAY).
  explicit X11Keyboard(std::string display_name = {});
  ~X11Keyboard() override;
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  std::optional<KeyMapping> ResolveKeysym(std::uint32_t keysym, std::string_view key_name,
                                          bool text_only) override;
  bool SendKeycodeEvent(int keycode, bool press) override;
  bool SendKeycodeTap(int keycode) override;
  bool SendKeysymWithTemporaryMapping(std::uint32_t keysym) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's layer on the default display; its connection lives until
// the process ends.
X11Keyboard& DefaultX11Keyboard();

// The XKB key name of each physical key code a browser reports ("KeyQ" ->
// "AD01"), for the main block of an ISO 105-key keyboard: 49 entries.
const std::map<std::string, std::string, std::less<>>& x11PhysicalKeyNames();

}  // namespace lumora::remote_desktop::input
