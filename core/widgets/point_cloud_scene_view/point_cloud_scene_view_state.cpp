// The point-cloud view's life: build and layout, the renderer host and its set-up, the scene sync
// that starts reloads, the reload of the three clouds with its currency tests, bounds and camera
// framing, the render hook that draws only on demand, the framing around the panels, orbit
// controls, renderer resizes and disposal.

#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"

#include "core/communication/io_errors.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/providers/provider_listener.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/lights.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/orbit_controls.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/rasteriser_memory.h"
#include "platform/scene/scene_helpers.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_renderer.h"
#include "platform/text/text_form.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"

#include <QDebug>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace core {

using platform::scene::Color;
using platform::scene::PerspectiveCamera;
using platform::scene::Points;
using platform::scene::SceneViewer;
using platform::scene::Vector3;

namespace {

// The free stage keeps this far from the view's edges (logical pixels).
constexpr double kStageInset = 12;

constexpr std::array<PointCloudSource, 3> kSlots{PointCloudSource::scene, PointCloudSource::cluster,
                                                 PointCloudSource::alignedModel};

void disposePoints(const std::shared_ptr<Points>& points) {
  if (!points) return;
  points->removeFromParent();
  if (points->geometry) points->geometry->dispose();
  if (points->material) points->material->dispose();
}

platform::scene::Box3 geometryBox(const Points& points) {
  if (!points.geometry) return {};
  if (!points.geometry->boundingBox) points.geometry->computeBoundingBox();
  return *points.geometry->boundingBox;
}

}  // namespace

// ---- renderer host ----

std::shared_ptr<PointCloudViewer> PointCloudViewer::create(SceneViewer::Options options) {
  return std::shared_ptr<PointCloudViewer>(new PointCloudViewer(LinuxArmViewer::create(std::move(options))));
}

bool PointCloudViewer::ready() const {
  return !closed_ && !viewer_->closing() && !viewer_->disposed() && viewer_->mounted() && viewer_->renderer();
}

QCoro::Task<void> PointCloudViewer::initialise() { return initialiseKeepingAlive(shared_from_this()); }

QCoro::Task<void> PointCloudViewer::initialiseKeepingAlive(std::shared_ptr<PointCloudViewer> self) {
  if (self->disposeRequested_ || self->initialising_) co_return;
  self->initialising_ = true;
  self->setupStarted_ = true;
  std::exception_ptr failure;
  try {
    co_await self->viewer_->setup();
  } catch (...) {
    failure = std::current_exception();
  }
  self->initialising_ = false;
  if (self->disposeRequested_) self->closeNow();
  if (failure) std::rethrow_exception(failure);
}

void PointCloudViewer::dispose() {
  disposeRequested_ = true;
  if (initialising_) return;  // carried out when the initialisation ends
  closeNow();
}

void PointCloudViewer::closeNow() {
  if (closed_) return;
  closed_ = true;
  stopObsoleteArmScene(*viewer_);
  // Released inside the viewer's chain with its context current; nobody waits for it.
  platform::detach(viewer_->closeGraphics(), QStringLiteral("point cloud view graphics cleanup"));
}

// ---- state ----

PointCloudSceneViewState::PointCloudSceneViewState(PointCloudSceneView* view, platform::ProviderContainer& container)
    : QObject(nullptr), view_(view), container_(&container) {}

PointCloudSceneViewState::~PointCloudSceneViewState() {
  // Nothing of this widget answers a provider any more: what follows may start provider waves.
  if (listener_) listener_->clear();
}

const PointCloudSceneViewParams& PointCloudSceneViewState::params() const {
  static const PointCloudSceneViewParams none;
  return view_ ? view_->params() : none;
}

bool PointCloudSceneViewState::mounted() const { return !_disposed && view_; }

PerspectiveCamera* PointCloudSceneViewState::camera() const {
  return _viewer ? _viewer->viewer().camera().get() : nullptr;
}

platform::scene::Scene* PointCloudSceneViewState::scene() const {
  return _viewer ? _viewer->viewer().scene().get() : nullptr;
}

std::optional<PointCloudInput> PointCloudSceneViewState::_cloudInput() const {
  const PointCloudSceneViewParams& p = params();
  return pointCloudInput(p.scenePath, p.versionKey, p.clusterPath, p.alignedModelPath);
}

