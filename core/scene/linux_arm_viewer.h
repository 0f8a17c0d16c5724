#pragma once

// A scene viewer whose GL work never leaves one serialised chain: its set-up, every render and
// the final release of its GL resources run as pieces of work of its GraphicsProducer on the
// chain of a GraphicsShutdownRegistry, with the viewer's GL context made current at the start of
// each piece.
//
//   auto viewer = LinuxArmViewer::create(options);     // the process's chain of 3D views
//   co_await viewer->setup();        // one piece; does nothing once the viewer is closing
//   co_await viewer->render();       // one piece (the ticker's render and a render hook's call)
//   platform::detach(viewer->closeGraphics());   // stop, let queued work pass, release once
//
// - Once closing (stopped), the viewer runs no new GL work: render() and setup() complete at
//   once, queued pieces are skipped when their turn comes, and a set-up that was already
//   running when the stop came loses the ticker it starts at its end.
// - closeGraphics() keeps the viewer alive until the release has run; calls while a close runs
//   or after it succeeded share that close; a close that failed can be started again. Use it
//   instead of dispose(), which would release outside the chain.
// - A viewer dropped without closeGraphics() releases nothing inside the chain (its GPU objects
//   go with its context) and leaves the registry.
// - Everything runs on the UI event loop.

#include "core/services/graphics_shutdown_registry.h"
#include "platform/scene/scene_viewer.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace core {

class LinuxArmViewer : public platform::scene::SceneViewer, public std::enable_shared_from_this<LinuxArmViewer> {
 public:
  // `registry` runs the viewer's GL work; none: the process's registry of 3D views, which every
  // LinuxArmViewer shares by default, so no two viewers' GL work interleaves.
  static std::shared_ptr<LinuxArmViewer> create(Options options, std::shared_ptr<GraphicsShutdownRegistry> registry = {});
  static std::shared_ptr<GraphicsShutdownRegistry> sharedRegistry();

  ~LinuxArmViewer() override;

  // The plain viewer's set-up and render, each as one piece of the producer's work.
  QCoro::Task<void> setup() override;
  QCoro::Task<void> render() override;

  // Stops the viewer and closes its producer: waits for its work in flight, then releases what
  // dispose() releases, inside the chain, once.
  QCoro::Task<void> closeGraphics();
  // The producer has been stopped.
  bool closing() const noexcept { return producer_->isStopped(); }

 private:
  LinuxArmViewer(Options options, std::shared_ptr<GraphicsShutdownRegistry> registry);
  // The producer's stop: paused, not visible, per-frame callbacks cleared, ticker released.
  // Running it again does nothing more.
  void _stopProducing();
  void makeContextCurrent();
  static QCoro::Task<void> setupPiece(std::weak_ptr<LinuxArmViewer> viewer);
  static QCoro::Task<void> renderPiece(std::weak_ptr<LinuxArmViewer> viewer);
  static QCoro::Task<void> releasePiece(std::weak_ptr<LinuxArmViewer> viewer);
  static QCoro::Task<void> closeKeepingAlive(std::shared_ptr<LinuxArmViewer> viewer);

  std::shared_ptr<GraphicsShutdownRegistry> registry_;
  std::shared_ptr<GraphicsProducer> producer_;
};

}  // namespace core
