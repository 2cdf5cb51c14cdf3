#include "video/Convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "video/detail/ConvertKernels.h"

namespace tavrin::video {
namespace {

using detail::ConvertPath;

struct RGB {
  uint8_t r, g, b;
};

// Pixel bytes with room to spare at the end of each row (filled with junk
// that must never be read).
class Frame {
 public:
  Frame(int width, int height, PixelOrder order, size_t extraStride = 12)
      : width_(width),
        height_(height),
        order_(order),
        stride_(4 * static_cast<size_t>(width) + extraStride),
        bytes_(stride_ * height, 0xEE) {}

  void Set(int x, int y, RGB c, uint8_t fourth = 0xFF) {
    uint8_t* px = bytes_.data() + y * stride_ + 4 * static_cast<size_t>(x);
    px[0] = order_ == PixelOrder::RGBA ? c.r : c.b;
    px[1] = c.g;
    px[2] = order_ == PixelOrder::RGBA ? c.b : c.r;
    px[3] = fourth;
  }
  void Fill(RGB c) {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) Set(x, y, c);
  }
  void FillRandom(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        const uint32_t v = rng();
        Set(x, y, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}, uint8_t(v >> 24));
      }
  }
  void SetFourthBytes(uint8_t value) {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) bytes_[y * stride_ + 4 * static_cast<size_t>(x) + 3] = value;
  }
  RGBAImageView View() const { return {bytes_.data(), stride_, width_, height_, order_}; }

 private:
  int width_, height_;
  PixelOrder order_;
  size_t stride_;
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> bytesOf(const I420Picture& p) { return {p.Bytes().begin(), p.Bytes().end()}; }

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

std::string orderName(PixelOrder order) { return order == PixelOrder::RGBA ? "RGBA" : "BGRX"; }

}  // namespace

// Readable parameters in failure messages.
namespace detail {
void PrintTo(ConvertPath path, std::ostream* os) { *os << pathName(path); }
}  // namespace detail
void PrintTo(PixelOrder order, std::ostream* os) { *os << orderName(order); }

