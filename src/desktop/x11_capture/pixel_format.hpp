#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mediadevices/frames/image.hpp"

// The pixel layouts of X screens the capture driver reads, and their
// conversion to RGBA (R, G, B, A bytes; alpha 255).
namespace lumora::desktop::x11_capture {

enum class PixelFormat {
  kBGR24 = 0,  // masks 0xFF0000, 0x00FF00, 0x0000FF; 4 bytes a pixel
  kRGB24 = 1,  // masks 0x0000FF, 0x00FF00, 0xFF0000; 4 bytes a pixel
  kBGR16 = 2,  // masks 0xF800, 0x07E0, 0x001F; 2 bytes a pixel
  kRGB16 = 3,  // masks 0x001F, 0x07E0, 0xF800; 2 bytes a pixel
};

// The format of a visual with these red, green and blue masks; nothing for
// any other masks.
std::optional<PixelFormat> PixelFormatFromMasks(std::uint32_t red, std::uint32_t green, std::uint32_t blue);

// Bytes of one X pixel of the format.
int BytesPerPixel(PixelFormat format);

// Each routine converts n / 4 pixels: `n` is the byte length of the RGBA
// destination, `src` the X image data (little-endian pixels).
// Words 0xXXRRGGBB become R, G, B, 255.
void copyBGR24(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
// Bytes copied as they are; the pad byte becomes the alpha byte.
void copyRGB24(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
// 16-bit values v become R = (v & 0xF800) >> 8, G = (v & 0x07E0) >> 3,
// B = (v & 0x001F) << 3, A = 255.
void copyBGR16(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
// As copyBGR16 with red and blue taken from the opposite ends of the value.
void copyRGB16(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

// Converts a width x height X image whose rows are `src_stride` bytes apart
// into packed RGBA rows of 4 x width bytes.
void ConvertToRGBA(PixelFormat format, std::uint8_t* dst, const std::uint8_t* src, int width, int height,
                   std::size_t src_stride);

// The planes of one I420 frame: luma rows `y_stride` bytes apart, chroma
// planes of half the size rounded up, rows `c_stride` bytes apart.
struct I420Planes {
  std::uint8_t* y = nullptr;
  int y_stride = 0;
  std::uint8_t* cb = nullptr;
  std::uint8_t* cr = nullptr;
  int c_stride = 0;
};

// Converts a width x height X image straight to I420, pair of rows by pair
// of rows, without an RGBA copy of the whole frame: the samples equal those
// of ConvertToRGBA followed by the RGBA to I420 conversion of the encoder.
// Where `overlay` is given, its pixels (RGBA in frame coordinates, clipped
// to (0,0)-(width,height)) replace the converted ones: the frame's pointer
// area with the pointer composited in. `scratch` holds the RGBA rows being
// converted and is reused from call to call.
void ConvertToI420(PixelFormat format, const std::uint8_t* src, std::size_t src_stride, int width, int height,
                   const mediadevices::frames::RGBA* overlay, const I420Planes& dst,
                   std::vector<std::uint8_t>& scratch);

}  // namespace lumora::desktop::x11_capture
