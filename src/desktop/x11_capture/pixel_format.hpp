#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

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

}  // namespace lumora::desktop::x11_capture
