// The 3D arm view's life: start-up, build, the layout pass with its placeholders, the error
// overlay's retry, taps, the model reload, the teardown of a viewer, disposal and logging.

#include "core/widgets/arm_3d/arm_3d_view_state.h"

#include "core/providers/arm_scene_providers.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/scene/scene_render_state.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/diagnostics/gui_diagnostics_recorder.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "core/widgets/arm_3d/arm_3d_view_facet.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/scene/environment_map_generator.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/orbit_controls.h"
#include "platform/scene/pointer_router.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "platform/text/text_form.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"

#include <QDebug>
#include <QMouseEvent>
#include <QTimer>

#include <cmath>

namespace core {

using platform::scene::SceneViewer;

namespace {

// Runs one 3D arm view from start-up to disposal. initState reads the services and subscribes to
// the providers; input changes then either invalidate the scene or queue a build. build compares
// the providers' values with what is shown and ends in layoutPass, which creates the viewer once
// the widget is large enough and otherwise shows a placeholder. Retry and model reload share one
// path: tear the viewer down, clear the model bindings, and let the next build create a new
// viewer. Facets are called at each of these stages, and the _disposed flag with the guarded view
// pointer stops late callbacks from building.
QString stateOneDecimal(double value) { return QString::number(value, 'f', 1); }
QString stateFlag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

// Starts nothing: providers are read and signals connected in initState. The container is kept as
// a plain pointer, so it must outlive this state.
Arm3DViewState::Arm3DViewState(Arm3DView* view, platform::ProviderContainer& container)
    : QObject(nullptr), view_(view), container_(&container) {
}

// dispose leaves listener_ null, so clearing it here matters for a state that is destroyed without
// having been disposed.
Arm3DViewState::~Arm3DViewState() {
  // Nothing of this widget answers a provider any more: what follows may start provider waves.
  if (listener_) listener_->clear();
  *alive_ = false;
}

// Once the view is gone this returns default parameters instead of failing, so callers can test a
// callback for presence without checking the view first.
const Arm3DViewParams& Arm3DViewState::params() const {
  static const Arm3DViewParams none;
  return view_ ? view_->params() : none;
}

const LumaverilThemeTokens& Arm3DViewState::tokens() const {
  return view_ ? lvTokens(view_.data()) : LumaverilThemeTokens::light();
}

// False as soon as dispose begins or the widget is destroyed, whichever comes first. Deferred work
// checks this before it touches view_.
bool Arm3DViewState::mounted() const { return !_disposed && view_; }

QString Arm3DViewState::_guiDiagnosticSource() const {
  // The object's address is unique among living states, so two arm views shown at once keep
  // separate diagnostics entries.
  return QStringLiteral("arm3d:") + QString::number(reinterpret_cast<quintptr>(this));
}

void Arm3DViewState::removeGuiDiagnosticControls() {
  // The running diagnostics object may be absent or of another type; the cast then gives null and
  // there is nothing to remove.
  if (auto recorder = std::dynamic_pointer_cast<GuiDiagnosticsRecorder>(GuiDiagnostics::current())) {
    recorder->removeCustomControls(_guiDiagnosticSource());
  }
}

// A borrowed pointer that belongs to the current viewer. Fetch it again after a retry or reload
// rather than storing it.
platform::scene::PerspectiveCamera* Arm3DViewState::camera() const {
  return _viewer ? _viewer->camera().get() : nullptr;
}

// Compares by identity, not by name or content, and finds nothing once the halos have been cleared
// by a teardown.
bool Arm3DViewState::isHaloMesh(const platform::scene::SceneNode& node) const {
  for (const auto& [joint, halos] : _jointHalos) {
    for (const auto& halo : halos) {
      if (halo.get() == &node) return true;
    }
  }
  return false;
}

// ---- start-up ----

void Arm3DViewState::initState() {
  const Arm3DViewParams& p = params();
  if (p.compositionListenable) {
    connect(p.compositionListenable, &ArmSceneCompositionListenable::changed, this, &Arm3DViewState::_invalidateScene);
  }
  _appLogService = container_->read(appLogServiceProvider);
  // The timer exists only if diagnostics were running at start-up. Each tick, five per second,
  // checks again, because diagnostics may have ended or the view may have gone since.
  if (GuiDiagnostics::current()) {
    _guiDiagnosticsTimer = new QTimer(this);
    _guiDiagnosticsTimer->setInterval(200);
    connect(_guiDiagnosticsTimer, &QTimer::timeout, this, [this] {
      if (!mounted() || !GuiDiagnostics::current()) return;
      for (const auto& facet : facets) facet->publishGuiDiagnostics(*this);
    });
    _guiDiagnosticsTimer->start();
  }
  // Resolved before the subscriptions start, so the first build compares against a real path and
  // does not take the initial model for a change.
  _modelAssetPath = resolveArmModelAssetPath(container_->read(deviceConfigProvider));
  _log3d(QStringLiteral("initState showGizmo=%1 showTrajectory=%2 linuxSafe=%3")
             .arg(stateFlag(p.showGizmo), stateFlag(p.showTrajectory), stateFlag(true)));
  subscribeInputs();
  // Every facet is attached before the first overlay is requested, so an overlay can rely on what
  // any facet set up in attach. A facet without an overlay returns null and is skipped.
  for (const auto& facet : facets) facet->attach(*this);
  if (view_) {
    for (const auto& facet : facets) {
      if (QWidget* overlay = facet->overlay(*this, view_)) view_->addOverlay(overlay);
    }
  }
}

void Arm3DViewState::subscribeInputs() {
  listener_ = new platform::ProviderListener(this);
  QPointer<Arm3DViewState> self(this);
  // The gripper's opening (fires at once). Only its position moves the jaws: the state's
  // velocity and torque change with every frame.
  listener_->listen(*container_, activeGripperStateProvider.select([](const std::optional<MotorState>& gripper) {
    // No gripper maps to an empty value, so a gripper appearing or vanishing counts as a change
    // just as a new position does.
    return gripper ? std::optional<double>(gripper->position) : std::nullopt;
  }), [self](const std::optional<double>&) {
    if (self && self->mounted()) self->_updateGripperVisual();
  }, true);
  // The device configuration (model asset, mount) and the highlighted joint rebuild.
  listener_->listen(*container_, deviceConfigProvider, [self](const DeviceConfig&) {
    if (self) self->scheduleBuild();
  });
  listener_->listen(*container_, currentHighlightedJointProvider, [self](const std::optional<int>&) {
    if (self) self->scheduleBuild();
  });
  // The six joint positions: a change invalidates (the per-frame update poses the model).
  listener_->listen(*container_, activeJointStatesProvider.select([](const JointStates& states) {
    // Selecting the joint angles alone keeps other changes in the joint states from invalidating
    // the scene.
    return sceneJointAngles(states);
  }), [self](const SceneJointAngles&) {
    if (self) self->_invalidateScene();
  });
}

// ---- build ----

void Arm3DViewState::scheduleBuild() {
  // Several requests in one turn collapse into one build: a highlight change and a configuration
  // change arriving together run it once.
  if (buildScheduled_ || _disposed) return;
  buildScheduled_ = true;
  QPointer<Arm3DViewState> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    // Cleared before build runs, so a request made during the build queues another turn instead of
    // being lost.
    self->buildScheduled_ = false;
    if (self->mounted()) self->build();
  });
}

