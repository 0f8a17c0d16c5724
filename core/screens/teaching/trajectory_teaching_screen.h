#pragma once

// The trajectory teaching page (the shell's teaching tab, or a route the block page pushes): the
// live 3D arm behind a left panel with the recording and replay controls and a right panel with
// the trajectory library. Its state and every command live in TrajectoryTeachingScreenState.
//
// Size classes from the page's width W and height H: wide when W >= 1220 and H >= 760, compact
// when W < 980, else normal. The page counts as attached from its creation until it is
// destroyed; destroying it disposes the state (a recording's gravity operation is stopped, a
// replay cancelled, both owners released, in the background).

#include "core/screens/teaching/trajectory_teaching_screen_state.h"
#include "core/widgets/shell/shell_page.h"

#include <QMarginsF>
#include <QPointer>

#include <vector>

namespace platform {
class ProviderContainer;
}
namespace core {
class Arm3DView;
}

class ArmControlWorkspace;
class LumaverilDotMatrixClock;
class LumaverilGlassSurface;
class LumaverilLabel;
class LumaverilParagraph;
class LumaverilSlider;
class QAbstractButton;
class QVBoxLayout;
class TeachingActionButton;
class LumaverilSwitch;

enum class TeachingSizeClass { compact, normal, wide };

// The page's metrics for one size.
struct TeachingWorkspaceMetrics {
  TeachingSizeClass sizeClass = TeachingSizeClass::normal;
  double leftPanelWidth = 268;
  double rightPanelWidth = 268;
  double margin = 16;
  double topInset = 14;
  double bottomInset = 94;
  double libraryMinHeight = 300;
  double libraryMaxHeight = 300;
};
TeachingWorkspaceMetrics teachingWorkspaceMetrics(QSizeF size, double windowTopPadding);

class TrajectoryTeachingScreen : public ShellPage {
  Q_OBJECT

 public:
  // On the application's container.
  explicit TrajectoryTeachingScreen(QWidget* parent = nullptr);
  // `liveView` false puts a plain backdrop in the 3D view's place.
  explicit TrajectoryTeachingScreen(platform::ProviderContainer& container, QWidget* parent = nullptr,
                                    bool liveView = true);
  ~TrajectoryTeachingScreen() override;

  core::TrajectoryTeachingScreenState& state() { return *state_; }
  core::Arm3DView* view() const;
  TeachingWorkspaceMetrics workspaceMetrics() const;
  // The save dialog is open.
  bool saveDialogOpen() const { return saveDialogOpen_; }
  // The question before leaving with an unsaved recording is open (until its answer is taken).
  bool leavePromptOpen() const { return leavePromptOpen_; }

  // ---- Page operations -------------------------------------------------------------------------
  QAbstractButton* _buildHeaderToolButton(const QString& key, const QString& label, std::function<void()> action);
  void _showShortSnackBar(const QString& message, int durationMs);
  QCoro::Task<void> _showSaveTrajectoryDialog();
  // The back chevron: pops the page, after asking when a recording is not saved
  // ("teaching.unsaved-leave").
  QCoro::Task<void> _leavePage();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void safeAreaChanged() override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildWorkspace(bool liveView);
  void layoutWorkspace();
  void refresh();
  void rebuildLibrary();
  // The clock's dots 4.5 apart 1.8, scaled down so that the clock fits the left panel.
  void fitClock();

  platform::ProviderContainer& container_;
  core::TrajectoryTeachingScreenState* state_ = nullptr;  // a child
  bool leavePromptOpen_ = false;
  bool saveDialogOpen_ = false;

  QPointer<ArmControlWorkspace> workspace_;
  QPointer<core::Arm3DView> view_;
  QMarginsF sceneInsets_;
  LumaverilGlassSurface* leftPanel_ = nullptr;
  LumaverilGlassSurface* rightPanel_ = nullptr;
  QAbstractButton* back_ = nullptr;
  QAbstractButton* saveRecordingButton_ = nullptr;
  LumaverilLabel* badge_ = nullptr;
  LumaverilDotMatrixClock* clock_ = nullptr;
  QVBoxLayout* leftColumn_ = nullptr;
  double clockScale_ = 1.0;
  TeachingActionButton* recordButton_ = nullptr;
  TeachingActionButton* replayButton_ = nullptr;
  LumaverilParagraph* replayHint_ = nullptr;
  LumaverilParagraph* gravityNotice_ = nullptr;
  LumaverilLabel* speedValue_ = nullptr;
  LumaverilSlider* speedSlider_ = nullptr;
  LumaverilSwitch* loopSwitch_ = nullptr;
  QWidget* libraryList_ = nullptr;
  QVBoxLayout* libraryRows_ = nullptr;
  QString libraryShown_;  // what the rows show (names, sizes, selection), to rebuild only on change
};
