// What the 3D arm view draws beside the arm: the VR target frame (showVrFrame), the calibrated
// camera frame with its toggle, the highlighted joint's screen position for the joint page, and
// the joint under a tap.

#include "core/providers/arm_state_providers.h"
#include "core/providers/arm_view_inputs_providers.h"
#include "core/scene/arm_physical_projection.h"
#include "core/scene/arm_view_overlays.h"
#include "core/scene/joint_screen_projection.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/arm_3d/calibration_frame_toggle.h"
#include "platform/providers/providers.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"

#include <QPointer>
#include <QResizeEvent>

namespace core {
namespace {

// A layer over the whole view that lets the scene have every pointer event except those on the
// calibration toggle, 12 px from the right and bottom edges.
class CalibrationToggleLayer : public QWidget {
 public:
  CalibrationToggleLayer(platform::ProviderContainer& container, QWidget* parent)
      : QWidget(parent), toggle_(new CalibrationFrameToggle(container, this)) {
    setObjectName(QStringLiteral("3d.calibration-frame.layer"));
  }
  CalibrationFrameToggle* toggle() const { return toggle_; }

 protected:
  // The toggle is moved before the mask is taken from its geometry; the other way round the mask
  // would keep the old place. In a layer 400 px wide a 40 px toggle lands at x = 348. Outside the
  // mask the layer receives no pointer events, so a drag there reaches the scene.
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    toggle_->move(width() - 12 - toggle_->width(), height() - 12 - toggle_->height());
    setMask(QRegion(toggle_->geometry()));
  }

 private:
  CalibrationFrameToggle* toggle_;
};

// attach wakes the scene when a provider changes, frameInputs turns the current values into marker
// placements on the next frame, and frameSettle publishes the joint position once camera and
// joints are up to date. The markers live from installMarkers to teardown, the subscriptions from
// attach to dispose, so markers can be rebuilt while the listeners stay.
class OverlaysFacet : public Arm3DViewFacet {
 public:
  void attach(Arm3DViewState& state) override {
    // The callbacks hold a guarded pointer, so one that arrives after the view is destroyed, or
    // disposed but not yet deleted, does nothing.
    QPointer<Arm3DViewState> view(&state);
    platform::ProviderContainer& container = state.container();
    const auto invalidate = [view] {
      if (view && !view->disposed()) view->_invalidateScene();
    };
    // The calibration frame: its switch, the applied result, and (while shown) the pose.
    subscriptions_.push_back(container.listen(showCalibrationCameraFrameProvider, [invalidate](const bool&) { invalidate(); }));
    subscriptions_.push_back(container.listen(
        activeHandEyeResultProvider,
        [invalidate](const platform::AsyncValue<std::optional<CalibrationResult>>&) { invalidate(); }));
    subscriptions_.push_back(container.listen(
        activeEndEffectorPoseProvider.select([](const std::optional<Pose>& pose) { return feedbackPoseInput(pose); }),
        [invalidate, &container](const std::optional<ArmPoseRecord>&) {
          // A pose change while the frame is hidden changes nothing on screen. Switching the frame
          // on has its own listener above, and frameInputs reads the pose afresh then.
          if (container.read(showCalibrationCameraFrameProvider)) invalidate();
        }));
    if (!state.params().showVrFrame) return;
    // The VR frame: the active hand and its last sent pose.
    subscriptions_.push_back(container.listen(vrActiveControllerProvider, [this, invalidate, &container](const QString& side) {
      listenToVrSide(container, side, invalidate);
      invalidate();
    }));
    listenToVrSide(container, container.read(vrActiveControllerProvider), invalidate);
  }

  QWidget* overlay(Arm3DViewState& state, QWidget* parent) override {
    return new CalibrationToggleLayer(state.container(), parent);
  }

  void build(Arm3DViewState& state) override {
    platform::ProviderContainer& container = state.container();
    const auto result = container.read(activeHandEyeResultProvider);
    std::optional<QString> resultId;
    // While the result is loading the id stays empty, even if an earlier value is still at hand.
    if (!result.isLoading() && result.valueOrNull() != nullptr && result.valueOrNull()->has_value()) {
      resultId = (*result.valueOrNull())->resultId;
    }
    if (state._sceneRender) {
      state.updateInput(ArmSceneInput::calibrationSelection,
                        std::make_pair(container.read(showCalibrationCameraFrameProvider), resultId));
      if (state.params().showVrFrame) state.updateInput(ArmSceneInput::vrSide, container.read(vrActiveControllerProvider));
    }
  }

  void installMarkers(Arm3DViewState& state, platform::scene::SceneViewer& viewer) override {
    if (state.params().showVrFrame) {
      vrMarker_ = makeVrFrameMarker();
      viewer.scene()->add(vrMarker_);
      // Excluded from framing, since the camera fit would otherwise widen to take in a marker far
      // from the arm.
      state.framingExcludedNodes.push_back(vrMarker_);
    }
    calibrationMarker_ = makeCalibrationFrameMarker();
    viewer.scene()->add(calibrationMarker_);
    state.framingExcludedNodes.push_back(calibrationMarker_);
  }

