/*
 * Works out where the arm's picture may go and how the camera's view window gets it there, without
 * keeping state between calls. `largestArmStageOutsideOverlays` picks the free rectangle in
 * pixels; its result, once normalised by the caller, is the stage for `fitArmProjection`, which
 * takes one step from the previous fit towards the goal. The caller must pass each returned fit
 * back in, since the smoothing lives only in that chain. `armSceneProjectionChanged` then decides
 * whether the outcome differs visibly from the last one reported.
 */
#include "core/scene/arm_stage_fit.h"

#include <algorithm>
#include <cmath>

namespace core {
namespace {

constexpr double kOverlayGap = 12.0;
constexpr double kFillFraction = 0.94;
constexpr double kMaxScale = 1.4;
constexpr double kSmoothingSeconds = 0.22;
// The smoothing only approaches its goal; in double precision the last steps would take some
// eight seconds of frames, each one keeping the view's frame ticker running. A scale or offset
// this close to its goal takes it at once: the jump moves an edge by at most a twentieth of a
// pixel on a view 4K wide, so nothing visible changes, and the fit comes to rest in about two
// seconds.
constexpr double kSettledDistance = 1e-5;

QRectF fromEdges(double left, double top, double right, double bottom) {
  return QRectF(QPointF(left, top), QPointF(right, bottom));
}

// The strict comparisons also make zero-width, inverted and NaN-edged rectangles count as empty.
bool isEmptyRect(const QRectF& r) { return !(r.left() < r.right() && r.top() < r.bottom()); }

// The overlap of two rectangles; empty (possibly inverted) when they do not overlap.
QRectF intersect(const QRectF& a, const QRectF& b) {
  return fromEdges(std::max(a.left(), b.left()), std::max(a.top(), b.top()), std::min(a.right(), b.right()),
                   std::min(a.bottom(), b.bottom()));
}

}  // namespace

QRectF ArmProjectionFit::transform(const QRectF& r) const {
  // Scaling happens about 0.5 and the shift is added unscaled: with scale 1.2 and offset 0.1, x =
  // 0.25 becomes −0.25 · 1.2 + 0.5 + 0.1 = 0.3.
  const auto mapX = [this](double x) { return (x - 0.5) * scale + 0.5 + offset.x(); };
  const auto mapY = [this](double y) { return (y - 0.5) * scale + 0.5 + offset.y(); };
  return fromEdges(mapX(r.left()), mapY(r.top()), mapX(r.right()), mapY(r.bottom()));
}

QRectF largestArmStageOutsideOverlays(const QRectF& stage, const std::vector<QRectF>& overlays,
                                      const QRectF& armExtent) {
  std::vector<QRectF> blockers;
  for (const QRectF& overlay : overlays) {
    const QRectF grown = fromEdges(overlay.left() - kOverlayGap, overlay.top() - kOverlayGap,
                                   overlay.right() + kOverlayGap, overlay.bottom() + kOverlayGap);
    // Clipping drops panels outside the stage and keeps the break positions below within its left
    // and right edges.
    const QRectF clipped = intersect(grown, stage);
    if (!isEmptyRect(clipped)) blockers.push_back(clipped);
  }
  if (blockers.empty()) return stage;

  // A free rectangle can be widened until each side meets a blocker or the stage edge, so the
  // largest one has its sides on these positions and no others need trying.
  std::vector<double> breaks{stage.left(), stage.right()};
  for (const QRectF& b : blockers) {
    breaks.push_back(b.left());
    breaks.push_back(b.right());
  }
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());

  // The floor avoids a division by zero for an arm without width or height.
  const double extentWidth = std::max(armExtent.width(), 1e-9);
  const double extentHeight = std::max(armExtent.height(), 1e-9);
  QRectF best(0, 0, 0, 0);
  // Below any real scale, so the first non-empty candidate is taken.
  double bestScale = -1.0;
  const auto consider = [&](const QRectF& candidate) {
    if (isEmptyRect(candidate)) return;
    // Scale comes before area: for a 200 × 200 arm, a 300 × 300 gap (scale 1.5) beats an 800 × 200
    // gap (scale 1), though it is the smaller one.
    const double scale = std::min(candidate.width() / extentWidth, candidate.height() / extentHeight);
    const double area = candidate.width() * candidate.height();
    if (scale > bestScale || (scale == bestScale && area > best.width() * best.height())) {
      best = candidate;
      bestScale = scale;
    }
  };

