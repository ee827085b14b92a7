// The tray's badge icon: the application icon scaled up, a disc with the
// session count drawn on it, and the PNG coding (libpng's simplified
// interface) that goes with it.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "entry/icon/icon.hpp"

namespace lumora::entry::icon {
namespace {

// The label font: 7 by 13 pixel cells, the baseline on row 11 (so 11 rows
// above it and 2 below). Only the characters a badge can show.
constexpr int kGlyphWidth = 7;
constexpr int kGlyphHeight = 13;
constexpr int kLabelBaseline = 11;
constexpr int kGlyphAscent = 11;

using Glyph = std::array<std::string_view, kGlyphHeight>;

constexpr std::array<Glyph, 11> kGlyphs = {{
    // 0
    {".......", ".......", "..###..", ".#...#.", ".#...#.", ".#..##.", ".#.#.#.", ".##..#.", ".#...#.",
     ".#...#.", "..###..", ".......", "......."},
    // 1
    {".......", ".......", "...#...", "..##...", ".#.#...", "...#...", "...#...", "...#...", "...#...",
     "...#...", ".#####.", ".......", "......."},
    // 2
    {".......", ".......", "..###..", ".#...#.", ".....#.", ".....#.", "....#..", "...#...", "..#....",
     ".#.....", ".#####.", ".......", "......."},
    // 3
    {".......", ".......", ".#####.", ".....#.", "....#..", "...#...", "..###..", ".....#.", ".....#.",
     ".#...#.", "..###..", ".......", "......."},
    // 4
    {".......", ".......", "....#..", "...##..", "..#.#..", ".#..#..", ".#..#..", ".#####.", "....#..",
     "....#..", "....#..", ".......", "......."},
    // 5
    {".......", ".......", ".#####.", ".#.....", ".#.....", ".####..", ".....#.", ".....#.", ".....#.",
     ".#...#.", "..###..", ".......", "......."},
    // 6
    {".......", ".......", "..###..", ".#.....", ".#.....", ".####..", ".#...#.", ".#...#.", ".#...#.",
     ".#...#.", "..###..", ".......", "......."},
    // 7
    {".......", ".......", ".#####.", ".....#.", ".....#.", "....#..", "....#..", "...#...", "...#...",
     "..#....", "..#....", ".......", "......."},
    // 8
    {".......", ".......", "..###..", ".#...#.", ".#...#.", ".#...#.", "..###..", ".#...#.", ".#...#.",
     ".#...#.", "..###..", ".......", "......."},
    // 9
    {".......", ".......", "..###..", ".#...#.", ".#...#.", ".#...#.", "..####.", ".....#.", ".....#.",
     ".....#.", "..###..", ".......", "......."},
    // +
    {".......", ".......", ".......", ".......", ".......", "...#...", "...#...", ".#####.", "...#...",
     "...#...", ".......", ".......", "......."},
}};

const Glyph* GlyphOf(char c) {
  if (c >= '0' && c <= '9') return &kGlyphs[static_cast<std::size_t>(c - '0')];
  if (c == '+') return &kGlyphs[10];
  return nullptr;
}

// The text in the label font, on a transparent image one cell per
// character, starting at x = 0 with its baseline at kLabelBaseline.
Image DrawLabel(std::string_view text, Color color) {
  Image label;
  label.width = kGlyphWidth * static_cast<int>(text.size());
  label.height = kGlyphHeight;
  label.rgba.assign(static_cast<std::size_t>(label.width) * label.height * 4, '\0');
  const int top = kLabelBaseline - kGlyphAscent;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Glyph* glyph = GlyphOf(text[i]);
    if (glyph == nullptr) continue;
    for (int row = 0; row < kGlyphHeight; ++row) {
      const int y = top + row;
      if (y < 0 || y >= label.height) continue;
      for (int col = 0; col < kGlyphWidth; ++col) {
        if ((*glyph)[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] == '#') {
          label.Set(static_cast<int>(i) * kGlyphWidth + col, y, color);
        }
      }
    }
  }
  return label;
}

// `over` blended onto `under` (both not premultiplied).
Color BlendOver(Color over, Color under) {
  if (over.a == 255) return over;
  if (over.a == 0) return under;
  const double sa = over.a / 255.0;
  const double da = under.a / 255.0;
  const double oa = sa + da * (1 - sa);
  auto channel = [&](std::uint8_t s, std::uint8_t d) {
    const double v = (s / 255.0 * sa + d / 255.0 * da * (1 - sa)) / oa;
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
  };
  return {channel(over.r, under.r), channel(over.g, under.g), channel(over.b, under.b),
          static_cast<std::uint8_t>(std::lround(oa * 255))};
}

double CatmullRom(double t) {
  t = std::abs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// For each destination coordinate, the first source coordinate it reads
// and the normalised weights from there on.
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

std::vector<Taps> Distribute(int destination, int source) {
  const double scale = static_cast<double>(source) / destination;
  double half = 2.0;
  double argScale = 1.0;
  // Shrinking widens the kernel so that every source pixel is visited.
  if (scale > 1) {
    half *= scale;
    argScale = 1 / scale;
  }
  std::vector<Taps> taps(static_cast<std::size_t>(destination));
  for (int x = 0; x < destination; ++x) {
    const double centre = (x + 0.5) * scale - 0.5;
    const int i = std::max(0, static_cast<int>(std::floor(centre - half)));
    const int j = std::max(i, std::min(source, static_cast<int>(std::ceil(centre + half))));
    Taps& t = taps[static_cast<std::size_t>(x)];
    t.first = i;
    double sum = 0;
    for (int k = i; k < j; ++k) {
      const double w = CatmullRom((centre - k) * argScale);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum != 0) {
      for (double& w : t.weights) w /= sum;
    }
  }
  return taps;
}

std::uint8_t ToByte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

std::string Total(int incoming, int outgoing) {
  const int total = std::max(incoming, 0) + std::max(outgoing, 0);
  return total < 10 ? std::to_string(total) : std::string("9+");
}

}  // namespace

Color Image::At(int x, int y) const {
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
  return {static_cast<std::uint8_t>(rgba[at]), static_cast<std::uint8_t>(rgba[at + 1]),
          static_cast<std::uint8_t>(rgba[at + 2]), static_cast<std::uint8_t>(rgba[at + 3])};
}

void Image::Set(int x, int y, Color c) {
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
  rgba[at] = static_cast<char>(c.r);
  rgba[at + 1] = static_cast<char>(c.g);
  rgba[at + 2] = static_cast<char>(c.b);
  rgba[at + 3] = static_cast<char>(c.a);
}

Result<Image> DecodePNG(std::string_view png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return Error(std::string("png: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    const std::string message = image.message;
    png_image_free(&image);
    return Error("png: " + message);
  }
  return out;
}

Result<std::string> EncodePNG(const Image& source) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(source.width);
  image.height = static_cast<png_uint_32>(source.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_get_memory_size(image, size, 0, source.rgba.data(), 0, nullptr) == 0) {
    return Error(std::string("png: ") + image.message);
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&image, out.data(), &size, 0, source.rgba.data(), 0, nullptr) == 0) {
    return Error(std::string("png: ") + image.message);
  }
  out.resize(size);
  return out;
}

