#pragma once

// The embeddable 3D view of what the workstation service reconstructed: the scene cloud, the
// highlighted cluster, the aligned workpiece model, labelled coordinate frames (with optional
// ghost grippers) and, on request, a translucent model of the arm posed from the live joint and
// gripper states. It renders on demand through the scene renderer, frames the camera on the
// content, keeps the content clear of its own panels and of the page's glass panels over it, and
// drops every load result that arrives after its inputs moved on.
//
//   PointCloudSceneViewParams params;
//   params.scenePath = scene.plyPath;
//   params.versionKey = scene.version;
//   params.clusterPath = selected.plyPath;
//   params.fitMatrix = fit.matrix;
//   params.showArmModel = true;
//   auto* view = new PointCloudSceneView(params, page);
//   view->setParams(next);         // each rebuild of the page passes its inputs again
//
// The widget is the component; PointCloudSceneViewState holds the rest (renderer host, clouds,
// frames, arm model, flags). The renderer host is created by the first layout that happens while
// a scene path exists and lives until the view goes. Everything runs on the UI event loop; only
// PLY decoding runs on background workers.

#include "core/scene/point_cloud_scene_content.h"
#include "core/scene/point_cloud_scene_frames.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SceneViewport;

namespace platform {
class MethodChannel;
class ProviderContainer;
}  // namespace platform

namespace core {

class PointCloudSceneViewState;

// The inputs of one build of the view (a new set with every rebuild of the caller).
struct PointCloudSceneViewParams {
  // PLY of the reconstructed scene; empty after trimming: nothing to show.
  std::optional<QString> scenePath;
  // The content generation: a change reloads every cloud even when the paths stay the same.
  std::optional<QString> versionKey;
  // PLY of the highlighted cluster.
  std::optional<QString> clusterPath;
  // PLY of the workpiece model aligned to the scene.
  std::optional<QString> alignedModelPath;
  // The fitted transform (robot base frame), drawn as the frame "拟合坐标系".
  std::optional<PoseMatrixRows> fitMatrix;
  // Labelled frames to draw.
  std::vector<SceneFrameOverlay> overlayFrames;
  // Draw the arm model (posed from the live joint states) and include it in the framing.
  bool showArmModel = false;

  // Of our own, for tests and tools:
  // The file to open for a logical arm model path (default: the compiled-in asset).
  std::function<QString(const QString& logicalPath)> modelFile;
  // The GPU texture channel (default: the in-process bridge).
  std::shared_ptr<platform::MethodChannel> channel;
  // The container the view reads (default: the application's).
  platform::ProviderContainer* container = nullptr;
};

// One line of the legend: a colour chip and its label.
struct PointCloudLegendEntry {
  QString label;
  std::uint32_t color = 0;  // ARGB
  bool operator==(const PointCloudLegendEntry&) const = default;
};

class PointCloudSceneView : public QWidget {
  Q_OBJECT

 public:
  explicit PointCloudSceneView(PointCloudSceneViewParams params, QWidget* parent = nullptr);
  ~PointCloudSceneView() override;

  const PointCloudSceneViewParams& params() const noexcept { return params_; }
  // The caller rebuilt with these inputs.
  void setParams(PointCloudSceneViewParams params);

  PointCloudSceneViewState& state() noexcept { return *state_; }

  // Keys of the view's parts.
  static inline const QString kPlaceholderKey = QStringLiteral("point-cloud.placeholder");
  static inline const QString kPlaceholderMessageKey = QStringLiteral("point-cloud.placeholder.message");
  static inline const QString kLegendKey = QStringLiteral("point-cloud.legend");
  static inline const QString kLegendHeaderKey = QStringLiteral("point-cloud.legend.header");
  static inline const QString kLegendChipKey = QStringLiteral("point-cloud.legend.chip");
  static inline const QString kHintKey = QStringLiteral("point-cloud.hint");
  static inline const QString kLoadingBadgeKey = QStringLiteral("point-cloud.loading");

  static inline const QString kNoSceneMessage = QStringLiteral("重建后在此显示 3D 点云。");
  static inline const QString kHostLoadingMessage = QStringLiteral("点云 3D 视图加载中...");

  // What the view shows right now: the placeholder's text ("" when the scene shows), whether it
  // is an error, and the legend.
  QString placeholderText() const;
  bool placeholderIsError() const;
  bool legendExpanded() const;
  // The cloud that could not be loaded for the present inputs, with what the view shows for it;
  // none while they load and once they loaded.
  const std::optional<PointCloudLoadFailure>& loadFailure() const;

 signals:
  // loadFailure() changed.
  void loadFailureChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class PointCloudSceneViewState;
  // The placeholder instead of everything else (a message, or an error in the danger colour).
  void showPlaceholder(const QString& message, bool isError);
  // The scene: the host's display (laid out at `size`, clipped to the view), the legend and hint
  // panels and, while loading, the badge.
  void showScene(QWidget* display, QSizeF size, const std::vector<PointCloudLegendEntry>& legend, bool loading);
  void layoutParts();

  PointCloudSceneViewParams params_;
  std::unique_ptr<PointCloudSceneViewState> state_;
  QWidget* content_ = nullptr;  // in the scene viewport; parent of the scene's parts
  SceneViewport* viewport_ = nullptr;
  QWidget* hostClip_ = nullptr;  // clips the display to the view
  QPointer<QWidget> display_;
  QSizeF displaySize_;
  QPointer<QWidget> placeholder_;
  QString placeholderMessage_;
  bool placeholderIsError_ = false;
  std::optional<bool> placeholderDark_;
  class LegendPanel* legend_ = nullptr;
  QWidget* legendObstacle_ = nullptr;
  QWidget* hintObstacle_ = nullptr;
  QWidget* badge_ = nullptr;
};

}  // namespace core
