#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// The icons compiled into the program, and the tray's icon with a badge
// that counts the native sessions.
namespace lumora::entry::icon {

// The application icon: a PNG file of 32 by 32 pixels, the bytes valid for
// the life of the program.
std::string_view ApplicationIcon();
// The same icon as a PNG file of 192 by 192 pixels: the tray's icon, and
// the image its badge is drawn on.
std::string_view Data();

// One pixel: red, green, blue and alpha, not premultiplied.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color IncomingBadgeColor{180, 95, 0, 255};
inline constexpr Color OutgoingBadgeColor{0, 116, 175, 255};
inline constexpr Color kBadgeRingColor{20, 22, 26, 255};
inline constexpr Color kBadgeLabelColor{255, 255, 255, 255};

// Size of the badge icon (square), and its disc: centre, outer radius
// squared, inner (inside the ring) radius squared.
inline constexpr int kBadgeIconSize = 64;
inline constexpr int kBadgeCentre = 46;
inline constexpr int kBadgeOuterRadius2 = 289;
inline constexpr int kBadgeInnerRadius2 = 225;

// The plain application icon when both counts are 0 or less, else
// connectionBadgePNG of them.
Result<std::string> WithConnections(int incoming, int outgoing);

// Data() scaled to 64 by 64 pixels with a disc in its lower
// right corner: a ring round it, the incoming colour (left of x = 46 when
// both directions count, all of it without outgoing sessions) and the
// outgoing colour; on it in white the total, "9+" from ten on. A negative
// count counts as 0. PNG bytes, default compression.
Result<std::string> connectionBadgePNG(int incoming, int outgoing);

// A decoded image: width * height pixels, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::string rgba;  // 4 bytes per pixel, not premultiplied

  Color At(int x, int y) const;
  void Set(int x, int y, Color c);
};

// PNG coding of non-premultiplied 8-bit RGBA images.
Result<Image> DecodePNG(std::string_view png);
Result<std::string> EncodePNG(const Image& image);

// `source` scaled into a new image of the given size with the Catmull-Rom
// kernel (widened when shrinking), in premultiplied space.
Image ScaleCatmullRom(const Image& source, int width, int height);

}  // namespace lumora::entry::icon
