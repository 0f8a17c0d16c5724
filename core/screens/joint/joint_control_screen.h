#pragma once

// The joint control page (the shell's "joints" tab): the live 3D arm view over the whole page,
// with the mode-and-safety and motion-profile cards on the right, the joint side bar (or the
// all-axes panel) on the left, and a floating HUD card for the focused joint or tool, joined to
// the joint by a leader line. Its state and every command live in JointControlScreenState.
//
// The page redraws when its state changes, and on joint feedback only when what it shows of it
// changes (jointFeedbackDisplaySignature). The page counts as attached from its creation until
// it is destroyed (the shell makes a page only to show it and deletes it when the tab is left);
// destroying it disposes the state, which lets go of the arm without disabling it.

#include "core/screens/joint/joint_control_screen_state.h"
#include "core/screens/joint/joint_workspace_layout.h"
#include "core/utils/joint_feedback_display.h"
#include "core/utils/joint_hud_placement.h"
#include "core/scene/arm_stage_fit.h"
#include "core/scene/joint_screen_projection.h"
#include "core/widgets/shell/shell_page.h"
#include "platform/async/subscription.h"

#include <QPointer>
#include <QRectF>
#include <QString>

#include <memory>
#include <optional>
#include <set>

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

class CustomEndEffectorCard;
class JointHudPositioner;
class LumaverilLabel;
class QScrollArea;

namespace core {
class Arm3DView;
class ArmCommandCoordinator;
class JointPanel;
class JointFocusLeaderPainter;
struct JointPageModel;
struct JointPageActions;
}  // namespace core

// What the page hands the 3D arm view (model, callbacks, insets, framing, lock rectangle).
struct JointArmViewInputs {
  QString modelAsset;
  std::function<void(std::optional<int>)> onJointTap;
  std::function<void(std::optional<core::JointScreenProjection>)> onJointProjectionChanged;
  std::function<void(std::optional<core::ArmSceneProjection>)> onSceneProjectionChanged;
  QMarginsF overlayInsets;
  bool composeStage = true;  // frame the arm into the space the panels leave free
  std::function<std::optional<QRectF>()> lockRect;
};

class JointControlScreen : public ShellPage {
  Q_OBJECT

 public:
  // On the application's container.
  explicit JointControlScreen(QWidget* parent = nullptr);
  // `liveView` false puts a plain backdrop in the 3D view's place (pages tested without a GPU).
  explicit JointControlScreen(platform::ProviderContainer& container, QWidget* parent = nullptr,
                              bool liveView = true);
  ~JointControlScreen() override;

  core::JointControlScreenState& state() { return *state_; }

  // ---- Coupling with the 3D view -------------------------------------------------------------

  // Stored unless the page is disposing or detached.
  void _onSceneProjectionChanged(std::optional<core::ArmSceneProjection> projection);
  void _onJointProjectionChanged(std::optional<core::JointScreenProjection> projection);
  const std::optional<core::ArmSceneProjection>& sceneProjection() const { return sceneProjection_; }
  const std::optional<core::JointScreenProjection>& jointProjection() const { return jointProjection_; }
  // What the view was last given.
  const JointArmViewInputs& viewInputs() const { return viewInputs_; }
  QWidget* sceneView() const;
  // The live 3D arm view in it, none when the page was made without one.
  core::Arm3DView* armView() const;

  // ---- HUD card ------------------------------------------------------------------------------

  // The keyed element's rectangle in the leader layer's coordinates (the page's when there is
  // no leader layer); none when it is missing, hidden or not laid out. Keys: "joint.view",
  // "joint.motion-profile", "joint.hud", "joint.leader".
  std::optional<QRectF> _rectInLeader(const QString& key) const;
  // A pointer down on the HUD card holds the card where it is until the last one is up.
  void _lockHud(int pointerId);
  void _unlockHud(int pointerId);
  const std::optional<QRectF>& hudLockRect() const { return hudLockRect_; }
  const std::set<int>& hudPointers() const { return hudPointers_; }
  // The dock slot below the right column, ending above the shell's navigation dock.
  const std::optional<QRectF>& hudDockArea() const { return hudDockArea_; }
  // The second slot, below the side bar (none while the side bar is not shown).
  const std::optional<QRectF>& hudSideDockArea() const { return hudSideDockArea_; }
  // The card's last placement (the positioner covers the page), none without a card.
  std::optional<core::JointHudPlacement> hudPlacement() const;
  QWidget* hudCard() const;
  // The focus marks' painter while the leader layer is shown.
  const core::JointFocusLeaderPainter* leaderPainter() const;
  // How often the leader layer has drawn the marks (its paints away from them draw nothing).
  int leaderDrawCount() const;

  // ---- Layout --------------------------------------------------------------------------------

  const core::JointWorkspaceLayout& workspaceLayout() const { return layout_; }
  // How often the page redrew from its state, its providers or feedback.
  int rebuildCount() const { return rebuildCount_; }
  const QString& displaySignature() const { return signature_; }
  // How often the feedback watch formatted the shown feedback since it was last set up (tests).
  int feedbackSignatureFormats() const { return feedbackSignatures_ ? feedbackSignatures_->formats() : 0; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void safeAreaChanged() override;

 private:
  class HudFrame;
  class LeaderLayer;
  class SceneViewSlot;

  void rebuild();
  // The joint values alone (side bar, all-axes tiles, HUD card), after the targets followed the
  // joint feedback: a moving arm does not rebuild the page.
  void refreshJointValues();
  core::JointPageModel model() const;
  core::JointPageActions actions();
  void syncStructure(const core::JointPageModel& model);
  void syncFeedbackWatch(const core::JointPageModel& model);
  void syncCustomCard(bool wanted);
  void layOutPanels();
  void placeHud();
  void measureDockArea();
  void scheduleDockMeasure();
  bool isPageActive() const;
  template <typename T>
  static void retire(QPointer<T>& widget);

  platform::ProviderContainer& container_;
  core::JointControlScreenState* state_ = nullptr;  // a child
  platform::ProviderListener* providers_ = nullptr;
  platform::Subscription feedbackWatch_;
  QString feedbackWatchKey_;
  std::shared_ptr<core::JointFeedbackSignatureMemo> feedbackSignatures_;
  QString signature_;
  int rebuildCount_ = 0;
  bool disposing_ = false;
  bool dockMeasureQueued_ = false;
  std::shared_ptr<core::ArmCommandCoordinator> shownCoordinator_;

  core::JointWorkspaceLayout layout_;
  JointArmViewInputs viewInputs_;
  std::optional<core::ArmSceneProjection> sceneProjection_;
  std::optional<core::JointScreenProjection> jointProjection_;
  std::optional<QRectF> hudLockRect_;
  std::optional<QRectF> hudDockArea_;
  std::optional<QRectF> hudSideDockArea_;
  std::set<int> hudPointers_;

  SceneViewSlot* view_ = nullptr;
  LumaverilLabel* notConnected_ = nullptr;
  QScrollArea* rightColumn_ = nullptr;
  QPointer<core::JointPanel> modeCard_;
  QPointer<core::JointPanel> motionCard_;
  QPointer<core::JointPanel> sideBar_;
  QPointer<core::JointPanel> allAxes_;
  QPointer<core::JointPanel> screwdriverBar_;
  QPointer<JointHudPositioner> positioner_;  // over the whole page while a card shows
  QPointer<HudFrame> hud_;                    // the card's frame, held by the positioner
  QPointer<LeaderLayer> leader_;
  QPointer<CustomEndEffectorCard> customCard_;
  QString motionKey_, sideBarKey_, allAxesKey_, screwdriverKey_, hudKey_;
};
