#include "mediadevices/conversion/kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "mediadevices/conversion/detail/rgba_to_i420.hpp"

namespace lumora::mediadevices::conversion {
namespace {

// The three formulas of rgbToYCbCrCGO in 16-bit unsigned arithmetic, which
// the compiler turns into 16-bit vector lanes. Each exact value lies in
// 0..65535, so the wrap-around of the unsigned sums is harmless.
inline unsigned LumaRaw(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint16_t>(77 * r + 150 * g + 29 * b);
}
inline unsigned CbRaw(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint16_t>(32768 + 128 * b - 43 * r - 85 * g);
}
inline unsigned CrRaw(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint16_t>(32768 + 128 * r - 107 * g - 21 * b);
}

}  // namespace

void rgbaToI444(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* rgba,
                int rgba_stride, int width, int height) {
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* __restrict s = rgba + static_cast<std::ptrdiff_t>(row) * rgba_stride;
    const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(row) * width;
    std::uint8_t* __restrict yo = y + o;
    std::uint8_t* __restrict cbo = cb + o;
    std::uint8_t* __restrict cro = cr + o;
    for (int x = 0; x < width; ++x) {
      const unsigned r = s[4 * x];
      const unsigned g = s[4 * x + 1];
      const unsigned b = s[4 * x + 2];
      yo[x] = static_cast<std::uint8_t>(LumaRaw(r, g, b) >> 8);
      cbo[x] = static_cast<std::uint8_t>(CbRaw(r, g, b) >> 8);
      cro[x] = static_cast<std::uint8_t>(CrRaw(r, g, b) >> 8);
    }
  }
}

void i444ToRGBACGO(std::uint8_t* rgba, const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                   int width, int height) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(width) * height;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const frames::RGBTriple c = yCbCrToRGBCGO(y[i], cb[i], cr[i]);
    rgba[4 * i] = c.R;
    rgba[4 * i + 1] = c.G;
    rgba[4 * i + 2] = c.B;
    rgba[4 * i + 3] = 255;
  }
}

void i444ToI420CGO(std::uint8_t* cb_out, std::uint8_t* cr_out, int dst_stride, const std::uint8_t* cb,
                   const std::uint8_t* cr, int src_stride, int width, int height) {
  const int pairs = width / 2;
  for (int row = 0; row < height; row += 2) {
    const std::ptrdiff_t s0 = static_cast<std::ptrdiff_t>(row) * src_stride;
    const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(row / 2) * dst_stride;
    for (const auto& [in, out] : {std::pair{cb, cb_out}, std::pair{cr, cr_out}}) {
      const std::uint8_t* __restrict a = in + s0;
      std::uint8_t* __restrict o = out + d;
      if (row + 1 < height) {
        const std::uint8_t* __restrict b = a + src_stride;
        for (int i = 0; i < pairs; ++i) {
          o[i] = static_cast<std::uint8_t>((a[2 * i] + a[2 * i + 1] + b[2 * i] + b[2 * i + 1]) / 4);
        }
        if (width % 2 != 0) o[pairs] = static_cast<std::uint8_t>((a[width - 1] + b[width - 1]) / 2);
      } else {
        for (int i = 0; i < pairs; ++i) o[i] = static_cast<std::uint8_t>((a[2 * i] + a[2 * i + 1]) / 2);
        if (width % 2 != 0) o[pairs] = a[width - 1];
      }
    }
  }
}

void i422ToI420CGO(std::uint8_t* cb_out, std::uint8_t* cr_out, int dst_stride, const std::uint8_t* cb,
                   const std::uint8_t* cr, int src_stride, int width, int height) {
  for (int row = 0; row < height; row += 2) {
    const std::ptrdiff_t s0 = static_cast<std::ptrdiff_t>(row) * src_stride;
    const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(row / 2) * dst_stride;
    for (const auto& [in, out] : {std::pair{cb, cb_out}, std::pair{cr, cr_out}}) {
      const std::uint8_t* __restrict a = in + s0;
      std::uint8_t* __restrict o = out + d;
      if (row + 1 < height) {
        const std::uint8_t* __restrict b = a + src_stride;
        for (int x = 0; x < width; ++x) o[x] = static_cast<std::uint8_t>((a[x] + b[x]) / 2);
      } else {
        for (int x = 0; x < width; ++x) o[x] = a[x];
      }
    }
  }
}

