#include "testing/x11_input/x11_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "desktop/x11_geometry/x_error.hpp"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
// clang-format on

namespace lumora::testing::x11_input {

X11InputLock::X11InputLock(const std::string& display) {
  std::string name = "lumora-x11-input-";
  for (const char c : display) name += (c == ':' || c == '/' || c == '.') ? '_' : c;
  name += ".lock";
  const auto path = std::filesystem::temp_directory_path() / name;
  fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

X11InputLock::~X11InputLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

struct InputEventWindow::Impl {
  explicit Impl(const std::string& display_name) : lock(display_name) {}

  ~Impl() {
    if (display == nullptr) return;
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    if (window != 0) XDestroyWindow(display, window);
    XSync(display, False);
    desktop::x11_geometry::CloseDisplay(display);
  }

  std::string KeyName(unsigned int keycode) const {
    const auto it = names.find(keycode);
    return it != names.end() ? it->second : fmt::format("#{}", keycode);
  }

  static std::string Modifiers(unsigned int state) {
    std::string out;
    if ((state & ShiftMask) != 0) out += "+shift";
    if ((state & ControlMask) != 0) out += "+control";
    if ((state & Mod1Mask) != 0) out += "+mod1";
    return out;
  }

  std::optional<std::string> Format(const XEvent& event) const {
    switch (event.type) {
      case MotionNotify:
        return fmt::format("motion {} {}", event.xmotion.x_root, event.xmotion.y_root);
      case ButtonPress:
        return fmt::format("button-press {}", event.xbutton.button);
      case ButtonRelease:
        return fmt::format("button-release {}", event.xbutton.button);
      case KeyPress:
        return fmt::format("key-press {}{}", KeyName(event.xkey.keycode), Modifiers(event.xkey.state));
      case KeyRelease:
        return fmt::format("key-release {}{}", KeyName(event.xkey.keycode), Modifiers(event.xkey.state));
      case MappingNotify:
        return std::string("mapping");
      default:
        break;
    }
    if (xkb_event_base >= 0 && event.type == xkb_event_base) {
      const auto* xkb = reinterpret_cast<const XkbEvent*>(&event);
      if (xkb->any.xkb_type == XkbMapNotify) return std::string("mapping");
    }
    return std::nullopt;
  }

  // Reads the events that have arrived; true when one was recorded.
  bool ReadPending(std::vector<std::string>& out) {
    bool any = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (auto text = Format(event)) {
        out.push_back(std::move(*text));
        any = true;
      }
    }
    return any;
  }

  X11InputLock lock;
  Display* display = nullptr;
  Window window = 0;
  int xkb_event_base = -1;
  std::map<unsigned int, std::string> names;  // keycode -> first keysym name
};

InputEventWindow::InputEventWindow() = default;

InputEventWindow::~InputEventWindow() = default;

std::unique_ptr<InputEventWindow> InputEventWindow::Open(const std::string& display, std::string* problem) {
  std::unique_ptr<InputEventWindow> self(new InputEventWindow());
  self->impl_ = std::make_unique<Impl>(display);
  Impl& impl = *self->impl_;
  if (!impl.lock.ok()) {
    *problem = "cannot take the X input lock";
    return nullptr;
  }
  impl.display = desktop::x11_geometry::OpenDisplay(display.c_str());
  if (impl.display == nullptr) {
    *problem = "cannot open display " + display;
    return nullptr;
  }
  Display* d = impl.display;
  const int screen = DefaultScreen(d);
  // Key-map changes reach a client of the keyboard extension as its own
  // events, which it must ask for.
  int opcode = 0;
  int event_base = 0;
  int error_base = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (XkbQueryExtension(d, &opcode, &event_base, &error_base, &major, &minor) &&
      XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask)) {
    impl.xkb_event_base = event_base;
  }

  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (map != nullptr) {
    for (int code = min_code; code <= max_code; ++code) {
      const KeySym first = map[(code - min_code) * per_code];
      if (first == NoSymbol) continue;
      if (const char* name = XKeysymToString(first)) impl.names[static_cast<unsigned int>(code)] = name;
    }
    XFree(map);
  }

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | StructureNotifyMask;
  impl.window =
      XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned int>(DisplayWidth(d, screen)),
                    static_cast<unsigned int>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(d, impl.window);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool mapped = false;
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    if (XPending(d) == 0) {
      pollfd pfd{ConnectionNumber(d), POLLIN, 0};
      poll(&pfd, 1, 50);
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    mapped = event.type == MapNotify && event.xmap.window == impl.window;
  }
  if (!mapped) {
    *problem = "the test window was not mapped";
    return nullptr;
  }
  XSetInputFocus(d, impl.window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  std::vector<std::string> ignored;
  impl.ReadPending(ignored);
  return self;
}

std::vector<std::string> InputEventWindow::Events(std::size_t count, std::chrono::milliseconds deadline) {
  std::vector<std::string> out;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    if (!impl_->ReadPending(out)) {
      pollfd pfd{ConnectionNumber(impl_->display), POLLIN, 0};
      poll(&pfd, 1, 20);
    }
  }
  XSync(impl_->display, False);
  impl_->ReadPending(out);
  return out;
}

int InputEventWindow::KeycodeOf(unsigned long keysym) {
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(impl_->display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map =
      XGetKeyboardMapping(impl_->display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (map == nullptr) return 0;
  int found = 0;
  for (int code = min_code; code <= max_code && found == 0; ++code) {
    for (int column = 0; column < per_code; ++column) {
      if (map[(code - min_code) * per_code + column] == keysym) {
        found = code;
        break;
      }
    }
  }
  XFree(map);
  return found;
}

std::string InputEventWindow::KeyName(int keycode) const {
  return impl_->KeyName(static_cast<unsigned int>(keycode));
}

std::pair<int, int> InputEventWindow::KeycodeRange() {
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(impl_->display, &min_code, &max_code);
  return {min_code, max_code};
}

std::vector<unsigned long> InputEventWindow::KeyboardMap() {
  const auto [min_code, max_code] = KeycodeRange();
  int per_code = 0;
  KeySym* map =
      XGetKeyboardMapping(impl_->display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  std::vector<unsigned long> out;
  if (map == nullptr) return out;
  out.assign(map,
             map + static_cast<std::size_t>(max_code - min_code + 1) * static_cast<std::size_t>(per_code));
  XFree(map);
  return out;
}

std::optional<std::string> InputEventWindow::HeldInput() {
  char keys[32] = {};
  XQueryKeymap(impl_->display, keys);
  std::string held;
  for (int code = 0; code < 256; ++code) {
    if ((keys[code / 8] & (1 << (code % 8))) != 0) held += fmt::format(" key {}", impl_->KeyName(code));
  }
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int wx = 0;
  int wy = 0;
  unsigned int mask = 0;
  XQueryPointer(impl_->display, DefaultRootWindow(impl_->display), &root, &child, &x, &y, &wx, &wy, &mask);
  constexpr unsigned int kButtons = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
  if ((mask & kButtons) != 0) held += fmt::format(" buttons {:#x}", mask & kButtons);
  if (held.empty()) return std::nullopt;
  return held.substr(1);
}

}  // namespace lumora::testing::x11_input
