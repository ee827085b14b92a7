#pragma once

#include <cstdint>

#include "mediadevices/frames/ycbcr.hpp"

// The fixed-point colour kernels of the conversions: small routines over
// whole planes of 8-bit samples, integer arithmetic only. Planes are given
// as plain pointers with their row strides in bytes.
namespace lumora::mediadevices::conversion {

// One pixel, R'G'B' to Y'CbCr: Y = (77R + 150G + 29B) >> 8,
// Cb = (-43R - 85G + 128B + 32768) >> 8, Cr = (128R - 107G - 21B + 32768) >> 8,
// arithmetic shifts, the low byte kept. No rounding term is added.
constexpr frames::YCbCrTriple rgbToYCbCrCGO(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const int ri = r;
  const int gi = g;
  const int bi = b;
  return {static_cast<std::uint8_t>((77 * ri + 150 * gi + 29 * bi) >> 8),
          static_cast<std::uint8_t>((-43 * ri - 85 * gi + 128 * bi + 32768) >> 8),
          static_cast<std::uint8_t>((128 * ri - 107 * gi - 21 * bi + 32768) >> 8)};
}

// One pixel, Y'CbCr to R'G'B': with cb' = Cb - 128 and cr' = Cr - 128,
// R = 256Y + 359cr', G = 256Y - 88cb' - 183cr', B = 256Y + 454cb', each
// clamped to 0..65535 and shifted right by 8.
constexpr frames::RGBTriple yCbCrToRGBCGO(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  const int yi = 256 * static_cast<int>(y);
  const int cbi = static_cast<int>(cb) - 128;
  const int cri = static_cast<int>(cr) - 128;
  auto clamp = [](int v) { return static_cast<std::uint8_t>((v < 0 ? 0 : v > 65535 ? 65535 : v) >> 8); };
  return {clamp(yi + 359 * cri), clamp(yi - 88 * cbi - 183 * cri), clamp(yi + 454 * cbi)};
}

// Chroma planes of a 4:2:0 image of `width` x `height` pixels: half the size,
// rounded up, so that every frame size has whole chroma planes.
constexpr int ChromaWidth420(int width) { return width / 2 + width % 2; }
constexpr int ChromaHeight420(int height) { return height / 2 + height % 2; }

// RGBA pixels (4 bytes a pixel, alpha skipped) to three full planes with
// rgbToYCbCrCGO. The rows of the source are `rgba_stride` bytes apart; the
// output planes are packed (`width` bytes a row).
void rgbaToI444(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* rgba,
                int rgba_stride, int width, int height);

// Three full planes (packed, `width` samples a row) to RGBA with
// yCbCrToRGBCGO; alpha is 255. The output is packed (4 * `width` a row).
void i444ToRGBACGO(std::uint8_t* rgba, const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                   int width, int height);

// 4:4:4 chroma planes of `width` x `height` samples (rows `src_stride` apart)
// down to 4:2:0 (rows `dst_stride` apart): each output sample is the sum of
// the samples of its 2 x 2 block divided by 4, truncated. An odd last column
// or row gives outputs over the samples that exist (two, or one in the
// corner), averaged the same way.
void i444ToI420CGO(std::uint8_t* cb_out, std::uint8_t* cr_out, int dst_stride, const std::uint8_t* cb,
                   const std::uint8_t* cr, int src_stride, int width, int height);

// 4:2:2 chroma planes of `width` x `height` samples down to 4:2:0: each
// output sample is the sum of two vertically adjacent samples divided by 2,
// truncated; an odd last row is taken as it is.
void i422ToI420CGO(std::uint8_t* cb_out, std::uint8_t* cr_out, int dst_stride, const std::uint8_t* cb,
                   const std::uint8_t* cr, int src_stride, int width, int height);

// RGBA straight to I420 in one pass over pairs of rows: the result equals
// rgbaToI444 followed by i444ToI420CGO, sample for sample. Uses the widest
// vector unit the processor offers.
void RGBAToI420(std::uint8_t* y, int y_stride, std::uint8_t* cb, std::uint8_t* cr, int c_stride,
                const std::uint8_t* rgba, int rgba_stride, int width, int height);

// The same for B, G, R, A pixels (the fourth byte skipped): equals swapping
// red and blue into RGBA and then RGBAToI420, sample for sample.
void BGRAToI420(std::uint8_t* y, int y_stride, std::uint8_t* cb, std::uint8_t* cr, int c_stride,
                const std::uint8_t* bgra, int bgra_stride, int width, int height);

}  // namespace lumora::mediadevices::conversion
