#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Test-only: watching synthetic input on an X server.
namespace lumora::testing::x11_input {

// Tests that inject pointer or keyboard input into a shared X server hold
// this lock meanwhile, so that their events do not land in each other's
// windows when ctest runs them in parallel. It is an exclusive lock on a
// file named after the display in the temporary directory, held for the
// object's life (waiting for it when another process holds it).
class X11InputLock {
 public:
  explicit X11InputLock(const std::string& display);
  ~X11InputLock();
  X11InputLock(const X11InputLock&) = delete;
  X11InputLock& operator=(const X11InputLock&) = delete;

  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A focused, override-redirect window over the whole screen that records
// the pointer motion, button and key events it receives, and the key-map
// changes the server announces, as text:
//   "motion 100 200"  (root coordinates)
//   "button-press 4", "button-release 4"
//   "key-press b+shift", "key-release Shift_L+shift"  (the name of the key's
//       first keysym in the key map read when the window opened, or "#<code>"
//       for a key without one; then "+shift", "+control", "+mod1" for the
//       modifiers held before the event)
//   "mapping"
// It holds an X11InputLock for its display while it exists. Closing it
// gives the input focus back to the pointer root.
class InputEventWindow {
 public:
  static std::unique_ptr<InputEventWindow> Open(const std::string& display, std::string* problem);
  ~InputEventWindow();
  InputEventWindow(const InputEventWindow&) = delete;
  InputEventWindow& operator=(const InputEventWindow&) = delete;

  // Waits up to `deadline` for `count` recorded events, then makes a round
  // trip to the server and adds whatever else arrived: every event since
  // the last call, in order.
  std::vector<std::string> Events(std::size_t count,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(5));

  // The keycode of the keysym in the server's key map at this moment (0 for
  // none).
  int KeycodeOf(unsigned long keysym);
  // How events name the key of this keycode.
  std::string KeyName(int keycode) const;
  // The smallest and largest keycode of the server.
  std::pair<int, int> KeycodeRange();
  // The server's whole core key map: every keysym of every keycode.
  std::vector<unsigned long> KeyboardMap();
  // Nothing when no key and no pointer button is held down, else what is.
  std::optional<std::string> HeldInput();

 private:
  InputEventWindow();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::testing::x11_input
