#pragma once

// The global status bar that connected pages carry at their top: one glass bar with the active
// arm's summaries (device, connection, developer tools, network latency, speed mode, end
// camera), the active-arm selector when two arms are connected, the tour's guide button, the
// theme toggle, the desktop update button and the disconnect button.
//
// The bar reads the providers itself (one derived model of everything but the camera, and the
// camera chip's own selection of the preview state, so that preview frames rebuild only that
// chip); the shell hands it its actions and what only the shell knows (window width, camera
// tab, whether a manual update check runs).

#include "core/models/arm_enums.h"
#include "core/providers/robot_latency_provider.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "platform/providers/provider.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class LumaverilSlidingPillToggle;
class ShellIconButton;
class ShellTappable;
class StatusSummaryChip;

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

namespace core {
struct CameraPreviewOverlayState;
struct CameraPreviewViewState;
}  // namespace core

// The value of one summary and its tooltip.
struct ShellSummary {
  QString value;
  QString tooltip;
  bool operator==(const ShellSummary&) const = default;
};

// Connection: with frames arriving the rate ("9.5 Hz", "30 Hz") and "连接：已连接 · 9.5Hz",
// else the status text and "连接：" + it.
ShellSummary connectionSummary(const QString& statusText, double rateHz);
// Network latency: "未检测" without a measurement; the level below 1 ms; else "23 ms" with the
// tooltip "网络：" + level + " · 23ms".
ShellSummary latencySummary(const std::optional<core::RobotLatency>& latency);
// Speed mode: "sport" "运动", "safe" "安全", anything else "普通"; tooltip "速度模式：" + value.
ShellSummary speedModeSummary(const QString& mode);

// What the camera chip reads of the preview: its selection of the preview state (a frame
// counts as frozen when it is more than 2 s old on the wall clock at `nowMicros`).
struct CameraChipPreview {
  bool paused = false;
  bool starting = false;
  bool hasFrame = false;
  bool frozen = false;
  bool requestInFlight = false;
  QString statusMessage;

  static CameraChipPreview of(const core::CameraPreviewViewState& state, qint64 nowMicros);
  bool operator==(const CameraChipPreview&) const = default;
};
// The camera chip: paused, preparing, frozen, the state of a preview without frames (by its
// status message), or where the live picture is shown; tooltip "末端画面：" + value.
ShellSummary cameraSummary(bool cameraTabSelected, const core::CameraPreviewOverlayState& overlay,
                           const CameraChipPreview& preview);

// The device name's maximum width: narrow windows (below 1220) 40 % of the width within 140 …
// 320, wide ones 18 % within 140 … 220.
double deviceNameMaxWidth(int windowWidth);

// One segment of the active-arm selector: an arm by arm id, or a slot.
struct ActiveArmSegment {
  QString label;
  QString trouble;  // the arm's link stale or lost: its status label ("状态超时", "未连接"), else empty
  std::optional<QString> armId;
  std::optional<core::ArmSlot> slot;
  bool selected = false;
  bool operator==(const ActiveArmSegment&) const = default;
};

// Everything of the bar but the camera chip, derived from the providers.
struct GlobalStatusBarModel {
  QString serial;             // the active connection's, else the selected-robot map's
  QString controllerAddress;  // likewise
  QString displayName;  // the active arm's, told apart from another connected arm of its name
  std::optional<core::RobotLatency> latency;  // none without an address
  bool developerMode = false;  // the serial's stored configuration has developer mode on
  QString statusText;
  double rateHz = 0;
  QString speedMode;
  // Empty unless two arms are connected; an arm whose name the other shares is labelled apart.
  std::vector<ActiveArmSegment> segments;
  bool severalArms = false;
  int disconnectCount = 0;  // the connected arms (by arm id or side), else 1 with a selected robot, else 0
  bool dark = false;
  bool operator==(const GlobalStatusBarModel&) const = default;
};
extern const platform::Provider<GlobalStatusBarModel> globalStatusBarModelProvider;

