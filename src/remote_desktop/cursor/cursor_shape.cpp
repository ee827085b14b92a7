#include "remote_desktop/cursor/cursor_shape.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/crypto/crypto.hpp"

namespace lumora::remote_desktop::cursor {
namespace {

constexpr std::string_view kErrPngEncode = "cannot encode the cursor shape as PNG";

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void FlushPng(png_structp) {}

// Writes width x height non-premultiplied RGBA rows; false on any libpng
// error. Kept free of objects with destructors across the setjmp.
bool WritePng(std::string* out, int width, int height, const std::vector<png_bytep>* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng's error path
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendPng, FlushPng);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows->data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::uint8_t Unpremultiply(std::uint8_t c, std::uint8_t a) {
  if (a == 0) return 0;
  const unsigned v = (static_cast<unsigned>(c) * 255u + a / 2u) / a;
  return static_cast<std::uint8_t>(v > 255u ? 255u : v);
}

}  // namespace

Result<std::string> EncodeCursorPng(const mediadevices::frames::RGBA& image) {
  const mediadevices::frames::Rectangle r = image.Rect;
  const int width = r.Dx();
  const int height = r.Dy();
  if (width <= 0 || height <= 0) return Fail(std::string(kErrPngEncode));
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::ptrdiff_t from = image.PixOffset(r.Min.X + x, r.Min.Y + y);
      if (from < 0 || static_cast<std::size_t>(from) + 4 > image.Pix.size())
        return Fail(std::string(kErrPngEncode));
      const std::uint8_t* p = image.Pix.data() + from;
      std::uint8_t* q =
          pixels.data() +
          (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
      q[0] = Unpremultiply(p[0], p[3]);
      q[1] = Unpremultiply(p[1], p[3]);
      q[2] = Unpremultiply(p[2], p[3]);
      q[3] = p[3];
    }
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    rows[static_cast<std::size_t>(y)] =
        pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
  std::string out;
  if (!WritePng(&out, width, height, &rows)) return Fail(std::string(kErrPngEncode));
  return out;
}

std::optional<nlohmann::json> encodeRemoteDesktopCursorShape(
    const mediadevices::frames::video::CursorCaptureFrame& frame, int screen) {
  if (!frame.Image || frame.ShapeID.empty()) return std::nullopt;
  if (frame.Width <= 0 || frame.Width > kMaxCursorShapeSide || frame.Height <= 0 ||
      frame.Height > kMaxCursorShapeSide)
    return std::nullopt;
  if (frame.HotspotX < 0 || frame.HotspotX >= frame.Width || frame.HotspotY < 0 ||
      frame.HotspotY >= frame.Height)
    return std::nullopt;
  Result<std::string> png = EncodeCursorPng(*frame.Image);
  if (!png || png->size() > kMaxCursorShapePngBytes) return std::nullopt;
  return nlohmann::json{{"version", 1},
                        {"screen", screen},
                        {"shapeId", frame.ShapeID},
                        {"width", frame.Width},
                        {"height", frame.Height},
                        {"hotspotX", frame.HotspotX},
                        {"hotspotY", frame.HotspotY},
                        {"image", std::string(kPngDataURLPrefix) + foundation::crypto::Encode(*png)}};
}

}  // namespace lumora::remote_desktop::cursor
