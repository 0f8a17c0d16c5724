#pragma once

// The point-cloud grasp page ("视觉抓取"), a route the function panel pushes: a header bar over a
// list of six cards — the intro card with the workflow hints, the busy line, the last notice
// and error; the local workstation service (address, health check, Open3D, session, stage); the
// scan (selected arm, live capture picture, frame count, interval, settle time, the gallery of
// scan views); the workflow buttons with the model file and the cluster choice; the point-cloud
// 3D view with the scene, the chosen cluster and the fit frame; and the result summary. Its state
// and every operation live in PointCloudGraspScreenState; the widgets are refreshed from it on
// each change, and only the live picture listens to the picture's own changes.
//
// Component keys: "grasp.back", "grasp.list", "grasp.notice", "grasp.error", "grasp.busy",
// "grasp.service-url", "grasp.check-service", "grasp.health-pill", "grasp.tile.open3d",
// "grasp.tile.session", "grasp.tile.stage", "grasp.health-message", "grasp.robot",
// "grasp.runtime", "grasp.preview", "grasp.count", "grasp.interval", "grasp.settle", "grasp.scan",
// "grasp.gallery", "grasp.gallery.<captureIndex>", "grasp.reconstruct", "grasp.segment",
// "grasp.fit", "grasp.model-path", "grasp.pick-model", "grasp.cluster", "grasp.view-caption",
// "grasp.arm-reference", "grasp.scene", "grasp.metric.<label>", "grasp.results".

#include "core/screens/point_cloud_grasp/point_cloud_grasp_screen_state.h"
#include "core/widgets/camera/fitted_camera_frame.h"
#include "core/widgets/shell/shell_page.h"
#include "platform/async/durations.h"

#include <QImage>
#include <QPointer>

#include <memory>

class LumaverilComboBox;
class LumaverilDialogButton;
class LumaverilInsetBox;
class LumaverilLabel;
class LumaverilParagraph;
class LumaverilStatusPill;
class QAbstractButton;
class QBoxLayout;
class QHBoxLayout;
class QLayout;
class QLineEdit;
class QNetworkAccessManager;
class QScrollArea;
class QVBoxLayout;

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

namespace core {
class PointCloudSceneView;
}

class GraspPreviewViewport;

class PointCloudGraspScreen : public ShellPage {
  Q_OBJECT

 public:
  // The model row puts the field and the button side by side from this card width on.
  static constexpr int kModelRowSideBySideWidth = 480;
  static constexpr int kPreviewHeight = 230;
  static constexpr int kGalleryHeight = 128;
  static constexpr int kGalleryTileWidth = 164;
  static constexpr int kSceneHeight = 360;
  // Each limit of a gallery picture's request (head, gap between chunks, whole body).
  static constexpr platform::NamedDuration kGalleryPictureTimeout{"grasp.gallery.picture", std::chrono::seconds(8)};

  // On the application's container.
  explicit PointCloudGraspScreen(QWidget* parent = nullptr);
  // `liveView` false leaves the 3D view out (a plain panel in its place).
  explicit PointCloudGraspScreen(platform::ProviderContainer& container, QWidget* parent = nullptr,
                                 bool liveView = true);
  ~PointCloudGraspScreen() override;

  core::PointCloudGraspScreenState& state() { return *state_; }
  core::PointCloudSceneView* sceneView() const;
  GraspPreviewViewport* previewViewport() const { return preview_; }
  // How often the page refreshed from its state (the live picture does not count).
  int refreshCount() const { return refreshCount_; }
  bool modelRowSideBySide() const;
  // The list scrolls (false while the pointer is over the 3D view).
  bool listScrolls() const;
  // The gallery's picture address of one capture.
  static QString galleryPictureUrl(const QString& serviceText, const QString& sessionId, std::int64_t captureIndex);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildIntroCard();
  QWidget* buildServiceCard();
  QWidget* buildScanCard();
  QWidget* buildWorkflowCard();
  QWidget* buildVisualizationCard();
  QWidget* buildResultCard();
  void refresh();
  void refreshGallery();
  void refreshClusters();
  void refreshResults();
  void refreshTiles();
  std::optional<core::TextMap> selectedRobot() const;

