#include "desktop/robot/robot.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

// Xlib names its status type with a macro; ours is lumora::Status.
#undef Status

#include "desktop/x11_geometry/x_error.hpp"
#include "foundation/text/text.hpp"

namespace lumora::desktop::robot {
namespace {

constexpr KeySym kShiftL = 0xFFE1;
constexpr KeySym kControlL = 0xFFE3;
constexpr KeySym kAltL = 0xFFE9;
constexpr KeySym kDelete = 0xFFFF;
constexpr KeySym kTab = 0xFF09;
constexpr KeySym kReturn = 0xFF0D;
constexpr KeySym kComma = 0x2C;
constexpr KeySym kApostrophe = 0x27;
constexpr KeySym kQuoteDbl = 0x22;
// Unicode keysyms are the code point with this bit set (below U+0100 the
// Latin-1 keysym is the code point itself).
constexpr KeySym kUnicodeKeysymBit = 0x01000000;

constexpr int kClickPauseMs = 5;
constexpr int kDoubleClickPauseMs = 200;
constexpr int kShiftPauseMaxUs = 500;

constexpr std::string_view kX11KeysymToggleLine = "X11KeysymToggle\n";
constexpr std::string_view kKeycodeZeroLine = "Keycode is 0!!!!\n";

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void WriteLine(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool IsWaylandSession() {
  const char* value = std::getenv("XDG_SESSION_TYPE");
  return value != nullptr && std::string_view(value) == "wayland";
}

// The X11 button of a button name; unknown names are button 1.
unsigned int CheckMouse(std::string_view name) {
  if (name == "left") return 1;
  if (name == "center") return 2;
  if (name == "right") return 3;
  if (name == "wheelDown") return 4;
  if (name == "wheelUp") return 5;
  if (name == "wheelLeft") return 6;
  if (name == "wheelRight") return 7;
  return 1;
}

std::optional<MouseButton> VirtualButton(std::string_view name) {
  if (name == "left") return MouseButton::kLeft;
  if (name == "right") return MouseButton::kRight;
  if (name == "middle" || name == "center") return MouseButton::kMiddle;
  return std::nullopt;
}

// The keysym of a character that is not a keysym name itself.
KeySym SpecialKeysym(char c) {
  switch (c) {
    case '"':
      return kApostrophe;
    case '\'':
      return kQuoteDbl;
    case '\t':
      return kTab;
    case '\n':
      return kReturn;
    default:
      break;
  }
  constexpr std::string_view kSameCode = "~_[]!#$%&*+,-.?<>=@:;{}|^()/\\` ";
  if (kSameCode.find(c) != std::string_view::npos) return static_cast<KeySym>(static_cast<unsigned char>(c));
  return kNoKeysym;
}

bool NeedsShift(char c) {
  if (c >= 'A' && c <= 'Z') return true;
  constexpr std::string_view kShifted = "~!@#$%^&*()_+{}|:<>?\"";
  return kShifted.find(c) != std::string_view::npos;
}

// One character of a typed text.
struct TypeItem {
  enum class Kind { kPlain, kComposed } kind = Kind::kPlain;
  char plain = 0;
  KeySym keysym = 0;
};

// Splits UTF-8 text into typing items: printable ASCII, tab and newline go
// through their own keys; other characters through the composed path with
// their Unicode keysym. Control characters and bytes that are not UTF-8 are
// left out.
std::vector<TypeItem> SplitText(std::string_view text) {
  std::vector<TypeItem> items;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      if ((lead >= 0x20 && lead < 0x7F) || lead == '\t' || lead == '\n') {
        items.push_back({TypeItem::Kind::kPlain, static_cast<char>(lead), 0});
      }
      continue;
    }
    const foundation::text::DecodedRune rune = foundation::text::DecodeRune(text, i);
    i += rune.length;
    if (!rune.valid) continue;
    const char32_t cp = rune.code_point;
    if (cp < 0xA0) continue;  // C1 controls
    const KeySym keysym =
        cp < 0x100 ? static_cast<KeySym>(cp) : (static_cast<KeySym>(cp) | kUnicodeKeysymBit);
    items.push_back({TypeItem::Kind::kComposed, 0, keysym});
  }
  return items;
}

}  // namespace

struct Robot::Impl {
  explicit Impl(std::shared_ptr<VirtualInputFacility> facility) : devices(std::move(facility)) {}
  ~Impl() { x11_geometry::CloseDisplay(display); }

