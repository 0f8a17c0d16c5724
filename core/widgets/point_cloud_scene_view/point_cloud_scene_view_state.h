#pragma once

// The state of one PointCloudSceneView: its renderer host and render state, the three clouds
// with the sources they were loaded from, the coordinate frames, the arm model and the flags of
// the view's life.
//
// Sources (all on the UI event loop):
//   point_cloud_scene_view.cpp         the widget: placeholder, panels, legend, badge
//   point_cloud_scene_view_state.cpp   build, renderer host, scene sync, reloads, framing,
//                                      render hook, resizes, disposal
//   point_cloud_scene_view_arm.cpp     coordinate frames and the arm model
//
// Fields are public so that tests can look at the state; only the view's sources write them.

#include "core/scene/arm_stage_fit.h"
#include "core/scene/point_cloud_scene_content.h"
#include "core/scene/point_cloud_scene_frames.h"
#include "core/scene/scene_render_state.h"
#include "core/utils/arm_model_assets.h"
#include "core/widgets/arm_3d/arm_3d_model_binding.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "platform/async/subscription.h"
#include "platform/scene/bounds.h"
#include "platform/scene/scene_math.h"
#include "platform/scene/scene_viewer.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

namespace platform::scene {
class Group;
class OrbitControls;
class PerspectiveCamera;
class Points;
class SceneNode;
}  // namespace platform::scene

namespace core {

class LinuxArmViewer;

// The scene inputs of the view: a key whose new value equals the stored one asks for nothing.
enum class PointSceneInput { deviceMount, devicePixelRatio, armPose };

// The pose the arm model is drawn in.
struct PointCloudArmPose {
  double mountAngle = 0;
  SceneJointAngles joints;
  double jawTravel = 0;
  bool operator==(const PointCloudArmPose&) const = default;
};

// The view's renderer host: a viewer on the process's chain of 3D views that knows whether its
// initialisation runs and whether a dispose was asked for meanwhile.
// - initialise() sets the viewer up unless a dispose was asked for first; a dispose asked for
//   while it runs is carried out when it ends, successfully or not (a failure is passed on).
// - dispose() releases the viewer's GL work inside its chain (once), or defers that to the end
//   of a running initialisation.
class PointCloudViewer : public std::enable_shared_from_this<PointCloudViewer> {
 public:
  static std::shared_ptr<PointCloudViewer> create(platform::scene::SceneViewer::Options options);
  PointCloudViewer(const PointCloudViewer&) = delete;
  PointCloudViewer& operator=(const PointCloudViewer&) = delete;

  LinuxArmViewer& viewer() const noexcept { return *viewer_; }
  const std::shared_ptr<LinuxArmViewer>& viewerPtr() const noexcept { return viewer_; }

  QCoro::Task<void> initialise();
  void dispose();

  bool initialising() const noexcept { return initialising_; }
  bool disposeRequested() const noexcept { return disposeRequested_; }
  // Set up, not closing and not disposed.
  bool ready() const;
  // Whether the viewer's set-up ran (a dispose asked for before it keeps it from running).
  bool setupStarted() const noexcept { return setupStarted_; }

 private:
  explicit PointCloudViewer(std::shared_ptr<LinuxArmViewer> viewer) : viewer_(std::move(viewer)) {}
  static QCoro::Task<void> initialiseKeepingAlive(std::shared_ptr<PointCloudViewer> self);
  void closeNow();

  std::shared_ptr<LinuxArmViewer> viewer_;
  bool initialising_ = false;
  bool disposeRequested_ = false;
  bool closed_ = false;
  bool setupStarted_ = false;
};

class PointCloudSceneViewState : public QObject {
  Q_OBJECT

 public:
  PointCloudSceneViewState(PointCloudSceneView* view, platform::ProviderContainer& container);
  ~PointCloudSceneViewState() override;

