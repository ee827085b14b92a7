#include "desktop/x11_geometry/geometry.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
// Xlib's Status macro would hide ours.
#undef Status

#include <algorithm>
#include <memory>
#include <mutex>

#include "desktop/x11_geometry/x_error.hpp"

namespace lumora::desktop::x11_geometry {
namespace {

// Serialises every monitor query of the process.
std::mutex x11CaptureMu;

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

std::vector<XineramaMonitor> QueryXinerama(Display* display) {
  std::vector<XineramaMonitor> out;
  int event_base = 0;
  int error_base = 0;
  if (!XineramaQueryExtension(display, &event_base, &error_base) || !XineramaIsActive(display)) return out;
  int count = 0;
  std::unique_ptr<XineramaScreenInfo, XFreeDeleter> screens(XineramaQueryScreens(display, &count));
  if (!screens || count <= 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const XineramaScreenInfo& s = screens.get()[i];
    out.push_back({static_cast<std::int16_t>(s.x_org), static_cast<std::int16_t>(s.y_org),
                   static_cast<std::uint16_t>(s.width), static_cast<std::uint16_t>(s.height)});
  }
  return out;
}

}  // namespace

std::vector<Rectangle> ShiftMonitors(std::span<const XineramaMonitor> monitors) {
  std::vector<Rectangle> out;
  if (monitors.empty()) return out;
  int min_x = monitors.front().x_org;
  int min_y = monitors.front().y_org;
  for (const auto& m : monitors) {
    min_x = std::min<int>(min_x, m.x_org);
    min_y = std::min<int>(min_y, m.y_org);
  }
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    const int x0 = m.x_org - min_x;
    const int y0 = m.y_org - min_y;
    out.push_back(mediadevices::frames::Rect(x0, y0, x0 + m.width, y0 + m.height));
  }
  return out;
}

std::optional<DisplayLayout> QueryDisplayLayout() {
  std::lock_guard lock(x11CaptureMu);
  std::unique_ptr<Display, DisplayCloser> display(OpenDisplay());
  if (!display) return std::nullopt;
  return QueryDisplayLayout(display.get());
}

DisplayLayout QueryDisplayLayout(_XDisplay* display) {
  ErrorTrap trap(display);
  DisplayLayout layout;
  layout.screen_count = XScreenCount(display);
  const int screen = XDefaultScreen(display);
  layout.root =
      mediadevices::frames::Rect(0, 0, XDisplayWidth(display, screen), XDisplayHeight(display, screen));
  // No extension is asked about on a lost connection: extension records
  // first made on a connection already lost crash its close (seen with
  // Xinerama).
  std::vector<XineramaMonitor> monitors;
  if (!DisplayLost(display)) monitors = QueryXinerama(display);
  if (!trap.Take()) monitors.clear();
  layout.monitors = ShiftMonitors(monitors);
  layout.xinerama = !layout.monitors.empty();
  if (!layout.xinerama) layout.monitors.push_back(layout.root);
  return layout;
}

int NumActiveDisplays() {
  std::optional<DisplayLayout> layout = QueryDisplayLayout();
  return layout ? static_cast<int>(layout->monitors.size()) : 0;
}

Rectangle GetDisplayBounds(int i) {
  std::optional<DisplayLayout> layout = QueryDisplayLayout();
  if (!layout || i < 0 || static_cast<std::size_t>(i) >= layout->monitors.size()) return {};
  return layout->monitors[static_cast<std::size_t>(i)];
}

Rectangle ScreenBounds(const DisplayLayout& layout, int n) {
  if (n < 0 || n >= layout.screen_count) return {};
  if (layout.screen_count == 1 && layout.monitors.size() > 1) return layout.root;
  if (static_cast<std::size_t>(n) >= layout.monitors.size()) return {};
  return layout.monitors[static_cast<std::size_t>(n)];
}

Rectangle GetScreenBounds(int n) {
  std::optional<DisplayLayout> layout = QueryDisplayLayout();
  return layout ? ScreenBounds(*layout, n) : Rectangle{};
}

std::vector<Rectangle> GetAllScreenBounds() {
  std::vector<Rectangle> out;
  std::optional<DisplayLayout> layout = QueryDisplayLayout();
  if (!layout) return out;
  for (int n = 0; n < layout->screen_count; ++n) out.push_back(ScreenBounds(*layout, n));
  return out;
}

}  // namespace lumora::desktop::x11_geometry