void Arm3DViewState::build() {
  if (!mounted()) return;
  // 1. Ticker mode: the view ticks only while it is shown.
  const bool tickerEnabled = view_->isVisible();
  if (tickerEnabled != _tickerEnabled) {
    _tickerEnabled = tickerEnabled;
    // Only the change from hidden to shown asks for a render; becoming hidden just records the new
    // mode.
    if (tickerEnabled) _invalidateScene();
  }
  const DeviceConfig config = container_->read(deviceConfigProvider);
  const QString wanted = resolveArmModelAssetPath(config);
  const std::optional<int> highlighted = container_->read(currentHighlightedJointProvider);
  for (const auto& facet : facets) facet->build(*this);
  // 9. The model asset: the next viewer loads it, or the current one is replaced after the frame.
  if (!_viewer) {
    if (wanted != _modelAssetPath) _modelAssetPath = wanted;
  } else if (wanted != _modelAssetPath) {
    _scheduleModelAssetReload(wanted);
  } else {
    // Back to the model shown before a queued reload ran: nothing to reload.
    _pendingModelAssetPath.reset();
  }
  // Applied on every build with the same configuration copy that gave the model path, so mount and
  // model cannot come from different configurations.
  _applyArmMountVisualPose(config);
  // 11. Highlight.
  if (highlighted != _highlightedJoint) {
    // The old joint is hidden before the new one is shown. Going from joint 2 to joint 4 hides 2
    // and lights 4; going from 2 to none only hides 2.
    if (_highlightedJoint) _unhighlightJoint(*_highlightedJoint);
    if (highlighted) _highlightJoint(*highlighted);
    _highlightedJoint = highlighted;
    _invalidateScene();
    for (const auto& facet : facets) facet->highlightChanged(*this);
  }
  layoutPass();
}

