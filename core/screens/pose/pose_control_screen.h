#pragma once

// The Cartesian pose control page: the active arm in a 3D scene behind a left panel with the
// end effector's current pose ("当前末端位姿", "同步到目标") and a right panel with the target
// card ("目标位姿控制": absolute or relative, JOINT or CARTESIAN planning, the six axis sliders,
// the trajectory mode with its editor and playback bar) and the read-only speed mode card. The
// page's state (PoseControlScreenState) streams the targets and runs the trajectories.
//
// The shell makes the page only to show it and deletes it when the tab is left; deleting it
// disposes the trajectory executor and releases the manual targets in the background.

#include "core/screens/interactive/interactive_control_widgets.h"
#include "core/screens/pose/pose_control_screen_state.h"
#include "core/widgets/shell/shell_page.h"

#include <QMarginsF>
#include <QPointer>

#include <array>
#include <optional>
#include <utility>

namespace platform {
class ProviderContainer;
}
namespace core {
class Arm3DView;
struct Arm3DViewParams;
class JointValueSlider;
class TrajectoryControls;
class TrajectoryEditor;
}  // namespace core

class ArmControlWorkspace;
class DeviceConfigSwitchRow;
class LumaverilGlassSurface;
class LumaverilLabel;
class LumaverilSegmentedControl;
class QVBoxLayout;

// The workspace sizes of the pose page by width class (wide: at least 1220 wide and 760 high;
// compact: below 980 wide; medium otherwise); the top inset includes the safe-area top.
InteractiveWorkspaceMetrics poseWorkspaceMetrics(const QSizeF& available, double safeAreaTop);

// A slider's value as its row shows it: three decimals and " rad" for a label with "R", else
// " m".
QString poseSliderValueText(const QString& label, double value);
// The range a slider shows: [min(lower, value), max(upper, value)] for a finite value.
std::pair<double, double> poseSliderRange(double lower, double upper, double value);

class PoseControlScreen : public ShellPage {
  Q_OBJECT

 public:
  // On the application's container.
  explicit PoseControlScreen(QWidget* parent = nullptr);
  explicit PoseControlScreen(platform::ProviderContainer& container, QWidget* parent = nullptr);
  ~PoseControlScreen() override;

  core::PoseControlScreenState& state() { return *state_; }
  core::Arm3DView* view() const;
  core::JointValueSlider* slider(int axis) const { return sliders_[static_cast<std::size_t>(axis)]; }
  core::TrajectoryEditor* editor() const;
  core::TrajectoryControls* trajectoryControls() const;
  InteractiveWorkspaceMetrics workspaceMetrics() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void safeAreaChanged() override;

 private:
  void buildWorkspace();
  QWidget* _buildLeftPanel();
  QWidget* _buildTargetCard();
  QWidget* _buildSpeedCard();
  QWidget* _buildSlider(int axis);
  void layoutWorkspace();
  void refresh();
  void syncTrajectoryControls();
  core::Arm3DViewParams viewParams() const;

  platform::ProviderContainer& container_;
  core::PoseControlScreenState* state_ = nullptr;  // a child

  QPointer<ArmControlWorkspace> workspace_;
  QPointer<core::Arm3DView> view_;
  QMarginsF sceneInsets_;
  std::array<LumaverilLabel*, 6> readouts_{};
  QWidget* syncButton_ = nullptr;
  LumaverilSegmentedControl* modeControl_ = nullptr;
  LumaverilSegmentedControl* planningControl_ = nullptr;
  std::array<core::JointValueSlider*, 6> sliders_{};
  std::array<LumaverilLabel*, 6> sliderValues_{};
  DeviceConfigSwitchRow* trajectorySwitch_ = nullptr;
  QVBoxLayout* trajectoryColumn_ = nullptr;
  QPointer<core::TrajectoryEditor> editor_;
  QPointer<core::TrajectoryControls> controls_;
  std::array<QWidget*, 3> speedPills_{};
  std::optional<bool> replayOffered_;  // what the bar's play was last given
};
