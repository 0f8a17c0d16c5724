// The 3D arm view's renderer side: the viewer it creates for its first usable size, what happens
// when the viewer's set-up completes, the render hook that draws only on demand and lets the
// frame ticker stop when the scene is idle, renderer resizes, window metrics, and what the GPU
// context's diagnostics cause (log entries, the error overlay and its toast).

#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/scene/environment_map_generator.h"

#include "core/scene/linux_arm_viewer.h"
#include "core/scene/scene_render_state.h"
#include "core/services/app/app_log_service.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "platform/async/detach.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/pointer_router.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_renderer.h"
#include "platform/scene/scene_viewer.h"
#include "platform/text/text_form.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace core {

using platform::scene::Color;
using platform::scene::PerspectiveCamera;
using platform::scene::SceneViewer;

namespace {

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }
QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The id is for the log; a viewer that has no texture yet prints as "null" instead of being
// dereferenced.
QString textureIdText(const SceneViewer& viewer) {
  return viewer.texture() ? QString::number(viewer.texture()->textureId) : QStringLiteral("null");
}

// The cast yields null for a null viewer and for one that is not a LinuxArmViewer, and both count
// as not closing. Callers therefore test for null themselves.
bool viewerClosing(const SceneViewer* viewer) {
  const auto* linuxViewer = dynamic_cast<const LinuxArmViewer*>(viewer);
  return linuxViewer && linuxViewer->closing();
}