// One joint may have several halo meshes and all of them switch together. A number without an
// entry changes nothing, which is also the case while no model is bound.
void Arm3DViewState::_highlightJoint(int joint) {
  for (auto& [number, halos] : _jointHalos) {
    if (number != joint) continue;
    for (const auto& halo : halos) halo->visible = true;
  }
}

void Arm3DViewState::_unhighlightJoint(int joint) {
  for (auto& [number, halos] : _jointHalos) {
    if (number != joint) continue;
    for (const auto& halo : halos) halo->visible = false;
  }
}

void Arm3DViewState::layoutPass() {
  if (!mounted()) return;
  const double w = view_->width(), h = view_->height();
  // The flag is dropped at the start and set again only on the branch that shows the scene, so a
  // placeholder pass leaves it false and the next scene pass counts as newly sized.
  const bool wasSized = std::exchange(_sceneSized, false);
  // Both sides must exceed 50: 50 by 400 keeps waiting, 51 by 51 goes on to the viewer.
  if (w > 50 && h > 50) {
    _waitingForSizeLogged = false;
    // Compared with the last logged size, not the last seen one. From 800 wide, 801 stays silent
    // and 802 is logged, so a slow drag still produces entries without flooding the log.
    if (!_lastLoggedBuildSize || std::abs(w - _lastLoggedBuildSize->width()) > 1 ||
        std::abs(h - _lastLoggedBuildSize->height()) > 1) {
      _log3d(QStringLiteral("build constraints=%1x%2 hasViewer=%3 setupError=%4")
                 .arg(stateOneDecimal(w), stateOneDecimal(h), stateFlag(_viewer != nullptr), _setupErrorText.value_or(QStringLiteral("none"))));
      _lastLoggedBuildSize = QSizeF(w, h);
    }
    if (!_viewer) {
      _createViewer(QSizeF(w, h));
    } else {
      _syncSceneTheme(tokens());
    }
    // Tested after the viewer step, so an error recorded while creating the viewer is shown in
    // this same pass.
    if (!_setupError) {
      if (_viewerReadyForRender()) _scheduleRendererResize(QSizeF(w, h));
      _sceneSized = true;
      if (!wasSized) _invalidateScene();
      updateInput(ArmSceneInput::devicePixelRatio, view_->devicePixelRatioF());
      // Checked after the pixel ratio is written, because a changed ratio itself asks for a
      // render.
      if (renderNeeded()) _wakeRenderer();
      showScene();
    } else {
      _log3d(QStringLiteral("build shows setup error=%1")
                 .arg(_setupErrorText ? *_setupErrorText : platform::errorText(_setupError)));
      showPlaceholder(QStringLiteral("3D 视图初始化失败\n") + _setupErrorText.value_or(QStringLiteral("未知错误")), true,
                      true);
    }
  } else {
    if (!_waitingForSizeLogged) {
      _log3d(QStringLiteral("waiting for size constraints=%1x%2").arg(stateOneDecimal(w), stateOneDecimal(h)));
      _waitingForSizeLogged = true;
    }
    showPlaceholder(QStringLiteral("等待 3D 视图尺寸就绪..."), false);
  }
  // Passed on in every pass, also when empty, so the overlay follows the stored message whichever
  // branch ran above.
  view_->setErrorOverlay(_nativeFailureMessage);
}

void Arm3DViewState::showScene() {
  if (!view_ || !_viewer) return;
  view_->showRenderSubtree(_viewer->display(), _renderKey);
}

void Arm3DViewState::showPlaceholder(const QString& message, bool isError, bool withRetry) {
  if (view_) view_->showStatusPlaceholder(message, isError, withRetry);
}

