#pragma once

// What the live 3D arm view reports to the page around it about where the arm is on screen.
// Fractions of the view's width and height (0..1 from the left and from the top).

#include <QPointF>
#include <QRectF>

#include <vector>

namespace core {

// The arm's projected footprint: one rectangle per projected mesh (and a square around the
// highlighted joint), and whether the arm moved less than 0.35 s ago.
struct ArmSceneProjection {
  std::vector<QRectF> rects;
  bool moving = false;

  bool operator==(const ArmSceneProjection&) const = default;
};

// The focused joint (1..6) and its origin on screen.
struct JointScreenProjection {
  int joint = 0;
  QPointF offset;

  bool operator==(const JointScreenProjection&) const = default;
};

}  // namespace core
