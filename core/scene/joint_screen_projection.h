#pragma once

// The highlighted joint's position on screen, which the 3D arm view publishes to the joint page
// (for its HUD leader line), and the rule that keeps the page from rebuilding on every frame.

#include <QPointF>
#include <QSizeF>

#include <optional>

namespace core {

struct JointScreenProjection {
  int joint = 0;    // 1..6
  QPointF offset;   // the joint origin, normalised viewport coordinates (0..1 from left / top)
  bool operator==(const JointScreenProjection&) const = default;
};

// What to publish after `last`, given the highlighted joint, its projected origin and the
// viewport size in logical pixels: none when nothing is to be published; otherwise the new value
// (itself possibly none). A projection for the same joint is republished only after moving more
// than 0.1 logical pixel; without joint, origin or size, none is published once.
std::optional<std::optional<JointScreenProjection>> nextJointScreenProjection(
    const std::optional<JointScreenProjection>& last, std::optional<int> joint, std::optional<QPointF> offset,
    std::optional<QSizeF> size);

}  // namespace core
