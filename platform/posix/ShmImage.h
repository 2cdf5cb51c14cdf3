// An XImage whose pixels live in a System V shared-memory segment that the X
// server maps too (MIT-SHM), so that XShmGetImage fills it without sending
// the pixels through the socket.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <memory>

#include "common/Result.h"

namespace tavrin::platform {

class ShmImage {
 public:
  // A ZPixmap image of the given size and the visual's layout, attached to
  // the server. Fails when the server cannot attach the segment, which is
  // the case for a server on another machine or in another IPC namespace.
  static Result<std::unique_ptr<ShmImage>> Create(Display* display, Visual* visual, int depth, int width, int height);
  ~ShmImage();  // detaches the server, then this process
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* Get() const { return image_.get(); }
  int Width() const { return image_->width; }
  int Height() const { return image_->height; }

 private:
  struct Detacher {
    void operator()(void* address) const;
  };
  struct SegmentImageDestroyer {
    void operator()(XImage* image) const;
  };

  explicit ShmImage(Display* display) : display_(display) {}

  Display* display_;
  XShmSegmentInfo info_{};
  std::unique_ptr<void, Detacher> mapping_;
  std::unique_ptr<XImage, SegmentImageDestroyer> image_;
  bool serverAttached_ = false;
};

}  // namespace tavrin::platform
