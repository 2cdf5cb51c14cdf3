// The conversion formula in exact integer arithmetic, plus the colours at
// which double arithmetic rounds below the exact result.
//
// Scaled by 255000 the double formula is an integer one:
//   Y  = 16  + floor(73 S / 85000),  S = 299 R + 587 G + 114 B
//        (65.481, 128.553, 24.966 are 0.219 * (299, 587, 114))
//   Cb = floor((112000 B - 37797 R - 74203 G + 128 * 255000) / 255000)
//   Cr = floor((112000 R - 93786 G - 18214 B + 128 * 255000) / 255000)
// A non-integer quotient lies at least 1/255000 from the next integer, far
// beyond the error of double arithmetic, so the two can only disagree where
// the exact quotient is an integer and the double one lands a hair below
// it. Over all 2^24 colours that happens 28 times: Y 89 -> 88 and
// 162 -> 161 for twelve colours each (all with S = 85000 or 170000), and
// Cr 128 -> 127 for the greys 220 to 223. Those are corrected here, so the
// integer form reproduces the double formula bit for bit; the exhaustive
// test checks it.
#pragma once

#include <array>
#include <cstdint>

#include "video/RGBAImage.h"

namespace tavrin::video::detail {

constexpr uint32_t kLumaTieLow = 85000;    // S where exact Y is 89
constexpr uint32_t kLumaTieHigh = 170000;  // S where exact Y is 162
constexpr int32_t kChromaOffset = 128 * 255000;
constexpr uint8_t kCrDropGreyShifted = 220 >> 2;  // greys 220..223 share g >> 2

constexpr int redByte(PixelOrder order) { return order == PixelOrder::RGBA ? 0 : 2; }
constexpr int blueByte(PixelOrder order) { return order == PixelOrder::RGBA ? 2 : 0; }

struct RGB {
  uint8_t r, g, b;
};

// The colours whose double-precision Y is one below the exact value.
inline constexpr std::array<RGB, 24> kLumaDrops = {{
    // Y 88 instead of 89
    {6, 140, 9},
    {21, 131, 16},
    {55, 103, 71},
    {66, 104, 37},
    {96, 86, 51},
    {107, 87, 17},
    {137, 69, 31},
    {178, 52, 11},
    {193, 43, 18},
    {201, 23, 100},
    {227, 15, 73},
    {242, 6, 80},
    // Y 161 instead of 162
    {87, 235, 53},
    {98, 236, 19},
    {110, 206, 142},
    {132, 208, 74},
    {169, 201, 13},
    {173, 191, 54},
    {177, 181, 95},
    {192, 172, 102},
    {196, 162, 143},
    {214, 174, 34},
    {218, 164, 75},
    {255, 157, 14},
}};

// A pixel's three colour bytes as a little-endian word, the fourth byte
// cleared: what the SIMD path sees when it masks a loaded pixel.
constexpr uint32_t colourKey(PixelOrder order, uint32_t r, uint32_t g, uint32_t b) {
  return order == PixelOrder::RGBA ? (r | g << 8 | b << 16) : (b | g << 8 | r << 16);
}

// A perfect hash of the 24 drop colours into 32 slots, so that the SIMD
// path can look a pixel up with four 8-entry permutes. The multipliers were
// found by search; the static_asserts below keep them honest.
constexpr uint32_t kNoColour = 0xFFFFFFFF;  // never equals a 24-bit key
constexpr uint32_t lumaDropMultiplier(PixelOrder order) {
  return order == PixelOrder::RGBA ? 0xef8207cdu : 0x70fbf8bdu;
}
constexpr uint32_t lumaDropSlot(PixelOrder order, uint32_t key) {
  return (key * lumaDropMultiplier(order)) >> 27;
}
constexpr std::array<uint32_t, 32> lumaDropTable(PixelOrder order) {
  std::array<uint32_t, 32> table{};
  for (auto& t : table) t = kNoColour;
  for (const RGB& c : kLumaDrops) {
    const uint32_t key = colourKey(order, c.r, c.g, c.b);
    table[lumaDropSlot(order, key)] = key;
  }
  return table;
}
constexpr bool lumaDropHashIsPerfect(PixelOrder order) {
  const auto table = lumaDropTable(order);
  int filled = 0;
  for (uint32_t t : table) filled += t != kNoColour;
  return filled == static_cast<int>(kLumaDrops.size());
}
static_assert(lumaDropHashIsPerfect(PixelOrder::RGBA));
static_assert(lumaDropHashIsPerfect(PixelOrder::BGRX));

template <PixelOrder order>
inline constexpr std::array<uint32_t, 32> kLumaDropTable = lumaDropTable(order);

template <PixelOrder order>
inline uint8_t exactLuma(const uint8_t* px) {
  const uint32_t r = px[redByte(order)], g = px[1], b = px[blueByte(order)];
  const uint32_t s = 299 * r + 587 * g + 114 * b;
  uint32_t y = 16 + 73 * s / 85000;
  if (s == kLumaTieLow || s == kLumaTieHigh) {
    const uint32_t key = colourKey(order, r, g, b);
    y -= kLumaDropTable<order>[lumaDropSlot(order, key)] == key;
  }
  return static_cast<uint8_t>(y);
}

template <PixelOrder order>
inline void exactChroma(const uint8_t* px, uint8_t* cb, uint8_t* cr) {
  const int32_t r = px[redByte(order)], g = px[1], b = px[blueByte(order)];
  const int32_t t = 112000 * b - 37797 * r - 74203 * g;
  const int32_t u = 112000 * r - 93786 * g - 18214 * b;
  // Both sums plus the offset are positive (at least 16 * 255000).
  *cb = static_cast<uint8_t>(static_cast<uint32_t>(t + kChromaOffset) / 255000);
  // u == 0 only for greys.
  const uint32_t drop = u == 0 && (g >> 2) == kCrDropGreyShifted;
  *cr = static_cast<uint8_t>(static_cast<uint32_t>(u + kChromaOffset) / 255000 - drop);
}

}  // namespace tavrin::video::detail
