// A planar YCbCr 4:2:0 picture in one buffer: the Y plane (width x height,
// stride width), then Cb, then Cr (each ceil(width/2) x ceil(height/2),
// stride ceil(width/2)). Its bounds are (0, 0) to (width, height).
//
// Move-only: a 1080p picture is 3 MB, so copies are left to the caller.
// Not synchronised; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tavrin::video {

class I420Picture {
 public:
  I420Picture() = default;  // 0 x 0, no planes

  // A picture whose samples are left unset; the caller writes every one.
  // Negative sizes count as 0.
  static I420Picture Uninitialized(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int LumaStride() const { return width_; }
  int ChromaWidth() const { return (width_ + 1) / 2; }
  int ChromaHeight() const { return (height_ + 1) / 2; }
  int ChromaStride() const { return ChromaWidth(); }
  bool Empty() const { return width_ == 0 || height_ == 0; }

  uint8_t* Y() { return buffer_.get(); }
  uint8_t* Cb() { return buffer_.get() + lumaSize(); }
  uint8_t* Cr() { return buffer_.get() + lumaSize() + chromaSize(); }
  const uint8_t* Y() const { return buffer_.get(); }
  const uint8_t* Cb() const { return buffer_.get() + lumaSize(); }
  const uint8_t* Cr() const { return buffer_.get() + lumaSize() + chromaSize(); }

  std::span<const uint8_t> YPlane() const { return {Y(), lumaSize()}; }
  std::span<const uint8_t> CbPlane() const { return {Cb(), chromaSize()}; }
  std::span<const uint8_t> CrPlane() const { return {Cr(), chromaSize()}; }
  // The whole buffer: Y, Cb and Cr one after the other.
  std::span<const uint8_t> Bytes() const { return {buffer_.get(), lumaSize() + 2 * chromaSize()}; }

 private:
  size_t lumaSize() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_); }
  size_t chromaSize() const {
    return static_cast<size_t>(ChromaWidth()) * static_cast<size_t>(ChromaHeight());
  }

  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace tavrin::video
