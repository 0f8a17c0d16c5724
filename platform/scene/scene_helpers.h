#pragma once

// Reference lines for a scene: a square line grid on the ground plane and an axes marker.
// Both are line segments with per-vertex colours, owned by the caller like any other node.

#include "platform/scene/color.h"
#include "platform/scene/scene_node.h"

#include <memory>

namespace platform::scene {

// A grid `size` wide in the XZ plane at y = 0, centred on the origin, of `divisions` cells per
// side (divisions + 1 lines each way); the two lines through the origin (for an even count) in
// `centerColor`, the others in `lineColor`. A count below 1 counts as 1.
std::shared_ptr<Line> makeGridLines(float size, int divisions, Color centerColor, Color lineColor);

// Three segments from the origin, `length` long: +x red, +y green, +z blue.
std::shared_ptr<Line> makeAxesMarker(float length);

}  // namespace platform::scene