std::vector<PointCloudLegendEntry> PointCloudSceneViewState::legendEntries() const {
  std::vector<PointCloudLegendEntry> entries{{QStringLiteral("Base 点云"), 0xFF7DD3FC}};
  const std::optional<PointCloudInput> input = _cloudInput();
  if (params().showArmModel) entries.push_back({QStringLiteral("机械臂模型"), 0xFF374151});
  if (input && input->cluster) entries.push_back({QStringLiteral("选中聚类"), 0xFFF59E0B});
  if (input && input->alignedModel) entries.push_back({QStringLiteral("工件模型"), 0xFF34D399});
  for (const SceneFrameOverlay& frame : _effectiveOverlayFrames()) {
    if (isValidPoseMatrix(frame.poseMatrix)) entries.push_back({frame.label, frame.color});
  }
  return entries;
}

void PointCloudSceneViewState::initState() { subscribeInputs(); }

void PointCloudSceneViewState::subscribeInputs() {
  listener_ = new platform::ProviderListener(this);
  QPointer<PointCloudSceneViewState> self(this);
  // The device configuration: mount, arm model asset and gripper.
  listener_->listen(*container_, deviceConfigProvider, [self](const DeviceConfig&) {
    if (self) self->scheduleBuild();
  });
  // The six joint positions and the gripper's opening move an installed arm model: a change asks
  // for a redraw, and the render hook poses the model.
  listener_->listen(*container_, activeJointStatesProvider.select([](const JointStates& states) {
    return sceneJointAngles(states);
  }), [self](const SceneJointAngles&) {
    if (self && self->mounted() && self->params().showArmModel && self->_armModel) self->_requestRedraw();
  });
  listener_->listen(*container_, activeGripperStateProvider.select([](const std::optional<MotorState>& gripper) {
    return gripper ? std::optional<double>(gripper->position) : std::nullopt;
  }), [self](const std::optional<double>&) {
    if (self && self->mounted() && self->params().showArmModel && self->_boundGripperSpec) self->_requestRedraw();
  });
}

void PointCloudSceneViewState::scheduleBuild() {
  if (buildScheduled_ || _disposed) return;
  buildScheduled_ = true;
  QPointer<PointCloudSceneViewState> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->buildScheduled_ = false;
    if (self->mounted()) self->build();
  });
}

void PointCloudSceneViewState::scheduleAfterFrame(std::function<void()> callback) {
  QPointer<PointCloudSceneViewState> self(this);
  platform::scene::FrameScheduler::instance().addPostFrameCallback([self, callback = std::move(callback)] {
    if (self) callback();
  });
}

void PointCloudSceneViewState::_requestRedraw() {
  if (!_sceneRender) {
    QPointer<PointCloudSceneViewState> self(this);
    _sceneRender = std::make_shared<SceneRenderState>([self] {
      if (self) self->_wakeRenderer();
    });
  }
  _sceneRender->invalidate();
}

void PointCloudSceneViewState::build() {
  if (!mounted()) return;
  if (!_sceneRender) _requestRedraw();
  // 1. The mount turns the arm model.
  const DeviceConfig config = container_->read(deviceConfigProvider);
  _sceneRender->updateInput(PointSceneInput::deviceMount, armMountVisualPoseForDeviceConfig(config).rotationX);
  // 3. The view ticks only while it is shown (not in a hidden tab).
  _tickerEnabled = view_->isVisible();
  // 4.
  _sceneRender->updateInput(PointSceneInput::devicePixelRatio, view_->devicePixelRatioF());
  // 5.
  if (_hostReady()) _scheduleSceneSync();
  // 6.–8.
  layoutPass();
}

void PointCloudSceneViewState::layoutPass() {
  if (!mounted()) return;
  if (!_cloudInput()) {
    view_->showPlaceholder(PointCloudSceneView::kNoSceneMessage, false);
    return;
  }
  const QSizeF size(std::max(view_->width(), 64), std::max(view_->height(), 64));
  if (!_viewer) {
    _createViewer(size);
  } else if (_hostReady()) {
    _scheduleRendererResize(size);
  }
  const std::optional<QString> error = _pointCloudError ? _pointCloudError
                                       : _armModelError ? _armModelError
                                                        : _setupErrorText;
  if (error) {
    view_->showPlaceholder(*error, true);
    return;
  }
  view_->showScene(_viewer->viewer().display(), size, legendEntries(), _loadingBadge);
}

void PointCloudSceneViewState::_setLoadFailure(std::optional<PointCloudLoadFailure> failure) {
  _pointCloudError = failure ? std::optional<QString>(failure->text) : std::nullopt;
  if (failure == _loadFailure) return;
  _loadFailure = std::move(failure);
  if (view_) emit view_->loadFailureChanged();
}

void PointCloudSceneViewState::setSceneObstacles(std::vector<QRectF> obstacles) {
  _obstacles = std::move(obstacles);
  _recenterOnNextFit = true;
  _requestRedraw();
}

// ---- renderer host ----

bool PointCloudSceneViewState::_isCurrentScene(const PointCloudViewer* host) const {
  return mounted() && host && host == _viewer.get() && !host->viewer().closing();
}

