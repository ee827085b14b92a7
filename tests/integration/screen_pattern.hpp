#pragma once

// Test-only: a four-colour pattern drawn on an X screen, which the browser
// tests look for in the video they receive.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/x11_geometry/x_error.hpp"

// Xlib last: its macros (Status, None) would hide names of ours.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace lumora::integration {

struct Quadrant {
  const char* name;
  unsigned long pixel;  // 0xRRGGBB on a TrueColor screen of depth 24
  std::array<int, 3> rgb;
  double x, y;  // the centre, as fractions of the screen
};

inline constexpr std::array<Quadrant, 4> kPattern = {{
    {"red", 0xff0000, {255, 0, 0}, 0.25, 0.25},
    {"green", 0x00ff00, {0, 255, 0}, 0.75, 0.25},
    {"blue", 0x0000ff, {0, 0, 255}, 0.25, 0.75},
    {"yellow", 0xffff00, {255, 255, 0}, 0.75, 0.75},
}};

// Four windows, one per quadrant of the screen, above everything else; the
// server paints their backgrounds, so they stay drawn when uncovered.
class Pattern {
 public:
  static std::unique_ptr<Pattern> Draw(const std::string& display) {
    Display* dpy = desktop::x11_geometry::OpenDisplay(display.c_str());
    if (dpy == nullptr) return nullptr;
    auto p = std::unique_ptr<Pattern>(new Pattern(dpy));
    const int screen = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, screen);
    const int h = DisplayHeight(dpy, screen);
    for (const Quadrant& q : kPattern) {
      XSetWindowAttributes a{};
      a.background_pixel = q.pixel;
      a.override_redirect = True;
      const int x = q.x < 0.5 ? 0 : w / 2;
      const int y = q.y < 0.5 ? 0 : h / 2;
      Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(w / 2),
                                 static_cast<unsigned>(h / 2), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel | CWOverrideRedirect, &a);
      XMapRaised(dpy, win);
      p->windows_.push_back(win);
    }
    // The pointer away from the sampled centres.
    XWarpPointer(dpy, None, RootWindow(dpy, screen), 0, 0, 0, 0, w / 2, h / 2);
    XSync(dpy, False);
    return p;
  }
  ~Pattern() {
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    desktop::x11_geometry::CloseDisplay(dpy_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Changes the screen a little, away from the sampled centres: the capture
  // sends a frame when the screen changes, so a test that waits for frames
  // makes some. Each call toggles a 2 x 2 corner of the first quadrant.
  void Nudge() {
    if (windows_.empty()) return;
    GC gc = XCreateGC(dpy_, windows_[0], 0, nullptr);
    XSetForeground(dpy_, gc, (nudges_++ % 2) == 0 ? 0x000000 : kPattern[0].pixel);
    XFillRectangle(dpy_, windows_[0], gc, 0, 0, 2, 2);
    XFreeGC(dpy_, gc);
    XFlush(dpy_);
  }

 private:
  explicit Pattern(Display* dpy) : dpy_(dpy) {}
  Display* dpy_;
  std::vector<Window> windows_;
  unsigned nudges_ = 0;
};

// The centres of the quadrants, as [x, y] fractions, for the page's sampler.
inline nlohmann::json SamplePoints() {
  nlohmann::json points = nlohmann::json::array();
  for (const Quadrant& q : kPattern) points.push_back({q.x, q.y});
  return points;
}

}  // namespace lumora::integration