// What the bar's controls do.
struct ControlAppStatusBarActions {
  std::function<void(core::ArmSlot)> setActiveArmSlot;
  std::function<void(const QString&)> setActiveArmId;
  std::function<void()> showDeviceInfo;
  std::function<void()> showAdminTools;
  std::function<void()> showLatencyInfo;
  std::function<void()> checkForUpdate;
  std::function<void()> disconnect;  // the disconnect button (confirmation, then disconnect)
};

// What only the shell knows.
struct ControlAppStatusBarShellState {
  int windowWidth = 1200;
  bool hasCameraTab = false;
  bool cameraTabSelected = false;
  bool updateCheckRunning = false;
  bool operator==(const ControlAppStatusBarShellState&) const = default;
};

class ControlAppStatusBar : public LumaverilGlassSurface {
  Q_OBJECT

 public:
  // Two rows below this available width; the brand logo from kBrandWidth on.
  static constexpr int kTwoRowWidth = 640;
  static constexpr int kBrandWidth = 880;

  ControlAppStatusBar(platform::ProviderContainer& container, ControlAppStatusBarActions actions,
                      QWidget* parent = nullptr);

  void setShellState(const ControlAppStatusBarShellState& state);
  const ControlAppStatusBarShellState& shellState() const { return shell_; }
  void setAvailableWidth(int width);
  bool isTwoRows() const { return twoRows_; }
  // The tour's guide button, placed before the theme toggle (the bar owns it from then on).
  void setGuideButton(QWidget* button);

  const GlobalStatusBarModel& model() const { return model_; }
  StatusSummaryChip* deviceChip() const { return device_; }
  StatusSummaryChip* connectionChip() const { return connection_; }
  StatusSummaryChip* developerChip() const { return developer_; }
  StatusSummaryChip* networkChip() const { return network_; }
  StatusSummaryChip* speedChip() const { return speed_; }
  StatusSummaryChip* cameraChip() const { return camera_; }
  QWidget* chipStrip() const { return chipStrip_; }
  QWidget* armSelector() const { return selector_; }
  LumaverilSlidingPillToggle* themeToggle() const { return themeToggle_; }
  ShellIconButton* updateButton() const { return updateButton_; }
  ShellTappable* disconnectButton() const { return disconnect_; }
  QWidget* brand() const { return brand_; }
  // How often the camera chip was brought up to date (tests: frames rebuild only that chip).
  int cameraChipSyncCount() const { return cameraSyncs_; }
  int modelSyncCount() const { return modelSyncs_; }

 private:
  void applyModel(const GlobalStatusBarModel& model);
  void syncCamera();
  void syncSelector();
  void arrange();

  platform::ProviderContainer& container_;
  ControlAppStatusBarActions actions_;
  platform::ProviderListener* providers_ = nullptr;
  GlobalStatusBarModel model_;
  ControlAppStatusBarShellState shell_;
  bool twoRows_ = false;
  bool brandShown_ = true;
  bool arranged_ = false;
  int cameraSyncs_ = 0;
  int modelSyncs_ = 0;

  QWidget* content_ = nullptr;
  QWidget* brand_ = nullptr;
  QWidget* chipStrip_ = nullptr;
  QWidget* controls_ = nullptr;
  QWidget* selector_ = nullptr;
  QWidget* selectorGap_ = nullptr;
  QPointer<QWidget> guideButton_;
  StatusSummaryChip* device_ = nullptr;
  StatusSummaryChip* connection_ = nullptr;
  StatusSummaryChip* developer_ = nullptr;
  StatusSummaryChip* network_ = nullptr;
  StatusSummaryChip* speed_ = nullptr;
  StatusSummaryChip* camera_ = nullptr;
  LumaverilSlidingPillToggle* themeToggle_ = nullptr;
  ShellIconButton* updateButton_ = nullptr;
  ShellTappable* disconnect_ = nullptr;
};
