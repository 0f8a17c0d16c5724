/*
 * Drives real viewers through set-up, drawing and closing to check how they share one graphics
 * registry. Each viewer registers as a producer when it is created, and the registry runs their
 * graphics work piece after piece, so a piece that waits holds back those behind it. The tests use
 * gates to stop a piece midway, then look at the log, the flags and the producer count. Closing
 * stops a viewer at once, while the release of its resources waits for its turn in the chain.
 */
#include "core/scene/linux_arm_viewer.h"

#include "platform/async/shared_result.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/testing/test_support.h"
#include "tests/support/background_task.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace core {
namespace {

using platform::SharedResult;
using platform::scene::FrameScheduler;
using testing_support::Background;
using testing_support::runTask;
using testing_support::waitUntil;
using Log = std::vector<std::string>;

// The EGL context current on this thread, straight from the system's library.
void* currentEglContext() {
  // The static makes the lookup happen once. If the library or the symbol can't be found, the
  // result is null, the same as when no context is current.
  static auto* get = [] {
    void* library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<void* (*)()>(dlsym(library, "eglGetCurrentContext")) : nullptr;
  }();
  return get ? get() : nullptr;
}

// A viewer whose scene set-up logs its start, waits for `gate` (none: no wait) and logs its end.
std::shared_ptr<LinuxArmViewer> makeViewer(const std::shared_ptr<GraphicsShutdownRegistry>& registry, Log& log,
                                           std::string name, std::shared_ptr<SharedResult<void>> gate = {}) {
  platform::scene::SceneViewer::Options options;
  options.size = {24, 16};
  // The set-up runs after makeViewer has returned, so the name and the gate are captured by value.
  // The log is captured by reference and must outlive the viewer.
  options.setup = [&log, name, gate](platform::scene::SceneViewer&) -> QCoro::Task<void> {
    log.push_back(name + " setup start");
    if (gate) co_await gate->wait();
    log.push_back(name + " setup end");
  };
  return LinuxArmViewer::create(options, registry);
}

TEST(LinuxArmViewerTest, TheGlWorkOfTwoViewersOnOneRegistryNeverOverlaps) {
  auto registry = GraphicsShutdownRegistry::create();
  Log log;
  auto gate = std::make_shared<SharedResult<void>>();
  auto a = makeViewer(registry, log, "a", gate);
  auto b = makeViewer(registry, log, "b");
  // Both count from their creation, before any set-up has run.
  EXPECT_EQ(registry->producerCount(), 2);
  Background<void> setupA(a->setup()), setupB(b->setup());
  ASSERT_TRUE(waitUntil([&] { return log.size() == 1; }));
  // Gives b's set-up time to start wrongly; without the wait an overlap could go unnoticed.
  testing_support::spinFor(std::chrono::milliseconds(30));
  EXPECT_EQ(log, Log{"a setup start"});  // b's set-up waits for a's whole piece
  gate->complete();
  ASSERT_TRUE(waitUntil([&] { return setupA.done() && setupB.done(); }));
  EXPECT_FALSE(setupA.failed() || setupB.failed());
  EXPECT_EQ(log, (Log{"a setup start", "a setup end", "b setup start", "b setup end"}));
  EXPECT_TRUE(a->mounted() && b->mounted());
  runTask(a->closeGraphics());
  runTask(b->closeGraphics());
  EXPECT_EQ(registry->producerCount(), 0);
}

TEST(LinuxArmViewerTest, CloseReleasesOnceWithItsOwnContextCurrentAndThenDrawsNothing) {
  auto registry = GraphicsShutdownRegistry::create();
  Log log;
  auto a = makeViewer(registry, log, "a");
  auto b = makeViewer(registry, log, "b");
  runTask(a->setup());
  runTask(b->setup());
  runTask(a->render());
  runTask(b->render());
  b->gpu().activateTexture(*b->texture());  // another context is current now
  void* const contextOfA = a->gpu().eglContext();
  // currentEglContext also gives null on a failed lookup, which would pass the next comparison for
  // the wrong reason.
  ASSERT_NE(currentEglContext(), nullptr);
  ASSERT_NE(currentEglContext(), contextOfA);
  int releases = 0;
  bool ownContextCurrent = false;
  // Runs during the release and compares the context current at that moment with a's own, after
  // b's was made current above.
  a->addReleaseCallback([&] {
    ++releases;
    ownContextCurrent = currentEglContext() == contextOfA;
  });

  // The three checks that follow come before any waiting, so the stop must take effect as soon as
  // the close starts.
  Background<void> first(a->closeGraphics());
  EXPECT_TRUE(a->closing());
  EXPECT_FALSE(a->visible);
  EXPECT_EQ(a->ticker(), nullptr);
  // A second close while the first may still be running: both must finish, with a single release
  // between them.
  Background<void> second(a->closeGraphics());
  ASSERT_TRUE(waitUntil([&] { return first.done() && second.done(); }));
  EXPECT_FALSE(first.failed() || second.failed());
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(ownContextCurrent);
  EXPECT_TRUE(a->disposed());
  EXPECT_TRUE(a->gpu().closed());
  // Only b is left on the registry.
  EXPECT_EQ(registry->producerCount(), 1);

  runTask(a->render());  // stopped: runs nothing
  runTask(a->closeGraphics());
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(b->closing());
  runTask(b->closeGraphics());
  EXPECT_EQ(registry->producerCount(), 0);
}

TEST(LinuxArmViewerTest, ASetUpThatEndsAfterTheStopLeavesNoRunningTicker) {
  auto registry = GraphicsShutdownRegistry::create();
  Log log;
  auto gate = std::make_shared<SharedResult<void>>();
  auto viewer = makeViewer(registry, log, "a", gate);
  Background<void> setup(viewer->setup());
  ASSERT_TRUE(waitUntil([&] { return log.size() == 1; }));
  // A piece of other work holds the chain after the set-up, so the release waits behind it.
  SharedResult<void> hold;
  // Queued before the close, so the chain reads set-up, held piece, release. This keeps the viewer
  // stopped but not yet released for as long as the test needs.
  Background<void> held(registry->withContext([&hold]() -> QCoro::Task<void> { co_await hold.wait(); }));

  // Watches the viewer's lifetime without extending it.
  std::weak_ptr<LinuxArmViewer> weak = viewer;
  Background<void> closed(viewer->closeGraphics());
  viewer.reset();  // the view lets go at once; the close keeps it
  ASSERT_FALSE(weak.expired());
  gate->complete();  // the set-up ends now and starts its ticker
  ASSERT_TRUE(waitUntil([&] { return setup.done(); }));
  EXPECT_FALSE(setup.failed());
  // A temporary owner for the checks below. It is reset before the hold ends, as the viewer could
  // not expire otherwise.
  auto alive = weak.lock();
  EXPECT_TRUE(alive->mounted());
  EXPECT_EQ(alive->ticker(), nullptr);  // taken away again by the stop
  EXPECT_FALSE(alive->disposed());      // the release waits behind the held piece
  // A ticker left running would ask for a frame within this time.
  testing_support::spinFor(std::chrono::milliseconds(30));
  EXPECT_FALSE(FrameScheduler::instance().frameScheduled());
  alive.reset();

  hold.complete();
  ASSERT_TRUE(waitUntil([&] { return closed.done(); }));
  EXPECT_FALSE(closed.failed());
  EXPECT_TRUE(held.done());
  EXPECT_TRUE(weak.expired());  // released, then let go
  EXPECT_EQ(registry->producerCount(), 0);
}

TEST(LinuxArmViewerTest, ADroppedViewerLeavesItsRegistry) {
  auto registry = GraphicsShutdownRegistry::create();
  Log log;
  auto viewer = makeViewer(registry, log, "a");
  runTask(viewer->setup());
  viewer.reset();
  // Nothing closed this viewer, so dropping the last owner must be enough to leave the registry.
  // The count is polled because that may happen after reset returns.
  ASSERT_TRUE(waitUntil([&] { return registry->producerCount() == 0; }));
}

}  // namespace
}  // namespace core
