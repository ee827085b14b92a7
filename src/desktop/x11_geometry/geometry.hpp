#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mediadevices/frames/image.hpp"

// Xlib's connection type (no X11 header reaches the users of this header).
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)

// Monitor geometry of the X display named by DISPLAY: how many monitors it
// shows and the rectangle of each, from the Xinerama extension, shifted so
// that the desktop starts at 0,0. Every query opens and closes its own
// connection; the queries of the process run one at a time.
namespace lumora::desktop::x11_geometry {

using mediadevices::frames::Rectangle;

// One monitor as Xinerama reports it.
struct XineramaMonitor {
  std::int16_t x_org = 0;
  std::int16_t y_org = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The monitor rectangles of a Xinerama reply, in reply order, shifted so
// that the smallest left and top edges become 0.
std::vector<Rectangle> ShiftMonitors(std::span<const XineramaMonitor> monitors);

// What one query learns of the display.
struct DisplayLayout {
  // The number of X screens.
  int screen_count = 0;
  // The root window of the default screen: (0, 0)-(width, height).
  Rectangle root;
  // One rectangle per active monitor (ShiftMonitors); the root rectangle
  // alone when Xinerama is not usable.
  std::vector<Rectangle> monitors;
  // False when the monitors are the root rectangle for want of Xinerama.
  bool xinerama = false;
};

// The layout of the default display, or nothing when X cannot be reached.
std::optional<DisplayLayout> QueryDisplayLayout();
// The same over an open connection of the caller's, used by one task at a
// time (a capture reads the layout of every frame over its own connection).
DisplayLayout QueryDisplayLayout(_XDisplay* display);

// The number of monitors; 0 when X cannot be reached.
int NumActiveDisplays();

// Monitor i; the empty rectangle (0, 0)-(0, 0) when i is negative, not below
// the count, or X cannot be reached.
Rectangle GetDisplayBounds(int i);

// The desktop rectangle shown by X screen `n`: monitor n, except that a
// display of one X screen spread over several monitors shows that whole
// screen, (0, 0)-(root width, root height), as one. Empty when there is no
// such monitor or X cannot be reached.
Rectangle ScreenBounds(const DisplayLayout& layout, int n);
Rectangle GetScreenBounds(int n);
// ScreenBounds of every X screen in order, the rectangles the X11 capture
// drivers register with; empty when X cannot be reached.
std::vector<Rectangle> GetAllScreenBounds();

}  // namespace lumora::desktop::x11_geometry
