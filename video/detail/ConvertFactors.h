// Constants of the SIMD conversions (ConvertAVX2.cpp, ConvertAVX512.cpp),
// which share one algorithm; the derivations are in ConvertAVX2.cpp.
#pragma once

#include <cstdint>

#include "video/RGBAImage.h"

namespace tavrin::video::detail {

// Factors for pmaddubsw, one per byte of each 32-bit lane. bytePairs gives
// (k, -k, m, -m), turning the bytes (x, G, y, G) into the words k (x - G)
// and m (y - G).
constexpr int32_t byteQuad(int a, int b, int c, int d) {
  return static_cast<int32_t>(
      (static_cast<uint32_t>(a) & 0xFF) | (static_cast<uint32_t>(b) & 0xFF) << 8 |
      (static_cast<uint32_t>(c) & 0xFF) << 16 | (static_cast<uint32_t>(d) & 0xFF) << 24);
}
constexpr int32_t bytePairs(int k, int m) { return byteQuad(k, -k, m, -m); }

// Two 16-bit factors for pmaddwd: (low word, high word) of each 32-bit lane.
constexpr int32_t wordPair(int lo, int hi) {
  return static_cast<int32_t>((static_cast<uint32_t>(lo) & 0xFFFF) |
                              (static_cast<uint32_t>(hi) & 0xFFFF) << 16);
}

// Per byte order, for pixels spread to (R, G, B, G) or (B, G, R, G).
template <PixelOrder order>
struct SpreadFactors {
  static constexpr bool kRGBA = order == PixelOrder::RGBA;
  // S = 299 R + 587 G + 114 B = 13 (23 R + 41 G) + 6 (19 B + 9 G)
  static constexpr int32_t kLumaBytes = kRGBA ? byteQuad(23, 41, 19, 9) : byteQuad(19, 9, 23, 41);
  static constexpr int32_t kLumaWords = kRGBA ? wordPair(13, 6) : wordPair(6, 13);
  // With d1 = B - G and d2 = R - G:
  //   Cb sum = 112000 d1 - 37797 d2 = 28000 (4 d1) - 12599 (3 d2)
  //   Cr sum = 112000 d2 - 18214 d1 = 28000 (4 d2) -  9107 (2 d1)
  static constexpr int32_t kCbBytes = kRGBA ? bytePairs(3, 4) : bytePairs(4, 3);
  static constexpr int32_t kCbWords = kRGBA ? wordPair(-12599, 28000) : wordPair(28000, -12599);
  static constexpr int32_t kCrBytes = kRGBA ? bytePairs(4, 2) : bytePairs(2, 4);
  static constexpr int32_t kCrWords = kRGBA ? wordPair(28000, -9107) : wordPair(-9107, 28000);
};

// Y = trunc(fl(S * kLumaScale + 16)).
constexpr float kLumaScale = static_cast<float>(73.0 / 85000.0);
// The luma value at a tie is exactly 89.0f (0x42B20000) or 162.0f
// (0x43220000): low 16 bits clear, bit 17 set, bit 19 clear. The other
// integral values, 16.0f (black) and 235.0f (white), fail on bit 17 or 19;
// of all S only 42500 (52.5f) passes besides the ties.
constexpr int32_t kLumaTieMask = 0x000AFFFF;
constexpr int32_t kLumaTiePattern = 0x00020000;

// C = trunc(fl(floor(sum / 8) * kChromaScale + kChromaBias)).
constexpr float kChromaScale = static_cast<float>(1.0 / 31875.0);
constexpr float kChromaBias = 128.0f + 0x1p-16f;  // 128 and one unit in the last place

}  // namespace tavrin::video::detail
