#pragma once

// What the point-cloud grasp page knows and does, without its widgets: the five input fields,
// the workflow results (health, scan, reconstruction, segmentation, fit), the busy and message
// state, the chosen cluster, and the live picture of the arm's capture runtime. The page moves
// no arm: the capture runtime drives the scan views and the local workstation service computes
// the rest.
//
//   PointCloudGraspScreenState state(container);
//   state.isRouteActive = [page] { return routeStillActive(page); };
//   state.setAttached(true);
//   state.start();                       // listens to the selected arm and its connection
//   state._syncCaptureTarget();          // after the first frame
//   platform::detach(state._runReconstruction());
//   state.dispose();                     // the page is left
//
// Steps run one at a time through _runAction; each captures the workflow generation and writes
// its result only while that generation is still current and the page active (a new service
// address or capture target moves it on). The preview has a generation of its own that only a
// new capture target moves on. Everything runs on the UI event loop; nothing is sent to the arm
// or the service when the page is left (the capture runtime keeps running).

#include "core/models/text_map.h"
#include "core/services/point_cloud_grasp/point_cloud_grasp_models.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace platform {
class ProviderContainer;
}

namespace core {

// The period of the live picture's poll (one request in flight at most).
inline constexpr std::chrono::milliseconds kGraspPreviewPeriod{33};

inline const QString kGraspDefaultServiceUrl = QStringLiteral("http://127.0.0.1:8893");

// The live picture's state: the latest JPEG, the failure to show while there is none, and
// whether a first request is on its way.
struct GraspPreviewFrame {
  std::optional<QByteArray> bytes;
  std::optional<QString> error;
  bool loading = false;
  bool operator==(const GraspPreviewFrame&) const = default;
};

// The arm the live picture and the results belong to. A reconnection of the same arm (a new
// runtime id or state epoch) is a new target.
struct GraspCaptureTarget {
  std::optional<QString> armId;      // the selected map's "arm_id", untrimmed
  std::optional<QString> ip;         // trimmed; none when absent or empty
  std::optional<QString> runtimeId;  // of the live connection of that arm, else none
  std::optional<QString> serial;     // trimmed; none when absent or empty
  std::optional<QString> stateEpoch; // of the live connection of that arm, else none
  bool operator==(const GraspCaptureTarget&) const = default;
};

// The current stage's text for the results present.
QString graspStageText(bool scan, bool reconstruction, bool segmentation, bool fit);
// A session id as the cards show it: "无" when empty, the first 8 characters and "..." when
// longer than 12.
QString graspSessionLabel(const QString& sessionId);

class PointCloudGraspScreenState : public QObject {
  Q_OBJECT

 public:
  // The extensions the model file dialog offers.
  static const QStringList kModelExtensions;
  // x, y and z as minimum/maximum pairs (millimetres); nothing changes them.
  static constexpr std::array<double, 2> kGripperExclusionX{-110, 115};
  static constexpr std::array<double, 2> kGripperExclusionY{10, 100};
  static constexpr std::array<double, 2> kGripperExclusionZ{0, 165};

  explicit PointCloudGraspScreenState(platform::ProviderContainer& container, QObject* parent = nullptr);
  ~PointCloudGraspScreenState() override;

  // ---- Hooks of the page ---------------------------------------------------------------------

  // The page's route is still on its navigation stack (none: always).
  std::function<bool()> isRouteActive;
  // Where the model file dialog is shown.
  std::function<QWidget*()> dialogParent;

  // ---- Life ----------------------------------------------------------------------------------

  // Listens to the selected arm and the active connection; every change syncs the capture target.
  void start();
  void setAttached(bool attached);
  // The page is left: the preview stops and every step still running drops its result.
  void dispose();
  // `_pageActive`: mounted, not disposed, and the route (if any) still on its stack.
  bool _pageActive() const;

  // ---- Fields --------------------------------------------------------------------------------

  const QString& serviceUrlText() const { return serviceUrl_; }
  const QString& captureCountText() const { return captureCount_; }
  const QString& intervalText() const { return interval_; }
  const QString& settleText() const { return settle_; }
  const QString& modelPathText() const { return modelPath_; }
  // Each edit of the service field goes through _handleServiceUrlChanged.
  void setServiceUrlText(const QString& text);
  void setCaptureCountText(const QString& text) { captureCount_ = text; }
  void setIntervalText(const QString& text) { interval_ = text; }
  void setSettleText(const QString& text) { settle_ = text; }
  void setModelPathText(const QString& text);

  // ---- Operations ----------------------------------------------------------------------------

