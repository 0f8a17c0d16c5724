#pragma once

// The state of one Arm3DView: its viewer and render state, the loaded model's bindings, the
// studio around it, and the points where the view's facets attach (arm_3d_view_facet.h).
//
// Sources (all on the UI event loop):
//   arm_3d_view_state.cpp    start-up, build, layout pass, placeholders, error overlay, taps,
//                            retry, model reload, teardown, disposal, logging
//   arm_3d_view_renderer.cpp viewer creation, set-up completion, the render hook, resizes,
//                            window metrics, GPU diagnostics
//   arm_3d_scene_setup.cpp   model load and install, node binding, halos, posing, per frame
//   arm_3d_studio.cpp        environment map, lights, discs, theme, camera aspect and framing
//
// Fields are public so that the facets (separate sources beside these) can read the model and
// the scene; only the view's own sources and its facets touch them.

#include "core/scene/scene_render_state.h"
#include "core/utils/arm_model_assets.h"
#include "core/widgets/arm_3d/arm_3d_model_binding.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/models/motor_state.h"
#include "core/services/app/app_log_sink.h"
#include "core/theme/lumaveril_theme_tokens.h"
#include "platform/async/subscription.h"
#include "platform/scene/scene_math.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariant>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

namespace platform::scene {
class AmbientLight;
class CubeRenderTarget;
class DataTexture;
class DirectionalLight;
class EnvironmentMapGenerator;
class GlbLoader;
class HemisphereLight;
class Mesh;
class OrbitControls;
class PerspectiveCamera;
class SceneNode;
class SceneRenderer;
class SceneViewer;
}  // namespace platform::scene

namespace tessel_angle {
struct TesselAngleDiagnostic;
}

namespace core {

class AppLogService;
class Arm3DViewFacet;

// The scene inputs of the arm view: a change of any of them asks for one more render.
enum class ArmSceneInput {
  calibration,
  calibrationSelection,
  cameraTransform,
  composition,
  devicePixelRatio,
  gizmo,
  gripper,
  joints,
  mount,
  rawHand,
  target,
  vrSide,
};

class Arm3DViewState : public QObject {
  Q_OBJECT

 public:
  Arm3DViewState(Arm3DView* view, platform::ProviderContainer& container);
  ~Arm3DViewState() override;

  // ---- lifecycle (arm_3d_view_state.cpp) ----
  void initState();
  // Runs build and the layout pass on the next turn (several requests: once).
  void scheduleBuild();
  void build();
  void layoutPass();
  void didUpdateWidget(const Arm3DViewParams& old);
  void dispose();
  // Stores the obstacle rectangles of the scene viewport; the stage refits.
  void setSceneObstacles(std::vector<QRectF> obstacles);
  void _invalidateScene();
  // error: a failure to log at error level with its stack trace (C++ errors carry none).
  void _log3d(const QString& message, std::exception_ptr error = nullptr, const QString& stackTrace = {});
  void _retry3dRendering();
  void _scheduleModelAssetReload(const QString& path);
  void _reloadModelAsset(const QString& path);
  void _disposeViewerForReload();
  void _teardownActiveViewer();
  void _resetModelBindings();
  // Halos of the joint shown (none: all hidden).
  void _highlightJoint(int joint);
  void _unhighlightJoint(int joint);
  // The status text of a placeholder in the view right now ("" when the scene shows).
  QString placeholderText() const;
  bool mounted() const;
  // "arm3d:" + this state's identity in decimal: the source of its GUI diagnostics entries.
  QString _guiDiagnosticSource() const;
  // Removes this view's entries from the running GUI diagnostics recorder, if any.
  void removeGuiDiagnosticControls();
  bool disposed() const noexcept { return _disposed; }

