/*
 * Decides whether a new projection replaces the last published one: the outer optional says
 * whether to publish, the inner one is the value.
 */
#include "core/scene/joint_screen_projection.h"

#include <cmath>
#include <limits>

namespace core {

std::optional<std::optional<JointScreenProjection>> nextJointScreenProjection(
    const std::optional<JointScreenProjection>& last, std::optional<int> joint, std::optional<QPointF> offset,
    std::optional<QSizeF> size) {
  if (joint && offset && size) {
    double distance = std::numeric_limits<double>::infinity();
    if (last) {
      const double dx = (offset->x() - last->offset.x()) * size->width();
      const double dy = (offset->y() - last->offset.y()) * size->height();
      distance = std::sqrt(dx * dx + dy * dy);
    }
    // At 1000 pixels width a move of 0.00005 is 0.05 pixel and held back. Slow drift adds up,
    // since `last` is the published value.
    if (last && last->joint == *joint && distance <= 0.1) return std::nullopt;
    return std::optional<JointScreenProjection>(JointScreenProjection{*joint, *offset});
  }
  if (last) return std::optional<std::optional<JointScreenProjection>>(std::optional<JointScreenProjection>());
  return std::nullopt;
}

}  // namespace core
