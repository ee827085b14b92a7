#include "desktop/x11_capture/pixel_format.hpp"

#include <algorithm>
#include <cstring>

#include "mediadevices/conversion/kernels.hpp"

namespace lumora::desktop::x11_capture {
namespace {

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void Store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
void Store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Red and blue swapped, alpha set: two pixels a step.
std::uint64_t SwapRB2(std::uint64_t v) {
  return ((v & 0x000000FF000000FFull) << 16) | ((v >> 16) & 0x000000FF000000FFull) |
         (v & 0x0000FF000000FF00ull) | 0xFF000000FF000000ull;
}

// One 16-bit pixel as the RGBA word (little-endian R, G, B, A); `swap`
// takes red from the low bits.
template <bool kSwap>
std::uint32_t Expand16(std::uint32_t v) {
  const std::uint32_t hi = (v & 0xF800) >> 8;
  const std::uint32_t g = (v & 0x07E0) >> 3;
  const std::uint32_t lo = (v & 0x001F) << 3;
  const std::uint32_t r = kSwap ? lo : hi;
  const std::uint32_t b = kSwap ? hi : lo;
  return r | g << 8 | b << 16 | 0xFF000000u;
}

template <bool kSwap>
void Copy16(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  const std::size_t pixels = n / 4;
  std::size_t i = 0;
  for (; i + 2 <= pixels; i += 2) {
    const std::uint32_t two = Load32(src + 2 * i);
    const std::uint64_t out =
        Expand16<kSwap>(two & 0xFFFF) | static_cast<std::uint64_t>(Expand16<kSwap>(two >> 16)) << 32;
    Store64(dst + 4 * i, out);
  }
  if (i < pixels) {
    const std::uint32_t v =
        static_cast<std::uint32_t>(src[2 * i]) | static_cast<std::uint32_t>(src[2 * i + 1]) << 8;
    Store32(dst + 4 * i, Expand16<kSwap>(v));
  }
}

using Copy = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t);

Copy CopyOf(PixelFormat format) {
  switch (format) {
    case PixelFormat::kBGR24:
      return copyBGR24;
    case PixelFormat::kRGB24:
      return copyRGB24;
    case PixelFormat::kBGR16:
      return copyBGR16;
    case PixelFormat::kRGB16:
      return copyRGB16;
  }
  return copyBGR24;
}

}  // namespace

std::optional<PixelFormat> PixelFormatFromMasks(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
  if (red == 0xFF0000 && green == 0x00FF00 && blue == 0x0000FF) return PixelFormat::kBGR24;
  if (red == 0x0000FF && green == 0x00FF00 && blue == 0xFF0000) return PixelFormat::kRGB24;
  if (red == 0xF800 && green == 0x07E0 && blue == 0x001F) return PixelFormat::kBGR16;
  if (red == 0x001F && green == 0x07E0 && blue == 0xF800) return PixelFormat::kRGB16;
  return std::nullopt;
}

int BytesPerPixel(PixelFormat format) {
  return format == PixelFormat::kBGR24 || format == PixelFormat::kRGB24 ? 4 : 2;
}

void copyBGR24(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  const std::size_t pixels = n / 4;
  std::size_t i = 0;
  for (; i + 2 <= pixels; i += 2) Store64(dst + 4 * i, SwapRB2(Load64(src + 4 * i)));
  if (i < pixels) {
    const std::uint32_t v = Load32(src + 4 * i);
    Store32(dst + 4 * i, ((v & 0xFF) << 16) | ((v >> 16) & 0xFF) | (v & 0xFF00) | 0xFF000000u);
  }
}

void copyRGB24(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::memcpy(dst, src, n / 4 * 4);
}

void copyBGR16(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) { Copy16<false>(dst, src, n); }

void copyRGB16(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) { Copy16<true>(dst, src, n); }

void ConvertToRGBA(PixelFormat format, std::uint8_t* dst, const std::uint8_t* src, int width, int height,
                   std::size_t src_stride) {
  const Copy copy = CopyOf(format);
  if (width <= 0 || height <= 0) return;
  const std::size_t row = 4 * static_cast<std::size_t>(width);
  const std::size_t packed = static_cast<std::size_t>(BytesPerPixel(format)) * width;
  if (src_stride == packed) {
    copy(dst, src, row * height);
    return;
  }
  for (int y = 0; y < height; ++y) copy(dst + row * y, src + src_stride * y, row);
}

void ConvertToI420(PixelFormat format, const std::uint8_t* src, std::size_t src_stride, int width, int height,
                   const mediadevices::frames::RGBA* overlay, const I420Planes& dst,
                   std::vector<std::uint8_t>& scratch) {
  if (width <= 0 || height <= 0) return;
  const Copy copy = CopyOf(format);
  const std::size_t row = 4 * static_cast<std::size_t>(width);
  if (scratch.size() < 2 * row) scratch.resize(2 * row);
  // The overlay's part of the frame: columns [ox0, ox1) of rows [oy0, oy1).
  int ox0 = 0, ox1 = 0, oy0 = 0, oy1 = 0;
  if (overlay != nullptr) {
    ox0 = std::max(overlay->Rect.Min.X, 0);
    ox1 = std::min(overlay->Rect.Max.X, width);
    oy0 = std::max(overlay->Rect.Min.Y, 0);
    oy1 = std::min(overlay->Rect.Max.Y, height);
    if (ox0 >= ox1 || oy0 >= oy1) oy0 = oy1 = 0;
  }
  for (int y = 0; y < height; y += 2) {
    const int rows = std::min(2, height - y);
    const std::uint8_t* s = src + src_stride * static_cast<std::size_t>(y);
    const bool covered = y < oy1 && y + rows > oy0;
    std::uint8_t* yo = dst.y + static_cast<std::ptrdiff_t>(y) * dst.y_stride;
    const std::ptrdiff_t co = static_cast<std::ptrdiff_t>(y / 2) * dst.c_stride;
    // 24-bit pixels are laid out as RGBA or BGRA already (the pad byte
    // stands where alpha is, and the conversion skips alpha).
    if (format == PixelFormat::kRGB24 && !covered) {
      mediadevices::conversion::RGBAToI420(yo, dst.y_stride, dst.cb + co, dst.cr + co, dst.c_stride, s,
                                           static_cast<int>(src_stride), width, rows);
      continue;
    }
    if (format == PixelFormat::kBGR24 && !covered) {
      mediadevices::conversion::BGRAToI420(yo, dst.y_stride, dst.cb + co, dst.cr + co, dst.c_stride, s,
                                           static_cast<int>(src_stride), width, rows);
      continue;
    }
    for (int r = 0; r < rows; ++r) {
      std::uint8_t* out = scratch.data() + row * static_cast<std::size_t>(r);
      copy(out, s + src_stride * static_cast<std::size_t>(r), row);
      const int fy = y + r;
      if (covered && fy >= oy0 && fy < oy1) {
        std::memcpy(out + 4 * static_cast<std::size_t>(ox0),
                    overlay->Pix.data() + overlay->PixOffset(ox0, fy),
                    4 * static_cast<std::size_t>(ox1 - ox0));
      }
    }
    mediadevices::conversion::RGBAToI420(yo, dst.y_stride, dst.cb + co, dst.cr + co, dst.c_stride,
                                         scratch.data(), static_cast<int>(row), width, rows);
  }
}

}  // namespace lumora::desktop::x11_capture