  // ---- build and layout (point_cloud_scene_view_state.cpp) ----
  void initState();
  // Runs build on the next turn (several requests: once).
  void scheduleBuild();
  bool buildScheduled() const noexcept { return buildScheduled_; }
  void build();
  // The layout builder: the renderer host for the view's size and which parts show.
  void layoutPass();
  void dispose();
  bool mounted() const;
  const PointCloudSceneViewParams& params() const;
  platform::ProviderContainer& container() const noexcept { return *container_; }
  std::optional<PointCloudInput> _cloudInput() const;
  // The legend: the clouds shown and every effective frame with a valid matrix.
  std::vector<PointCloudLegendEntry> legendEntries() const;
  // Stores the rectangles of the panels over the view (its coordinates); the framing refits.
  void setSceneObstacles(std::vector<QRectF> obstacles);

  // ---- renderer host ----
  void _createViewer(QSizeF size);
  QCoro::Task<void> _setupScene(platform::scene::SceneViewer& viewer);
  bool _isCurrentScene(const PointCloudViewer* host) const;
  bool _hostReady() const;
  void _scheduleSceneSync();
  void _syncSceneInputs();
  void _scheduleRendererResize(QSizeF size, bool force = false);
  void _wakeRenderer();
  void _requestRedraw();
  void _configureOrbitControls();
  void _disposeOrbitControls();
  QCoro::Task<void> renderHook(std::shared_ptr<PointCloudViewer> host, double delta);
  // Keeps the projected content inside the part of the view the panels leave free; true when the
  // fit changed this frame.
  bool _updateSceneFraming(platform::scene::PerspectiveCamera& camera, double delta);

  // ---- clouds ----
  // Loads every source of `input` that is not loaded yet (see the .cpp for the rules).
  static QCoro::Task<void> _reloadPointCloudContent(QPointer<PointCloudSceneViewState> self,
                                                    std::shared_ptr<PointCloudViewer> host, PointCloudInput input);
  // One cloud's points: at most `maxPoints` of the file's (0: all), colours linear where the
  // style shows them, values released once the renderer has them.
  static QCoro::Task<std::shared_ptr<platform::scene::Points>> _loadPointCloud(QString path, PointCloudStyle style,
                                                                               std::int64_t maxPoints = 0);
  // The most points of one cloud that a frame draws on a renderer that shades on the processor.
  // (llvmpipe draws some 250,000 points in a frame's time budget of the UI loop; a cloud's
  // points far outnumber the view's pixels long before that.)
  static constexpr std::int64_t kSoftwareCloudPoints = 250'000;
  // What a cloud is loaded with on `host`: kSoftwareCloudPoints on a software rasteriser, else all.
  static std::int64_t _cloudPointLimit(const PointCloudViewer& host);
  // Points of the scene cloud that the next frame draws.
  std::uint64_t scenePointsInScene() const;
  // The clouds' box (scene, cluster, aligned model); none without the scene cloud.
  std::optional<PointCloudBounds> _cloudBounds() const;
  // The box of what the camera frames: the clouds, the frames drawn over them and, while shown,
  // the arm near them (armBoxNearContent); none without the scene cloud.
  std::optional<PointCloudBounds> _effectiveBounds() const;
  // Where what the camera frames is: the clouds' samples, the points of the frames and the
  // corners of the arm's box near them (none without the scene cloud).
  std::vector<platform::scene::Vector3> _framingPoints() const;
  // Places the camera on `bounds`' centre, close enough for the framing points to fill the
  // renderer's present aspect.
  void _frameCamera(const PointCloudBounds& bounds);
  // _frameCamera on the present _effectiveBounds, when the scene cloud is there.
  void _reframe();
  void _disposeClouds();

  // ---- frames and arm model (point_cloud_scene_view_arm.cpp) ----
  std::vector<SceneFrameOverlay> _effectiveOverlayFrames() const;
  void _updateOverlayFrames(bool force = false, std::optional<double> maxDimension = std::nullopt);
  void _applyOverlayFrames(double maxDimension);
  void _disposeOverlayFrames();
  void _syncArmModelConfiguration(const std::shared_ptr<PointCloudViewer>& host);
  std::optional<QString> _armModelConfigKey(const DeviceConfig& config) const;
  static QCoro::Task<void> _loadArmModel(QPointer<PointCloudSceneViewState> self, std::shared_ptr<PointCloudViewer> host,
                                         QString assetPath, std::optional<GripperVisualSpec> spec, QString key);
  void _installArmModel(platform::scene::SceneViewer& viewer, std::shared_ptr<platform::scene::SceneNode> root,
                        const QString& assetPath, const std::optional<GripperVisualSpec>& spec);
  void _applyArmModelPose(bool force = false);
  void _updateArmPhysicalBounds();
  void _disposeArmModel();