// The hook's body, outside the state object: the state or the viewer may go while it waits.
QCoro::Task<void> runRenderHook(QPointer<Arm3DViewState> self, std::shared_ptr<SceneViewer> viewer, double delta) {
  // Both handles are parameters by value, so they live in the coroutine frame: `viewer` stays
  // alive across the waits, while `self` turns null if the state is destroyed and has to be tested
  // again after each step that may run other code.
  if (!self || !viewer) co_return;
  if (!self->_isCurrentScene(viewer.get())) co_return;
  // With the ticker disabled, no size, a failed set-up or halted rendering, ticking would be
  // wasted work. _wakeRenderer asks the same _canRender, so the ticker is not woken again while
  // the condition lasts.
  if (!self->_canRender(viewer.get())) {
    if (viewer->ticker()) viewer->ticker()->stop();
    co_return;
  }
  // The frame callback runs before the question whether a redraw is due, so whatever it moves or
  // invalidates is drawn in this same tick. It may also drop the viewer, hence the repeated check
  // after it.
  if (self->_hasFrameCallback) self->_onFrame(delta);
  if (!self || !self->_isCurrentScene(viewer.get())) co_return;
  // A reference of its own: _createViewer replaces _sceneRender, and this hook must finish on the
  // render state it started with.
  std::shared_ptr<SceneRenderState> state = self->_sceneRender;
  if (PerspectiveCamera* camera = viewer->camera().get()) state->observeCamera(*camera);
  // While the texture is broken every tick forces a redraw, and the exit below keeps the ticker
  // running, so frames go on being tried until _createViewer clears the flag or rendering is
  // halted.
  if (self->_nativeTextureBroken) state->invalidate();
  if (state->needsRender()) {
    std::weak_ptr<SceneViewer> weakViewer = viewer;
    QPointer<Arm3DViewState> counter = self;
    // Stays false when the submitted work returns without drawing because the viewer is gone. Such
    // a pass counts neither as a failure nor as a success, so it does not end a run of failures.
    auto rendered = std::make_shared<bool>(false);
    std::exception_ptr failure;
    try {
      co_await state->submit([weakViewer, counter, rendered]() -> QCoro::Task<void> {
        auto target = weakViewer.lock();
        if (!target) co_return;
        // Counted before the render is awaited, so attempts that fail are included.
        if (counter) ++counter->renderCount;
        co_await target->render();
        *rendered = true;
      });
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed render is the view's to report, never the uncaught-error handler's (the viewer
    // would hand it there on every tick); a stale viewer's failure is dropped.
    if (!self || !self->_isCurrentScene(viewer.get())) co_return;
    if (failure) {
      self->_renderFailed(*viewer, failure);
      co_return;
    }
    if (*rendered) self->_renderSucceeded();
  }
  if (!self || !self->_isCurrentScene(viewer.get())) co_return;
  // Something invalidated the scene while the frame was being drawn; leaving the ticker on lets
  // the next tick draw it.
  if (state->needsRender()) co_return;
  // Motion that is still going on needs further ticks even though nothing is due at this instant.
  // Stopping here would freeze an orbit or a composition half-way.
  if (self->_orbitInteracting || self->_orbitMoving || self->_compositionSettling || self->_nativeTextureBroken) co_return;
  if (viewer->ticker()) viewer->ticker()->stop();
}

}  // namespace

void Arm3DViewState::_invalidateScene() {
  // The render state was built with _wakeRenderer as its callback, so code that changes the scene
  // goes through here rather than starting the ticker itself. Before the first viewer there is
  // nothing to invalidate.
  if (_sceneRender) _sceneRender->invalidate();
}

bool Arm3DViewState::renderNeeded() const { return _sceneRender && _sceneRender->needsRender(); }

void Arm3DViewState::_createViewer(QSizeF size) {
  const LumaverilThemeTokens& theme = tokens();
  QPointer<Arm3DViewState> self(this);
  // The guard is needed because a running render hook holds its own reference to the render state,
  // which can therefore outlive this object.
  _sceneRender = std::make_shared<SceneRenderState>([self] {
    if (self) self->_wakeRenderer();
  });
  // From here to the creation size, everything that belonged to the previous viewer is forgotten.
  // A halt or set-up error left standing would make _canRender refuse the new viewer, and an old
  // _viewportSize could make its first resize look unnecessary.
  _nativeTextureBroken = false;
  _renderFailuresInRow = 0;
  _renderHalted = false;
  _setupError = nullptr;
  _setupErrorText.reset();
  _renderActiveLogged = false;
  _pendingRendererSize.reset();
  _viewportSize.reset();
  _rendererResizeScheduled = false;
  _sceneBackground.reset();
  _haloColor.reset();
  _creationSize = size;
  _log3d(QStringLiteral("createViewer size=%1x%2 pixelBufferFallback=false").arg(oneDecimal(size.width()), oneDecimal(size.height())));

  const bool dark = theme.isDark();
  const Color background = Color::fromHex(std::uint32_t(theme.sceneBackgroundRgb));
  // The callbacks below are made before the viewer exists, so they share this slot, which is
  // filled right after create(). It holds a weak reference because the viewer owns those
  // callbacks; a strong one would form a cycle and keep it alive for good.
  auto weakViewer = std::make_shared<std::weak_ptr<SceneViewer>>();
  SceneViewer::Options options;
  // Fractions are cut off, so 800.6 x 600.4 starts as 800 x 600.
  options.size = QSize(int(size.width()), int(size.height()));
  options.antialias = true;
  // A software renderer takes the economical path with the same look.
  options.renderPath = platform::scene::RenderPath::automatic;
  options.toneMapping = platform::scene::ToneMapping::acesFilmic;
  options.toneMappingExposure = dark ? 0.98f : 1.08f;
  options.clearColor = background;
  options.loadingDisplay = buildArm3DStatusPlaceholder(QStringLiteral("3D 视图加载中..."), false);
  options.channel = params().channel;
  options.setup = [self, weakViewer](SceneViewer&) -> QCoro::Task<void> {
    auto viewer = weakViewer->lock();
    if (!self || !viewer) co_return;
    co_await self->_setupScene(viewer.get());
  };
  // Set-up can finish after the view has gone. The scene still has to be stopped then, which is
  // why a null `self` does not simply return.
  options.onSetupComplete = [self, weakViewer] {
    auto viewer = weakViewer->lock();
    if (!viewer) return;
    if (self) {
      self->handleSetupComplete(viewer.get());
    } else {
      stopObsoleteArmScene(*viewer);
    }
  };
  std::shared_ptr<SceneViewer> viewer = LinuxArmViewer::create(std::move(options));
  *weakViewer = viewer;
  // A tick without a positive delta is treated as 1/60 s, about 16.7 ms, so the frame code never
  // receives zero or negative time.
  viewer->setRenderHook([self, weakViewer](platform::scene::Scene&, PerspectiveCamera&, tessel_angle::TesselAngleTexture&,
                                           double delta) -> QCoro::Task<void> {
    return runRenderHook(self, weakViewer->lock(), delta > 0 ? delta : 1.0 / 60);
  });
  _viewer = viewer;
  // Must follow the assignment of _viewer, since that is where the subscription takes its GPU
  // context from.
  _attachAngleDiagnostics();
  viewer->scene()->background = background;
  auto& camera = *viewer->camera();
  camera.fov = 40;
  // Very flat or narrow views are limited: 1600 x 200 gives 8 and becomes 5. A height of 1 or less
  // would make the division meaningless, so 1.6 stands in until a resize sets the real ratio.
  camera.aspect = size.height() > 1 ? float(std::clamp(size.width() / size.height(), 0.3, 5.0)) : 1.6f;
  camera.near = 0.05f;
  camera.far = 100;
  camera.position = {-0.85f, 0.72f, -0.75f};
  camera.lookAt({0, 0.34f, 0});
  camera.updateMatrixWorld(true);
  camera.updateProjectionMatrix();
  _sceneBackground = theme.sceneBackgroundRgb;

  if (QWidget* display = viewer->display()) {
    pointerSubscription_ = platform::scene::PointerRouter::of(display).events().listen([self](QEvent* const& event) {
      if (self) self->handlePointer(event);
    });
  }

  // The viewer sets itself up on the next turn (its display is in the view by then).
  QTimer::singleShot(0, this, [self, weakViewer] {
    auto viewer = weakViewer->lock();
    // The viewer may have been replaced or the view closed between scheduling and this turn;
    // setting up a stale viewer would be wasted.
    if (!self || !viewer || !self->_isCurrentScene(viewer.get())) return;
    platform::detach([self, viewer]() -> QCoro::Task<void> {
      try {
        co_await viewer->setup();
      } catch (...) {
        // A viewer that cannot set itself up (no EGL library, no display, no texture) never
        // leaves its loading display: the view shows the failure as a failed set-up instead,
        // with the retry. A failed texture is also reported by the GPU context's diagnostics.
        const std::exception_ptr error = std::current_exception();
        if (self && self->_isCurrentScene(viewer.get())) {
          const QString text = platform::errorText(error);
          self->_log3d(QStringLiteral("viewer setup failed: ") + text, error);
          // An error recorded earlier is kept, so the message shown names the first cause and not
          // a later consequence of it.
          if (!self->_setupError) {
            self->_setupError = error;
            self->_setupErrorText = text;
          }
          self->scheduleBuild();
        }
      }
    }, QStringLiteral("arm 3d viewer setup"));
  });

  // The health log, once.
  QTimer::singleShot(2000, this, [self, weakViewer] {
    auto viewer = weakViewer->lock();
    if (!self || !viewer || !self->_isCurrentScene(viewer.get())) return;
    self->_log3d(QStringLiteral("healthCheck mounted=%1 texture=%2 rendererReady=%3 sceneChildren=%4 setupError=%5")
                     .arg(flag(viewer->mounted()), textureIdText(*viewer), flag(viewer->renderer() != nullptr),
                          QString::number(viewer->scene() ? viewer->scene()->children().size() : 0),
                          self->_setupErrorText.value_or(QStringLiteral("none"))));
  });
}

void Arm3DViewState::handleSetupComplete(SceneViewer* viewer) {
  // A viewer that was replaced or began closing during its set-up must not touch the current one's
  // state, so its scene is just stopped.
  if (!_isCurrentScene(viewer)) {
    stopObsoleteArmScene(*viewer);
    return;
  }
  _log3d(QStringLiteral("onSetupComplete texture=%1 rendererReady=%2 sceneChildren=%3")
             .arg(textureIdText(*viewer), flag(viewer->renderer() != nullptr),
                  QString::number(viewer->scene() ? viewer->scene()->children().size() : 0)));
  if (!mounted()) return;
  // Forced, so the one-pixel tolerance cannot skip it: the new renderer gets its size, viewport
  // and first invalidation even if an equal size was already recorded.
  _scheduleRendererResize(_creationSize, true);
  scheduleBuild();
  _updateCameraAspectIfNeeded();
}

bool Arm3DViewState::_isCurrentScene(const SceneViewer* viewer) const {
  // Identity decides: after a replacement the old viewer may still have callbacks and coroutines
  // under way, and this comparison is what turns them away.
  return mounted() && viewer && viewer == _viewer.get() && !viewerClosing(viewer);
}

bool Arm3DViewState::_viewerReadyForRender() const {
  return _viewer && !viewerClosing(_viewer.get()) && _viewer->renderer() && _viewer->texture() && _viewer->mounted();
}

bool Arm3DViewState::_canRender(const SceneViewer* viewer) const {
  // _renderHalted is cleared by _createViewer, so after the failure limit a wake has no effect on
  // this viewer.
  return _isCurrentScene(viewer) && _tickerEnabled && _sceneSized && !_setupError && !_renderHalted;
}

void Arm3DViewState::_wakeRenderer() {
  if (_viewer && _canRender(_viewer.get())) wakeSceneTicker(*_viewer);
}

// ---- render failures ----

void Arm3DViewState::_renderFailed(SceneViewer& viewer, std::exception_ptr error) {
  const QString text = platform::errorText(error);
  // Two counters run side by side. _renderFailureRepeats counts equal texts and restarts when the
  // text changes; _renderFailuresInRow restarts on a success. With a limit of three, the errors A,
  // A, B log "A" with count 2, then halt and log "B" with count 1.
  if (_renderFailureRepeats > 0 && text != _renderFailureText) _logRenderFailures();
  if (_renderFailureRepeats == 0) {
    _renderFailureError = error;
    _renderFailureText = text;
  }
  ++_renderFailureRepeats;
  // Below the limit the ticker runs on and the next tick tries again (the render is still due).
  if (++_renderFailuresInRow < kRenderFailureLimit) return;
  // Given up on this viewer: no more ticks, no wakes; the error stays on screen with its retry.
  _renderHalted = true;
  // Logged after _renderHalted is set, because the entry's rendering_stopped detail reads that
  // flag.
  _logRenderFailures();
  if (auto* ticker = viewer.ticker()) ticker->stop();
  // A message already on screen from the GPU channel is left there, as it is likely closer to the
  // cause than this general one.
  if (!_nativeFailureMessage) _showNativeRenderFailure(QStringLiteral("render_frame"), QStringLiteral("3D 画面渲染失败"));
}

void Arm3DViewState::_renderSucceeded() {
  // A success ends the run, so failures that stayed below the limit are logged here. Without
  // pending failures the log call returns at once, which makes this cheap on every good frame.
  _renderFailuresInRow = 0;
  _logRenderFailures();
}

void Arm3DViewState::_logRenderFailures() {
  // Count and error are taken and cleared together, so a run is logged once whichever caller gets
  // here first. _renderFailureText is left in place because the entries below still read it.
  const int count = std::exchange(_renderFailureRepeats, 0);
  const std::exception_ptr error = std::exchange(_renderFailureError, nullptr);
  if (count == 0) return;
  if (_appLogService) {
    AppLogService::ErrorOptions options;
    options.error = AppLogError::of(error);
    options.details = {{QStringLiteral("count"), count}, {QStringLiteral("rendering_stopped"), _renderHalted}};
    _appLogService->error(QStringLiteral("render.3d"), QStringLiteral("render failed: ") + _renderFailureText, options);
  }
  qWarning().noquote() << "Arm3DView: render failed" << count << "time(s):" << _renderFailureText;
}

// ---- renderer resize ----

void Arm3DViewState::_scheduleRendererResize(QSizeF size, bool force) {
  if (!_viewerReadyForRender()) return;
  // Sub-pixel layout changes are ignored when both sides stay within the tolerance: 800 x 600 to
  // 800.5 x 600.5 is skipped, while 801 x 600 goes through.
  if (!force && _viewportSize && std::abs(size.width() - _viewportSize->width()) < 1 &&
      std::abs(size.height() - _viewportSize->height()) < 1)
    return;
  // The newest size wins. Several layout passes before the callback runs overwrite this value, and
  // a single resize applies the last one.
  _pendingRendererSize = size;
  if (_rendererResizeScheduled) return;
  _rendererResizeScheduled = true;
  scheduleAfterFrame([this] {
    // Cleared before the work and its early returns, so a later request can schedule again
    // whatever happens below.
    _rendererResizeScheduled = false;
    if (!mounted() || !_viewerReadyForRender()) return;
    const auto pending = std::exchange(_pendingRendererSize, std::nullopt);
    if (!pending) return;
    try {
      const double w = pending->width(), h = pending->height();
      PerspectiveCamera& camera = *_viewer->camera();
      // The ratio is narrowed to float before comparing because the camera stores a float; 4/3 as
      // a double would differ from its stored value every time and rebuild the projection
      // needlessly.
      if (camera.aspect != float(w / h)) {
        camera.aspect = float(w / h);
        camera.updateProjectionMatrix();
      }
      if (auto* renderer = _viewer->renderer()) {
        renderer->setSize(int(w), int(h));
        renderer->setViewport(0, 0, int(w), int(h));
        _viewportSize = *pending;
        _invalidateScene();
      }
      // Compared with the size last framed, not with the previous resize, so small steps add up:
      // from 800, a width of 801.5 keeps the framing and 803 renews it.
      if (_modelRoot && (!_lastFramedSize || std::abs(_lastFramedSize->width() - w) > 2 ||
                         std::abs(_lastFramedSize->height() - h) > 2)) {
        // With stage composition the camera is not moved here. Dropping _userFramed gives up the
        // user's own framing, and noting the size keeps this branch from repeating for the same
        // dimensions.
        if (params().composeStage) {
          _userFramed = false;
          _lastFramedSize = *pending;
        } else {
          _frameCameraToModel(camera, *_modelRoot, *pending, _orbitControls.get());
        }
      }
      if (!_renderActiveLogged && _viewer->texture()) {
        _log3d(QStringLiteral("render widget active texture=%1 rendererReady=true viewport=%2x%3")
                   .arg(textureIdText(*_viewer), oneDecimal(w), oneDecimal(h)));
        _renderActiveLogged = true;
      }
    } catch (...) {
      _log3d(QStringLiteral("renderer resize failed: ") + platform::errorText(std::current_exception()),
             std::current_exception());
    }
  });
}

void Arm3DViewState::didChangeMetrics() {
  if (!mounted()) return;
  _invalidateScene();
  rebuildRenderSubtree();
  QPointer<Arm3DViewState> self(this);
  // The display's size is read after a short delay instead of at once, since the render subtree
  // has only just been rebuilt.
  QTimer::singleShot(50, this, [self] {
    if (self && self->mounted()) self->_forceUpdateRenderer();
  });
}

void Arm3DViewState::_forceUpdateRenderer() {
  if (!_viewerReadyForRender()) return;
  QWidget* display = _viewer->display();
  // The same 50 pixel limit as for creating a viewer; a collapsed or not yet laid out display
  // would give a useless aspect ratio.
  if (!display || !(display->width() > 50 && display->height() > 50)) return;
  try {
    // Takes the display's actual size without tolerance or waiting for the frame. _viewportSize
    // and the model's framing are left as they were.
    const double w = display->width(), h = display->height();
    PerspectiveCamera& camera = *_viewer->camera();
    camera.aspect = float(w / h);
    camera.updateProjectionMatrix();
    if (auto* renderer = _viewer->renderer()) {
      renderer->setSize(int(w), int(h));
      renderer->setViewport(0, 0, int(w), int(h));
      _invalidateScene();
    }
  } catch (...) {
    // Left at the previous size.
  }
}

// ---- GPU diagnostics ----

void Arm3DViewState::_attachAngleDiagnostics() {
  // Released first, so the previous subscription ends even when there is no viewer to attach to.
  _diagnosticsSubscription = {};
  if (!_viewer) return;
  QPointer<Arm3DViewState> self(this);
  _diagnosticsSubscription = _viewer->gpu().diagnostics().listen(
      [self](const tessel_angle::TesselAngleDiagnostic& diagnostic) {
        if (self) self->_handleAngleDiagnostic(diagnostic);
      },
      {},
      [self](std::exception_ptr error) {
        // The stream breaking is itself reported as a failure, under its own code, because later
        // GPU errors could no longer arrive through it.
        if (!self) return;
        self->_reportNativeRenderFailure(QStringLiteral("diagnostic_stream_failed"),
                                         {{QStringLiteral("error"), platform::errorText(error).toStdString()}},
                                         QStringLiteral("3D 原生诊断通道异常"));
      });
}

void Arm3DViewState::_handleAngleDiagnostic(const tessel_angle::TesselAngleDiagnostic& diagnostic) {
  AppLogDetails details{{QStringLiteral("operation"), diagnostic.operation.toStdString()}};
  if (diagnostic.textureId) details.emplace_back(QStringLiteral("texture_id"), *diagnostic.textureId);
  for (auto it = diagnostic.details.begin(); it != diagnostic.details.end(); ++it) {
    details.emplace_back(QString::fromStdString(it.key()), it.value());
  }
  const QString category = QStringLiteral("render.3d.native");
  switch (diagnostic.level) {
    case tessel_angle::TesselAngleDiagnosticLevel::error:
      // The flag is set before the wake: a ticker that had stopped on an idle scene starts again,
      // and the render hook then invalidates on each tick. Other failed operations are reported
      // without forcing redraws.
      if (diagnostic.operation == QLatin1String("publish_frame")) {
        _nativeTextureBroken = true;
        _wakeRenderer();
      }
      _reportNativeRenderFailure(diagnostic.operation, details, diagnostic.message);
      break;
    case tessel_angle::TesselAngleDiagnosticLevel::warning:
      if (_appLogService) _appLogService->warning(category, diagnostic.message, details);
      break;
    case tessel_angle::TesselAngleDiagnosticLevel::info:
      if (_appLogService) _appLogService->info(category, diagnostic.message, details);
      break;
  }
}

void Arm3DViewState::_reportNativeRenderFailure(const QString& code, const AppLogDetails& details, const QString& message,
                                                const QString& stackTrace) {
  // Every report is logged, also a repeated one; the filter for equal codes sits in
  // _showNativeRenderFailure and affects just the overlay and the toast.
  if (_appLogService) {
    AppLogService::ErrorOptions options;
    options.critical = true;
    options.details = {{QStringLiteral("code"), code.toStdString()}};
    options.details.insert(options.details.end(), details.begin(), details.end());
    if (!stackTrace.isEmpty()) options.stackTrace = stackTrace;
    _appLogService->error(QStringLiteral("render.3d.native"), message, options);
  }
  _showNativeRenderFailure(code, message);
}

void Arm3DViewState::_showNativeRenderFailure(const QString& code, const QString& message) {
  if (!mounted()) return;
  // Only the last code is remembered. Two "publish_frame" errors in a row give one toast, but the
  // same code after a different one is shown again.
  if (_lastNativeFailureCode == code) return;
  _lastNativeFailureCode = code;
  // The overlay text carries the code, as in "3D 画面渲染失败（render_frame）", while the toast leaves it
  // out.
  _nativeFailureMessage = message + QStringLiteral("（") + code + QStringLiteral("）");
  view_->setErrorOverlay(_nativeFailureMessage);
  const QString toast = QStringLiteral("3D 渲染异常：") + message;
  // The toast waits until after the frame, by which time the view may have been unmounted, so that
  // is tested again.
  scheduleAfterFrame([this, toast] {
    if (mounted()) showLumaverilToast(view_, toast, LumaverilTone::danger);
  });
}

}  // namespace core