  // ---- renderer (arm_3d_view_renderer.cpp) ----
  void _createViewer(QSizeF size);
  void handleSetupComplete(platform::scene::SceneViewer* viewer);
  QCoro::Task<void> renderHook(platform::scene::SceneViewer* viewer, double delta);
  bool _isCurrentScene(const platform::scene::SceneViewer* viewer) const;
  bool _canRender(const platform::scene::SceneViewer* viewer) const;
  bool _viewerReadyForRender() const;
  void _wakeRenderer();
  void _scheduleRendererResize(QSizeF size, bool force = false);
  void didChangeMetrics();
  void _forceUpdateRenderer();
  void _attachAngleDiagnostics();
  void _handleAngleDiagnostic(const tessel_angle::TesselAngleDiagnostic& diagnostic);
  void _reportNativeRenderFailure(const QString& code, const AppLogDetails& details, const QString& message,
                                  const QString& stackTrace = {});
  // The overlay with message + "（" + code + "）" and its toast, once per code until a retry.
  void _showNativeRenderFailure(const QString& code, const QString& message);
  // A render of the current viewer failed: counted, and logged once per run of equal failures
  // (with the count); after kRenderFailureLimit failures in a row the view stops rendering on
  // this viewer and shows the error with its retry.
  void _renderFailed(platform::scene::SceneViewer& viewer, std::exception_ptr error);
  void _renderSucceeded();
  // Writes the pending run of equal render failures as one entry with its count.
  void _logRenderFailures();
  static constexpr int kRenderFailureLimit = 3;
  // Writes a scene input; true when it changed (and a render was asked for).
  template <typename Value>
  bool updateInput(ArmSceneInput key, const Value& value) {
    return _sceneRender->updateInput(key, value);
  }
  // Whether a render is asked for and not done yet.
  bool renderNeeded() const;

  // ---- set-up and per frame (arm_3d_scene_setup.cpp) ----
  QCoro::Task<void> _setupScene(platform::scene::SceneViewer* viewer);
  void _applyJointStatesToModel(const JointStates& states);
  void _updateGripperVisual();
  void _applyArmMountVisualPose(const DeviceConfig& config);
  void _onFrame(double delta);

  // ---- studio (arm_3d_studio.cpp) ----
  void _installStudioEnvironment(platform::scene::SceneViewer& viewer, const LumaverilThemeTokens& tokens);
  void _addStudioLights(platform::scene::SceneViewer& viewer, const LumaverilThemeTokens& tokens);
  void _syncSceneTheme(const LumaverilThemeTokens& tokens);
  void _updateCameraAspectIfNeeded();
  // Orbit target, or none when the model has no measurable geometry.
  std::optional<platform::scene::Vector3> _frameCameraToModel(platform::scene::PerspectiveCamera& camera,
                                                              platform::scene::SceneNode& root,
                                                              std::optional<QSizeF> size,
                                                              platform::scene::OrbitControls* orbit);
  void _installOrbitControls(platform::scene::SceneViewer& viewer, std::optional<platform::scene::Vector3> target);
  // Whether a node is one the framing leaves out (discs, markers, halos).
  bool _isFramingExcluded(const platform::scene::SceneNode& node) const;
  void _disposeStudioResources(platform::scene::SceneViewer* viewer);
  void _disposeStudioEnvironmentGenerator();

  // ---- what the view is ----
  QPointer<Arm3DView> view_;
  const Arm3DViewParams& params() const;
  platform::ProviderContainer& container() const noexcept { return *container_; }
  const LumaverilThemeTokens& tokens() const;
  std::vector<std::unique_ptr<Arm3DViewFacet>> facets;
  platform::scene::PerspectiveCamera* camera() const;

  // ---- lifecycle and renderer fields ----
  std::shared_ptr<platform::scene::SceneViewer> _viewer;
  bool _disposed = false;
  int _renderKey = 0;
  std::shared_ptr<SceneRenderState> _sceneRender;
  bool _hasFrameCallback = false;  // the per-frame update is installed
  bool _tickerEnabled = true;
  bool _sceneSized = false;
  bool _orbitMoving = false;
  bool _orbitInteracting = false;
  bool _userFramed = false;
  bool _compositionSettling = false;
  std::exception_ptr _setupError;
  std::optional<QString> _setupErrorText;
  std::optional<QSizeF> _lastLoggedBuildSize;
  bool _waitingForSizeLogged = false;
  bool _renderActiveLogged = false;
  std::optional<QSizeF> _pendingRendererSize;
  std::optional<QSizeF> _viewportSize;
  bool _rendererResizeScheduled = false;
  std::shared_ptr<AppLogService> _appLogService;
  platform::Subscription _diagnosticsSubscription;
  QTimer* _guiDiagnosticsTimer = nullptr;
  std::optional<QString> _nativeFailureMessage;
  bool _nativeTextureBroken = false;
  std::optional<QString> _lastNativeFailureCode;
  // Render failures of the current viewer: in a row; the run of equal ones not logged yet (its
  // first error, text and length); whether the view gave up rendering on this viewer.
  int _renderFailuresInRow = 0;
  std::exception_ptr _renderFailureError;
  QString _renderFailureText;
  int _renderFailureRepeats = 0;
  bool _renderHalted = false;
  QString _modelAssetPath;
  std::optional<QString> _pendingModelAssetPath;
  std::optional<QPointF> _tapDownPosition;
  std::optional<qint64> _tapDownTime;  // the press event's time stamp, milliseconds
  std::vector<QRectF> _sceneObstacles;
  std::optional<int> _highlightedJoint;
  std::optional<int> _sceneBackground;  // 24-bit RGB
  std::optional<int> _haloColor;        // 24-bit RGB
  std::optional<QSizeF> _lastFramedSize;
  QSizeF _creationSize;