  void frameInputs(Arm3DViewState& state, double) override {
    platform::ProviderContainer& container = state.container();
    if (vrMarker_) {
      std::optional<ArmPoseRecord> record;
      if (state.params().showVrFrame) {
        record = vrFrameInput(container.read(vrLastSentPoseProvider(container.read(vrActiveControllerProvider))));
      }
      // An empty record, as when showVrFrame is off by now, is passed on like a filled one; the
      // marker is touched only when updateInput reports a change.
      if (state.updateInput(ArmSceneInput::target, record)) placeVrFrameMarker(*vrMarker_, record);
    }
    if (calibrationMarker_) {
      const bool shown = container.read(showCalibrationCameraFrameProvider);
      const std::optional<CalibrationFrameInput> input = calibrationFrameInput(
          shown, shown ? container.read(activeEndEffectorPoseProvider) : std::nullopt,
          container.read(activeHandEyeResultProvider));
      if (state.updateInput(ArmSceneInput::calibration, input)) applyCalibrationFrame(*calibrationMarker_, input);
    }
  }

  // The offset stays empty without a highlighted joint, a camera or a bound node, and
  // nextJointScreenProjection decides from that whether there is something new to publish. The
  // result is always false: this facet never asks _onFrame for further settling frames.
  bool frameSettle(Arm3DViewState& state, double) override {
    if (!state.mounted()) return false;
    std::optional<QPointF> offset;
    const std::optional<int> joint = state._highlightedJoint;
    if (joint && state.camera() != nullptr) {
      if (platform::scene::SceneNode* node = armJointNode(state._jointNodes, *joint)) {
        offset = projectJointOrigin(*node, *state.camera());
      }
    }
    if (const auto next = nextJointScreenProjection(projection_, joint, offset, state._viewportSize)) publish(state, *next);
    return false;
  }

  bool viewportTap(Arm3DViewState& state, QPointF position, QSizeF size) override {
    const Arm3DViewParams& p = state.params();
    // The negated comparison also turns away a NaN size, and a zero size would divide by zero
    // below.
    if (!p.onJointTap || !state._viewer || state._jointNodes.empty() || !(size.width() > 0 && size.height() > 0)) {
      return false;
    }
    // From widget pixels to the −1..1 range of the camera, with y turned upwards: a tap at (100,
    // 75) in a 400 × 300 view becomes (−0.5, 0.5).
    const platform::scene::Vector2 ndc(float(2 * position.x() / size.width() - 1), float(1 - 2 * position.y() / size.height()));
    const std::optional<int> joint = pickJointAt(*state._viewer->camera(), state._jointNodes, ndc);
    if (!joint) return false;
    p.onJointTap(*joint);
    return true;
  }

  void teardown(Arm3DViewState& state, platform::scene::SceneViewer*) override {
    if (vrMarker_) vrMarker_->removeFromParent();
    if (calibrationMarker_) calibrationMarker_->removeFromParent();
    vrMarker_.reset();
    calibrationMarker_.reset();
    // The listener hears of the withdrawal once: publish empties projection_, so a later teardown
    // or resetBindings skips this.
    if (projection_) publish(state, std::nullopt);
  }

  void resetBindings(Arm3DViewState& state) override {
    if (projection_) publish(state, std::nullopt);
  }

  void dispose(Arm3DViewState& state) override {
    // teardown does not use its viewer argument, so null will do; the markers detach themselves
    // from their parent.
    teardown(state, nullptr);
    subscriptions_.clear();
    vrSideSubscription_.cancel();
  }

 private:
  void listenToVrSide(platform::ProviderContainer& container, const QString& side, std::function<void()> invalidate) {
    // One member holds the pose subscription, so choosing the other hand replaces the former
    // hand's listener instead of adding a second.
    vrSideSubscription_ = container.listen(
        vrLastSentPoseProvider(side).select([](const std::optional<platform::ordered_json>& pose) { return vrFrameInput(pose); }),
        [invalidate](const std::optional<ArmPoseRecord>&) { invalidate(); });
  }

  void publish(Arm3DViewState& state, const std::optional<JointScreenProjection>& projection) {
    // Stored before the callback runs, which gets a pointer into this member: it holds good until
    // the next publish, so a receiver that wants the values later must copy them.
    projection_ = projection;
    const Arm3DViewParams& p = state.params();
    if (p.onJointProjectionChanged) p.onJointProjectionChanged(projection_ ? &*projection_ : nullptr);
  }

  std::shared_ptr<platform::scene::Group> vrMarker_;
  std::shared_ptr<platform::scene::Group> calibrationMarker_;
  std::optional<JointScreenProjection> projection_;
  std::vector<platform::Subscription> subscriptions_;
  platform::Subscription vrSideSubscription_;
};

}  // namespace

std::unique_ptr<Arm3DViewFacet> makeArm3DOverlaysFacet() { return std::make_unique<OverlaysFacet>(); }

}  // namespace core
