// RGBA -> I420 conversion of captured screen frames.
//
// Both conversions use the BT.601 equations for full-range 8-bit RGB to
// studio-range YCbCr, evaluated in double precision left to right and
// truncated (never rounded):
//   Y  = (65.481 R + 128.553 G + 24.966 B) / 255 + 16
//   Cb = (-37.797 R - 74.203 G + 112 B) / 255 + 128
//   Cr = (112 R - 93.786 G - 18.214 B) / 255 + 128
// The chroma of each 2 x 2 block is that of its top-left pixel alone (no
// averaging). Results are bit-identical to that double formula for every
// colour, whichever code path the machine runs (AVX-512, AVX2 or portable,
// chosen once at run time).
//
// Pure functions: any thread, no state kept between calls.
#pragma once

#include "video/I420Picture.h"
#include "video/RGBAImage.h"

namespace tavrin::video {

// A picture of the image's own size. An invalid view (RGBAImageView::Valid)
// gives a black picture of its size, or an empty one for a negative size.
I420Picture rgbaToYCbCr(const RGBAImageView& rgba);

// A targetWidth x targetHeight picture with the image at its top-left corner
// and black (Y 16, Cb 128, Cr 128) everywhere else. An image wider or taller
// than the target is cut off at the target's right and bottom edges; an
// invalid view contributes no pixels.
I420Picture rgbaToYCbCrPadded(const RGBAImageView& rgba, int targetWidth, int targetHeight);

// The same, written into picture: its buffer is reused when it already has
// the target size, so a capture loop converts every frame into one picture
// rather than allocating (and faulting in) 3 MB per 1080p frame.
void rgbaToYCbCrPaddedInto(const RGBAImageView& rgba, int targetWidth, int targetHeight, I420Picture& picture);

}  // namespace tavrin::video
