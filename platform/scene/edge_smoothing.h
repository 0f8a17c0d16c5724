#pragma once

// Edge smoothing of a read-back frame on the processor, in the manner of FXAA: inside a
// rectangle, a pixel whose neighbourhood holds a contrast (a step in luma above 1/8 of the
// brightest neighbour, at least 8 levels) is blended along the edge's direction; every other
// pixel stays as it is. The renderer's economical path asks for it instead of multisampling:
// on a renderer that shades on the processor, four samples a pixel cost more than the whole
// rest of a frame, while this pass costs about a millisecond over an arm-sized rectangle.

#include <QImage>
#include <QRect>

namespace platform::scene {

// How far from a pixel the pass reads and blends: a pixel further than this from every
// contrast is left as it is.
inline constexpr int kEdgeSmoothingReach = 5;

// `frame` holds 32-bit pixels (RGBA8888 and its kin, or ARGB32 and its kin), top row first;
// `rect` is cut to the frame.
void smoothFrameEdges(QImage& frame, QRect rect);

}  // namespace platform::scene