bool PointCloudSceneViewState::_hostReady() const { return _viewer && _viewer->ready(); }

void PointCloudSceneViewState::_createViewer(QSizeF size) {
  _rendererResizeScheduled = false;
  _lastRendererSize.reset();
  _pendingRendererSize.reset();
  _setupErrorText.reset();
  _creationSize = size;
  if (!_sceneRender) _requestRedraw();

  QPointer<PointCloudSceneViewState> self(this);
  auto weakHost = std::make_shared<std::weak_ptr<PointCloudViewer>>();
  SceneViewer::Options options;
  options.size = QSize(int(size.width()), int(size.height()));
  options.antialias = true;
  // On a renderer that shades on the processor, the economical path: four samples a pixel of a
  // cloud's points cost more than the rest of the frame.
  options.renderPath = platform::scene::RenderPath::automatic;
  options.clearColor = Color::fromHex(0x020617);
  options.loadingDisplay = buildArm3DStatusPlaceholder(PointCloudSceneView::kHostLoadingMessage, false);
  options.channel = params().channel;
  options.setup = [self, weakHost](SceneViewer& viewer) -> QCoro::Task<void> {
    auto host = weakHost->lock();
    if (!self || !host || !self->_isCurrentScene(host.get())) return []() -> QCoro::Task<void> { co_return; }();
    return self->_setupScene(viewer);
  };
  options.onSetupComplete = [self, weakHost] {
    auto host = weakHost->lock();
    if (!host) return;
    if (!self || !self->_isCurrentScene(host.get())) {
      stopObsoleteArmScene(host->viewer());
      return;
    }
    self->_scheduleRendererResize(self->_creationSize, true);
    self->scheduleBuild();
    self->_syncSceneInputs();
  };
  std::shared_ptr<PointCloudViewer> host = PointCloudViewer::create(std::move(options));
  *weakHost = host;
  host->viewer().setRenderHook([self, weakHost](platform::scene::Scene&, PerspectiveCamera&,
                                                tessel_angle::TesselAngleTexture&, double delta) -> QCoro::Task<void> {
    auto host = weakHost->lock();
    if (!self || !host) return []() -> QCoro::Task<void> { co_return; }();
    return self->renderHook(host, delta > 0 ? delta : 1.0 / 60);
  });
  _viewer = host;

  SceneViewer& viewer = host->viewer();
  viewer.scene()->background = Color::fromHex(0x020617);
  PerspectiveCamera& camera = *viewer.camera();
  camera.fov = 50;
  camera.aspect = 1;
  camera.near = 0.01f;
  camera.far = 1000;
  camera.position = {0.55f, 0.42f, -0.55f};
  camera.lookAt({0, 0, 0});
  camera.updateMatrixWorld(true);
  camera.updateProjectionMatrix();

  // The host initialises on the next turn (its display is in the view by then).
  QTimer::singleShot(0, this, [self, weakHost] {
    auto host = weakHost->lock();
    if (!self || !host || !self->_isCurrentScene(host.get())) return;
    platform::detach([self, host]() -> QCoro::Task<void> {
      try {
        co_await host->initialise();
      } catch (...) {
        // No GPU context, no texture: the view says so instead of loading forever.
        const QString text = platform::errorText(std::current_exception());
        qWarning().noquote() << "PointCloudSceneView: 3D view setup failed:" << text;
        if (self && self->_isCurrentScene(host.get())) {
          self->_setupErrorText = QStringLiteral("3D 视图初始化失败: ") + text;
          self->scheduleBuild();
        }
      }
    }, QStringLiteral("point cloud view setup"));
  });
}