namespace {

// Every code path, in both byte orders.
class Paths : public ::testing::TestWithParam<std::tuple<ConvertPath, PixelOrder>> {
 protected:
  void SetUp() override {
    if (!detail::pathAvailable(path())) GTEST_SKIP() << "path not available on this machine";
  }
  ConvertPath path() const { return std::get<0>(GetParam()); }
  PixelOrder order() const { return std::get<1>(GetParam()); }
  I420Picture convert(const Frame& f, int targetWidth, int targetHeight) const {
    return detail::rgbaToYCbCrPaddedWith(path(), f.View(), targetWidth, targetHeight);
  }
  I420Picture convert(const Frame& f) const { return convert(f, f.View().width, f.View().height); }
  I420Picture reference(const Frame& f, int targetWidth, int targetHeight) const {
    return detail::rgbaToYCbCrPaddedWith(ConvertPath::Reference, f.View(), targetWidth,
                                         targetHeight);
  }
};

INSTANTIATE_TEST_SUITE_P(
    All, Paths,
    ::testing::Combine(::testing::Values(ConvertPath::Reference, ConvertPath::Portable,
                                         ConvertPath::AVX2, ConvertPath::AVX512),
                       ::testing::Values(PixelOrder::RGBA, PixelOrder::BGRX)),
    [](const auto& info) {
      return pathName(std::get<0>(info.param)) + "_" + orderName(std::get<1>(info.param));
    });

struct ColourCase {
  RGB rgb;
  uint8_t y, cb, cr;
};

const ColourCase kColours[] = {
    {{0, 0, 0}, 16, 128, 128},
    {{255, 255, 255}, 235, 128, 128},
    {{255, 0, 0}, 81, 90, 240},
    {{0, 255, 0}, 144, 53, 34},
    {{0, 0, 255}, 40, 240, 109},
    {{128, 128, 128}, 125, 128, 128},  // 125.93 truncated
    {{1, 1, 1}, 16, 128, 128},         // 16.86 truncated
    {{100, 150, 200}, 136, 157, 102},
    // Double arithmetic lands just below an integer Y: 88 instead of 89 ...
    {{6, 140, 9}, 88, 90, 78},
    {{21, 131, 16}, 88, 93, 87},
    {{55, 103, 71}, 88, 121, 109},
    {{66, 104, 37}, 88, 104, 116},
    {{96, 86, 51}, 88, 111, 134},
    {{107, 87, 17}, 88, 94, 141},
    {{137, 69, 31}, 88, 101, 160},
    {{178, 52, 11}, 88, 91, 186},
    {{193, 43, 18}, 88, 94, 195},
    {{201, 23, 100}, 88, 135, 200},
    {{227, 15, 73}, 88, 122, 216},
    {{242, 6, 80}, 88, 125, 226},
    // ... and 161 instead of 162 ...
    {{87, 235, 53}, 161, 69, 75},
    {{98, 236, 19}, 161, 53, 82},
    {{110, 206, 142}, 161, 114, 90},
    {{132, 208, 74}, 161, 80, 104},
    {{169, 201, 13}, 161, 50, 127},
    {{173, 191, 54}, 161, 70, 129},
    {{177, 181, 95}, 161, 90, 132},
    {{192, 172, 102}, 161, 94, 141},
    {{196, 162, 143}, 161, 114, 144},
    {{214, 174, 34}, 161, 60, 155},
    {{218, 164, 75}, 161, 80, 158},
    {{255, 157, 14}, 161, 50, 181},
    // ... and Cr 127 instead of 128 for four greys.
    {{220, 220, 220}, 204, 128, 127},
    {{221, 221, 221}, 205, 128, 127},
    {{222, 222, 222}, 206, 128, 127},
    {{223, 223, 223}, 207, 128, 127},
    // Neighbours that keep the exact value: greys on the same Y ties, and
    // the greys next to the Cr drops.
    {{85, 85, 85}, 89, 128, 128},
    {{170, 170, 170}, 162, 128, 128},
    {{219, 219, 219}, 204, 128, 128},
    {{224, 224, 224}, 208, 128, 128},
};

// A 67 x 3 frame of one colour: full SIMD steps, an overlapping last step,
// an odd last column and an odd last row.
TEST_P(Paths, ColourTable) {
  for (const ColourCase& c : kColours) {
    SCOPED_TRACE(testing::Message() << "colour (" << int(c.rgb.r) << "," << int(c.rgb.g) << ","
                                    << int(c.rgb.b) << ")");
    Frame f(67, 3, order());
    f.Fill(c.rgb);
    const I420Picture p = convert(f);
    const auto y = p.YPlane(), cb = p.CbPlane(), cr = p.CrPlane();
    EXPECT_EQ(std::count(y.begin(), y.end(), c.y), 67 * 3);
    EXPECT_EQ(std::count(cb.begin(), cb.end(), c.cb), 34 * 2);
    EXPECT_EQ(std::count(cr.begin(), cr.end(), c.cr), 34 * 2);
  }
}

TEST(ReferenceColour, MatchesColourTable) {
  for (const ColourCase& c : kColours) {
    EXPECT_EQ(detail::referenceColour(c.rgb.r, c.rgb.g, c.rgb.b), (detail::YCbCr{c.y, c.cb, c.cr}))
        << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b);
  }
}

// Each 2 x 2 block: red top-left, blue elsewhere. The chroma is red's alone.
TEST_P(Paths, ChromaComesFromTopLeftPixelOnly) {
  Frame f(66, 4, order());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 66; ++x)
      f.Set(x, y, x % 2 == 0 && y % 2 == 0 ? RGB{255, 0, 0} : RGB{0, 0, 255});
  const I420Picture p = convert(f);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 66; ++x)
      ASSERT_EQ(p.Y()[y * 66 + x], x % 2 == 0 && y % 2 == 0 ? 81 : 40) << x << "," << y;
  const auto cb = p.CbPlane(), cr = p.CrPlane();
  EXPECT_EQ(std::count(cb.begin(), cb.end(), 90), 33 * 2);
  EXPECT_EQ(std::count(cr.begin(), cr.end(), 240), 33 * 2);
}

// With a 5-pixel-wide image chroma columns 0, 1, 2 come from pixels 0, 2, 4.
TEST_P(Paths, OddWidthLastColumnSuppliesItsOwnChroma) {
  Frame f(5, 3, order());
  const RGB colours[5] = {{255, 0, 0}, {9, 9, 9}, {0, 255, 0}, {9, 9, 9}, {0, 0, 255}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) f.Set(x, y, y == 2 ? RGB{100, 150, 200} : colours[x]);
  const I420Picture p = convert(f);
  ASSERT_EQ(p.ChromaWidth(), 3);
  ASSERT_EQ(p.ChromaHeight(), 2);
  const uint8_t wantCb[6] = {90, 53, 240, 157, 157, 157};
  const uint8_t wantCr[6] = {240, 34, 109, 102, 102, 102};
  EXPECT_TRUE(std::equal(wantCb, wantCb + 6, p.Cb()));
  EXPECT_TRUE(std::equal(wantCr, wantCr + 6, p.Cr()));
}

