// The AVX2 algorithm (ConvertAVX2.cpp) on 512-bit vectors, 64 pixels per
// step, for CPUs with AVX-512 F and BW. Mask registers make the tie test
// and the Cr drop cheaper, and a two-source permute gathers the even
// pixels in order. Rows narrower than one step go to the exact scalar code.
//
// Compiled through a target pragma for the same reason as the AVX2 file.
#include <cstddef>

#include "video/detail/ConvertFactors.h"
#include "video/detail/ConvertKernels.h"
#include "video/detail/ExactColour.h"

#if defined(__x86_64__) || defined(__i386__)
#define TAVRIN_VIDEO_X86 1
#include <immintrin.h>
#endif

namespace tavrin::video::detail {

#if TAVRIN_VIDEO_X86

// GCC 12's AVX-512 intrinsics start from _mm512_undefined_*() values and
// trip -Wuninitialized once inlined (fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

bool avx512Available() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && avx2Available();
  return available;
}

#if defined(__clang__)  // clang has no push_options; its attribute pragma does the same
#pragma clang attribute push(__attribute__((target("avx2,fma,avx512f,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512bw")
#endif

namespace {

[[gnu::always_inline]] inline __m512i spread(__m512i px) {
  const __m512i mask =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13));
  return _mm512_shuffle_epi8(px, mask);
}

template <PixelOrder order>
[[gnu::always_inline]] inline __m512i lumaSum(__m512i q) {
  using F = SpreadFactors<order>;
  return _mm512_madd_epi16(_mm512_maddubs_epi16(q, _mm512_set1_epi32(F::kLumaBytes)),
                           _mm512_set1_epi32(F::kLumaWords));
}

[[gnu::always_inline]] inline __m512 lumaValue(__m512i s) {
  return _mm512_fmadd_ps(_mm512_cvtepi32_ps(s), _mm512_set1_ps(kLumaScale), _mm512_set1_ps(16.0f));
}

[[gnu::always_inline]] inline __mmask16 lumaTies(__m512 v) {
  return _mm512_cmpeq_epi32_mask(
      _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(kLumaTieMask)),
      _mm512_set1_epi32(kLumaTiePattern));
}

// The lanes holding one of the 24 drop colours: the 32-slot hash table
// (ExactColour.h) is read with one two-source permute.
template <PixelOrder order>
inline __mmask16 lumaDrops(__m512i q) {
  const uint32_t* table = kLumaDropTable<order>.data();
  const __m512i key = _mm512_and_si512(q, _mm512_set1_epi32(0x00FFFFFF));
  const __m512i slot = _mm512_srli_epi32(
      _mm512_mullo_epi32(key, _mm512_set1_epi32(static_cast<int32_t>(lumaDropMultiplier(order)))),
      27);
  const __m512i found =
      _mm512_permutex2var_epi32(_mm512_loadu_si512(table), slot, _mm512_loadu_si512(table + 16));
  return _mm512_cmpeq_epi32_mask(found, key);
}

[[gnu::always_inline]] inline __m512i chromaFromSum(__m512i sum) {
  const __m512 z = _mm512_cvtepi32_ps(_mm512_srai_epi32(sum, 3));
  return _mm512_cvttps_epi32(
      _mm512_fmadd_ps(z, _mm512_set1_ps(kChromaScale), _mm512_set1_ps(kChromaBias)));
}

template <PixelOrder order>
[[gnu::always_inline]] inline void chroma16(__m512i q, __m512i& cb, __m512i& cr) {
  using F = SpreadFactors<order>;
  const __m512i t = _mm512_madd_epi16(_mm512_maddubs_epi16(q, _mm512_set1_epi32(F::kCbBytes)),
                                      _mm512_set1_epi32(F::kCbWords));
  const __m512i u = _mm512_madd_epi16(_mm512_maddubs_epi16(q, _mm512_set1_epi32(F::kCrBytes)),
                                      _mm512_set1_epi32(F::kCrWords));
  cb = chromaFromSum(t);
  // The greys 220..223: one less.
  const __mmask16 grey = _mm512_cmpeq_epi32_mask(u, _mm512_setzero_si512());
  const __mmask16 drop =
      _mm512_mask_cmpeq_epi32_mask(grey, _mm512_and_si512(q, _mm512_set1_epi32(0xFC00)),
                                   _mm512_set1_epi32(kCrDropGreyShifted << 10));
  const __m512i c = chromaFromSum(u);
  cr = _mm512_mask_sub_epi32(c, drop, c, _mm512_set1_epi32(1));
}

// Four vectors of 16 values in [0, 255] as 64 bytes in order.
[[gnu::always_inline]] inline __m512i packBytes(__m512i a, __m512i b, __m512i c, __m512i d) {
  // Each 128-bit lane i ends up holding a_i b_i c_i d_i (4 bytes each).
  const __m512i packed = _mm512_packus_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d));
  return _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), packed);
}