QCoro::Task<void> PointCloudSceneViewState::_setupScene(SceneViewer& viewer) {
  platform::scene::Scene& scene = *viewer.scene();
  scene.add(std::make_shared<platform::scene::AmbientLight>(Color(1, 1, 1), 1.35f));
  auto key = std::make_shared<platform::scene::DirectionalLight>(Color(1, 1, 1), 1.2f);
  key->position = {1.5f, 2.2f, 1.5f};
  scene.add(key);
  auto fill = std::make_shared<platform::scene::DirectionalLight>(Color(1, 1, 1), 0.6f);
  fill->position = {-1.6f, 1.2f, -0.9f};
  scene.add(fill);
  // The robot base plane: a 1.2 m grid of 0.05 m cells, and the base axes.
  scene.add(platform::scene::makeGridLines(1.2f, 24, Color::fromHex(0x1E293B), Color::fromHex(0x0F172A)));
  scene.add(platform::scene::makeAxesMarker(0.12f));
  // On a renderer that shades on the processor, the memory that a frame of a whole cloud draws
  // in is taken from the system off the UI loop while the cloud loads; otherwise the cloud's
  // first frame takes it page by page (rasteriser_memory.h).
  if (viewer.renderer() && viewer.renderer()->softwareRasteriser()) {
    platform::detach(platform::scene::readyRasteriserMemory(std::size_t(kSoftwareCloudPoints) *
                                                            platform::scene::kRasteriserBytesPerPoint),
                     QStringLiteral("point cloud view rasteriser memory"));
  }
  // The programs of the first frame, then those of the clouds' styles, each on a turn of its own
  // before that frame: on a software rasteriser the process's first program takes 30–75 ms, and
  // with the first frame's drawing it held the loop over 100 ms. A program that does not build
  // fails the set-up, which the view shows.
  QPointer<PointCloudSceneViewState> self(this);
  const auto stillSettingUp = [&] {
    return self && self->_viewer && &self->_viewer->viewer() == &viewer && !self->_viewer->disposeRequested() &&
           !self->_viewer->viewer().closing() && !viewer.disposed() && viewer.renderer() && viewer.texture() &&
           !viewer.gpu().closed();
  };
  co_await platform::nextTurn();
  if (!stillSettingUp()) co_return;
  viewer.gpu().activateTexture(*viewer.texture());
  viewer.renderer()->prepare(scene, *viewer.camera());
  co_await platform::nextTurn();
  if (!stillSettingUp()) co_return;
  viewer.gpu().activateTexture(*viewer.texture());
  // A point of each style, with and without file colours, in this scene (its lights are part of
  // the programs); they and their buffers go before the next frame.
  std::vector<std::shared_ptr<Points>> styles;
  for (PointCloudSource slot : kSlots) {
    for (const bool colours : {false, true}) {
      auto geometry = std::make_shared<platform::scene::MeshGeometry>();
      geometry->setAttribute(QStringLiteral("position"), platform::scene::BufferAttribute::fromValues({0, 0, 0}, 3));
      if (colours) {
        geometry->setAttribute(QStringLiteral("color"), platform::scene::BufferAttribute::fromValues({1, 1, 1}, 3));
      }
      styles.push_back(makePointCloudPoints(LoadedPlyPointCloud{geometry, colours, true, 1}, pointCloudStyle(slot)));
      scene.add(styles.back());
    }
  }
  try {
    viewer.renderer()->prepare(scene, *viewer.camera());
  } catch (...) {
    for (const auto& points : styles) disposePoints(points);
    throw;
  }
  for (const auto& points : styles) disposePoints(points);
}

// ---- scene sync ----

void PointCloudSceneViewState::_scheduleSceneSync() {
  if (_sceneSyncScheduled) return;
  _sceneSyncScheduled = true;
  scheduleAfterFrame([this] {
    _sceneSyncScheduled = false;
    if (_viewer && _isCurrentScene(_viewer.get())) _syncSceneInputs();
  });
}

void PointCloudSceneViewState::_syncSceneInputs() {
  const std::shared_ptr<PointCloudViewer> host = _viewer;
  if (!host || !_isCurrentScene(host.get())) return;
  // 1. Orbit controls on the host's present input area.
  const std::optional<PointCloudInput> input = _cloudInput();
  QWidget* listener = host->viewer().display();
  if (listener != _orbitListener.data() || (_orbitControls && !_orbitListener)) {
    _disposeOrbitControls();
    if (input && listener) _configureOrbitControls();
  }
  // 2. Nothing to show: everything goes.
  if (!input) {
    _renderingActive = false;
    if (auto* ticker = host->viewer().ticker()) ticker->stop();
    _lastCloudInput.reset();
    _armModelKey.reset();
    _loadingBadge = false;
    _setLoadFailure(std::nullopt);
    _armModelError.reset();
    _disposeClouds();
    _disposeOverlayFrames();
    _disposeArmModel();
    return;
  }
  // 3. A changed input starts a reload (one at a time); otherwise the frames follow their key.
  if (!_reloadInFlight && input != _lastCloudInput) {
    _lastCloudInput = input;
    platform::detach(_reloadPointCloudContent(QPointer<PointCloudSceneViewState>(this), host, *input),
                     QStringLiteral("point cloud reload"));
  } else if (!_loadingBadge) {
    _updateOverlayFrames();
  }
  // 4.
  _syncArmModelConfiguration(host);
  // 5. Rendering runs while the view is shown and no error stands in for it.
  const bool shouldRender = _tickerEnabled && !_pointCloudError && !_armModelError;
  if (shouldRender != _renderingActive) {
    _renderingActive = shouldRender;
    if (shouldRender) {
      _requestRedraw();
    } else if (auto* ticker = host->viewer().ticker()) {
      ticker->stop();
    }
  }
}

