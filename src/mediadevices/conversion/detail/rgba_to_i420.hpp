#pragma once

#include <cstdint>

// The row-pair routines behind RGBAToI420, one per instruction set, so that
// tests can hold each against the portable one.
namespace lumora::mediadevices::conversion::detail {

struct RowPair {
  std::uint8_t* y0;  // luma of the first row
  std::uint8_t* y1;  // luma of the second row
  std::uint8_t* cb;  // one chroma row
  std::uint8_t* cr;
  const std::uint8_t* s0;  // RGBA pixels of the first row
  const std::uint8_t* s1;  // RGBA pixels of the second row
};

// Converts columns [from, width) of a row pair, plain C++ (vectorised by the
// compiler). An odd last column averages its two samples.
void RowPairPortable(const RowPair& p, int from, int width);

// Converts the last row of an odd-height image: chroma over pairs of
// columns, an odd last column taken as it is.
void LastRowPortable(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* s, int width);

// True when this processor runs the AVX2 routine.
bool HaveAvx2();

// Converts the leading 32-pixel blocks of a row pair with AVX2 and returns
// the number of columns done (a multiple of 32, at most `width`). Only to be
// called when HaveAvx2().
int RowPairAvx2(const RowPair& p, int width);

// The same for B, G, R, A pixels.
int RowPairAvx2BGRA(const RowPair& p, int width);

// The whole conversion with a chosen routine (tests compare them).
enum class Path { kPortable, kAvx2 };
void RGBAToI420With(Path path, std::uint8_t* y, int y_stride, std::uint8_t* cb, std::uint8_t* cr,
                    int c_stride, const std::uint8_t* rgba, int rgba_stride, int width, int height);
void BGRAToI420With(Path path, std::uint8_t* y, int y_stride, std::uint8_t* cb, std::uint8_t* cr,
                    int c_stride, const std::uint8_t* bgra, int bgra_stride, int width, int height);

}  // namespace lumora::mediadevices::conversion::detail