// Out of line and reloading its pixels, as in the AVX2 file.
template <PixelOrder order>
[[gnu::noinline]] void subtractLumaDrops(const uint8_t* src, uint8_t* yOut) {
  for (int i = 0; i < 4; ++i) {
    const __m512i px = _mm512_loadu_si512(src + 64 * i);
    const __mmask16 drops = lumaDrops<order>(spread(px));
    __m128i* out = reinterpret_cast<__m128i*>(yOut + 16 * i);
    const __m128i ones = _mm512_cvtepi32_epi8(_mm512_maskz_set1_epi32(drops, 1));
    _mm_storeu_si128(out, _mm_sub_epi8(_mm_loadu_si128(out), ones));
  }
}

template <PixelOrder order, bool withChroma>
[[gnu::always_inline]] inline void convert64(const uint8_t* src, uint8_t* yOut, uint8_t* cbOut,
                                             uint8_t* crOut) {
  const __m512i q0 = spread(_mm512_loadu_si512(src));
  const __m512i q1 = spread(_mm512_loadu_si512(src + 64));
  const __m512i q2 = spread(_mm512_loadu_si512(src + 128));
  const __m512i q3 = spread(_mm512_loadu_si512(src + 192));
  const __m512 v0 = lumaValue(lumaSum<order>(q0)), v1 = lumaValue(lumaSum<order>(q1));
  const __m512 v2 = lumaValue(lumaSum<order>(q2)), v3 = lumaValue(lumaSum<order>(q3));
  const __mmask16 ties = lumaTies(v0) | lumaTies(v1) | lumaTies(v2) | lumaTies(v3);
  _mm512_storeu_si512(yOut, packBytes(_mm512_cvttps_epi32(v0), _mm512_cvttps_epi32(v1),
                                      _mm512_cvttps_epi32(v2), _mm512_cvttps_epi32(v3)));
  if constexpr (withChroma) {
    // The 16 even pixels of two vectors, in order.
    const __m512i even =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    __m512i cb01, cr01, cb23, cr23;
    chroma16<order>(_mm512_permutex2var_epi32(q0, even, q1), cb01, cr01);
    chroma16<order>(_mm512_permutex2var_epi32(q2, even, q3), cb23, cr23);
    // Lane i: Cb01_i Cb23_i Cr01_i Cr23_i (4 bytes each).
    const __m512i bytes =
        _mm512_packus_epi16(_mm512_packs_epi32(cb01, cb23), _mm512_packs_epi32(cr01, cr23));
    const __m512i planes = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), bytes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cbOut), _mm512_castsi512_si256(planes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(crOut), _mm512_extracti64x4_epi64(planes, 1));
  }
  if (ties != 0) [[unlikely]] {
    subtractLumaDrops<order>(src, yOut);
  }
}

template <PixelOrder order, bool withChroma>
void convertRow(const uint8_t* src, int width, uint8_t* yRow, uint8_t* cbRow, uint8_t* crRow) {
  int x = 0;
  if (width >= 64) {
    for (; x + 64 <= width; x += 64) {
      convert64<order, withChroma>(src + 4 * x, yRow + x, cbRow + x / 2, crRow + x / 2);
    }
    if (x < width) {
      // Overlapping the last step, from an even pixel (see the AVX2 file).
      const int last = (width - 64) & ~1;
      convert64<order, withChroma>(src + 4 * last, yRow + last, cbRow + last / 2, crRow + last / 2);
      x = last + 64;
    }
  }
  for (; x < width; ++x) {
    yRow[x] = exactLuma<order>(src + 4 * x);
    if (withChroma && x % 2 == 0) exactChroma<order>(src + 4 * x, cbRow + x / 2, crRow + x / 2);
  }
}

template <PixelOrder order>
void convertRegion(const RGBAImageView& src, int width, int height, const PlaneSet& out) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src.data + static_cast<size_t>(y) * src.stride;
    uint8_t* yRow = out.y + static_cast<size_t>(y) * out.lumaStride;
    const size_t chromaRow = static_cast<size_t>(y / 2) * out.chromaStride;
    uint8_t* cbRow = out.cb + chromaRow;
    uint8_t* crRow = out.cr + chromaRow;
    if (y % 2 == 0) {
      convertRow<order, true>(row, width, yRow, cbRow, crRow);
    } else {
      convertRow<order, false>(row, width, yRow, cbRow, crRow);
    }
  }
}

void convertRegionDispatch(const RGBAImageView& src, int width, int height, const PlaneSet& out) {
  if (src.order == PixelOrder::RGBA) {
    convertRegion<PixelOrder::RGBA>(src, width, height, out);
  } else {
    convertRegion<PixelOrder::BGRX>(src, width, height, out);
  }
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#pragma GCC diagnostic pop

bool convertRegionAVX512(const RGBAImageView& src, int width, int height, const PlaneSet& out) {
  if (!avx512Available()) return false;
  convertRegionDispatch(src, width, height, out);
  return true;
}

#else  // not x86

bool avx512Available() { return false; }

bool convertRegionAVX512(const RGBAImageView&, int, int, const PlaneSet&) { return false; }

#endif

}  // namespace tavrin::video::detail