// ---- clouds ----

void PointCloudSceneViewState::_disposeClouds() {
  for (CloudSlot& slot : _clouds) {
    disposePoints(slot.points);
    slot.points.reset();
    slot.source.reset();
  }
}

std::int64_t PointCloudSceneViewState::_cloudPointLimit(const PointCloudViewer& host) {
  SceneViewer& viewer = host.viewer();
  platform::scene::SceneRenderer* renderer = viewer.renderer();
  if (!renderer || !viewer.texture() || viewer.gpu().closed()) return 0;
  // The renderer asks its own context what it runs on.
  viewer.gpu().activateTexture(*viewer.texture());
  return renderer->softwareRasteriser() ? kSoftwareCloudPoints : 0;
}

QCoro::Task<std::shared_ptr<Points>> PointCloudSceneViewState::_loadPointCloud(QString path, PointCloudStyle style,
                                                                               std::int64_t maxPoints) {
  if (!QFileInfo::exists(path)) throw FileSystemException(QStringLiteral("点云文件不存在"), path);
  const PlyPointCloudLoader loader;
  // The worker gives the colours as the renderer takes them and keeps no more points than a
  // frame can draw: the UI loop copies nothing and never walks the points.
  const LoadedPlyPointCloud cloud =
      co_await loader.fromFile(path, {.linearColors = style.fileColors, .maxPoints = maxPoints});
  std::shared_ptr<Points> points = makePointCloudPoints(cloud, style);
  // Once uploaded only GL needs the values (bounds come with the geometry).
  if (points->geometry) {
    for (const auto& [name, attribute] : points->geometry->attributes()) attribute->releaseAfterUpload = true;
  }
  co_return points;
}

QCoro::Task<void> PointCloudSceneViewState::_reloadPointCloudContent(QPointer<PointCloudSceneViewState> self,
                                                                     std::shared_ptr<PointCloudViewer> host,
                                                                     PointCloudInput input) {
  if (!self) co_return;
  // 1.
  self->_reloadInFlight = true;
  self->_loadingBadge = true;
  self->_setLoadFailure(std::nullopt);
  self->scheduleBuild();
  // 2. What the input no longer has (or has from another file or generation) goes.
  for (PointCloudSource slot : kSlots) {
    CloudSlot& loaded = self->cloud(slot);
    if (loaded.points && loaded.source != input.source(slot)) {
      disposePoints(loaded.points);
      loaded.points.reset();
      self->_requestRedraw();
    }
    if (!loaded.points) loaded.source.reset();
  }
  // 3. Currency: the host is still the view's, this input is still the last taken and still
  //    what the view shows. Slot: as much as that, but only this slot's source must still be
  //    wanted (a freshly loaded cloud that the next input keeps is kept).
  auto hostCurrent = [&] { return self && self->_isCurrentScene(host.get()) && self->_lastCloudInput == input; };
  auto current = [&] { return hostCurrent() && self->_cloudInput() == input; };
  auto slotWanted = [&](PointCloudSource slot) {
    if (!hostCurrent()) return false;
    const std::optional<PointCloudInput> present = self->_cloudInput();
    return present && present->source(slot) == input.source(slot);
  };
  // The source being loaded, for a failure's words.
  std::optional<std::pair<PointCloudSource, PointCloudSourceKey>> loading;
  try {
    bool finished = false;
    for (PointCloudSource slot : kSlots) {
      // 5.–6. A later source is loaded only while the whole input is still current.
      if (slot != PointCloudSource::scene && !current()) {
        finished = true;
        break;
      }
      const std::optional<PointCloudSourceKey> source = input.source(slot);
      if (!source || self->cloud(slot).points) continue;
      // 4. Load, then keep it only when its slot still wants it.
      self->loadedCloudPaths.push_back(source->path);
      loading.emplace(slot, *source);
      std::shared_ptr<Points> points =
          co_await _loadPointCloud(source->path, pointCloudStyle(slot), _cloudPointLimit(*host));
      loading.reset();
      if (!slotWanted(slot)) {
        // A late cloud is freed here, on the UI loop, without being shown.
        disposePoints(points);
        finished = true;
        break;
      }
      // A sample of where its points are, for the framing (taken before GL has the values).
      std::vector<Vector3> sample;
      if (const auto* position = points->geometry ? points->geometry->attribute(QStringLiteral("position")) : nullptr) {
        sample = framingSample(position->values());
      }
      self->scene()->add(points);
      self->cloud(slot) = CloudSlot{points, source, std::move(sample)};
      self->_requestRedraw();
    }
    // 7. Every completed reload frames the content again.
    if (!finished && current()) {
      if (const std::optional<PointCloudBounds> bounds = self->_cloudBounds()) {
        self->_updateOverlayFrames(true, bounds->maxDimension);
        self->_reframe();
      }
    }
  } catch (...) {
    // 8. The clouds already added stay; a superseded load's failure is dropped.
    if (current() && loading) {
      const std::exception_ptr error = std::current_exception();
      qWarning().noquote() << "PointCloudSceneView: cannot load" << loading->second.path << platform::errorText(error);
      self->_setLoadFailure(PointCloudLoadFailure{
          loading->first, loading->second, pointCloudLoadFailureText(loading->first, loading->second.path, error)});
    } else if (current()) {
      // Not a load (the scene refused a cloud): said as it is.
      self->_setLoadFailure(PointCloudLoadFailure{PointCloudSource::scene, input.scene,
                                                  QStringLiteral("点云加载失败: ") + platform::errorText(std::current_exception())});
    }
  }
  // 9. The rebuild schedules a sync, which takes an input that changed meanwhile.
  if (!self) co_return;
  self->_reloadInFlight = false;
  if (self->_isCurrentScene(host.get())) {
    self->_loadingBadge = false;
    self->scheduleBuild();
  }
}

