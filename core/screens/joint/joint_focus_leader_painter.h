#pragma once

// The joint page's focus marks over the 3D view: rings around the focused joint and a leader
// line from them to the HUD card, in the accent colour of the theme.

#include "core/utils/joint_hud_placement.h"
#include "core/scene/joint_screen_projection.h"

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRegion>
#include <QRectF>

#include <functional>
#include <optional>

class QPainter;

namespace core {

class JointFocusLeaderPainter {
 public:
  using RectSource = std::function<std::optional<QRectF>()>;
  using ProjectionSource = std::function<std::optional<JointScreenProjection>()>;

  JointFocusLeaderPainter(ProjectionSource projection, int focusedJoint, RectSource viewRect, RectSource cardRect,
                          QColor accent, bool dark);

  // What a paint draws: nothing, the rings alone, or the rings and the leader.
  struct Plan {
    QPointF anchor;
    std::optional<JointFocusLeaderGeometry> leader;
  };
  // None when there is no projection, it belongs to another joint, or a rectangle is unknown.
  std::optional<Plan> plan() const;

  // `within`: the part of the painter's device being repainted (none: all of it).
  void paint(QPainter& painter, const QRegion& within = {}) const;
  // Where a paint of this plan may colour pixels (the glow's square, the leader with its pen and
  // end dot, each grown by a pixel of antialiasing); a paint elsewhere draws nothing.
  static QRectF bounds(const Plan& plan, bool dark);

  int focusedJoint() const { return focusedJoint_; }
  bool dark() const { return dark_; }

 private:
  ProjectionSource projection_;
  int focusedJoint_;
  RectSource viewRect_;
  RectSource cardRect_;
  QColor accent_;
  bool dark_;
  // The rings around the anchor, drawn once at the device's pixel ratio (they are the same at
  // every paint; only their place changes).
  QImage drawRings(qreal dpr) const;
  mutable QImage rings_;
};

}  // namespace core