  platform::ProviderContainer& container_;
  core::PointCloudGraspScreenState* state_ = nullptr;  // a child
  platform::ProviderListener* listener_ = nullptr;
  std::shared_ptr<QNetworkAccessManager> galleryClient_;
  bool liveView_ = true;
  bool firstShown_ = false;
  int refreshCount_ = 0;
  int pullDelta_ = 0;

  QScrollArea* list_ = nullptr;
  // Intro card.
  QWidget* busyBox_ = nullptr;
  LumaverilLabel* busyText_ = nullptr;
  LumaverilInsetBox* noticeBox_ = nullptr;
  LumaverilParagraph* noticeText_ = nullptr;
  LumaverilInsetBox* errorBox_ = nullptr;
  LumaverilParagraph* errorText_ = nullptr;
  // Service card.
  QLineEdit* serviceField_ = nullptr;
  LumaverilDialogButton* checkButton_ = nullptr;
  LumaverilStatusPill* healthPill_ = nullptr;
  QWidget* healthTiles_ = nullptr;
  QHBoxLayout* healthTilesRow_ = nullptr;
  QVBoxLayout* healthMessageRow_ = nullptr;
  QString tilesShown_;
  // Scan card.
  LumaverilLabel* robotText_ = nullptr;
  QWidget* runtimeTileHolder_ = nullptr;
  QHBoxLayout* runtimeTileRow_ = nullptr;
  GraspPreviewViewport* preview_ = nullptr;
  QLineEdit* countField_ = nullptr;
  QLineEdit* intervalField_ = nullptr;
  QLineEdit* settleField_ = nullptr;
  LumaverilDialogButton* scanButton_ = nullptr;
  QWidget* scanSummary_ = nullptr;
  QLayout* scanTilesRow_ = nullptr;
  QScrollArea* gallery_ = nullptr;
  QString galleryShown_;
  // Workflow card.
  LumaverilDialogButton* reconstructButton_ = nullptr;
  LumaverilDialogButton* segmentButton_ = nullptr;
  LumaverilDialogButton* fitButton_ = nullptr;
  QWidget* modelRow_ = nullptr;
  QBoxLayout* modelRowLayout_ = nullptr;
  QLineEdit* modelField_ = nullptr;
  LumaverilDialogButton* pickButton_ = nullptr;
  LumaverilComboBox* clusterBox_ = nullptr;
  QString clustersShown_;
  // Visualization card.
  LumaverilLabel* viewCaption_ = nullptr;
  QAbstractButton* armChip_ = nullptr;
  QWidget* sceneHolder_ = nullptr;
  QPointer<core::PointCloudSceneView> scene_;
  QWidget* metrics_ = nullptr;
  QLayout* metricsRow_ = nullptr;
  // Result card.
  QVBoxLayout* resultsColumn_ = nullptr;
  QString resultsShown_;
};

// The live picture of the capture runtime: the whole JPEG fitted into the panel, else a spinner or an
// iris icon over the first text that applies; a badge at the top left. It alone follows the
// state's picture.
class GraspPreviewViewport : public QWidget {
  Q_OBJECT

 public:
  GraspPreviewViewport(core::PointCloudGraspScreenState& state, QWidget* parent = nullptr);

  // Whether a selected-robot map exists (from the page's refresh).
  void setHasRobot(bool hasRobot);
  QString centerText() const;
  QString badgeText() const;
  bool showsSpinner() const;
  bool showsPicture() const { return !image_.isNull(); }
  // Pictures decoded (on the worker) and shown so far.
  int picturesShown() const { return pictures_; }
  // Where the last paint put the picture (empty when it drew none).
  QRect frameRect() const { return frame_.lastRect(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void onFrame();

  core::PointCloudGraspScreenState& state_;
  QWidget* spinner_ = nullptr;
  QImage image_;
  std::vector<QImage> scaled_;  // image_ scaled to this view's size by the decoder
  FittedCameraFrame frame_;
  std::shared_ptr<core::CameraFrameArea> frameArea_ = std::make_shared<core::CameraFrameArea>();
  // Frames go to the worker here; dropped with the view.
  std::unique_ptr<core::CameraFrameDecoder> decoder_;
  QByteArray shownBytes_;
  bool hasRobot_ = false;
  int pictures_ = 0;
};
