#pragma once

// An asymmetric test scene: a dark blue background and an orange right triangle whose right
// angle sits at the bottom left, so that a frame shown upside down or mirrored is obvious.

#include "tessel_angle/desktop/wrapper/rendering_context.h"

#include <QColor>

namespace tessel_angle_demo {

inline const QColor kTriangleBackground = QColor::fromRgbF(0.05f, 0.10f, 0.20f);
inline const QColor kTriangleFill = QColor::fromRgbF(1.0f, 0.55f, 0.10f);

// Draws the scene into whatever framebuffer is bound, over `pixelWidth` x `pixelHeight`.
void drawTriangle(tessel_angle::RenderingContext& gl, int pixelWidth, int pixelHeight);

}  // namespace tessel_angle_demo
