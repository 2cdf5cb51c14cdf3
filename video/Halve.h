// Half the picture in each direction, for a path that carries too little
// for the whole one: each sample is the rounded mean of a 2x2 block, in
// every plane. The destination's size is the caller's (an encoder's,
// rounded up to multiples of 16); rows and columns beyond half the source
// repeat the last ones, so padding never shows as a dark edge.
#pragma once

#include "video/I420Picture.h"

namespace tavrin::video {

// Resizes dst to width x height when its size differs.
void HalveInto(const I420Picture& src, int width, int height, I420Picture& dst);

}  // namespace tavrin::video
