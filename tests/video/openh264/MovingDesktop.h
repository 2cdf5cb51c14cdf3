// A busy desktop as a deterministic sequence of I420 pictures of any size
// (multiples of 16): a still window of text, a page of text scrolling
// through a pane 2 rows a picture, a window of text dragged 4 pixels a
// picture (back and forth) and a video of overlapping waves playing. The
// text is random glyphs, as dense as a page of small print.
//
// Detail moves in every picture, and the video cannot be predicted from
// the picture before, so at the bit rates of a session the encoder runs
// out of bits long before it runs out of detail. The motions stay small
// enough that a picture the encoder skipped does not make the next one
// far costlier (a scroll or drag beyond its motion search would).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "video/I420Picture.h"

namespace tavrin::video::testing {

class MovingDesktop {
 public:
  MovingDesktop(int width, int height)
      : w_(width),
        h_(height),
        paneW_(width / 2),
        paneH_(height / 2),
        paneX_(width - width / 2 - width / 32),
        paneY_(height / 16),
        winW_(width / 4),
        winH_(height / 4),
        winY_(height - height / 4 - height / 16),
        videoW_(width * 5 / 16),
        videoH_(std::min(width * 5 / 16 * 9 / 16, height / 2)),
        videoX_(width / 32),
        videoY_(height / 2 - width * 5 / 16 * 9 / 64) {
    base_.resize(static_cast<size_t>(w_) * static_cast<size_t>(h_));
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) base_[index(x, y, w_)] = static_cast<uint8_t>(40 + (x + y) * 120 / (w_ + h_));
    }
    // The still window: a title bar over a page of text.
    const int stillX = w_ / 32, stillY = h_ / 16, stillW = w_ / 4, stillH = h_ / 3;
    for (int y = 0; y < 28; ++y) std::memset(&base_[index(stillX, stillY + y, w_)], 70, static_cast<size_t>(stillW));
    text(&base_[index(stillX, stillY + 28, w_)], w_, stillW, 0, stillH - 28, 11, {240, 25, 16, 8});

    window_.assign(static_cast<size_t>(winW_) * static_cast<size_t>(winH_), 60);
    text(&window_[index(0, 24, winW_)], winW_, winW_, 0, winH_ - 24, 4, {230, 10, 14, 7});
  }

  int Width() const { return w_; }
  int Height() const { return h_; }

  // Picture n of the sequence (n >= 0).
  I420Picture Frame(int n) const {
    I420Picture pic = I420Picture::Uninitialized(w_, h_);
    for (int y = 0; y < h_; ++y) std::memcpy(pic.Y() + y * pic.LumaStride(), &base_[index(0, y, w_)], static_cast<size_t>(w_));
    for (int y = 0; y < pic.ChromaHeight(); ++y) {
      std::memset(pic.Cb() + y * pic.ChromaStride(), 120, static_cast<size_t>(pic.ChromaWidth()));
      std::memset(pic.Cr() + y * pic.ChromaStride(), 136, static_cast<size_t>(pic.ChromaWidth()));
    }
    // The page, scrolled by 2 rows a picture.
    text(pic.Y() + paneY_ * pic.LumaStride() + paneX_, pic.LumaStride(), paneW_, 2 * n, paneH_, 3, {250, 30, 16, 8});
    // The video.
    const double t = n;
    for (int y = 0; y < videoH_; ++y) {
      uint8_t* row = pic.Y() + (videoY_ + y) * pic.LumaStride() + videoX_;
      for (int x = 0; x < videoW_; ++x) {
        const double v = 128 + 40 * std::sin(x * 0.31 + t * 0.9) + 30 * std::sin(y * 0.23 - t * 0.6) +
                         25 * std::sin((x + y) * 0.17 + t * 1.7) + 20 * std::sin((x - 2 * y) * 0.41 - t * 0.45);
        row[x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
    // The dragged window, on even columns so that its colour moves with it.
    const int span = w_ - winW_;
    const int p = (n * 4) % (2 * span);
    const int winX = (p < span ? p : 2 * span - p) & ~1;
    for (int y = 0; y < winH_; ++y) {
      std::memcpy(pic.Y() + (winY_ + y) * pic.LumaStride() + winX, &window_[index(0, y, winW_)],
                  static_cast<size_t>(winW_));
    }
    for (int y = winY_ / 2; y < (winY_ + winH_) / 2; ++y) {
      std::memset(pic.Cb() + y * pic.ChromaStride() + winX / 2, 100, static_cast<size_t>(winW_ / 2));
      std::memset(pic.Cr() + y * pic.ChromaStride() + winX / 2, 160, static_cast<size_t>(winW_ / 2));
    }
    return pic;
  }

 private:
  struct Font {
    uint8_t paper, ink;
    int lineHeight, glyphWidth;
  };

  static size_t index(int x, int y, int stride) {
    return static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x);
  }

  static uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
  }

  // Rows first .. first + rows of an endless page of random glyphs, into
  // dst from its top-left corner.
  static void text(uint8_t* dst, int stride, int width, int first, int rows, uint32_t seed, Font f) {
    const int inkW = f.glyphWidth - 2, inkH = f.lineHeight - 5;
    for (int r = 0; r < rows; ++r) {
      const int y = first + r;
      const int line = y / f.lineHeight, gy = y % f.lineHeight - 2;
      uint8_t* out = dst + static_cast<ptrdiff_t>(r) * stride;
      for (int x = 0; x < width; ++x) {
        const int gx = x % f.glyphWidth;
        uint8_t v = f.paper;
        if (gy >= 0 && gy < inkH && gx < inkW) {
          const uint32_t g = hash(static_cast<uint32_t>(line) * 4099U + static_cast<uint32_t>(x / f.glyphWidth) * 31U + seed);
          if (g % 5 != 0 && ((g >> ((gy * inkW + gx) % 27)) & 1U) != 0) v = f.ink;  // a fifth are spaces
        }
        out[x] = v;
      }
    }
  }

  int w_, h_;
  int paneW_, paneH_, paneX_, paneY_;
  int winW_, winH_, winY_;
  int videoW_, videoH_, videoX_, videoY_;
  std::vector<uint8_t> base_;    // the desktop and the still window
  std::vector<uint8_t> window_;  // the dragged window's luma
};

}  // namespace tavrin::video::testing
