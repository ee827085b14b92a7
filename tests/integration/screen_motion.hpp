#pragma once

// Test-only: motion on an X screen. A window over a part of the screen
// shows a new picture of noise many times a second, so that the capture
// sends a frame each time and the encoder has something to spend its bit
// rate on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/x11_geometry/x_error.hpp"

// Xlib last: its macros (Status, None) would hide names of ours.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace lumora::integration {

class Motion {
 public:
  // Noise over `width` x `height` pixels at the top left of the screen,
  // `rate` pictures a second, until destroyed. Null when the display does
  // not open.
  static std::unique_ptr<Motion> Start(const std::string& display, int width, int height, int rate) {
    Display* dpy = desktop::x11_geometry::OpenDisplay(display.c_str());
    if (dpy == nullptr) return nullptr;
    auto m = std::unique_ptr<Motion>(new Motion(dpy, width, height));
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes a{};
    a.background_pixel = 0;
    a.override_redirect = True;
    m->window_ = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(dpy, m->window_);
    m->gc_ = XCreateGC(dpy, m->window_, 0, nullptr);
    // A few pictures made once, shown in turn.
    std::uint32_t seed = 12345;
    for (int k = 0; k < 4; ++k) {
      auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(width) * height * 4));
      auto* px = reinterpret_cast<std::uint32_t*>(data);
      for (long i = 0; i < static_cast<long>(width) * height; ++i) {
        seed = seed * 1664525u + 1013904223u;
        px[i] = seed >> 8;
      }
      XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, data,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
      m->images_.push_back(img);
    }
    XSync(dpy, False);
    m->thread_ = std::thread([p = m.get(), rate] { p->Run(rate); });
    return m;
  }
  ~Motion() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (XImage* img : images_) XDestroyImage(img);
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, window_);
    desktop::x11_geometry::CloseDisplay(dpy_);
  }
  Motion(const Motion&) = delete;
  Motion& operator=(const Motion&) = delete;

 private:
  Motion(Display* dpy, int width, int height) : dpy_(dpy), width_(width), height_(height) {}
  void Run(int rate) {
    const auto period = std::chrono::microseconds(1000000 / rate);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t k = 0; !stop_; ++k) {
      XPutImage(dpy_, window_, gc_, images_[k % images_.size()], 0, 0, 0, 0, static_cast<unsigned>(width_),
                static_cast<unsigned>(height_));
      XSync(dpy_, False);
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  Display* dpy_;
  int width_;
  int height_;
  Window window_ = 0;
  GC gc_ = nullptr;
  std::vector<XImage*> images_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace lumora::integration
