/*
 * Runs one composition step per `update` call: it detects arm motion, projects the arm with an
 * unfitted camera, finds the free stage, advances the fit and puts it on the camera, then
 * publishes the rectangles if they changed enough. The order matters, because the fit is measured
 * on the unfitted picture while the joint square and the published rectangles belong to the fitted
 * one. The fit, the motion signature and the last published projection carry over between calls
 * until `reset`.
 */
#include "core/scene/arm_stage_composition.h"

#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"

#include <algorithm>
#include <cmath>

namespace core {
namespace {

constexpr double kMinViewport = 80.0;
// Applied to each signature entry on its own, joint positions and quaternion components alike.
constexpr double kMotionEpsilon = 1e-4;
constexpr double kMovingSeconds = 0.35;
constexpr double kJointSquarePx = 96.0;

// Needs at least one rectangle, since it starts from `front()`; `update` returns before this call
// when there is none.
QRectF unionOf(const std::vector<QRectF>& rects) {
  double left = rects.front().left(), top = rects.front().top();
  double right = rects.front().right(), bottom = rects.front().bottom();
  for (const QRectF& r : rects) {
    left = std::min(left, r.left());
    top = std::min(top, r.top());
    right = std::max(right, r.right());
    bottom = std::max(bottom, r.bottom());
  }
  return QRectF(QPointF(left, top), QPointF(right, bottom));
}

}  // namespace

void ArmStageComposer::applyFit(platform::scene::PerspectiveCamera& camera, QSizeF viewport) const {
  const double w = viewport.width();
  const double h = viewport.height();
  // The offset is negated because moving the view window left moves the picture right: an offset
  // of 0.1 on a 1000 px wide view starts the window at x = −100.
  camera.zoom = float(fit_.scale);
  camera.setViewOffset(float(w), float(h), float(-fit_.offset.x() * w), float(-fit_.offset.y() * h), float(w),
                       float(h));
  camera.updateProjectionMatrix();
}

// The clock keeps running. Dropping the motion signature is enough to make the next `update` count
// as a motion.
void ArmStageComposer::reset() {
  physical_.clear();
  fit_ = ArmProjectionFit{};
  sceneProjection_.reset();
  motionSignature_.reset();
}

bool ArmStageComposer::update(platform::scene::PerspectiveCamera& camera, platform::scene::SceneNode* modelRoot,
                              const JointStates& joints, double dt, std::optional<QSizeF> viewport,
                              const ArmStageInputs& inputs, bool& userFramed, const Publish& publish) {
  if (modelRoot == nullptr || (!inputs.composeStage && !inputs.publishes) || !viewport) return false;
  const double w = viewport->width();
  const double h = viewport->height();
  if (w < kMinViewport || h < kMinViewport) return false;

  // Keeps a long pause from finishing the smoothing in one jump: 0.5 s counts as 0.1 s, and a
  // zero, negative or non-finite step as one frame at 60 Hz.
  const double step = std::isfinite(dt) && dt > 0 ? std::clamp(dt, 0.001, 0.1) : 1.0 / 60.0;
  clock_ += step;

  // Entries 0 to 5 hold joints 1 to 6, with 0 for a joint that has no state; entries 6 to 9 hold
  // the model root's rotation.
  std::array<double, 10> signature{};
  for (int joint = 1; joint <= 6; ++joint) {
    const auto found = joints.find(joint);
    signature[std::size_t(joint - 1)] = found != joints.end() ? found->second.position : 0.0;
  }
  const platform::scene::Quaternion& q = modelRoot->quaternion();
  signature[6] = q.x;
  signature[7] = q.y;
  signature[8] = q.z;
  signature[9] = q.w;
  bool moved = !motionSignature_;
  for (std::size_t i = 0; motionSignature_ && i < signature.size(); ++i) {
    if (std::abs(signature[i] - (*motionSignature_)[i]) > kMotionEpsilon) moved = true;
  }
  // The signature is replaced only on a motion, so a slow drift adds up against the stored one
  // until it passes the threshold.
  if (moved) {
    motionSignature_ = signature;
    lastMotionAt_ = clock_;
    if (!inputs.orbitInteracting) userFramed = false;
  }

  const ArmProjectionFit previousFit = fit_;
  // Takes last frame's fit off the camera, otherwise the arm would be measured already zoomed and
  // shifted. It also keeps the matrices equal while only the fit is settling, so the cached
  // rectangles can be reused.
  if (inputs.composeStage) {
    camera.zoom = 1;
    camera.clearViewOffset();
    camera.updateProjectionMatrix();
  }
  std::vector<QRectF> rects = physical_.project(*modelRoot, camera, inputs.excluded);
  if (rects.empty()) {
    // The fit was taken off above, so it has to go back on before this early return.
    if (inputs.composeStage) applyFit(camera, *viewport);
    return false;
  }

  if (inputs.composeStage) {
    const QRectF armBounds = unionOf(rects);
    const QMarginsF& insets = inputs.overlayInsets;
    QRectF stage(QPointF(insets.left() + 18, insets.top() + 12), QPointF(w - insets.right() - 18, h - insets.bottom() - 12));
    // Wide insets can leave a tiny or inverted stage: 400 px on both sides of an 800 px view give
    // a width of −36. The whole viewport is used then.
    if (stage.width() < kMinViewport || stage.height() < kMinViewport) stage = QRectF(0, 0, w, h);
    const QRectF armExtent(0, 0, armBounds.width() * w, armBounds.height() * h);
    const QRectF clear = largestArmStageOutsideOverlays(stage, inputs.obstacles, armExtent);
    if (!(clear.left() < clear.right() && clear.top() < clear.bottom())) {
      applyFit(camera, *viewport);
      return false;
    }
    // During an orbit gesture `fit_` stays as it is but is still applied below.
    if (!inputs.orbitInteracting) {
      const QRectF normalisedClear(QPointF(clear.left() / w, clear.top() / h), QPointF(clear.right() / w, clear.bottom() / h));
      fit_ = fitArmProjection(armBounds, !userFramed, fit_, normalisedClear, step);
    }
    applyFit(camera, *viewport);
    for (QRectF& r : rects) r = fit_.transform(r);
  }

  // Must follow `applyFit`: the origin is projected with the fitted camera, so this square does
  // not go through `fit_.transform`. On an 800 × 600 view its half sizes are 0.06 and 0.08.
  if (inputs.highlightedJointNode != nullptr) {
    if (const std::optional<QPointF> origin = projectJointOrigin(*inputs.highlightedJointNode, camera)) {
      const double halfW = kJointSquarePx / w / 2;
      const double halfH = kJointSquarePx / h / 2;
      rects.emplace_back(QPointF(origin->x() - halfW, origin->y() - halfH), QPointF(origin->x() + halfW, origin->y() + halfH));
    }
  }

  const bool moving = clock_ - lastMotionAt_ < kMovingSeconds;
  ArmSceneProjection next{std::move(rects), moving};
  // Compares with the last published projection, not the last frame, so small shifts add up until
  // they are worth publishing.
  if (armSceneProjectionChanged(sceneProjection_ ? &*sceneProjection_ : nullptr, next, w, h)) {
    sceneProjection_ = next;
    if (publish) publish(*sceneProjection_);
  }
  if (moving) return true;
  if (fit_.scale != previousFit.scale) return true;
  // `QPointF` compares with a small tolerance, so rounding noise in the offset does not ask for
  // another frame.
  return fit_.offset != previousFit.offset;
}

}  // namespace core