  // ---- model bindings ----
  std::shared_ptr<platform::scene::SceneNode> _modelRoot;
  ArmJointNodes _jointNodes;
  platform::scene::SceneNode* _toolNode = nullptr;
  platform::scene::SceneNode* _leftJaw = nullptr;
  platform::scene::SceneNode* _rightJaw = nullptr;
  std::optional<platform::scene::Vector3> _leftJawRest, _rightJawRest;
  std::optional<GripperVisualSpec> _boundGripperSpec;
  // Joint number → its halo meshes, in the order of the joint bindings.
  std::vector<std::pair<int, std::vector<std::shared_ptr<platform::scene::Mesh>>>> _jointHalos;
  bool isHaloMesh(const platform::scene::SceneNode& node) const;

  // ---- studio ----
  std::unique_ptr<platform::scene::EnvironmentMapGenerator> _environmentGenerator;
  platform::scene::SceneRenderer* _environmentRenderer = nullptr;
  std::shared_ptr<platform::scene::CubeRenderTarget> _environmentTarget;
  std::shared_ptr<platform::scene::Mesh> _contactShadow, _floorGlow;
  std::shared_ptr<platform::scene::DataTexture> _contactShadowTexture, _floorGlowTexture;
  std::shared_ptr<platform::scene::DirectionalLight> _keyLight, _fillLight, _rimLight;
  std::shared_ptr<platform::scene::HemisphereLight> _hemisphereLight;
  std::shared_ptr<platform::scene::AmbientLight> _ambientLight;
  std::optional<bool> _darkStudio;
  std::shared_ptr<platform::scene::OrbitControls> _orbitControls;
  platform::Subscription _orbitEvents;
  // Set by the gizmo facet while its target exists (for the set-up log).
  bool gizmoTargetPresent = false;
  // Nodes a facet adds to the model that the framing must leave out (frame markers).
  std::vector<std::weak_ptr<platform::scene::SceneNode>> framingExcludedNodes;

  // Counters for tests and diagnostics: renders submitted by the hook, model loads started (by
  // logical path), layout passes.
  std::uint64_t renderCount = 0;
  std::vector<QString> loadedModelPaths;

 signals:
  // The view's parts changed (placeholder, overlay, render subtree): the widget re-lays them.
  void partsChanged();

 private:
  void runBuild();
  void showScene();
  void showPlaceholder(const QString& message, bool isError, bool withRetry = false);
  void handlePointer(QEvent* event);
  void subscribeInputs();
  void rebuildRenderSubtree();
  void scheduleAfterFrame(std::function<void()> callback);
  void install(platform::scene::SceneViewer& viewer, std::shared_ptr<platform::scene::SceneNode> root,
               const QString& startedPath);
  static QCoro::Task<void> setupSceneTask(QPointer<Arm3DViewState> self,
                                          std::weak_ptr<platform::scene::SceneViewer> viewer);
  void bindGripperNodes(const GripperVisualSpec& spec);
  void buildHalos(const LumaverilThemeTokens& tokens);
  void buildDiscs(const LumaverilThemeTokens& tokens);
  void applyStudioLightSet(bool dark);

  platform::ProviderContainer* container_;
  platform::ProviderListener* listener_ = nullptr;
  platform::Subscription pointerSubscription_;
  bool buildScheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  friend class Arm3DView;
};

}  // namespace core
