#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "foundation/base/result.hpp"
#include "mediadevices/frames/image.hpp"

// The pointer of the X display named by DISPLAY, read through the XFixes
// extension.
namespace lumora::desktop::x11_pointer {

using mediadevices::frames::Rectangle;
using mediadevices::frames::RGBA;

// One pointer image as the server gives it: the position, the shape's size
// and hotspot, the server's serial of the shape (0 when it has none) and
// width x height pixels, each a 32-bit premultiplied ARGB value in the low
// 32 bits of its element.
struct CursorImage {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t xhot = 0;
  std::uint16_t yhot = 0;
  std::uint64_t serial = 0;
  std::span<const unsigned long> pixels;  // NOLINT(google-runtime-int): Xlib's element type
};

// The error of an update that cannot reach the display.
inline constexpr std::string_view kErrOpenDisplay = "impossible to open display";
// The error of an update that finds no pointer image on the server.
inline constexpr std::string_view kErrNoCursorImage = "no cursor image from XFixes";

// The pointer snapshot. One Cursor belongs to one user (a recording or a
// pointer sampler) and is used by one task at a time.
class Cursor {
 public:
  Cursor();
  ~Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;

  // Refreshes position and shape over a connection of its own to the
  // default display, opened at the first update and kept (opened again at
  // the next update when it could not be opened or the server gave no
  // image): a new connection per update is refused now and then by a busy
  // server and costs a handshake each frame.
  Status UpdateCursor();
  // Takes position and shape from `image`: the shape is rebuilt unless the
  // image's serial is not 0 and equals that of the current shape.
  void Apply(const CursorImage& image);

  // The current shape as an independent image and its 24-character id
  // (hexadecimal of the first 12 bytes of a SHA-256 over size, hotspot and
  // pixels); ("", none) while there is no usable shape.
  std::pair<std::string, std::shared_ptr<const RGBA>> Snapshot();

  // Draws the pointer over `dst` (source-over), whose origin is the
  // top-left corner of `screenBounds` on the desktop; parts outside `dst`
  // are clipped. Draws nothing unless Visible and Img.
  Status Composite(RGBA& dst, const Rectangle& screenBounds) const;

  // The shape, colour premultiplied by alpha; none before the first update.
  std::shared_ptr<RGBA> Img;
  int X = 0;  // root-window pixels
  int Y = 0;
  int Width = 0;
  int Height = 0;
  int HotspotX = 0;
  int HotspotY = 0;
  bool Visible = false;

 private:
  std::optional<std::uint64_t> uniqueIdentifier_;
  std::string snapshotID_;
  std::shared_ptr<const RGBA> snapshotImage_;
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace lumora::desktop::x11_pointer