  for (std::size_t i = 0; i < breaks.size(); ++i) {
    for (std::size_t j = i + 1; j < breaks.size(); ++j) {
      const double xi = breaks[i];
      const double xj = breaks[j];
      std::vector<QRectF> column;
      for (const QRectF& b : blockers) {
        // Strict on both sides: a blocker that only touches the column's edge does not obstruct
        // it.
        if (b.left() < xj && b.right() > xi) column.push_back(b);
      }
      std::stable_sort(column.begin(), column.end(),
                       [](const QRectF& a, const QRectF& b) { return a.top() < b.top(); });
      // Sweeps down the column and offers each gap between blockers, which works only because they
      // are sorted by top.
      double cursor = stage.top();
      for (const QRectF& b : column) {
        if (b.top() > cursor) consider(fromEdges(xi, cursor, xj, b.top()));
        // The maximum matters when blockers overlap: after one from 100 to 200, one from 150 to
        // 180 must not pull the cursor back to 180.
        cursor = std::max(cursor, b.bottom());
      }
      if (cursor < stage.bottom()) consider(fromEdges(xi, cursor, xj, stage.bottom()));
    }
  }
  return best;
}

ArmProjectionFit fitArmProjection(const QRectF& armBounds, bool allowGrow, const ArmProjectionFit& previousFit,
                                  const QRectF& stage, double dt, ArmProjectionFitOptions options) {
  // The tighter direction decides. For a 0.8 × 0.8 stage and a 0.8 × 0.5 arm the ratios are 1 and
  // 1.6, so the target is 0.94.
  double target = std::min(stage.width() / armBounds.width(), stage.height() / armBounds.height()) * kFillFraction;
  if (!std::isfinite(target) || target <= 0) return previousFit;
  // Without growth the target cannot exceed the previous scale, so the scale either stays or
  // shrinks at once.
  target = std::min(target, allowGrow ? kMaxScale : previousFit.scale);

  double blend = 1.0;
  if (options.animate) {
    const double t = std::clamp(dt, 0.001, 0.1);
    // Depends on elapsed time rather than on the number of frames: a step of 0.1 s covers about 37
    // % of the remaining distance.
    blend = 1.0 - std::exp(-t / kSmoothingSeconds);
  }
  // Growing from 1.0 towards 1.4 with a 0.1 s step gives about 1.146. The result never exceeds
  // `target`, so the scaled arm always has room in the stage.
  double scale = target >= previousFit.scale ? previousFit.scale + (target - previousFit.scale) * blend : target;
  if (std::abs(target - scale) < kSettledDistance) scale = target;

  // Scaled but not shifted, so that `centred` is the complete offset that puts the arm's centre on
  // the stage's centre, not an addition to the previous one.
  const QRectF placed = ArmProjectionFit{scale, QPointF()}.transform(armBounds);
  const QPointF centred = stage.center() - placed.center();
  QPointF offset = options.center ? previousFit.offset + (centred - previousFit.offset) * blend : previousFit.offset;
  if (options.center) {
    if (std::abs(centred.x() - offset.x()) < kSettledDistance) offset.setX(centred.x());
    if (std::abs(centred.y() - offset.y()) < kSettledDistance) offset.setY(centred.y());
  }
  // Never std::clamp: with rounding the range may be a hair inverted; the lower bound then wins.
  const auto clampTo = [](double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); };
  // Applies even without centring and is not smoothed, so an arm left outside a changed stage is
  // brought in at once. For a stage from 0.1 to 0.9 and an arm from 0.2 to 0.6 the offset may run
  // from −0.1 to 0.3.
  offset.setX(clampTo(offset.x(), stage.left() - placed.left(), stage.right() - placed.right()));
  offset.setY(clampTo(offset.y(), stage.top() - placed.top(), stage.bottom() - placed.bottom()));
  return ArmProjectionFit{scale, offset};
}

bool armSceneProjectionChanged(const ArmSceneProjection* previous, const ArmSceneProjection& next, double width,
                               double height) {
  if (previous == nullptr) return true;
  if (previous->moving != next.moving || previous->rects.size() != next.rects.size()) return true;
  // Rectangles are paired by index, so a changed order can count as a change.
  for (std::size_t i = 0; i < next.rects.size(); ++i) {
    const QRectF& a = previous->rects[i];
    const QRectF& b = next.rects[i];
    // Normalised differences are scaled to pixels first: 0.0001 is 0.08 px on an 800 px wide view
    // and ignored, but 0.192 px on a 1920 px one and reported.
    if (std::abs(a.left() - b.left()) * width >= 0.1 || std::abs(a.right() - b.right()) * width >= 0.1 ||
        std::abs(a.top() - b.top()) * height >= 0.1 || std::abs(a.bottom() - b.bottom()) * height >= 0.1) {
      return true;
    }
  }
  return false;
}

}  // namespace core
