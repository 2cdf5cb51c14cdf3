// Halving a picture: the mean of each 2x2 block, rounded, in every plane,
// and the destination's extra rows and columns (an encoder's size rounded
// up to 16) repeating the last ones.
#include <gtest/gtest.h>

#include <vector>

#include "video/Halve.h"

namespace tavrin::video {
namespace {

I420Picture pictureOf(int w, int h, const std::vector<uint8_t>& y, uint8_t cb, uint8_t cr) {
  I420Picture p = I420Picture::Uninitialized(w, h);
  std::copy(y.begin(), y.end(), p.Y());
  std::fill(p.Cb(), p.Cb() + p.ChromaWidth() * p.ChromaHeight(), cb);
  std::fill(p.Cr(), p.Cr() + p.ChromaWidth() * p.ChromaHeight(), cr);
  return p;
}

std::vector<uint8_t> lumaOf(const I420Picture& p) { return {p.Y(), p.Y() + p.Width() * p.Height()}; }

TEST(Halve, EachSampleIsTheRoundedMeanOfItsBlock) {
  struct Case {
    const char* name;
    int sw, sh;
    std::vector<uint8_t> y;
    int dw, dh;
    std::vector<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"blocks of 4x4", 4, 4, {0, 2, 10, 10,  //
                               1, 1, 10, 11,  //
                               255, 255, 0, 0,  //
                               255, 254, 0, 1},
       2, 2, {1, 10, 255, 0}},  // 4/4 = 1, 41/4 = 10.25, 1019/4 = 254.75, 1/4 = 0.25
      {"odd source: the last column and row pair with themselves", 3, 3, {10, 20, 30,  //
                                                                         30, 40, 50,  //
                                                                         70, 80, 90},
       2, 2, {25, 40, 75, 90}},
      {"a destination beyond half repeats the last row and column", 2, 2, {8, 8, 8, 12}, 2, 2,
       {9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const I420Picture src = pictureOf(c.sw, c.sh, c.y, 100, 200);
    I420Picture dst;
    HalveInto(src, c.dw, c.dh, dst);
    ASSERT_EQ(dst.Width(), c.dw);
    ASSERT_EQ(dst.Height(), c.dh);
    EXPECT_EQ(lumaOf(dst), c.want);
    // Flat chroma stays flat: no block mixes in a sample from elsewhere.
    for (int i = 0; i < dst.ChromaWidth() * dst.ChromaHeight(); ++i) {
      EXPECT_EQ(dst.Cb()[i], 100);
      EXPECT_EQ(dst.Cr()[i], 200);
    }
  }
}

TEST(Halve, A1088LinePictureBecomesTheEncodersHalfSize) {
  // 1920x1088 to 960x544: every block whole, a reused destination keeps its size.
  std::vector<uint8_t> y(1920 * 1088);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>((i % 1920) / 2 * 3);  // pairs of columns alike
  const I420Picture src = pictureOf(1920, 1088, y, 90, 160);
  I420Picture dst = I420Picture::Uninitialized(960, 544);
  const uint8_t* before = dst.Y();
  HalveInto(src, 960, 544, dst);
  EXPECT_EQ(dst.Y(), before);
  for (int x = 0; x < 960; x += 97) EXPECT_EQ(dst.Y()[543 * 960 + x], static_cast<uint8_t>(x * 3)) << x;
  EXPECT_EQ(dst.Cb()[271 * 480 + 479], 90);
}

}  // namespace
}  // namespace tavrin::video
