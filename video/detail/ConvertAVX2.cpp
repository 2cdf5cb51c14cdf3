// The exact conversion (ExactColour.h) with AVX2, 32 pixels per step.
//
// Each pixel's bytes are first spread to (R, G, B, G) (or B, G, R, G), which
// drops the fourth byte and lets pmaddubsw form every sum below.
//
// Luma: S = 299 R + 587 G + 114 B exactly from one pmaddubsw and one
// pmaddwd; then Y = trunc(fl(S * c + 16)) with c the float nearest to
// 73/85000 and a single rounding (an FMA). That equals 16 + floor(73 S /
// 85000) for every S from 0 to 255000: the exact quotient is never closer
// than 1/85000 below an integer, and one rounding of a float between 16
// and 256 does not carry it across (the exhaustive test checks every
// colour). Pixels at the two ties (S = 85000 or 170000) are rare, so the 24
// drop colours are looked up out of line, only for steps holding one.
//
// Chroma: only the top-left pixel of each 2 x 2 block counts, so even rows
// gather their even pixels, form the chroma sums exactly in 32 bits from
// channel differences, then divide by 8 in integers and by 31875 with one
// float FMA.
//
// The code is compiled for AVX2 and FMA through a target pragma rather than
// by compiling the file with -mavx2, so that no inline function shared with
// the rest of the program can be emitted with AVX2 instructions.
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

bool avx2Available() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

#if defined(__clang__)  // clang has no push_options; its attribute pragma does the same
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace {

// Each pixel's bytes as (byte 0, G, byte 2, G): the fourth byte is never
// read, and both sums below want G in both byte pairs.
[[gnu::always_inline]] inline __m256i spread(__m256i px) {
  return _mm256_shuffle_epi8(
      px, _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                           0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13));
}

// S = 299 R + 587 G + 114 B = 13 (23 R + 41 G) + 6 (19 B + 9 G): one
// pmaddubsw (whose pair sums stay below 2^15) and one pmaddwd.
template <PixelOrder order>
[[gnu::always_inline]] inline __m256i lumaSum(__m256i q) {
  using F = SpreadFactors<order>;
  return _mm256_madd_epi16(_mm256_maddubs_epi16(q, _mm256_set1_epi32(F::kLumaBytes)),
                           _mm256_set1_epi32(F::kLumaWords));
}

// fl(S * c + 16), whose truncation is Y.
[[gnu::always_inline]] inline __m256 lumaValue(__m256i s) {
  return _mm256_fmadd_ps(_mm256_cvtepi32_ps(s), _mm256_set1_ps(kLumaScale), _mm256_set1_ps(16.0f));
}

// -1 where the luma value may be a tie: a test of its bit pattern
// (kLumaTieMask) is one compare where testing S would take two.
[[gnu::always_inline]] inline __m256i lumaTies(__m256 v) {
  return _mm256_cmpeq_epi32(
      _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(kLumaTieMask)),
      _mm256_set1_epi32(kLumaTiePattern));
}

// -1 in the lanes holding one of the 24 drop colours, else 0.
template <PixelOrder order>
inline __m256i lumaDrops(__m256i px) {
  const uint32_t* table = kLumaDropTable<order>.data();
  const __m256i key = _mm256_and_si256(px, _mm256_set1_epi32(0x00FFFFFF));
  const __m256i slot = _mm256_srli_epi32(
      _mm256_mullo_epi32(key, _mm256_set1_epi32(static_cast<int32_t>(lumaDropMultiplier(order)))),
      27);
  // blendv selects on the sign bit: slot bit 3 picks within a pair of
  // 8-entry parts, bit 4 between the pairs.
  __m256 parts[4];
  for (int i = 0; i < 4; ++i) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + 8 * i));
    parts[i] = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(t, slot));
  }
  const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(slot, 28));
  const __m256 bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(slot, 27));
  const __m256 low = _mm256_blendv_ps(parts[0], parts[1], bit3);
  const __m256 high = _mm256_blendv_ps(parts[2], parts[3], bit3);
  const __m256i found = _mm256_castps_si256(_mm256_blendv_ps(low, high, bit4));
  return _mm256_cmpeq_epi32(found, key);
}

// 128 + floor(sum / 255000) = 128 + floor(floor(sum / 8) / 31875). The
// inner quotient is exact in float (|sum / 8| < 2^22), and the outer one has
// fractional parts in steps of 1/31875, twice the float spacing near 240,
// so a single rounding with a bias of one unit in the last place of 128
// lands on the right side of every integer (checked for every sum in
// +-112000 * 255).
[[gnu::always_inline]] inline __m256i chromaFromSum(__m256i sum) {
  const __m256 z = _mm256_cvtepi32_ps(_mm256_srai_epi32(sum, 3));
  return _mm256_cvttps_epi32(
      _mm256_fmadd_ps(z, _mm256_set1_ps(kChromaScale), _mm256_set1_ps(kChromaBias)));
}