  // The main display, opened on first use; events the server sends it are
  // consumed so that its queue does not grow and its key map follows
  // mapping changes. A connection whose server has gone away is dropped
  // and opened again, so that input reaches the next server.
  Display* MainDisplay() {
    if (display != nullptr && x11_geometry::DisplayLost(display)) {
      WriteLine(stderr, std::string(x11_geometry::kErrDisplayLost) + "\n");
      x11_geometry::CloseDisplay(display);
      display = nullptr;
    }
    if (display == nullptr) {
      display = x11_geometry::OpenDisplay(nullptr);
      if (display == nullptr) display = x11_geometry::OpenDisplay(":0.0");
      if (display == nullptr) {
        WriteLine(stderr, std::string(kErrNoMainDisplay) + "\n");
        return nullptr;
      }
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
    return display;
  }

  // X11 path.

  void X11Move(int x, int y) {
    Display* d = MainDisplay();
    if (d == nullptr) return;
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
  }

  Point X11Location() {
    Display* d = MainDisplay();
    if (d == nullptr) return {};
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    return {root_x, root_y};
  }

  void X11Button(unsigned int button, bool down) {
    Display* d = MainDisplay();
    if (d == nullptr) return;
    XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
    XSync(d, False);
  }

  void X11Click(std::string_view name, bool double_click) {
    const unsigned int button = CheckMouse(name);
    X11Button(button, true);
    SleepMs(kClickPauseMs);
    X11Button(button, false);
    if (!double_click) return;
    SleepMs(kDoubleClickPauseMs);
    X11Button(button, true);
    SleepMs(kClickPauseMs);
    X11Button(button, false);
  }

  void X11Scroll(int x, int y) {
    Display* d = MainDisplay();
    if (d == nullptr) return;
    auto steps = [d](int count, unsigned int button) {
      for (int i = 0; i < count; ++i) {
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
      }
    };
    steps(std::abs(x), x < 0 ? 7 : 6);
    steps(std::abs(y), y < 0 ? 5 : 4);
    XSync(d, False);
  }

  // One key event on the key of `keysym`; nothing when it has no key.
  void X11Key(KeySym keysym, bool down) {
    Display* d = MainDisplay();
    if (d == nullptr) return;
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (code == 0) return;
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XFlush(d);
    XSync(d, False);
  }

  // A plain character's key, with Shift first where the character needs it.
  void ToggleKey(char c, bool down) {
    const char name[2] = {c, 0};
    KeySym keysym = XStringToKeysym(name);
    if (keysym == NoSymbol) keysym = SpecialKeysym(c);
    if (c == '<') keysym = kComma;
    if (NeedsShift(c)) {
      X11Key(kShiftL, down);
      std::uniform_int_distribution<int> pause(0, kShiftPauseMaxUs);
      std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    }
    X11Key(keysym, down);
  }

  void TypePlain(char c) {
    ToggleKey(c, true);
    SleepMs(kClickPauseMs);
    ToggleKey(c, false);
  }

  // Taps a key that is remapped to `keysym` for the tap, on a connection of
  // its own: the last but one keycode gets the keysym in its first column,
  // is pressed and released, and after `settle_ms` (time for clients to
  // read the changed map) gets its old keysyms back.
  static void TypeComposed(KeySym keysym, int settle_ms) {
    std::unique_ptr<Display, x11_geometry::DisplayCloser> own(x11_geometry::OpenDisplay(nullptr));
    Display* d = own.get();
    if (d == nullptr) return;
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    const auto code = static_cast<KeyCode>(max_code - 1);
    int per_code = 0;
    KeySym* current = XGetKeyboardMapping(d, code, 1, &per_code);
    if (current == nullptr || per_code < 1) {
      if (current != nullptr) XFree(current);
      own.reset();
      SleepMs(settle_ms);
      return;
    }
    std::vector<KeySym> saved(current, current + per_code);
    XFree(current);
    std::vector<KeySym> changed = saved;
    changed[0] = keysym;
    XChangeKeyboardMapping(d, code, per_code, changed.data(), 1);
    XSync(d, False);
    XTestFakeKeyEvent(d, code, True, 1);
    XTestFakeKeyEvent(d, code, False, 1);
    XSync(d, False);
    SleepMs(settle_ms);
    XChangeKeyboardMapping(d, code, per_code, saved.data(), 1);
    XSync(d, False);
  }

  // Virtual-device path.

  Status InitializeLocked() {
    if (AllDevices()) return Ok();
    if (!pad) {
      Display* d = MainDisplay();
      if (d == nullptr) return Fail(std::string(kErrNoMainDisplay));
      const int screen = DefaultScreen(d);
      auto created = devices->CreatePad(kPadName, DisplayWidth(d, screen), DisplayHeight(d, screen));
      if (!created) return std::move(created).error();
      pad = std::move(*created);
    }
    if (!keyboard) {
      auto created = devices->CreateKeyboard(kKeyboardName);
      if (!created) return std::move(created).error();
      keyboard = std::move(*created);
    }
    if (!mouse) {
      auto created = devices->CreateMouse(kMouseName);
      if (!created) return std::move(created).error();
      mouse = std::move(*created);
    }
    return Ok();
  }

  bool AllDevices() const { return pad && keyboard && mouse; }

  // Creates missing devices before a virtual-device operation; a failure is
  // printed and creation is tried again next time. The operation then uses
  // whichever devices exist.
  void EnsureDevices() {
    if (AllDevices()) return;
    const Status status = InitializeLocked();
    if (!status) WriteLine(stdout, status.error().message() + "\n");
  }

  void WaylandButton(std::string_view name, bool down) {
    EnsureDevices();
    const auto button = VirtualButton(name);
    if (!button || !mouse) return;
    (void)mouse->Button(*button, down);
  }

  std::shared_ptr<VirtualInputFacility> devices;
  std::mutex mu;  // serialises every operation
  Display* display = nullptr;
  std::unique_ptr<VirtualPad> pad;
  std::unique_ptr<VirtualKeyboard> keyboard;
  std::unique_ptr<VirtualMouse> mouse;
  std::minstd_rand rng{std::random_device{}()};
};

Robot::Robot(std::shared_ptr<VirtualInputFacility> devices)
    : impl_(std::make_unique<Impl>(std::move(devices))) {}

Robot::~Robot() = default;

void Robot::Move(int x, int y) {
  std::lock_guard lock(impl_->mu);
  if (IsWaylandSession()) {
    impl_->EnsureDevices();
    if (impl_->pad) (void)impl_->pad->MoveTo(x, y);
    return;
  }
  impl_->X11Move(x, y);
}

Point Robot::MoveArgs(int dx, int dy) {
  std::lock_guard lock(impl_->mu);
  const Point at = impl_->X11Location();
  return {at.x + dx, at.y + dy};
}

void Robot::MoveRelative(int dx, int dy) {
  const Point to = MoveArgs(dx, dy);
  Move(to.x, to.y);
}

Point Robot::Location() {
  std::lock_guard lock(impl_->mu);
  return impl_->X11Location();
}

Status Robot::Toggle(std::string_view button, std::string_view state) {
  std::lock_guard lock(impl_->mu);
  const bool down = state != "up";
  if (IsWaylandSession()) {
    impl_->WaylandButton(button, down);
  } else {
    impl_->X11Button(CheckMouse(button), down);
  }
  return Ok();
}

void Robot::Click(std::string_view button, bool double_click) {
  std::lock_guard lock(impl_->mu);
  if (!IsWaylandSession()) {
    impl_->X11Click(button, double_click);
    return;
  }
  for (int i = 0; i < (double_click ? 2 : 1); ++i) {
    impl_->WaylandButton(button, true);
    impl_->WaylandButton(button, false);
  }
}

void Robot::Scroll(int x, int y, int pause_ms) {
  {
    std::lock_guard lock(impl_->mu);
    if (IsWaylandSession()) {
      impl_->EnsureDevices();
      if (impl_->mouse) {
        if (y != 0) (void)impl_->mouse->Wheel(y);
        if (x != 0) (void)impl_->mouse->HWheel(x);
      }
    } else {
      impl_->X11Scroll(x, y);
    }
  }
  SleepMs(pause_ms);
}

void Robot::ScrollDir(int amount, std::string_view direction) {
  if (direction == "down") {
    Scroll(0, -amount);
  } else if (direction == "up") {
    Scroll(0, amount);
  } else if (direction == "left") {
    Scroll(amount, 0);
  } else if (direction == "right") {
    Scroll(-amount, 0);
  }
}

void Robot::KeysymToggle(int keysym, int /*vkey*/, std::string_view state, int /*pid*/) {
  std::lock_guard lock(impl_->mu);
  const bool down = state == "down";
  if (!IsWaylandSession()) {
    WriteLine(stdout, kX11KeysymToggleLine);
    impl_->X11Key(static_cast<KeySym>(keysym), down);
    return;
  }
  impl_->EnsureDevices();
  Display* d = impl_->MainDisplay();
  const int code = d != nullptr ? XKeysymToKeycode(d, static_cast<KeySym>(keysym)) : 0;
  if (code < 1) {
    WriteLine(stdout, kKeycodeZeroLine);
    return;
  }
  if (impl_->keyboard) (void)impl_->keyboard->Key(code - 8, down);
}

void Robot::TypeStr(std::string_view text, int /*pid*/, int char_pause_ms, int composed_pause_ms) {
  for (const TypeItem& item : SplitText(text)) {
    {
      std::lock_guard lock(impl_->mu);
      if (item.kind == TypeItem::Kind::kPlain) {
        impl_->TypePlain(item.plain);
      } else {
        impl_->TypeComposed(item.keysym, composed_pause_ms);
      }
    }
    SleepMs(char_pause_ms);
  }
}

void Robot::UnicodeType(std::string_view character, int /*pid*/) {
  if (character.size() != 1) return;
  std::lock_guard lock(impl_->mu);
  impl_->TypePlain(character[0]);
}

void Robot::CtrlAltDel() {
  std::lock_guard lock(impl_->mu);
  for (const KeySym keysym : {kControlL, kAltL, kDelete}) impl_->X11Key(keysym, true);
  for (const KeySym keysym : {kDelete, kAltL, kControlL}) impl_->X11Key(keysym, false);
}

Status Robot::Initialize() {
  std::lock_guard lock(impl_->mu);
  return impl_->InitializeLocked();
}

bool Robot::Initialized() const {
  std::lock_guard lock(impl_->mu);
  return impl_->AllDevices();
}

Robot& Default() {
  static Robot robot(NewUinputFacility());
  return robot;
}

}  // namespace lumora::desktop::robot