  void _handleServiceUrlChanged();
  void _resetWorkflow();
  void _syncCaptureTarget();
  QCoro::Task<void> _preparePreviewRuntime(QString ip, QString serial, std::int64_t generation);
  QCoro::Task<void> _tickPreviewFrame(QString ip, std::int64_t generation);
  // Runs `step` with the workflow generation it started under; a press while busy is dropped.
  QCoro::Task<void> _runAction(QString message, std::function<QCoro::Task<void>(std::int64_t generation)> step);
  QCoro::Task<void> _refreshHealth();
  // `robot`: the selected-robot map the page was built with.
  QCoro::Task<void> _startScan(TextMap robot);
  QCoro::Task<void> _ensureDeviceCaptureRuntimeReady(std::int64_t generation, QString ip, QString serial);
  QCoro::Task<void> _runReconstruction();
  QCoro::Task<void> _runSegmentation();
  QCoro::Task<void> _pickModelPath();
  QCoro::Task<void> _runPoseFit();
  void selectCluster(std::int64_t rank);
  void setShowArmReference(bool show);
  void setPointerOverScene(bool over);

  // ---- State (read-only for the widgets and tests) -------------------------------------------

  const std::optional<PointCloudGraspServiceHealth>& health() const { return health_; }
  const std::optional<PointCloudScanResult>& scanResult() const { return scanResult_; }
  const std::optional<PointCloudReconstructionResult>& reconstructionResult() const { return reconstructionResult_; }
  const std::optional<PointCloudSegmentationResult>& segmentationResult() const { return segmentationResult_; }
  const std::optional<PointCloudPoseFitResult>& poseFitResult() const { return poseFitResult_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& busyMessage() const { return busyMessage_; }
  const std::optional<QString>& notice() const { return notice_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<std::int64_t>& selectedClusterRank() const { return selectedClusterRank_; }
  const GraspPreviewFrame& previewFrame() const { return previewFrame_; }
  bool previewRequestInFlight() const { return previewRequestInFlight_; }
  bool previewTimerActive() const { return previewTimer_.isActive(); }
  const std::optional<GraspCaptureTarget>& captureTarget() const { return captureTarget_; }
  std::int64_t previewGeneration() const { return previewGeneration_; }
  std::int64_t workflowGeneration() const { return workflowGeneration_; }
  const QString& workflowServiceUrl() const { return workflowServiceUrl_; }
  bool showArmReference() const { return showArmReference_; }
  bool pointerOverScene() const { return pointerOverScene_; }

  // ---- Derived values ------------------------------------------------------------------------

  QString _serviceBaseUrl() const { return serviceUrl_.trimmed(); }
  std::vector<double> _gripperExclusionBoxMm() const;
  bool _workflowCurrent(std::int64_t generation) const;
  bool _previewCurrent(std::int64_t generation) const;
  // The trimmed text as an integer; 8 when it does not read as one.
  static std::int64_t _parseInt(const QString& text);
  // The trimmed text as a finite decimal; `fallback` when it does not read as one.
  static double _parseDouble(const QString& text, double fallback);
  std::optional<QString> _pointCloudScenePath() const;
  std::optional<QString> _pointCloudSceneVersionKey() const;
  std::optional<QString> _highlightedClusterPath() const;
  QString _currentSessionLabel() const;
  // The whole id the label shortens (empty: none); the session tiles give it in their tool tip.
  QString _currentSessionId() const;
  QString _currentStage() const;

 signals:
  // Anything but the live picture changed (the page rebuilds).
  void changed();
  // The live picture changed (only the preview viewport listens).
  void previewFrameChanged();

 private:
  void _rebuild() { emit changed(); }
  void setPreviewFrame(GraspPreviewFrame frame);
  void stopPreview();

  platform::ProviderContainer& container_;
  std::vector<platform::Subscription> subscriptions_;
  bool attached_ = false;
  bool disposed_ = false;

  // Inputs.
  QString serviceUrl_ = kGraspDefaultServiceUrl;
  QString captureCount_ = QStringLiteral("8");
  QString interval_ = QStringLiteral("0.8");
  QString settle_ = QStringLiteral("0.3");
  QString modelPath_;

  // Workflow results.
  std::optional<PointCloudGraspServiceHealth> health_;
  std::optional<PointCloudScanResult> scanResult_;
  std::optional<PointCloudReconstructionResult> reconstructionResult_;
  std::optional<PointCloudSegmentationResult> segmentationResult_;
  std::optional<PointCloudPoseFitResult> poseFitResult_;
  bool busy_ = false;
  std::optional<QString> busyMessage_;
  std::optional<QString> notice_;
  std::optional<QString> error_;
  std::optional<std::int64_t> selectedClusterRank_;

  // Live preview.
  platform::Timer previewTimer_;
  GraspPreviewFrame previewFrame_;
  bool previewRequestInFlight_ = false;
  std::optional<GraspCaptureTarget> captureTarget_;
  std::int64_t previewGeneration_ = 0;
  std::int64_t workflowGeneration_ = 0;
  QString workflowServiceUrl_;

  // Display.
  bool showArmReference_ = true;
  bool pointerOverScene_ = false;
};

}  // namespace core