  // ---- what the view is ----
  QPointer<PointCloudSceneView> view_;
  platform::scene::PerspectiveCamera* camera() const;
  platform::scene::Scene* scene() const;

  // ---- renderer host and render state ----
  std::shared_ptr<PointCloudViewer> _viewer;
  std::shared_ptr<SceneRenderState> _sceneRender;
  std::shared_ptr<platform::scene::OrbitControls> _orbitControls;
  QPointer<QWidget> _orbitListener;  // the input area the controls are bound to
  platform::Subscription _orbitEvents;
  std::optional<QString> _setupErrorText;  // the host could not be set up
  QSizeF _creationSize;

  // ---- clouds ----
  struct CloudSlot {
    std::shared_ptr<platform::scene::Points> points;
    std::optional<PointCloudSourceKey> source;
    // Some of its points (framingSample), taken when it was loaded.
    std::vector<platform::scene::Vector3> sample;
  };
  std::array<CloudSlot, 3> _clouds;  // scene, cluster, aligned model
  CloudSlot& cloud(PointCloudSource slot) { return _clouds[std::size_t(slot)]; }
  const CloudSlot& cloud(PointCloudSource slot) const { return _clouds[std::size_t(slot)]; }
  std::optional<PointCloudInput> _lastCloudInput;
  std::optional<QString> _pointCloudError;  // the text of _loadFailure
  std::optional<PointCloudLoadFailure> _loadFailure;
  // Sets both; the view tells its listeners when the failure changed.
  void _setLoadFailure(std::optional<PointCloudLoadFailure> failure);
  std::optional<QString> _armModelError;

  // ---- flags ----
  bool _reloadInFlight = false;
  bool _loadingBadge = false;
  bool _sceneSyncScheduled = false;
  bool _rendererResizeScheduled = false;
  bool _renderingActive = false;
  bool _tickerEnabled = true;
  bool _userInteracting = false;
  bool _framingAnimating = false;
  bool _orbitMoving = false;
  bool _recenterOnNextFit = true;
  bool _legendExpanded = false;
  bool _disposed = false;

  std::optional<QSizeF> _lastRendererSize;
  std::optional<QSizeF> _pendingRendererSize;
  std::optional<platform::scene::Vector3> _orbitTarget;
  std::vector<QRectF> _obstacles;
  ArmProjectionFit _fit;

  // ---- coordinate frames ----
  std::vector<std::shared_ptr<platform::scene::Group>> _overlayGroups;
  std::optional<QString> _overlayKey;

  // ---- arm model ----
  std::shared_ptr<platform::scene::SceneNode> _armModel;
  ArmJointNodes _armJointNodes;
  platform::scene::SceneNode* _leftJaw = nullptr;
  platform::scene::SceneNode* _rightJaw = nullptr;
  std::optional<platform::scene::Vector3> _leftJawRest, _rightJawRest;
  std::optional<GripperVisualSpec> _boundGripperSpec;
  std::optional<platform::scene::Box3> _armPhysicalBounds;
  std::optional<QString> _armModelKey;
  bool _armLoadInFlight = false;

  // Counters for tests and diagnostics: renders submitted by the hook, cloud files loaded (in
  // order), arm model loads started, camera framings.
  std::uint64_t renderCount = 0;
  // Points of the scene cloud in the last frame drawn.
  std::uint64_t drawnScenePoints = 0;
  std::vector<QString> loadedCloudPaths;
  int armModelLoads = 0;
  int cameraFramings = 0;

 private:
  void subscribeInputs();
  void scheduleAfterFrame(std::function<void()> callback);

  platform::ProviderContainer* container_;
  platform::ProviderListener* listener_ = nullptr;
  bool buildScheduled_ = false;
};

}  // namespace core
