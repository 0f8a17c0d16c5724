#pragma once

// Fitting the arm's on-screen picture into the clear part of a 3D view (the "stage"): the search
// for the largest rectangle that no panel covers, and the zoom and shift of the camera's view
// window that puts the arm's projection into it. Pure functions, shared by the live arm view and
// the point-cloud view.
//
// Rectangles are QRectF from (left, top) to (right, bottom): normalised (0..1, y down) or in
// logical pixels from the viewport's top-left corner, as each function says.

#include <QPointF>
#include <QRectF>

#include <vector>

namespace core {

// Zoom about the viewport centre, then a shift in fractions of the width and height.
struct ArmProjectionFit {
  double scale = 1.0;
  QPointF offset;

  // The normalised rectangle as the fitted camera draws it: x ↦ (x − 0.5)·scale + 0.5 + dx, and
  // the same for y.
  QRectF transform(const QRectF& normalised) const;
  bool operator==(const ArmProjectionFit&) const = default;
};

// The arm's projected rectangles (normalised, final picture) and whether the arm moved less than
// 0.35 s ago.
struct ArmSceneProjection {
  std::vector<QRectF> rects;
  bool moving = false;
  bool operator==(const ArmSceneProjection&) const = default;
};

// The clear rectangle of `stage` (pixels) outside the `overlays` (pixels, each grown by a 12 px
// gap) in which the arm's extent (only its size counts) can be drawn largest; ties go to the
// larger area, then to the first found. The whole stage without blockers; the zero rectangle when
// the panels cover it.
QRectF largestArmStageOutsideOverlays(const QRectF& stage, const std::vector<QRectF>& overlays,
                                      const QRectF& armExtent);

struct ArmProjectionFitOptions {
  bool animate = true;  // growth and centring are smoothed by the time step
  bool center = true;   // the arm is moved towards the stage's centre
};

// The fit that places `armBounds` (normalised, unfitted) in `stage` (normalised) at 0.94 of the
// fitting scale, never above 1.4 (or above the previous scale when growing is not allowed).
// Growing is smoothed (1 − e^(−dt/0.22) of the remaining distance per step, the last 1e-5 of
// scale or offset at once, so the fit comes to rest), shrinking is immediate; the arm always
// stays inside the stage. Non-finite or non-positive fitting scales keep `previousFit`.
ArmProjectionFit fitArmProjection(const QRectF& armBounds, bool allowGrow, const ArmProjectionFit& previousFit,
                                  const QRectF& stage, double dt, ArmProjectionFitOptions options = {});

// Whether `next` should be published after `previous`: always without a previous one; otherwise
// unless the moving flag and the number of rectangles are the same and every edge moved less
// than 0.1 px on a `width` × `height` viewport.
bool armSceneProjectionChanged(const ArmSceneProjection* previous, const ArmSceneProjection& next, double width,
                               double height);

}  // namespace core