QString Arm3DViewState::placeholderText() const {
  if (!view_) return {};
  // isVisibleTo ignores whether the view itself is on screen, so the text is also reported while
  // the view's window is hidden.
  if (view_->placeholder_ && view_->placeholder_->isVisibleTo(view_)) return view_->placeholderMessage_;
  if (_viewer && _viewer->display() && !_viewer->mounted()) return QStringLiteral("3D 视图加载中...");
  return {};
}

void Arm3DViewState::rebuildRenderSubtree() {
  // The new key makes the next showScene pass a different value to the view, so the subtree is
  // told apart from the previous one.
  ++_renderKey;
  scheduleBuild();
}

void Arm3DViewState::setSceneObstacles(std::vector<QRectF> obstacles) {
  _sceneObstacles = std::move(obstacles);
  // New obstacles override a framing made by the user, as changed overlay insets do in
  // didUpdateWidget. The flag is cleared before the render is requested.
  _userFramed = false;
  _invalidateScene();
}

// ---- taps ----

void Arm3DViewState::handlePointer(QEvent* event) {
  // Without a tap callback not even the press is recorded, and no facet is asked.
  if (!params().onJointTap) return;
  if (event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    _tapDownPosition = mouse->position();
    _tapDownTime = qint64(mouse->timestamp());
  } else if (event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Taking both values out means one press yields at most one tap, and a release without a
    // recorded press is ignored.
    const auto down = std::exchange(_tapDownPosition, std::nullopt);
    const auto downTime = std::exchange(_tapDownTime, std::nullopt);
    if (!down || !downTime) return;
    const QPointF up = mouse->position();
    const double moved = std::hypot(up.x() - down->x(), up.y() - down->y());
    // A tap moves at most 6 units and lasts at most 400 ms; anything more counts as a drag or a
    // hold. Press at (100, 100) and release at (103, 104): the distance is 5, a tap. Release at
    // (105, 105): about 7.1, not a tap.
    if (moved > 6 || qint64(mouse->timestamp()) - *downTime > 400) return;
    const QSizeF size = view_ ? QSizeF(view_->size()) : QSizeF();
    for (const auto& facet : facets) {
      // The first facet that claims the tap ends the search, so the order of facets decides who
      // wins.
      if (facet->viewportTap(*this, up, size)) break;
    }
  }
}

// ---- retry and reload ----

void Arm3DViewState::_retry3dRendering() {
  // Logged before the resets below, since the entry carries the previous failure code; without one
  // it holds a JSON null.
  if (_appLogService) {
    _appLogService->info(QStringLiteral("render.3d"), QStringLiteral("用户请求重建 3D 渲染上下文"),
                         {{QStringLiteral("previous_error"),
                           _lastNativeFailureCode ? platform::ordered_json(_lastNativeFailureCode->toStdString())
                                                  : platform::ordered_json(nullptr)}});
  }
  _nativeFailureMessage.reset();
  _lastNativeFailureCode.reset();
  _setupError = nullptr;
  _setupErrorText.reset();
  // Leaves _viewer empty, so the build queued below reaches layoutPass and creates a fresh viewer
  // there.
  _disposeViewerForReload();
  if (mounted()) {
    view_->setErrorOverlay(std::nullopt);
    rebuildRenderSubtree();
  }
}

void Arm3DViewState::scheduleAfterFrame(std::function<void()> callback) {
  QPointer<Arm3DViewState> self(this);
  platform::scene::FrameScheduler::instance().addPostFrameCallback([self, callback = std::move(callback)] {
    // The callback is dropped if this state was destroyed before the frame ended, which is why
    // callers may capture this. It still runs on a disposed state, so callbacks check mounted
    // themselves.
    if (self) callback();
  });
}

void Arm3DViewState::_scheduleModelAssetReload(const QString& path) {
  if (_pendingModelAssetPath == path) return;
  _pendingModelAssetPath = path;
  scheduleAfterFrame([this, path] {
    // Only the latest request counts. If B and then C are queued in one frame, B's callback finds
    // C pending and returns, and C's reloads. Returning to the shown model clears the pending
    // path, so neither reloads.
    if (!mounted() || _pendingModelAssetPath != path) return;
    _pendingModelAssetPath.reset();
    _reloadModelAsset(path);
  });
}

