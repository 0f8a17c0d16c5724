#pragma once

// The joint page's cards: mode and safety, motion profile, the side bar, the all-axes panel,
// the joint and tool HUD cards and the compact screwdriver bar. Each card is built once for a
// structure (which joint, which tool, which geometry) and refreshed in place from a JointPageModel,
// so that a slider keeps its drag while the page redraws.

#include "core/models/arm_enums.h"
#include "core/models/motor_state.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"

#include <QString>

#include <array>
#include <functional>
#include <optional>

class LumaverilLabel;
class LumaverilSectionLabel;
class QGridLayout;
class QVBoxLayout;

namespace core {

class JointPageButton;
class JointSegmentRow;
class JointValueSlider;

// What the cards show, taken from the page state at one rebuild.
struct JointPageModel {
  std::array<double, 6> targets{};
  JointStates joints;
  double gripperPercent = 0.5;
  double screwdriverSpeed = 2.0;     // the speed forward and reverse send (clamped to the maximum)
  double screwdriverSliderSpeed = 2.0;  // `_screwdriverSpeed` as stored
  double screwdriverMaxVelocity = 6.0;
  std::optional<int> focus;
  bool zeroGravity = false;
  bool sendingEnabled = true;
  bool armEnabled = false;
  bool armActive = false;
  bool transitionBusy = false;
  bool releasing = false;
  bool stopDisablePending = false;  // the arm's stop-and-disable waits for its confirmation
  bool canEnable = false;
  bool canAct = false;
  bool controlsUnlocked = false;
  bool poseMoveRunning = false;  // the page's zero or initial move runs: joint and gripper input wait
  bool initialAvailable = false;
  bool showAllAxes = false;
  bool customEndEffector = false;
  bool gripperFitted = false;
  bool screwdriverFitted = false;
  bool armModelV3 = false;
  ArmControlMode controlMode = ArmControlMode::dynamic;
  QString speedMode = QStringLiteral("normal");
  bool desktop = true;  // two tile columns in the all-axes panel

  bool normalInput() const { return controlsUnlocked && !zeroGravity && !poseMoveRunning; }
};

// What the cards call.
struct JointPageActions {
  std::function<void()> enableOrRelease;
  std::function<void()> normalMode;
  std::function<void()> zeroGravity;
  std::function<void()> togglePause;
  std::function<void()> zeroPose;
  std::function<void()> initialPose;
  std::function<void(ArmControlMode)> setControlMode;
  std::function<void(const QString&)> setSpeedMode;
  std::function<void(bool)> setAllAxesExpanded;
  std::function<void(std::optional<int>)> selectJoint;
  // A joint slider: drag start (from the HUD card the focus stays), each change, drag end.
  std::function<void(int joint, bool fromHud)> jointDragStart;
  std::function<void(int joint, double value)> jointChanged;
  std::function<void()> jointDragEnd;
  std::function<void(int joint, double delta)> nudge;
  std::function<void(double opening)> gripperChanged;
  std::function<void(double speed)> screwdriverSpeedChanged;
  std::function<void()> screwdriverForward;
  std::function<void()> screwdriverReverse;
  std::function<void()> screwdriverStop;
};

// Texts of the cards.
QString jointName(int joint);
// "+0.40" / "-0.40": a sign for values >= 0 (a negative one carries its own).
QString signedTarget(double value, int digits);

// A card of the page: refreshed in place from the model.
class JointPanel : public LumaverilGlassSurface {
  Q_OBJECT

 public:
  explicit JointPanel(const QString& key, QWidget* parent = nullptr);
  virtual void refresh(const JointPageModel& model) = 0;
};

JointPanel* buildModeSafetyCard(const JointPageActions& actions);
JointPanel* buildMotionProfileCard(const JointPageModel& model, const JointPageActions& actions);
JointPanel* buildJointSideBar(const JointPageModel& model, const JointPageActions& actions);
// `customCard` (may be null) stands below the grid.
JointPanel* buildAllAxesPanel(const JointPageModel& model, const JointPageActions& actions, QWidget* customCard);
JointPanel* buildJointHudCard(int joint, bool stepperBelowSlider, const JointPageActions& actions);
JointPanel* buildToolHudCard(const JointPageModel& model, const JointPageActions& actions);
JointPanel* buildScrewdriverBar(const JointPageActions& actions);

}  // namespace core
