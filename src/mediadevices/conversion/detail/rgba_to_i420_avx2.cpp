// RGBA to I420 with AVX2, for pairs of rows in blocks of 32 pixels. The
// results are exactly those of the integer formulas of rgbToYCbCrCGO and of
// the truncating 2 x 2 average: every product is formed in 16-bit lanes
// small enough never to saturate, and each pixel's chroma is shifted before
// the four of a block are summed.
//
// Per pixel the bytes are rearranged to G, B, R, G; one multiply-add of
// unsigned bytes by signed coefficients then gives
//   luma:   99G + 29B and 77R + 51G (summed: 77R + 150G + 29B),
//   chroma: -107G - 21B (the Cr lane) and -43R - 85G (the Cb lane),
// and the original pixel shifted left by 7 in 16-bit lanes gives 128R in
// the Cr lane and 128B in the Cb lane (the stray top bit is overwritten by
// the 32768 offset, which is or-ed in). Every partial sum stays within
// -32640..32640, the range of the signed 16-bit products.
//
// B, G, R, A pixels take one shuffle as well, to R, G, G, B, with the
// coefficients' pairs swapped to match: the Cb sums then come in the low
// and the Cr sums in the high lanes, the shifted pixel gives 128B and 128R
// there, and only the two chroma rows are stored the other way round.
#include "mediadevices/conversion/detail/rgba_to_i420.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMORA_AVX2 __attribute__((target("avx2")))
#endif

