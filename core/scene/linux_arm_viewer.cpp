/*
 * Routes the viewer's set-up, render and release through one producer, whose callbacks reach the
 * viewer only weakly. Each queued piece locks the viewer again when its turn comes and returns
 * quietly if it is gone. Closing works the other way: it holds a strong reference until the
 * producer has closed, so the release still finds a viewer to dispose.
 */
#include "core/scene/linux_arm_viewer.h"

#include "platform/async/detach.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"

#include <utility>

namespace core {

std::shared_ptr<GraphicsShutdownRegistry> LinuxArmViewer::sharedRegistry() {
  static const std::shared_ptr<GraphicsShutdownRegistry> registry = GraphicsShutdownRegistry::create();
  return registry;
}

std::shared_ptr<LinuxArmViewer> LinuxArmViewer::create(Options options,
                                                       std::shared_ptr<GraphicsShutdownRegistry> registry) {
  std::shared_ptr<LinuxArmViewer> viewer(new LinuxArmViewer(std::move(options), std::move(registry)));
  // The producer reaches its viewer weakly: a viewer that is gone has nothing left to stop or
  // release.
  const std::weak_ptr<LinuxArmViewer> weak = viewer;
  // This waits until a shared pointer owns the viewer: inside the constructor there is nothing yet
  // to take a weak reference from.
  viewer->producer_ = viewer->registry_->createProducer(
      [weak] {
        if (auto self = weak.lock()) self->_stopProducing();
      },
      [weak]() { return releasePiece(weak); });
  return viewer;
}

LinuxArmViewer::LinuxArmViewer(Options options, std::shared_ptr<GraphicsShutdownRegistry> registry)
    : SceneViewer(std::move(options)), registry_(registry ? std::move(registry) : sharedRegistry()) {}

LinuxArmViewer::~LinuxArmViewer() {
  // There is no producer if createProducer threw inside create().
  if (!producer_ || producer_->isClosed()) return;
  // Called directly, because the producer's stop callback can no longer lock a viewer under
  // destruction.
  _stopProducing();
  // Its release finds no viewer and does nothing; the producer leaves the registry.
  platform::detach(producer_->close(), QStringLiteral("graphics producer of a dropped viewer"));
}

void LinuxArmViewer::_stopProducing() {
  paused = true;
  visible = false;
  clearFrameCallbacks();
  releaseTicker();
}

void LinuxArmViewer::makeContextCurrent() {
  if (texture() && !gpu().closed()) gpu().activateTexture(*texture());
}

QCoro::Task<void> LinuxArmViewer::setup() {
  // The lambda only forwards: `weak` is copied into setupPiece's coroutine frame and so outlives
  // the lambda.
  return producer_->run([weak = weak_from_this()]() { return setupPiece(weak); });
}

QCoro::Task<void> LinuxArmViewer::render() {
  return producer_->run([weak = weak_from_this()]() { return renderPiece(weak); });
}

QCoro::Task<void> LinuxArmViewer::setupPiece(std::weak_ptr<LinuxArmViewer> weak) {
  const auto self = weak.lock();
  if (!self) co_return;
  // The qualified call skips the override, which would queue another piece from inside this one.
  co_await self->SceneViewer::setup();
}

QCoro::Task<void> LinuxArmViewer::renderPiece(std::weak_ptr<LinuxArmViewer> weak) {
  const auto self = weak.lock();
  if (!self) co_return;
  self->makeContextCurrent();
  co_await self->SceneViewer::render();
}

QCoro::Task<void> LinuxArmViewer::releasePiece(std::weak_ptr<LinuxArmViewer> weak) {
  const auto self = weak.lock();
  if (!self) co_return;
  // The release callbacks run before dispose makes the texture current itself.
  self->makeContextCurrent();
  self->dispose();
  co_return;
}

QCoro::Task<void> LinuxArmViewer::closeGraphics() { return closeKeepingAlive(shared_from_this()); }

// The by-value parameter lives in the coroutine frame and keeps the viewer alive across the await.
QCoro::Task<void> LinuxArmViewer::closeKeepingAlive(std::shared_ptr<LinuxArmViewer> viewer) {
  const auto producer = viewer->producer_;
  co_await producer->close();
}

}  // namespace core
