// Every one of the 2^24 colours through every code path. Slow (seconds), so
// it runs under its own label; CI still runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "video/detail/ConvertKernels.h"

namespace tavrin::video {

// Readable parameters in failure messages.
namespace detail {
std::string pathName(ConvertPath path) {
  switch (path) {
    case ConvertPath::Reference:
      return "Reference";
    case ConvertPath::Portable:
      return "Portable";
    case ConvertPath::AVX2:
      return "AVX2";
    case ConvertPath::AVX512:
      return "AVX512";
  }
  return "?";
}
void PrintTo(ConvertPath path, std::ostream* os) { *os << pathName(path); }
}  // namespace detail
void PrintTo(PixelOrder order, std::ostream* os) {
  *os << (order == PixelOrder::RGBA ? "RGBA" : "BGRX");
}

namespace {

using detail::ConvertPath;

// Block (bx, by) of an 8192 x 8192 frame has colour by * 4096 + bx in its
// top-left pixel, the one its chroma comes from, so every colour is both a
// luma and a chroma sample. The other three pixels hold the colour with
// some bits flipped, so every colour's luma is also computed in odd columns
// and odd rows, in other SIMD lanes. The fourth byte varies and must not
// matter.
constexpr int kSide = 8192;

std::vector<uint8_t> allColoursFrame() {
  std::vector<uint8_t> frame(static_cast<size_t>(kSide) * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    uint8_t* row = frame.data() + static_cast<size_t>(y) * kSide * 4;
    for (int x = 0; x < kSide; ++x) {
      const uint32_t block = static_cast<uint32_t>(y / 2) * (kSide / 2) + x / 2;
      static constexpr uint32_t kFlips[4] = {0, 0x5A5A5A, 0xA5A5A5, 0xFFFFFF};
      const uint32_t c = block ^ kFlips[(y % 2) * 2 + x % 2];
      uint8_t* px = row + 4 * static_cast<size_t>(x);
      px[0] = static_cast<uint8_t>(c >> 16);
      px[1] = static_cast<uint8_t>(c >> 8);
      px[2] = static_cast<uint8_t>(c);
      px[3] = static_cast<uint8_t>(c * 7 + x);
    }
  }
  return frame;
}

const std::vector<uint8_t>& frame() {
  static const std::vector<uint8_t> f = allColoursFrame();
  return f;
}

RGBAImageView view(PixelOrder order) {
  return {frame().data(), static_cast<size_t>(kSide) * 4, kSide, kSide, order};
}

// The first few differing samples, with the pixel that produced each.
std::string describeMismatches(const I420Picture& want, const I420Picture& got, PixelOrder order) {
  std::string out;
  int shown = 0;
  auto pixelText = [&](int x, int y) {
    const uint8_t* px = frame().data() + (static_cast<size_t>(y) * kSide + x) * 4;
    const int r = order == PixelOrder::RGBA ? px[0] : px[2],
              b = order == PixelOrder::RGBA ? px[2] : px[0];
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%d,%d,%d)", r, px[1], b);
    return std::string(buf);
  };
  for (int y = 0; y < kSide && shown < 8; ++y) {
    for (int x = 0; x < kSide && shown < 8; ++x) {
      const size_t i = static_cast<size_t>(y) * kSide + x;
      if (want.Y()[i] != got.Y()[i]) {
        out += "Y of " + pixelText(x, y) + ": want " + std::to_string(want.Y()[i]) + " got " +
               std::to_string(got.Y()[i]) + "\n";
        ++shown;
      }
    }
  }
  const int cw = want.ChromaWidth();
  for (int y = 0; y < want.ChromaHeight() && shown < 16; ++y) {
    for (int x = 0; x < cw && shown < 16; ++x) {
      const size_t i = static_cast<size_t>(y) * cw + x;
      if (want.Cb()[i] != got.Cb()[i] || want.Cr()[i] != got.Cr()[i]) {
        out += "CbCr of " + pixelText(2 * x, 2 * y) + ": want " + std::to_string(want.Cb()[i]) +
               "," + std::to_string(want.Cr()[i]) + " got " + std::to_string(got.Cb()[i]) + "," +
               std::to_string(got.Cr()[i]) + "\n";
        ++shown;
      }
    }
  }
  return out;
}

// The reference takes seconds per frame; each byte order's result is kept
// for the paths compared with it.
const I420Picture& referencePicture(PixelOrder order) {
  auto convert = [](PixelOrder o) {
    return detail::rgbaToYCbCrPaddedWith(ConvertPath::Reference, view(o), kSide, kSide);
  };
  if (order == PixelOrder::RGBA) {
    static const I420Picture rgba = convert(PixelOrder::RGBA);
    return rgba;
  }
  static const I420Picture bgrx = convert(PixelOrder::BGRX);
  return bgrx;
}

class AllColours : public ::testing::TestWithParam<std::tuple<ConvertPath, PixelOrder>> {};

TEST_P(AllColours, MatchReference) {
  const auto [path, order] = GetParam();
  if (!detail::pathAvailable(path)) GTEST_SKIP() << "path not available on this machine";
  const I420Picture& want = referencePicture(order);
  const I420Picture got = detail::rgbaToYCbCrPaddedWith(path, view(order), kSide, kSide);
  ASSERT_EQ(got.Bytes().size(), want.Bytes().size());
  const bool same = std::equal(want.Bytes().begin(), want.Bytes().end(), got.Bytes().begin());
  EXPECT_TRUE(same) << describeMismatches(want, got, order);
}

INSTANTIATE_TEST_SUITE_P(Paths, AllColours,
                         ::testing::Combine(::testing::Values(ConvertPath::Portable,
                                                              ConvertPath::AVX2,
                                                              ConvertPath::AVX512),
                                            ::testing::Values(PixelOrder::RGBA, PixelOrder::BGRX)),
                         [](const auto& info) {
                           return detail::pathName(std::get<0>(info.param)) + "_" +
                                  (std::get<1>(info.param) == PixelOrder::RGBA ? "RGBA" : "BGRX");
                         });

// floor(n / 255000) for any sign of n.
int floorDiv(int64_t n) {
  return static_cast<int>(n >= 0 ? n / 255000 : -((-n + 254999) / 255000));
}

// The reference is double arithmetic, which rounds; exact rational
// arithmetic differs from it at exactly 28 colours. Pins both the
// reference (no contraction, left-to-right sums) and the drop lists.
TEST(Reference, DiffersFromExactArithmeticAtExactly28Colours) {
  std::vector<std::string> diffs;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        const detail::YCbCr ref = detail::referenceColour(r, g, b);
        const int y = 16 + floorDiv(65481LL * r + 128553LL * g + 24966LL * b);
        const int cb = 128 + floorDiv(-37797LL * r - 74203LL * g + 112000LL * b);
        const int cr = 128 + floorDiv(112000LL * r - 93786LL * g - 18214LL * b);
        if (ref.y != y || ref.cb != cb || ref.cr != cr) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "(%d,%d,%d) %d,%d,%d", r, g, b, ref.y - y, ref.cb - cb,
                        ref.cr - cr);
          diffs.push_back(buf);
        }
      }
    }
  }
  const std::vector<std::string> want = {
      "(6,140,9) -1,0,0",     "(21,131,16) -1,0,0",   "(55,103,71) -1,0,0",
      "(66,104,37) -1,0,0",   "(87,235,53) -1,0,0",   "(96,86,51) -1,0,0",
      "(98,236,19) -1,0,0",   "(107,87,17) -1,0,0",   "(110,206,142) -1,0,0",
      "(132,208,74) -1,0,0",  "(137,69,31) -1,0,0",   "(169,201,13) -1,0,0",
      "(173,191,54) -1,0,0",  "(177,181,95) -1,0,0",  "(178,52,11) -1,0,0",
      "(192,172,102) -1,0,0", "(193,43,18) -1,0,0",   "(196,162,143) -1,0,0",
      "(201,23,100) -1,0,0",  "(214,174,34) -1,0,0",  "(218,164,75) -1,0,0",
      "(220,220,220) 0,0,-1", "(221,221,221) 0,0,-1", "(222,222,222) 0,0,-1",
      "(223,223,223) 0,0,-1", "(227,15,73) -1,0,0",   "(242,6,80) -1,0,0",
      "(255,157,14) -1,0,0",
  };
  EXPECT_EQ(diffs, want);
}

}  // namespace
}  // namespace tavrin::video
