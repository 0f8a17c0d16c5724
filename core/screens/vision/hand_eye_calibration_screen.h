#pragma once

// The hand-eye calibration page ("手眼标定"): the function panel pushes it as a route that keeps
// its state. Each opening is one visit with a controller of its own (HandEyeCalibrationController,
// keyed by a target with a new visit token); the page holds no calibration logic. It shows one of
// three bodies under its header: no arm ("请先连接机械臂后再进入手眼标定"), an arm whose end
// camera is configured away, or the full page (status, live picture of the calibration runtime,
// the workflow, samples and result).
//
// The page runs its own picture loop on the calibration runtime (one request at a time, every
// 33 ms), owns the exit protocol (confirmation, the controller's shutdown, handing the end camera
// back to the shared preview, leaving the page), and leaves or blanks itself when the selected
// arm changes under it. A page that goes any other way shuts its visit down from its pop or its
// destruction.

#include "core/models/arm_enums.h"
#include "core/models/text_map.h"
#include "core/services/camera/camera_frame_decoder.h"
#include "core/services/vision/hand_eye_calibration_controller.h"
#include "core/widgets/shell/shell_page.h"
#include "platform/async/durations.h"
#include "platform/async/timer.h"
#include "platform/providers/provider.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

class LumaverilDialogButton;
class LumaverilLabel;
class LumaverilSlider;
class LumaverilComboBox;
class PageNavigator;
class QBoxLayout;
class QScrollArea;
class QVBoxLayout;
class LumaverilThemeTokens;

namespace core {

// The service the page fetches its live frames with (default settings; disposed with the
// provider).
extern const platform::Provider<std::shared_ptr<HandEyeCalibrationService>> handEyeCalibrationPreviewServiceProvider;

// The page's frame poll period.
inline constexpr platform::NamedDuration kHandEyePreviewFrameInterval{"hand_eye.preview_frame", std::chrono::milliseconds(33)};

class HandEyePreviewViewport;

class HandEyeCalibrationScreen : public ShellPage {
  Q_OBJECT

 public:
  enum class Body { disconnected, cameraDisabled, full };

  // The list widths from which the picture and the workflow, and the samples and the result,
  // stand side by side.
  static constexpr int kWorkspaceSideBySideWidth = 1040;
  static constexpr int kResultSideBySideWidth = 1180;

  explicit HandEyeCalibrationScreen(QWidget* parent = nullptr);
  explicit HandEyeCalibrationScreen(platform::ProviderContainer& container, QWidget* parent = nullptr);
  ~HandEyeCalibrationScreen() override;

  Body body() const;
  const std::optional<CalibrationTarget>& target() const { return target_; }
  const std::shared_ptr<HandEyeCalibrationController>& controller() const { return controller_; }
  bool isExiting() const { return exiting_; }
  bool exitShutdownDone() const { return exitShutdownDone_; }
  bool hasLiveFrame() const { return hasLiveFrame_; }
  bool previewLoopRunning() const { return previewTimer_.isActive(); }
  bool previewRequestInFlight() const { return previewRequestInFlight_; }
  double previewBrightness() const { return previewBrightness_; }
  void setPreviewBrightness(double brightness);
  bool workspaceSideBySide() const;
  bool resultSideBySide() const;

  // The exit protocol (header back button and "退出标定").
  QCoro::Task<void> _handleExitCalibration();
  // The selected-robot map still names this visit's arm.
  bool _matchesTarget(const std::optional<TextMap>& selected) const;

  // ---- Texts and looks ----
  static QString _phaseLabel(CalibrationUiPhase phase, const std::optional<CalibrationRuntimeStatus>& runtimeStatus);
  static QColor _phaseColor(CalibrationUiPhase phase, const LumaverilThemeTokens& tokens);
  static QString _phaseHint(CalibrationUiPhase phase);
  static QString _formatBoardLabel(int index, const CalibrationBoardPreset& board);
  static QString _formatProfileLabel(int index, const CalibrationProfile& profile);
  static QString _formatMatrix(const std::vector<std::vector<double>>& matrix);
  // The 4×5 colour matrix of the brightness b, row by row.
  static std::array<double, 20> _brightnessColorMatrix(double brightness);

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void open();
  void onSelectedRobotChanged(const std::optional<TextMap>& selected);
  void startPreviewLoop();
  void tickPreviewFrame();
  void watchRoute();
  void rebuild();
  void rebuildBody();
  void relayout();
  QWidget* buildHeader(bool showExit);
  QWidget* buildDisconnected();
  QWidget* buildCameraDisabled();
  QWidget* buildFull();
  void refreshFull();
  void refreshPicture();
  QString displayName() const;
  void popOrLeave();

  platform::ProviderContainer& container_;
  std::optional<CalibrationTarget> target_;
  std::optional<QString> armId_;
  std::shared_ptr<HandEyeCalibrationController> controller_;
  std::shared_ptr<HandEyeCalibrationService> previewService_;
  platform::ProviderListener* robotSubscription_ = nullptr;
  platform::ProviderListener* providers_ = nullptr;
  CameraConnectionMode cameraMode_;
  platform::Timer previewTimer_;
  std::optional<QByteArray> latestFrame_;
  QImage latestImage_;  // the latest frame, decoded once (on the worker)
  std::vector<QImage> latestScaled_;  // latestImage_ scaled to the picture's size
  // Frames go to the worker here; dropped with the page.
  std::unique_ptr<CameraFrameDecoder> frameDecoder_;
  bool previewRequestInFlight_ = false;
  bool hasLiveFrame_ = false;
  bool exiting_ = false;
  bool exitShutdownDone_ = false;
  double previewBrightness_ = 1.0;
  bool initializeScheduled_ = false;
  std::optional<Body> shownBody_;
  QPointer<PageNavigator> watchedNavigator_;
  bool wasRoute_ = false;

  // Widgets of the shown body (the full body's persistent controls; none in the other bodies).
  QVBoxLayout* outer_ = nullptr;
  QWidget* bodyWidget_ = nullptr;
  LumaverilDialogButton* backButton_ = nullptr;
  LumaverilDialogButton* exitButton_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QBoxLayout* workspaceRow_ = nullptr;
  QBoxLayout* resultRow_ = nullptr;
  QWidget* runtimeDynamic_ = nullptr;
  QWidget* workflowDynamic_ = nullptr;
  QWidget* metricsDynamic_ = nullptr;
  QWidget* samplesDynamic_ = nullptr;
  QWidget* resultDynamic_ = nullptr;
  HandEyePreviewViewport* viewport_ = nullptr;
  LumaverilSlider* brightnessSlider_ = nullptr;
  LumaverilLabel* brightnessValue_ = nullptr;
  LumaverilDialogButton* brightnessReset_ = nullptr;
  LumaverilComboBox* cameraBox_ = nullptr;
  LumaverilComboBox* profileBox_ = nullptr;
  LumaverilComboBox* boardBox_ = nullptr;
  LumaverilDialogButton* startButton_ = nullptr;
  LumaverilDialogButton* restartButton_ = nullptr;
  LumaverilDialogButton* solveButton_ = nullptr;
  LumaverilDialogButton* applyButton_ = nullptr;
  LumaverilDialogButton* rollbackButton_ = nullptr;
};

}  // namespace core
