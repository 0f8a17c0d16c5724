#pragma once

// The interactive (gizmo) page: the active arm in a 3D scene behind a left panel with the
// end-effector coordinates and a right panel with the page's controls (enable / release, the
// translate and rotate gizmo modes, the move back to the initial pose). The gizmo in the scene
// streams its targets itself; the page's state (InteractiveControlScreenState) decides when it
// may drive the arm and sends the page's own commands.
//
// Without a command coordinator for the active arm the page is only the text "未连接机器人".
// The page counts as attached from its creation until it is destroyed (the shell makes a page
// only to show it and deletes it when the tab is left); destroying it releases the page's owner
// and leaves the arm as it is.

#include "core/screens/interactive/interactive_control_screen_state.h"
#include "core/screens/interactive/interactive_control_widgets.h"
#include "core/widgets/shell/shell_page.h"
#include "platform/async/subscription.h"

#include <QMarginsF>
#include <QPointer>

#include <array>

namespace platform {
class ProviderContainer;
}
namespace core {
class Arm3DView;
struct Arm3DViewParams;
}  // namespace core

class ArmControlWorkspace;
class InteractiveActionButton;
class LumaverilGlassSurface;
class LumaverilLabel;
class LumaverilParagraph;
class LumaverilPulseDot;

class InteractiveControlScreen : public ShellPage {
  Q_OBJECT

 public:
  // On the application's container.
  explicit InteractiveControlScreen(QWidget* parent = nullptr);
  explicit InteractiveControlScreen(platform::ProviderContainer& container, QWidget* parent = nullptr);
  ~InteractiveControlScreen() override;

  core::InteractiveControlScreenState& state() { return *state_; }
  // The embedded 3D view (none while no arm is connected).
  core::Arm3DView* view() const;
  // The sizes handed to the workspace for the page's present size.
  InteractiveWorkspaceMetrics workspaceMetrics() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void safeAreaChanged() override;

 private:
  void syncBody();
  void buildWorkspace();
  void layoutWorkspace();
  void refresh();
  // The 3D view: its gizmo shown, allowed to drive the arm exactly while motion is allowed, the arm
  // fitted into the stage between the panels; handed on whenever one of these changes.
  core::Arm3DViewParams viewParams() const;
  void syncView();
  // A mode button of the given mode ("translate" or "rotate").
  InteractiveActionButton* _buildModeButton(const QString& mode, const QString& label);

  platform::ProviderContainer& container_;
  core::InteractiveControlScreenState* state_ = nullptr;  // a child
  platform::Subscription coordinatorWatch_;

  QPointer<QWidget> disconnected_;
  QPointer<ArmControlWorkspace> workspace_;
  QPointer<core::Arm3DView> view_;
  QMarginsF sceneInsets_;
  LumaverilGlassSurface* leftPanel_ = nullptr;
  LumaverilGlassSurface* rightPanel_ = nullptr;
  LumaverilPulseDot* dot_ = nullptr;
  std::array<LumaverilLabel*, 6> values_{};
  std::array<LumaverilLabel*, 3> units_{};
  LumaverilParagraph* hint_ = nullptr;
  LumaverilLabel* enabledText_ = nullptr;
  InteractiveActionButton* enableButton_ = nullptr;
  LumaverilParagraph* statusLine_ = nullptr;
  InteractiveActionButton* translateButton_ = nullptr;
  InteractiveActionButton* rotateButton_ = nullptr;
  InteractiveActionButton* initialButton_ = nullptr;
  LumaverilParagraph* missingInitialLine_ = nullptr;
  bool shownEnabled_ = false;
};