std::uint64_t PointCloudSceneViewState::scenePointsInScene() const {
  const std::shared_ptr<Points>& points = cloud(PointCloudSource::scene).points;
  return points && points->geometry && points->parent() ? std::uint64_t(points->geometry->drawCount()) : 0;
}

std::optional<PointCloudBounds> PointCloudSceneViewState::_cloudBounds() const {
  const CloudSlot& sceneCloud = cloud(PointCloudSource::scene);
  if (!sceneCloud.points) return std::nullopt;
  platform::scene::Box3 box = geometryBox(*sceneCloud.points);
  for (PointCloudSource slot : {PointCloudSource::cluster, PointCloudSource::alignedModel}) {
    if (const auto& points = cloud(slot).points) box.unionWith(geometryBox(*points));
  }
  return pointCloudBounds(box);
}

std::optional<PointCloudBounds> PointCloudSceneViewState::_effectiveBounds() const {
  const std::optional<PointCloudBounds> clouds = _cloudBounds();
  if (!clouds) return std::nullopt;
  // The frames as drawn: their axes follow the clouds' size.
  platform::scene::Box3 content = clouds->box;
  const double axis = overlayBaseAxisLength(clouds->maxDimension);
  for (const SceneFrameOverlay& frame : _effectiveOverlayFrames()) uniteOverlayFrameExtent(content, frame, axis);
  // The arm is a reference: only its part near the content counts, so that the content still
  // fills the view while the arm is shown.
  platform::scene::Box3 box = content;
  if (params().showArmModel && _armPhysicalBounds) {
    const platform::scene::Box3 arm = armBoxNearContent(*_armPhysicalBounds, content);
    if (!arm.isEmpty()) box.unionWith(arm);
  }
  return pointCloudBounds(box);
}

std::vector<Vector3> PointCloudSceneViewState::_framingPoints() const {
  const std::optional<PointCloudBounds> clouds = _cloudBounds();
  if (!clouds) return {};
  std::vector<Vector3> points;
  platform::scene::Box3 content;
  for (const CloudSlot& slot : _clouds) {
    if (!slot.points) continue;
    points.insert(points.end(), slot.sample.begin(), slot.sample.end());
    // A cloud without a sample (none could be read) counts by its box.
    if (slot.sample.empty()) {
      const platform::scene::Box3 box = geometryBox(*slot.points);
      if (box.isEmpty()) continue;
      const std::array<Vector3, 8> corners = box.corners();
      points.insert(points.end(), corners.begin(), corners.end());
    }
  }
  for (const Vector3& point : points) content.expandByPoint(point);
  const double axis = overlayBaseAxisLength(clouds->maxDimension);
  for (const SceneFrameOverlay& frame : _effectiveOverlayFrames()) {
    for (const Vector3& point : overlayFrameExtentPoints(frame, axis)) {
      points.push_back(point);
      content.expandByPoint(point);
    }
  }
  if (params().showArmModel && _armPhysicalBounds) {
    const platform::scene::Box3 arm = armBoxNearContent(*_armPhysicalBounds, content);
    if (!arm.isEmpty()) {
      const std::array<Vector3, 8> corners = arm.corners();
      points.insert(points.end(), corners.begin(), corners.end());
    }
  }
  return points;
}

void PointCloudSceneViewState::_reframe() {
  if (const std::optional<PointCloudBounds> bounds = _effectiveBounds()) _frameCamera(*bounds);
}