// Sizes around the 32-pixel steps, odd and even, against the reference;
// padded targets with odd sizes too.
TEST_P(Paths, OddSizesMatchReference) {
  const int sizes[][4] = {
      // source w, h, target w, h
      {1, 1, 1, 1},       {2, 1, 2, 1},   {1, 2, 1, 2},   {5, 3, 5, 3},   {31, 3, 31, 3},
      {32, 2, 32, 2},     {33, 5, 33, 5}, {63, 1, 63, 1}, {65, 4, 65, 4}, {95, 3, 95, 3},
      {1366, 2, 1366, 2}, {5, 3, 8, 6},   {33, 5, 35, 7}, {64, 3, 97, 5},
  };
  uint32_t seed = 1;
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " into " << s[2] << "x" << s[3]);
    Frame f(s[0], s[1], order());
    f.FillRandom(seed++);
    EXPECT_EQ(bytesOf(convert(f, s[2], s[3])), bytesOf(reference(f, s[2], s[3])));
  }
}

TEST_P(Paths, FourthByteIsIgnored) {
  Frame f(97, 5, order());
  f.FillRandom(7);
  const std::vector<uint8_t> random = bytesOf(convert(f));
  f.SetFourthBytes(0);
  EXPECT_EQ(bytesOf(convert(f)), random);
  f.SetFourthBytes(255);
  EXPECT_EQ(bytesOf(convert(f)), random);
}

// A source larger than the target is cut off at the target's right and
// bottom edges; the rest of a shorter source's target is black.
TEST_P(Paths, LargerSourceIsCutOff) {
  Frame f(70, 9, order());
  f.FillRandom(3);
  RGBAImageView crop = f.View();
  crop.width = 33;
  crop.height = 5;
  const I420Picture cut = convert(f, 33, 5);
  const I420Picture want = detail::rgbaToYCbCrPaddedWith(path(), crop, 33, 5);
  EXPECT_EQ(bytesOf(cut), bytesOf(want));

  crop.height = 9;
  const I420Picture wideOnly = convert(f, 33, 12);
  EXPECT_EQ(bytesOf(wideOnly),
            bytesOf(detail::rgbaToYCbCrPaddedWith(ConvertPath::Reference, crop, 33, 12)));
}

// Where the source does not reach: Y 16, Cb 128, Cr 128; elsewhere the
// plain conversion's samples at the same (x, y).
void expectPaddedAroundSource(const I420Picture& padded, const I420Picture& plain) {
  ASSERT_GE(padded.Width(), plain.Width());
  ASSERT_GE(padded.Height(), plain.Height());
  for (int y = 0; y < padded.Height(); ++y) {
    for (int x = 0; x < padded.Width(); ++x) {
      const uint8_t want =
          x < plain.Width() && y < plain.Height() ? plain.Y()[y * plain.LumaStride() + x] : 16;
      ASSERT_EQ(padded.Y()[y * padded.LumaStride() + x], want) << "Y " << x << "," << y;
    }
  }
  for (int y = 0; y < padded.ChromaHeight(); ++y) {
    for (int x = 0; x < padded.ChromaWidth(); ++x) {
      const bool inside = x < plain.ChromaWidth() && y < plain.ChromaHeight();
      const size_t i = y * plain.ChromaStride() + x, j = y * padded.ChromaStride() + x;
      ASSERT_EQ(padded.Cb()[j], inside ? plain.Cb()[i] : 128) << "Cb " << x << "," << y;
      ASSERT_EQ(padded.Cr()[j], inside ? plain.Cr()[i] : 128) << "Cr " << x << "," << y;
    }
  }
}

TEST(Padded, FullHDBecomesEncoderSize) {
  Frame f(1920, 1080, PixelOrder::BGRX, 0);
  f.FillRandom(11);
  const I420Picture padded = rgbaToYCbCrPadded(f.View(), 1920, 1088);
  ASSERT_EQ(padded.Width(), 1920);
  ASSERT_EQ(padded.Height(), 1088);
  expectPaddedAroundSource(padded, rgbaToYCbCr(f.View()));
}