// Cb and Cr of eight pixels. The chroma sums are linear in the channel
// differences B - G and R - G; one pmaddubsw over the spread bytes gives
// the scaled differences and one pmaddwd finishes each sum exactly
// (SpreadFactors).
template <PixelOrder order>
[[gnu::always_inline]] inline void chroma8(__m256i q, __m256i& cb, __m256i& cr) {
  using F = SpreadFactors<order>;
  const __m256i t = _mm256_madd_epi16(_mm256_maddubs_epi16(q, _mm256_set1_epi32(F::kCbBytes)),
                                      _mm256_set1_epi32(F::kCbWords));
  const __m256i u = _mm256_madd_epi16(_mm256_maddubs_epi16(q, _mm256_set1_epi32(F::kCrBytes)),
                                      _mm256_set1_epi32(F::kCrWords));
  cb = chromaFromSum(t);
  // The greys 220..223 (u == 0 only for greys): one less, as in double.
  const __m256i drop =
      _mm256_and_si256(_mm256_cmpeq_epi32(u, _mm256_setzero_si256()),
                       _mm256_cmpeq_epi32(_mm256_and_si256(q, _mm256_set1_epi32(0xFC00)),
                                          _mm256_set1_epi32(kCrDropGreyShifted << 10)));
  cr = _mm256_add_epi32(chromaFromSum(u), drop);
}

// Four vectors of eight 32-bit values, saturated to bytes in their order.
[[gnu::always_inline]] inline __m256i packBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  // The packs interleave 128-bit halves; the permute restores the order.
  const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Takes one off the stored Y of the drop colours among 32 pixels. Out of
// line and reloading its pixels, so that the common path keeps nothing
// alive for it.
template <PixelOrder order>
[[gnu::noinline]] void subtractLumaDrops(const uint8_t* src, uint8_t* yOut) {
  __m256i drops[4];
  for (int i = 0; i < 4; ++i) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * i));
    drops[i] = _mm256_sub_epi32(_mm256_setzero_si256(), lumaDrops<order>(spread(px)));  // 1 or 0
  }
  __m256i* out = reinterpret_cast<__m256i*>(yOut);
  const __m256i ones = packBytes(drops[0], drops[1], drops[2], drops[3]);
  _mm256_storeu_si256(out, _mm256_sub_epi8(_mm256_loadu_si256(out), ones));
}

// 32 pixels: 32 Y samples, and with chroma the 16 Cb and Cr samples of the
// even pixels.
template <PixelOrder order, bool withChroma>
[[gnu::always_inline]] inline void convert32(const uint8_t* src, uint8_t* yOut, uint8_t* cbOut,
                                             uint8_t* crOut) {
  const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
  const __m256i p2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64));
  const __m256i p3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 96));
  const __m256i q0 = spread(p0), q1 = spread(p1), q2 = spread(p2), q3 = spread(p3);
  const __m256i s0 = lumaSum<order>(q0), s1 = lumaSum<order>(q1);
  const __m256i s2 = lumaSum<order>(q2), s3 = lumaSum<order>(q3);
  const __m256 v0 = lumaValue(s0), v1 = lumaValue(s1), v2 = lumaValue(s2), v3 = lumaValue(s3);
  const __m256i ties = _mm256_or_si256(_mm256_or_si256(lumaTies(v0), lumaTies(v1)),
                                       _mm256_or_si256(lumaTies(v2), lumaTies(v3)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(yOut),
                      packBytes(_mm256_cvttps_epi32(v0), _mm256_cvttps_epi32(v1),
                                _mm256_cvttps_epi32(v2), _mm256_cvttps_epi32(v3)));
  if constexpr (withChroma) {
    // Even pixels, in the order 0 1 4 5 | 2 3 6 7 (and 8 9 12 13 | 10 11 14 15).
    const __m256i e01 = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(q0), _mm256_castsi256_ps(q1), 0x88));
    const __m256i e23 = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(q2), _mm256_castsi256_ps(q3), 0x88));
    __m256i cb01, cr01, cb23, cr23;
    chroma8<order>(e01, cb01, cr01);
    chroma8<order>(e23, cb23, cr23);
    // Bytes: Cb 0 1 4 5 8 9 12 13, Cr (same) | Cb 2 3 6 7 10 11 14 15, Cr (same);
    // gather each plane's halves into one lane, then sort within the lane.
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(cb01, cb23), _mm256_packs_epi32(cr01, cr23));
    const __m256i planes = _mm256_shuffle_epi8(
        _mm256_permute4x64_epi64(bytes, 0xD8),
        _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cbOut), _mm256_castsi256_si128(planes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(crOut), _mm256_extracti128_si256(planes, 1));
  }
  // Last, so that no vector is live across the call.
  if (!_mm256_testz_si256(ties, ties)) [[unlikely]] {
    subtractLumaDrops<order>(src, yOut);
  }
}

template <PixelOrder order, bool withChroma>
void convertRow(const uint8_t* src, int width, uint8_t* yRow, uint8_t* cbRow, uint8_t* crRow) {
  int x = 0;
  if (width >= 32) {
    for (; x + 32 <= width; x += 32) {
      convert32<order, withChroma>(src + 4 * x, yRow + x, cbRow + x / 2, crRow + x / 2);
    }
    if (x < width) {
      // One more step, overlapping the last: it rewrites equal values. It
      // starts at an even pixel so that its chroma stays aligned; an odd
      // last pixel is left to the scalar code.
      const int last = (width - 32) & ~1;
      convert32<order, withChroma>(src + 4 * last, yRow + last, cbRow + last / 2, crRow + last / 2);
      x = last + 32;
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
      convertRow<order, false>(row, width, yRow, cbRow, crRow);  // chroma untouched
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

bool convertRegionAVX2(const RGBAImageView& src, int width, int height, const PlaneSet& out) {
  if (!avx2Available()) return false;
  convertRegionDispatch(src, width, height, out);
  return true;
}

#else  // not x86

bool avx2Available() { return false; }

bool convertRegionAVX2(const RGBAImageView&, int, int, const PlaneSet&) { return false; }

#endif

}  // namespace tavrin::video::detail