namespace detail {

namespace {

// Column pairs [first, last) of a row pair; restrict-qualified parameters
// let the compiler vectorise without alias checks.
void PairLoop(std::uint8_t* __restrict y0, std::uint8_t* __restrict y1, std::uint8_t* __restrict cb,
              std::uint8_t* __restrict cr, const std::uint8_t* __restrict s0,
              const std::uint8_t* __restrict s1, int first, int last) {
  for (int i = first; i < last; ++i) {
    const std::uint8_t* a = s0 + 8 * i;
    const std::uint8_t* b = s1 + 8 * i;
    const unsigned r00 = a[0], g00 = a[1], b00 = a[2];
    const unsigned r01 = a[4], g01 = a[5], b01 = a[6];
    const unsigned r10 = b[0], g10 = b[1], b10 = b[2];
    const unsigned r11 = b[4], g11 = b[5], b11 = b[6];
    y0[2 * i] = static_cast<std::uint8_t>(LumaRaw(r00, g00, b00) >> 8);
    y0[2 * i + 1] = static_cast<std::uint8_t>(LumaRaw(r01, g01, b01) >> 8);
    y1[2 * i] = static_cast<std::uint8_t>(LumaRaw(r10, g10, b10) >> 8);
    y1[2 * i + 1] = static_cast<std::uint8_t>(LumaRaw(r11, g11, b11) >> 8);
    const unsigned u = (CbRaw(r00, g00, b00) >> 8) + (CbRaw(r01, g01, b01) >> 8) +
                       (CbRaw(r10, g10, b10) >> 8) + (CbRaw(r11, g11, b11) >> 8);
    const unsigned v = (CrRaw(r00, g00, b00) >> 8) + (CrRaw(r01, g01, b01) >> 8) +
                       (CrRaw(r10, g10, b10) >> 8) + (CrRaw(r11, g11, b11) >> 8);
    cb[i] = static_cast<std::uint8_t>(u / 4);
    cr[i] = static_cast<std::uint8_t>(v / 4);
  }
}

}  // namespace

void RowPairPortable(const RowPair& p, int from, int width) {
  PairLoop(p.y0, p.y1, p.cb, p.cr, p.s0, p.s1, from / 2, width / 2);
  if (width % 2 != 0 && from < width) {
    const int x = width - 1;
    const std::uint8_t* a = p.s0 + 4 * x;
    const std::uint8_t* b = p.s1 + 4 * x;
    p.y0[x] = static_cast<std::uint8_t>(LumaRaw(a[0], a[1], a[2]) >> 8);
    p.y1[x] = static_cast<std::uint8_t>(LumaRaw(b[0], b[1], b[2]) >> 8);
    p.cb[x / 2] =
        static_cast<std::uint8_t>(((CbRaw(a[0], a[1], a[2]) >> 8) + (CbRaw(b[0], b[1], b[2]) >> 8)) / 2);
    p.cr[x / 2] =
        static_cast<std::uint8_t>(((CrRaw(a[0], a[1], a[2]) >> 8) + (CrRaw(b[0], b[1], b[2]) >> 8)) / 2);
  }
}

void LastRowPortable(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* s, int width) {
  for (int x = 0; x < width; x += 2) {
    const std::uint8_t* a = s + 4 * x;
    y[x] = static_cast<std::uint8_t>(LumaRaw(a[0], a[1], a[2]) >> 8);
    unsigned u = CbRaw(a[0], a[1], a[2]) >> 8;
    unsigned v = CrRaw(a[0], a[1], a[2]) >> 8;
    if (x + 1 < width) {
      y[x + 1] = static_cast<std::uint8_t>(LumaRaw(a[4], a[5], a[6]) >> 8);
      u = (u + (CbRaw(a[4], a[5], a[6]) >> 8)) / 2;
      v = (v + (CrRaw(a[4], a[5], a[6]) >> 8)) / 2;
    }
    cb[x / 2] = static_cast<std::uint8_t>(u);
    cr[x / 2] = static_cast<std::uint8_t>(v);
  }
}

void RGBAToI420With(Path path, std::uint8_t* y, int y_stride, std::uint8_t* cb, std::uint8_t* cr,
                    int c_stride, const std::uint8_t* rgba, int rgba_stride, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const bool avx2 = path == Path::kAvx2 && HaveAvx2();
  int row = 0;
  for (; row + 1 < height; row += 2) {
    const std::ptrdiff_t yo = static_cast<std::ptrdiff_t>(row) * y_stride;
    const std::ptrdiff_t so = static_cast<std::ptrdiff_t>(row) * rgba_stride;
    const std::ptrdiff_t co = static_cast<std::ptrdiff_t>(row / 2) * c_stride;
    const RowPair p{y + yo, y + yo + y_stride, cb + co, cr + co, rgba + so, rgba + so + rgba_stride};
    const int done = avx2 ? RowPairAvx2(p, width) : 0;
    RowPairPortable(p, done, width);
  }
  if (row < height) {
    const std::ptrdiff_t co = static_cast<std::ptrdiff_t>(row / 2) * c_stride;
    LastRowPortable(y + static_cast<std::ptrdiff_t>(row) * y_stride, cb + co, cr + co,
                    rgba + static_cast<std::ptrdiff_t>(row) * rgba_stride, width);
  }
}

namespace {

// Up to kChunk B, G, R, A pixels as R, G, B, A.
constexpr int kChunk = 32;
void SwapChunk(std::uint8_t* out, const std::uint8_t* in, int n) {
  for (int i = 0; i < n; ++i) {
    out[4 * i] = in[4 * i + 2];
    out[4 * i + 1] = in[4 * i + 1];
    out[4 * i + 2] = in[4 * i];
    out[4 * i + 3] = in[4 * i + 3];
  }
}

}  // namespace

void BGRAToI420With(Path path, std::uint8_t* y, int y_stride, std::uint8_t* cb, std::uint8_t* cr,
                    int c_stride, const std::uint8_t* bgra, int bgra_stride, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const bool avx2 = path == Path::kAvx2 && HaveAvx2();
  std::uint8_t a[4 * kChunk];
  std::uint8_t b[4 * kChunk];
  int row = 0;
  for (; row + 1 < height; row += 2) {
    const std::ptrdiff_t yo = static_cast<std::ptrdiff_t>(row) * y_stride;
    const std::ptrdiff_t so = static_cast<std::ptrdiff_t>(row) * bgra_stride;
    const std::ptrdiff_t co = static_cast<std::ptrdiff_t>(row / 2) * c_stride;
    const RowPair p{y + yo, y + yo + y_stride, cb + co, cr + co, bgra + so, bgra + so + bgra_stride};
    // The vector routine takes whole blocks of 32 (an even count), the
    // rest goes through RGBA a chunk at a time.
    for (int x = avx2 ? RowPairAvx2BGRA(p, width) : 0; x < width; x += kChunk) {
      const int n = std::min(kChunk, width - x);
      SwapChunk(a, p.s0 + 4 * x, n);
      SwapChunk(b, p.s1 + 4 * x, n);
      RowPairPortable(RowPair{p.y0 + x, p.y1 + x, p.cb + x / 2, p.cr + x / 2, a, b}, 0, n);
    }
  }
  if (row < height) {
    const std::ptrdiff_t co = static_cast<std::ptrdiff_t>(row / 2) * c_stride;
    std::uint8_t* yr = y + static_cast<std::ptrdiff_t>(row) * y_stride;
    const std::uint8_t* s = bgra + static_cast<std::ptrdiff_t>(row) * bgra_stride;
    for (int x = 0; x < width; x += kChunk) {
      const int n = std::min(kChunk, width - x);
      SwapChunk(a, s + 4 * x, n);
      LastRowPortable(yr + x, cb + co + x / 2, cr + co + x / 2, a, n);
    }
  }
}

}  // namespace detail

void BGRAToI420(std::uint8_t* y, int y_stride, std::uint8_t* cb, std::uint8_t* cr, int c_stride,
                const std::uint8_t* bgra, int bgra_stride, int width, int height) {
  detail::BGRAToI420With(detail::Path::kAvx2, y, y_stride, cb, cr, c_stride, bgra, bgra_stride, width,
                         height);
}

void RGBAToI420(std::uint8_t* y, int y_stride, std::uint8_t* cb, std::uint8_t* cr, int c_stride,
                const std::uint8_t* rgba, int rgba_stride, int width, int height) {
  detail::RGBAToI420With(detail::Path::kAvx2, y, y_stride, cb, cr, c_stride, rgba, rgba_stride, width,
                         height);
}

}  // namespace lumora::mediadevices::conversion