namespace lumora::mediadevices::conversion::detail {

#if defined(LUMORA_AVX2)
namespace {

struct Constants {
  __m256i shuffle;     // R, G, B, A -> G, B, R, G (B, G, R, A -> R, G, G, B)
  __m256i luma;        // 99, 29, 77, 51 (77, 51, 99, 29)
  __m256i chroma;      // -107, -21, -43, -85 (-43, -85, -107, -21)
  __m256i offset;      // 32768 in each 16-bit lane
  __m256i split;       // gathers the Cr and Cb bytes of four 2 x 2 sums
  __m256i order;       // puts 16-bit output pairs in column order
  __m256i luma_order;  // puts 4-pixel luma groups in column order
};

LUMORA_AVX2 inline __m256i Bytes4(int a, int b, int c, int d) {
  const auto u = [](int v) {
    return static_cast<unsigned>(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
  };
  return _mm256_set1_epi32(static_cast<int>(u(a) | u(b) << 8 | u(c) << 16 | u(d) << 24));
}

LUMORA_AVX2 inline __m256i Load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Cr444 in the low and Cb444 in the high 16 bits of each pixel's 32 bits
// (the other way round for B, G, R, A pixels).
LUMORA_AVX2 inline __m256i Chroma(const Constants& k, __m256i px, __m256i shuffled) {
  const __m256i scaled = _mm256_or_si256(_mm256_slli_epi16(px, 7), k.offset);
  return _mm256_srli_epi16(_mm256_add_epi16(scaled, _mm256_maddubs_epi16(shuffled, k.chroma)), 8);
}

// Sixteen pixels of two rows (64 bytes each): the luma of each row as 16-bit
// lanes in the order [0-3, 8-11 | 4-7, 12-15], and the eight 2 x 2 chroma
// sums as Cr and Cb bytes (Cb and Cr for B, G, R, A pixels).
LUMORA_AVX2 inline void Block16(const Constants& k, const std::uint8_t* s0, const std::uint8_t* s1,
                                __m256i* y0, __m256i* y1, __m256i* c) {
  const __m256i a0 = Load(s0);
  const __m256i a1 = Load(s0 + 32);
  const __m256i b0 = Load(s1);
  const __m256i b1 = Load(s1 + 32);
  const __m256i sa0 = _mm256_shuffle_epi8(a0, k.shuffle);
  const __m256i sa1 = _mm256_shuffle_epi8(a1, k.shuffle);
  const __m256i sb0 = _mm256_shuffle_epi8(b0, k.shuffle);
  const __m256i sb1 = _mm256_shuffle_epi8(b1, k.shuffle);
  *y0 = _mm256_srli_epi16(
      _mm256_hadd_epi16(_mm256_maddubs_epi16(sa0, k.luma), _mm256_maddubs_epi16(sa1, k.luma)), 8);
  *y1 = _mm256_srli_epi16(
      _mm256_hadd_epi16(_mm256_maddubs_epi16(sb0, k.luma), _mm256_maddubs_epi16(sb1, k.luma)), 8);
  // Vertical sums per pixel column, then the horizontal pairs: 32-bit lanes
  // hold Cr | Cb << 16 and the sums (at most 1020) do not carry.
  const __m256i v0 = _mm256_add_epi16(Chroma(k, a0, sa0), Chroma(k, b0, sb0));
  const __m256i v1 = _mm256_add_epi16(Chroma(k, a1, sa1), Chroma(k, b1, sb1));
  *c = _mm256_shuffle_epi8(_mm256_srli_epi16(_mm256_hadd_epi32(v0, v1), 2), k.split);
}

}  // namespace

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

namespace {

template <bool kBGRA>
LUMORA_AVX2 int RowPairAvx2Of(const RowPair& p, int width) {
  Constants k;
  if constexpr (kBGRA) {
    k.shuffle = _mm256_setr_epi8(2, 1, 1, 0, 6, 5, 5, 4, 10, 9, 9, 8, 14, 13, 13, 12, 2, 1, 1, 0, 6, 5, 5, 4,
                                 10, 9, 9, 8, 14, 13, 13, 12);
    k.luma = Bytes4(77, 51, 99, 29);
    k.chroma = Bytes4(-43, -85, -107, -21);
  } else {
    k.shuffle = _mm256_setr_epi8(1, 2, 0, 1, 5, 6, 4, 5, 9, 10, 8, 9, 13, 14, 12, 13, 1, 2, 0, 1, 5, 6, 4, 5,
                                 9, 10, 8, 9, 13, 14, 12, 13);
    k.luma = Bytes4(99, 29, 77, 51);
    k.chroma = Bytes4(-107, -21, -43, -85);
  }
  // Where the two chroma rows go: the first 16 bytes of each result are
  // the low lanes' sums.
  std::uint8_t* const low = kBGRA ? p.cb : p.cr;
  std::uint8_t* const high = kBGRA ? p.cr : p.cb;
  k.offset = _mm256_set1_epi16(static_cast<short>(0x8000));
  k.split = _mm256_setr_epi8(0, 4, 8, 12, 2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, 2, 6, 10,
                             14, -1, -1, -1, -1, -1, -1, -1, -1);
  k.order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11,
                             4, 5, 12, 13, 6, 7, 14, 15);
  k.luma_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i ya0;
    __m256i yb0;
    __m256i c0;
    __m256i ya1;
    __m256i yb1;
    __m256i c1;
    Block16(k, p.s0 + 4 * x, p.s1 + 4 * x, &ya0, &yb0, &c0);
    Block16(k, p.s0 + 4 * x + 64, p.s1 + 4 * x + 64, &ya1, &yb1, &c1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.y0 + x),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ya0, ya1), k.luma_order));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.y1 + x),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(yb0, yb1), k.luma_order));
    // c0: outputs {0,1,4,5} | {2,3,6,7}, c1: {8,9,12,13} | {10,11,14,15},
    // each lane as four low-lane then four high-lane bytes.
    const __m256i t =
        _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_unpacklo_epi32(c0, c1), 0xD8), k.order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low + x / 2), _mm256_castsi256_si128(t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high + x / 2), _mm256_extracti128_si256(t, 1));
  }
  return x;
}

}  // namespace

LUMORA_AVX2 int RowPairAvx2(const RowPair& p, int width) { return RowPairAvx2Of<false>(p, width); }
LUMORA_AVX2 int RowPairAvx2BGRA(const RowPair& p, int width) { return RowPairAvx2Of<true>(p, width); }

#else

bool HaveAvx2() { return false; }
int RowPairAvx2(const RowPair&, int) { return 0; }
int RowPairAvx2BGRA(const RowPair&, int) { return 0; }

#endif

}  // namespace lumora::mediadevices::conversion::detail