TEST(Padded, WidthRoundedUpTo16) {
  Frame f(1366, 768, PixelOrder::RGBA);
  f.FillRandom(12);
  const I420Picture padded = rgbaToYCbCrPadded(f.View(), 1376, 768);
  expectPaddedAroundSource(padded, rgbaToYCbCr(f.View()));
}

TEST(Padded, OwnSizeEqualsPlainConversion) {
  Frame f(130, 31, PixelOrder::RGBA);
  f.FillRandom(13);
  EXPECT_EQ(bytesOf(rgbaToYCbCrPadded(f.View(), 130, 31)), bytesOf(rgbaToYCbCr(f.View())));
}

TEST(Padded, InvalidOrEmptySourceGivesBlack) {
  Frame f(40, 4, PixelOrder::RGBA);
  f.FillRandom(14);
  RGBAImageView narrowStride = f.View();
  narrowStride.stride = 4 * 40 - 1;
  RGBAImageView noData = f.View();
  noData.data = nullptr;
  RGBAImageView negative = f.View();
  negative.width = -3;
  const RGBAImageView empty{nullptr, 0, 0, 0, PixelOrder::RGBA};
  for (const RGBAImageView& v : {narrowStride, noData, negative, empty}) {
    const I420Picture p = rgbaToYCbCrPadded(v, 6, 4);
    ASSERT_EQ(p.Width(), 6);
    EXPECT_EQ(std::count(p.YPlane().begin(), p.YPlane().end(), 16), 24);
    EXPECT_EQ(std::count(p.CbPlane().begin(), p.CbPlane().end(), 128), 6);
    EXPECT_EQ(std::count(p.CrPlane().begin(), p.CrPlane().end(), 128), 6);
  }
  const I420Picture plain = rgbaToYCbCr(narrowStride);
  EXPECT_EQ(plain.Width(), 40);
  EXPECT_EQ(std::count(plain.YPlane().begin(), plain.YPlane().end(), 16), 160);
  EXPECT_TRUE(rgbaToYCbCr(negative).Empty());
  EXPECT_TRUE(rgbaToYCbCrPadded(f.View(), 0, 10).Empty());
}

// The capture loop converts every frame into one picture: each frame must
// leave exactly what a fresh conversion would, padding included, whatever
// the picture held before, and the buffer is kept while the size stays.
TEST(Padded, IntoReusesThePictureAndOverwritesAll) {
  Frame full(12, 8, PixelOrder::RGBA);
  full.FillRandom(15);
  Frame smaller(10, 6, PixelOrder::BGRX);
  smaller.FillRandom(16);
  I420Picture picture;
  rgbaToYCbCrPaddedInto(full.View(), 12, 8, picture);
  EXPECT_EQ(bytesOf(picture), bytesOf(rgbaToYCbCrPadded(full.View(), 12, 8)));
  const uint8_t* buffer = picture.Y();
  rgbaToYCbCrPaddedInto(smaller.View(), 12, 8, picture);
  EXPECT_EQ(picture.Y(), buffer);
  EXPECT_EQ(bytesOf(picture), bytesOf(rgbaToYCbCrPadded(smaller.View(), 12, 8)));
  rgbaToYCbCrPaddedInto(smaller.View(), 10, 6, picture);
  EXPECT_EQ(picture.Width(), 10);
  EXPECT_EQ(bytesOf(picture), bytesOf(rgbaToYCbCr(smaller.View())));
  rgbaToYCbCrPaddedInto(smaller.View(), 0, 6, picture);
  EXPECT_TRUE(picture.Empty());
}

TEST(I420Picture, PlanesFollowEachOtherInOneBuffer) {
  I420Picture p = I420Picture::Uninitialized(5, 3);
  EXPECT_EQ(p.LumaStride(), 5);
  EXPECT_EQ(p.ChromaStride(), 3);
  EXPECT_EQ(p.ChromaHeight(), 2);
  EXPECT_EQ(p.Bytes().size(), 15u + 6 + 6);
  EXPECT_EQ(p.Cb(), p.Y() + 15);
  EXPECT_EQ(p.Cr(), p.Cb() + 6);
  EXPECT_EQ(p.CrPlane().size(), 6u);
  EXPECT_TRUE(I420Picture::Uninitialized(-1, 4).Empty());
}

}  // namespace
}  // namespace tavrin::video