void PointCloudSceneViewState::_frameCamera(const PointCloudBounds& bounds) {
  PerspectiveCamera* cam = camera();
  if (!cam) return;
  // The aspect the picture will have: the renderer's, or the one pending for it.
  const std::optional<QSizeF> size = _pendingRendererSize ? _pendingRendererSize : _lastRendererSize;
  const double aspect = size && size->height() > 0 ? size->width() / size->height() : double(cam->aspect);
  const Vector3 center = bounds.center;
  const std::vector<Vector3> points = _framingPoints();
  const PointCloudCameraPlacement placement = points.size() >= 2
                                                  ? pointCloudCameraPlacementForPoints(points, center, cam->fov, aspect)
                                                  : pointCloudCameraPlacementForBox(bounds.box, cam->fov, aspect);
  // A fresh framing: the panel fit starts over, centred.
  _fit = ArmProjectionFit{};
  _recenterOnNextFit = true;
  _orbitTarget = center;
  cam->zoom = 1;
  cam->clearViewOffset();
  cam->near = float(placement.near);
  cam->far = float(placement.far);
  cam->position = placement.eye;
  cam->lookAt(center);
  cam->updateMatrixWorld(true);
  cam->updateProjectionMatrix();
  if (_orbitControls) {
    _orbitControls->target = center;
    _orbitControls->update();
  }
  ++cameraFramings;
  _requestRedraw();
}

// ---- per frame ----

QCoro::Task<void> PointCloudSceneViewState::renderHook(std::shared_ptr<PointCloudViewer> host, double delta) {
  QPointer<PointCloudSceneViewState> self(this);
  // 1.
  if (!_isCurrentScene(host.get())) co_return;
  SceneViewer& viewer = host->viewer();
  // 2.
  if (_renderingActive && _tickerEnabled && viewer.camera()) {
    PerspectiveCamera& cam = *viewer.camera();
    platform::scene::OrbitControls* orbit = _orbitControls.get();
    if (_userInteracting && orbit && !orbit->hasActivePointer()) {
      // An end event that never came.
      _userInteracting = false;
      orbit->resetGesture();
    }
    _orbitMoving = orbit ? _sceneRender->advanceOrbit(*orbit) : false;
    _applyArmModelPose();
    _framingAnimating = _updateSceneFraming(cam, delta);
    const std::shared_ptr<SceneRenderState> state = _sceneRender;
    state->observeCamera(cam);
    if (state->needsRender()) {
      const std::weak_ptr<LinuxArmViewer> target = host->viewerPtr();
      try {
        co_await state->submit([target, self]() -> QCoro::Task<void> {
          auto viewer = target.lock();
          if (!viewer) co_return;
          if (self) ++self->renderCount;
          const std::uint64_t scenePoints = self ? self->scenePointsInScene() : 0;
          co_await viewer->render();
          if (self) self->drawnScenePoints = scenePoints;
        });
      } catch (...) {
        // Logged here, not handed to the uncaught-error sink on every tick; the next request
        // tries again.
        qWarning().noquote() << "PointCloudSceneView: render failed:" << platform::errorText(std::current_exception());
        if (self && self->_isCurrentScene(host.get()) && viewer.ticker()) viewer.ticker()->stop();
        co_return;
      }
      if (!self || !self->_isCurrentScene(host.get())) co_return;
    }
    if (state->needsRender() || _userInteracting || _orbitMoving || _framingAnimating) co_return;
  }
  // 3.
  if (viewer.ticker()) viewer.ticker()->stop();
}

