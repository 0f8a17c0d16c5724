#include "platform/scene/scene_viewer.h"

#include "platform/async/detach.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/gpu/tessel_angle_texture_view.h"
#include "platform/scene/edge_smoothing.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"

#include <QStackedLayout>

#include <stdexcept>
#include <utility>

namespace platform::scene {

SceneViewer::SceneViewer(Options options)
    : options_(std::move(options)),
      gpu_(std::make_unique<tessel_angle::TesselAngle>(options_.channel)),
      scene_(std::make_shared<Scene>()),
      camera_(std::make_shared<PerspectiveCamera>()) {
  display_ = new QWidget();
  display_->setObjectName(QStringLiteral("scene-viewer.display"));
  auto* layout = new QStackedLayout(display_);
  layout->setContentsMargins(0, 0, 0, 0);
  loading_ = options_.loadingDisplay ? options_.loadingDisplay : new QWidget();
  options_.loadingDisplay = nullptr;
  view_ = new platform::TesselAngleTextureView();
  // The display itself takes the mouse (it is the controls' input area).
  loading_->setAttribute(Qt::WA_TransparentForMouseEvents);
  view_->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(loading_);
  layout->addWidget(view_);
  layout->setCurrentWidget(loading_);
  if (options_.size.isValid()) display_->resize(options_.size);
}

SceneViewer::~SceneViewer() {
  *alive_ = false;
  ticker_.reset();
  // Without a dispose the GPU objects go with the context; the widget goes with its parent, or
  // here when it has none.
  if (display_ && display_->parent() == nullptr) delete display_.data();
}

QCoro::Task<void> SceneViewer::setup() {
  if (disposed_) throw std::logic_error("scene viewer set up after dispose");
  const std::weak_ptr<bool> alive = alive_;
  co_await gpu_->init();
  if (alive.expired() || disposed_) co_return;
  const double dpr = display_ ? display_->devicePixelRatioF() : 1.0;
  auto texture = co_await gpu_->createTexture({options_.size.width(), options_.size.height(), dpr, true});
  if (alive.expired() || disposed_) co_return;
  texture_ = std::move(texture);
  gpu_->activateTexture(*texture_);
  renderer_ = std::make_unique<SceneRenderer>(texture_->getContext(), SceneRenderer::Options{options_.antialias, options_.renderPath});
  renderer_->toneMapping = options_.toneMapping;
  renderer_->toneMappingExposure = options_.toneMappingExposure;
  renderer_->setClearColor(options_.clearColor);
  renderer_->setPixelRatio(dpr);
  renderer_->setSize(options_.size.width(), options_.size.height());
  // The renderer's edge smoothing after read-back (economical path only).
  texture_->frameFilter = [alive = std::weak_ptr<bool>(alive_), this](QImage& frame) {
    if (alive.expired() || !renderer_) return;
    const QRect edges = renderer_->edgeSmoothingRect();
    if (!edges.isEmpty()) smoothFrameEdges(frame, edges);
  };
  if (!options_.channel && view_) platform::TesselAngleBridge::instance()->attachView(texture_->textureId, view_);
  if (options_.setup) {
    co_await options_.setup(*this);
    if (alive.expired() || disposed_) co_return;
  }
  mounted_ = true;
  if (display_) static_cast<QStackedLayout*>(display_->layout())->setCurrentWidget(view_);
  ticker_ = std::make_unique<FrameTicker>([this](std::chrono::microseconds) { tick(); });
  clock_.start();
  ticker_->start();
  if (options_.onSetupComplete) options_.onSetupComplete();
}

QCoro::Task<void> SceneViewer::render() {
  if (!renderer_ || !texture_ || !scene_ || !camera_) co_return;
  // The texture follows the renderer's size: a view resized since its set-up draws its whole
  // picture into a texture of the new size, never into a corner of the old one.
  const tessel_angle::AngleOptions& current = texture_->options;
  const int width = renderer_->width(), height = renderer_->height();
  const double ratio = renderer_->pixelRatio();
  if (width > 0 && height > 0 && (current.width != width || current.height != height || current.dpr != ratio)) {
    const std::weak_ptr<bool> alive = alive_;
    const std::shared_ptr<tessel_angle::TesselAngleTexture> texture = texture_;
    co_await gpu_->resize(texture, {width, height, ratio, current.useSurfaceProducer});
    if (alive.expired() || disposed_ || texture != texture_ || !renderer_ || !scene_ || !camera_) co_return;
    renderer_->forgetOutput();  // a new framebuffer
  }
  gpu_->activateTexture(*texture_);
  renderer_->render(*scene_, *camera_);
  texture_->opaqueFrames = renderer_->outputOpaque();
  texture_->frameChange = renderer_->takeOutputChange();
  co_await gpu_->updateTexture(texture_);
}

void SceneViewer::tick() {
  if (!visible || rendering_ || disposed_) return;
  const double delta = clock_.getDelta();
  if (!paused) {
    // Callbacks may add or clear callbacks: run those present when the tick began.
    const std::vector<FrameCallback> callbacks = frameCallbacks_;
    for (const FrameCallback& callback : callbacks) {
      callback(delta);
      if (disposed_) return;
    }
  }
  if (!visible || disposed_) return;
  rendering_ = true;
  ++renderedTicks_;
  platform::detach(runRenderStep(delta), QStringLiteral("scene viewer render"));
}

QCoro::Task<void> SceneViewer::runRenderStep(double delta) {
  const std::weak_ptr<bool> alive = alive_;
  struct Release {
    std::weak_ptr<bool> alive;
    SceneViewer* viewer;
    ~Release() {
      if (!alive.expired()) viewer->rendering_ = false;
    }
  } release{alive, this};
  if (renderHook_) {
    // Copies: the hook may replace itself, and a dispose may drop these, while it runs.
    const RenderHook hook = renderHook_;
    const auto scene = scene_;
    const auto camera = camera_;
    const auto texture = texture_;
    if (!scene || !camera || !texture) co_return;
    co_await hook(*scene, *camera, *texture, delta);
  } else {
    co_await render();
  }
}

void SceneViewer::dispose() {
  if (disposed_) return;
  disposed_ = true;
  paused = true;
  visible = false;
  ticker_.reset();
  frameCallbacks_.clear();
  renderHook_ = nullptr;
  for (auto& callback : std::exchange(releaseCallbacks_, {})) callback();
  if (renderer_ && texture_ && !gpu_->closed()) {
    gpu_->activateTexture(*texture_);
    renderer_->release();
  }
  renderer_.reset();
  if (scene_) scene_->clear();
  scene_.reset();
  camera_.reset();
  std::vector<std::shared_ptr<tessel_angle::TesselAngleTexture>> textures;
  if (texture_) textures.push_back(texture_);
  texture_.reset();
  mounted_ = false;
  // Last: the GPU context releases all it holds even when a step fails, then reports the failure.
  gpu_->dispose(textures);
}

}  // namespace platform::scene