void Arm3DViewState::_reloadModelAsset(const QString& path) {
  if (path == _modelAssetPath && !_viewer) return;
  _log3d(QStringLiteral("reloading model asset: ") + path);
  // Stored before the rebuild, so the next build finds the wanted path already current and queues
  // no further reload.
  _modelAssetPath = path;
  _setupError = nullptr;
  _setupErrorText.reset();
  if (params().onJointProjectionChanged) params().onJointProjectionChanged(nullptr);
  _disposeViewerForReload();
  if (mounted()) rebuildRenderSubtree();
}

// ---- teardown ----

void Arm3DViewState::_disposeViewerForReload() {
  // Facets stop their targets while the viewer and model still exist; then the projection
  // callbacks get null, so their receivers drop the old projection before the viewer goes.
  // Bindings are reset last, because the facets' teardown still runs with them in place.
  for (const auto& facet : facets) facet->stopTargets(*this);
  if (params().onJointProjectionChanged) params().onJointProjectionChanged(nullptr);
  if (params().onSceneProjectionChanged) params().onSceneProjectionChanged(nullptr);
  removeGuiDiagnosticControls();
  _teardownActiveViewer();
  _resetModelBindings();
}

void Arm3DViewState::_teardownActiveViewer() {
  _logRenderFailures();
  // From here on the state has no current viewer, so anything called during the teardown sees
  // none, while the local pointer keeps the object alive for the steps below.
  std::shared_ptr<SceneViewer> viewer = std::exchange(_viewer, nullptr);
  _pendingRendererSize.reset();
  _viewportSize.reset();
  _rendererResizeScheduled = false;
  _diagnosticsSubscription = {};
  pointerSubscription_ = {};
  if (viewer) stopObsoleteArmScene(*viewer);
  // Orbit controls: inactive, their input dropped, released.
  if (auto orbit = std::exchange(_orbitControls, nullptr)) orbit->enabled = false;
  _orbitEvents = {};
  // Also called when there was no viewer; facets then get a null pointer and must accept it.
  for (const auto& facet : facets) facet->teardown(*this, viewer.get());
  for (auto& [joint, halos] : _jointHalos) {
    for (const auto& halo : halos) {
      if (halo->geometry) halo->geometry->dispose();
      if (halo->material) halo->material->dispose();
      halo->removeFromParent();
    }
  }
  _jointHalos.clear();
  _disposeStudioResources(viewer.get());
  if (viewer) {
    if (QWidget* display = viewer->display()) {
      // A widget without a parent becomes a top-level window, so it is hidden first. Once detached
      // it is no longer deleted together with the view.
      display->hide();
      display->setParent(nullptr);
    }
    if (auto linuxViewer = std::dynamic_pointer_cast<LinuxArmViewer>(viewer)) {
      // Released inside the viewer's chain, with its context current; nobody waits for it.
      QPointer<Arm3DViewState> self(this);
      // The close may finish after this state is gone. The lambda therefore holds the viewer and
      // the log service itself and reaches the state only through a guarded pointer; if that is
      // null, a failure is written straight to the log.
      auto log = _appLogService;
      platform::detach([linuxViewer, self, log]() -> QCoro::Task<void> {
        try {
          co_await linuxViewer->closeGraphics();
        } catch (...) {
          if (self) {
            self->_log3d(QStringLiteral("graphics cleanup failed"), std::current_exception());
          } else if (log) {
            AppLogService::ErrorOptions options;
            options.error = AppLogError::of(std::current_exception());
            log->error(QStringLiteral("render.3d"), QStringLiteral("graphics cleanup failed"), options);
          }
        }
      }, QStringLiteral("arm 3d view graphics cleanup"));
    } else {
      // Other viewer types are released at once, within this call.
      viewer->dispose();
    }
  }
  // Comes last, after the studio resources and the viewer have been dealt with.
  _disposeStudioEnvironmentGenerator();
}