bool PointCloudSceneViewState::_updateSceneFraming(PerspectiveCamera& cam, double delta) {
  // 1.
  if (!cloud(PointCloudSource::scene).points || !_lastRendererSize || _userInteracting) return false;
  const std::vector<Vector3> framing = _framingPoints();
  if (framing.empty()) return false;
  const ArmProjectionFit before = _fit;
  const double width = _lastRendererSize->width(), height = _lastRendererSize->height();
  // 2.
  cam.zoom = 1;
  cam.clearViewOffset();
  cam.updateProjectionMatrix();
  cam.updateMatrixWorld(true);
  // 3. The content's projected rectangle (normalised, y down): where its points are.
  double left = 1e300, top = 1e300, right = -1e300, bottom = -1e300;
  for (const Vector3& point : framing) {
    const Vector3 ndc = cam.project(point);
    if (!std::isfinite(ndc.x) || !std::isfinite(ndc.y)) continue;
    const double u = (double(ndc.x) + 1) / 2, v = (1 - double(ndc.y)) / 2;
    left = std::min(left, u);
    right = std::max(right, u);
    top = std::min(top, v);
    bottom = std::max(bottom, v);
  }
  // 4. Fit it into the largest stage the panels leave free.
  if (right > left && bottom > top) {
    const QRectF projected(QPointF(left, top), QPointF(right, bottom));
    const QRectF stage(kStageInset, kStageInset, std::max(width - 2 * kStageInset, 1.0),
                       std::max(height - 2 * kStageInset, 1.0));
    const QRectF extent(0, 0, projected.width() * width, projected.height() * height);
    const QRectF clear = largestArmStageOutsideOverlays(stage, _obstacles, extent);
    if (clear.width() > 0 && clear.height() > 0) {
      const QRectF normalised(QPointF(clear.left() / width, clear.top() / height),
                              QPointF(clear.right() / width, clear.bottom() / height));
      // A fresh framing (or new panels) may also zoom in, so that the content fills the free
      // stage; after that the fit only shrinks (an arm that moves does not pump the zoom).
      _fit = fitArmProjection(projected, _recenterOnNextFit, _fit, normalised, delta,
                              ArmProjectionFitOptions{.animate = false, .center = _recenterOnNextFit});
      _recenterOnNextFit = false;
    }
  }
  // 5.
  cam.zoom = float(_fit.scale);
  cam.setViewOffset(float(width), float(height), float(-_fit.offset.x() * width), float(-_fit.offset.y() * height),
                    float(width), float(height));
  cam.updateProjectionMatrix();
  // 6.
  return _fit != before;
}

// ---- orbit controls ----

void PointCloudSceneViewState::_configureOrbitControls() {
  if (!_viewer) return;
  SceneViewer& viewer = _viewer->viewer();
  _orbitControls = std::make_shared<platform::scene::OrbitControls>(viewer.camera(), viewer.display());
  _orbitListener = viewer.display();
  _orbitControls->enableDamping = true;
  _orbitControls->dampingFactor = 0.08f;
  _orbitControls->screenSpacePanning = true;
  if (_orbitTarget) _orbitControls->target = *_orbitTarget;
  QPointer<PointCloudSceneViewState> self(this);
  _orbitEvents = _orbitControls->events().listen([self](platform::scene::OrbitControlsEvent event) {
    if (!self) return;
    if (event == platform::scene::OrbitControlsEvent::start) self->_userInteracting = true;
    if (event == platform::scene::OrbitControlsEvent::end) self->_userInteracting = false;
    self->_wakeRenderer();
  });
}

void PointCloudSceneViewState::_disposeOrbitControls() {
  if (_orbitControls) {
    _orbitControls->enabled = false;
    _orbitTarget = _orbitControls->target;
  }
  _orbitEvents = {};
  _orbitControls.reset();
  _orbitListener = nullptr;
  _userInteracting = false;
}

// ---- resize and waking ----

void PointCloudSceneViewState::_scheduleRendererResize(QSizeF size, bool force) {
  if (!_hostReady()) return;
  if (!force && _lastRendererSize && std::abs(size.width() - _lastRendererSize->width()) < 1 &&
      std::abs(size.height() - _lastRendererSize->height()) < 1) {
    return;
  }
  // The newest size wins when several arrive before the frame.
  _pendingRendererSize = size;
  if (_rendererResizeScheduled) return;
  _rendererResizeScheduled = true;
  scheduleAfterFrame([this] {
    _rendererResizeScheduled = false;
    const std::optional<QSizeF> pending = std::exchange(_pendingRendererSize, std::nullopt);
    if (!pending || !mounted() || !_hostReady()) return;
    SceneViewer& viewer = _viewer->viewer();
    const double w = pending->width(), h = pending->height();
    PerspectiveCamera& cam = *viewer.camera();
    cam.aspect = float(w / h);
    cam.updateProjectionMatrix();
    viewer.renderer()->setSize(int(w), int(h));
    viewer.renderer()->setViewport(0, 0, int(w), int(h));
    _lastRendererSize = *pending;
    _requestRedraw();
  });
}

void PointCloudSceneViewState::_wakeRenderer() {
  if (_renderingActive && _tickerEnabled && _viewer && _isCurrentScene(_viewer.get())) {
    wakeSceneTicker(_viewer->viewer());
  }
}

// ---- disposal ----

void PointCloudSceneViewState::dispose() {
  if (_disposed) return;
  _disposed = true;
  delete std::exchange(listener_, nullptr);
  const std::shared_ptr<PointCloudViewer> host = std::exchange(_viewer, nullptr);
  if (!host) return;
  stopObsoleteArmScene(host->viewer());
  _disposeOrbitControls();
  _disposeClouds();
  _disposeOverlayFrames();
  _disposeArmModel();
  if (QWidget* display = host->viewer().display()) {
    display->hide();
    display->setParent(nullptr);
  }
  // Results of loads still running are dropped by their currency tests.
  host->dispose();
}

}  // namespace core