Image ScaleCatmullRom(const Image& source, int width, int height) {
  const std::vector<Taps> columns = Distribute(width, source.width);
  const std::vector<Taps> rows = Distribute(height, source.height);
  // Premultiplied source, then a horizontal pass into a float buffer of
  // the destination's width and the source's height, then a vertical one.
  const std::size_t sw = static_cast<std::size_t>(source.width);
  std::vector<double> pre(sw * source.height * 4);
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      const Color c = source.At(x, y);
      double* p = &pre[(static_cast<std::size_t>(y) * sw + x) * 4];
      const double a = c.a / 255.0;
      p[0] = c.r * a;
      p[1] = c.g * a;
      p[2] = c.b * a;
      p[3] = c.a;
    }
  }
  const std::size_t dw = static_cast<std::size_t>(width);
  std::vector<double> wide(dw * source.height * 4, 0.0);
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Taps& t = columns[static_cast<std::size_t>(x)];
      double* d = &wide[(static_cast<std::size_t>(y) * dw + x) * 4];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* s = &pre[(static_cast<std::size_t>(y) * sw + t.first + k) * 4];
        for (int c = 0; c < 4; ++c) d[c] += s[c] * t.weights[k];
      }
    }
  }
  Image out;
  out.width = width;
  out.height = height;
  out.rgba.assign(dw * height * 4, '\0');
  for (int y = 0; y < height; ++y) {
    const Taps& t = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x) {
      double v[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* s = &wide[((t.first + k) * dw + x) * 4];
        for (int c = 0; c < 4; ++c) v[c] += s[c] * t.weights[k];
      }
      const double a = std::clamp(v[3], 0.0, 255.0);
      Color c{0, 0, 0, ToByte(a)};
      if (c.a != 0) {
        // Premultiplied colour may not exceed alpha.
        const double f = 255.0 / a;
        c.r = ToByte(std::min(v[0], a) * f);
        c.g = ToByte(std::min(v[1], a) * f);
        c.b = ToByte(std::min(v[2], a) * f);
      }
      out.Set(x, y, c);
    }
  }
  return out;
}

Result<std::string> connectionBadgePNG(int incoming, int outgoing) {
  auto base = DecodePNG(Data());
  if (!base) return std::move(base).error();
  Image canvas = ScaleCatmullRom(*base, kBadgeIconSize, kBadgeIconSize);

  const int from = kBadgeCentre - 18;  // 28
  for (int y = from; y < kBadgeIconSize; ++y) {
    for (int x = from; x < kBadgeIconSize; ++x) {
      const int d2 = (x - kBadgeCentre) * (x - kBadgeCentre) + (y - kBadgeCentre) * (y - kBadgeCentre);
      if (d2 > kBadgeOuterRadius2) continue;
      Color c = OutgoingBadgeColor;
      if (d2 > kBadgeInnerRadius2) {
        c = kBadgeRingColor;
      } else if (incoming >= 1) {
        c = (x >= kBadgeCentre && outgoing >= 1) ? OutgoingBadgeColor : IncomingBadgeColor;
      }
      canvas.Set(x, y, c);
    }
  }

  const Image label = DrawLabel(Total(incoming, outgoing), kBadgeLabelColor);
  const int w = label.width;
  const int x0 = kBadgeCentre - w;
  const int x1 = kBadgeCentre + w;
  constexpr int y0 = 33;
  constexpr int y1 = 59;
  for (int y = y0; y < y1 && y < kBadgeIconSize; ++y) {
    const int sy = (y - y0) * label.height / (y1 - y0);
    for (int x = std::max(x0, 0); x < x1 && x < kBadgeIconSize; ++x) {
      const int sx = (x - x0) * label.width / (x1 - x0);
      canvas.Set(x, y, BlendOver(label.At(sx, sy), canvas.At(x, y)));
    }
  }
  return EncodePNG(canvas);
}

Result<std::string> WithConnections(int incoming, int outgoing) {
  if (incoming <= 0 && outgoing <= 0) return std::string(Data());
  return connectionBadgePNG(incoming, outgoing);
}

}  // namespace lumora::entry::icon