void Arm3DViewState::_resetModelBindings() {
  _hasFrameCallback = false;
  _compositionSettling = false;
  _orbitMoving = false;
  _orbitInteracting = false;
  _userFramed = false;
  for (const auto& facet : facets) facet->resetBindings(*this);
  // The tool and jaw pointers below do not own their nodes, so they are cleared together with the
  // root rather than left pointing into a released model.
  _modelRoot.reset();
  _toolNode = nullptr;
  _leftJaw = _rightJaw = nullptr;
  _leftJawRest.reset();
  _rightJawRest.reset();
  _boundGripperSpec.reset();
  _jointNodes.clear();
  _jointHalos.clear();
  // Forgetting the highlight makes the next build see a difference and apply the provider's joint
  // again for the new model.
  _highlightedJoint.reset();
  framingExcludedNodes.clear();
}

void Arm3DViewState::dispose() {
  if (_disposed) return;
  // Set before anything else: mounted turns false, so builds and layout passes triggered by the
  // steps below return at once. A second call does nothing.
  _disposed = true;
  if (params().compositionListenable) disconnect(params().compositionListenable, nullptr, this, nullptr);
  if (params().onJointProjectionChanged) params().onJointProjectionChanged(nullptr);
  if (params().onSceneProjectionChanged) params().onSceneProjectionChanged(nullptr);
  if (_guiDiagnosticsTimer) {
    _guiDiagnosticsTimer->stop();
    delete std::exchange(_guiDiagnosticsTimer, nullptr);
  }
  removeGuiDiagnosticControls();
  for (const auto& facet : facets) facet->stopTargets(*this);
  // Read before the teardown, which empties _viewer.
  const QString texture = _viewer && _viewer->texture() ? QString::number(_viewer->texture()->textureId)
                                                        : QStringLiteral("null");
  _log3d(QStringLiteral("dispose texture=%1 rendererReady=%2").arg(texture, stateFlag(_viewer && _viewer->renderer())));
  if (listener_) {
    // Deleted before the teardown, so provider changes no longer reach the state while its scene
    // is being taken apart.
    delete listener_;
    listener_ = nullptr;
  }
  _lastFramedSize.reset();
  _teardownActiveViewer();
  _resetModelBindings();
  // Facets are disposed after their teardown and resetBindings calls, when neither viewer nor
  // model is left.
  for (const auto& facet : facets) facet->dispose(*this);
}

void Arm3DViewState::didUpdateWidget(const Arm3DViewParams& old) {
  // The view already holds the new parameters here; the previous ones come only through the
  // argument.
  const Arm3DViewParams& now = params();
  if (old.compositionListenable != now.compositionListenable) {
    // The old source must be disconnected, or its changes would go on invalidating this scene.
    if (old.compositionListenable) disconnect(old.compositionListenable, nullptr, this, nullptr);
    if (now.compositionListenable) {
      connect(now.compositionListenable, &ArmSceneCompositionListenable::changed, this, &Arm3DViewState::_invalidateScene);
    }
    _invalidateScene();
  }
  if (old.overlayInsets != now.overlayInsets) {
    _userFramed = false;
    _invalidateScene();
  }
  if (old.composeStage != now.composeStage) {
    _invalidateScene();
  } else if (bool(old.onSceneProjectionChanged) != bool(now.onSceneProjectionChanged) ||
             old.showVrFrame != now.showVrFrame) {
    _invalidateScene();
  }
  for (const auto& facet : facets) facet->parametersChanged(*this, old);
  _updateCameraAspectIfNeeded();
}

// ---- logging ----

void Arm3DViewState::_log3d(const QString& message, std::exception_ptr error, const QString& stackTrace) {
  // Without an error the message goes to the log service at debug level and skips the console;
  // with one it is logged as an error and may be printed as well.
  if (!error) {
    if (_appLogService) _appLogService->debug(message);
    return;
  }
  if (_appLogService) {
    AppLogService::ErrorOptions options;
    options.error = AppLogError::of(error);
    if (!stackTrace.isEmpty()) options.stackTrace = stackTrace;
    _appLogService->error(QStringLiteral("render.3d"), message, options);
  }
  // The developer console: one line per distinct message.
  static QString lastConsoleLine;
  const QString line = QStringLiteral("[Arm3DView] ") + message;
  // Compares with the previous line only, and the static is shared by all arm views: A, A, B, A
  // prints A, B, A. This keeps a failure repeated on every frame from filling the console.
  if (line != lastConsoleLine) {
    lastConsoleLine = line;
    qDebug().noquote() << line;
    qWarning().noquote() << "Arm3DView:" << message << platform::errorText(error);
  }
}

}  // namespace core
