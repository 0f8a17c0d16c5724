/*
 * Runs SceneViewer through its life and looks at the frames it publishes. Each test builds Options
 * and drives setup() with runTask; the tests that check pixels then fetch the last frame from
 * TesselAngleBridge by the texture's id. Three tests let the viewer's own ticker draw and wait on
 * its counters, while the last one turns the viewer invisible and calls render() by hand to
 * compare two viewers step by step. Ticks and paint events arrive through the event loop, so they
 * are waited for with waitUntil instead of being checked straight after a call.
 */
#include "platform/scene/scene_viewer.h"

#include "platform/async/shared_result.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/gpu/tessel_angle_texture_view.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/lights.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/transform_controls.h"
#include "platform/testing/test_support.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLayout>
#include <QPaintEvent>
#include <QRegion>

namespace platform::scene {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;

TEST(SceneViewer, SetsUpThenRendersEveryTickIntoTheTextureAndReleasesEverything) {
  bool setupRan = false, completed = false;
  SceneViewer::Options options;
  options.size = {64, 48};
  options.clearColor = Color::fromHex(0x336699);
  auto* loading = new QWidget();
  options.loadingDisplay = loading;
  options.setup = [&](SceneViewer& viewer) -> QCoro::Task<void> {
    // The setup callback must find the renderer already made but the viewer not yet mounted. The
    // result is kept in a flag and checked after runTask, which also shows that the callback ran
    // at all.
    setupRan = viewer.renderer() != nullptr && !viewer.mounted();
    co_return;
  };
  // The callback has to be in the options before the viewer exists, so it goes through this
  // pointer. It is captured by reference and first read during setup(), after the assignment
  // below.
  SceneViewer* self = nullptr;
  options.onSetupComplete = [&] { completed = self->mounted() && self->ticker() && self->ticker()->isActive(); };
  SceneViewer viewer(options);
  self = &viewer;
  EXPECT_EQ(static_cast<QWidget*>(viewer.display()->layout()->itemAt(0)->widget()), loading);
  EXPECT_TRUE(loading->isVisibleTo(viewer.display()));
  runTask(viewer.setup());
  EXPECT_TRUE(setupRan);
  EXPECT_TRUE(completed);
  EXPECT_FALSE(loading->isVisibleTo(viewer.display()));

  auto bridge = platform::TesselAngleBridge::instance();
  // Copied now, because the id is still needed to ask the bridge about the texture after
  // dispose().
  const std::int64_t id = viewer.texture()->textureId;
  // Both conditions are needed: the ticks show that drawing goes on, and the null check that a
  // frame has reached the bridge.
  ASSERT_TRUE(waitUntil([&] { return viewer.renderedTicks() >= 3 && !bridge->lastFrame(id).isNull(); }));
  const QImage frame = bridge->lastFrame(id);
  EXPECT_EQ(frame.size(), QSize(64, 48));
  const QColor pixel = frame.pixelColor(10, 10);
  // The scene is empty, so any pixel shows the clear colour. Two steps per channel are allowed for
  // rounding: red may be 49 to 53 around 0x33 = 51.
  EXPECT_NEAR(pixel.red(), 0x33, 2);
  EXPECT_NEAR(pixel.green(), 0x66, 2);
  EXPECT_NEAR(pixel.blue(), 0x99, 2);

  viewer.dispose();
  EXPECT_EQ(viewer.ticker(), nullptr);
  EXPECT_EQ(viewer.renderer(), nullptr);
  EXPECT_TRUE(viewer.gpu().closed());
  // The ticker and the renderer are gone as soon as dispose() returns, but the bridge may let go
  // of the texture later, hence the wait.
  ASSERT_TRUE(waitUntil([&] { return !bridge->hasTexture(id); }));
  // The count is read after dispose(), and the 50 ms give a leftover tick the time to show itself.
  const std::uint64_t ticks = viewer.renderedTicks();
  testing_support::spinFor(std::chrono::milliseconds(50));
  EXPECT_EQ(viewer.renderedTicks(), ticks);
  EXPECT_FALSE(FrameScheduler::instance().frameScheduled());
}

TEST(SceneViewer, TheRenderHookIsNeverReEnteredAndThePausedAndVisibleFlagsGateTheTicks) {
  SceneViewer::Options options;
  options.size = {32, 32};
  SceneViewer viewer(options);
  runTask(viewer.setup());
  int frameCalls = 0, hookCalls = 0;
  // Holds the first hook call open for as long as the test wants, standing in for a frame that
  // takes longer than a tick.
  auto gate = std::make_shared<platform::SharedResult<void>>();
  viewer.addFrameCallback([&](double delta) {
    EXPECT_GE(delta, 0);
    ++frameCalls;
  });
  viewer.setRenderHook([&](Scene&, PerspectiveCamera&, tessel_angle::TesselAngleTexture&, double) -> QCoro::Task<void> {
    ++hookCalls;
    // The copy lives in the coroutine's own frame, so a suspended call keeps the result alive by
    // itself.
    auto wait = gate;
    co_await wait->wait();
  });
  ASSERT_TRUE(waitUntil([&] { return hookCalls == 1; }));
  const std::uint64_t ticksBefore = viewer.ticker()->tickCount();
  // The ticker must go on counting while the hook is suspended; otherwise a hook count of 1 would
  // only show that nothing ticked.
  ASSERT_TRUE(waitUntil([&] { return viewer.ticker()->tickCount() >= ticksBefore + 3; }));
  EXPECT_EQ(hookCalls, 1);  // ticks while the hook runs are skipped
  EXPECT_EQ(frameCalls, 1);

  gate->complete();
  // The hook's second call finds the gate open and returns at once, so the ticks go on and the
  // count passes 2 as fast as they come; each tick runs the frame callbacks and the hook once.
  ASSERT_TRUE(waitUntil([&] { return hookCalls >= 2; }));
  // Frame callbacks and the hook are skipped together, so the counts stay equal. A tick that ran
  // only the callbacks would push frameCalls ahead.
  EXPECT_EQ(frameCalls, hookCalls);
  viewer.setRenderHook([&](Scene&, PerspectiveCamera&, tessel_angle::TesselAngleTexture&, double) -> QCoro::Task<void> {
    ++hookCalls;
    co_return;
  });
  gate->complete();  // (already complete: the second call waits no longer)
  viewer.paused = true;
  const int framesWhilePaused = frameCalls;
  // Paused stops the frame callbacks but not the hook: its count must still climb to 5 while
  // frameCalls stands still.
  ASSERT_TRUE(waitUntil([&] { return hookCalls >= 5; }));
  EXPECT_LE(frameCalls, framesWhilePaused + 1);  // at most the tick already under way

  // Invisible goes further than paused: the ticker still counts, but the hook is no longer called.
  // One more call is allowed for a tick already under way.
  viewer.visible = false;
  const int hooks = hookCalls;
  const std::uint64_t ticks = viewer.ticker()->tickCount();
  ASSERT_TRUE(waitUntil([&] { return viewer.ticker()->tickCount() >= ticks + 3; }));
  EXPECT_LE(hookCalls, hooks + 1);
  viewer.dispose();
}

TEST(SceneViewer, TheTransformGizmoIsDrawnInItsAxisColoursAndTheHoveredAxisLightsUp) {
  SceneViewer::Options options;
  options.size = {160, 160};
  options.clearColor = Color::fromHex(0x202020);
  SceneViewer viewer(options);
  runTask(viewer.setup());
  auto& camera = *viewer.camera();
  camera.fov = 50;
  camera.aspect = 1;
  camera.position = {0, 0, 5};
  camera.lookAt({0, 0, 0});
  camera.updateProjectionMatrix();
  auto cube = std::make_shared<Mesh>(MeshGeometry::box(0.2f, 0.2f, 0.2f), std::make_shared<UnlitMaterial>(Color(0.5f, 0.5f, 0.5f)));
  viewer.scene()->add(cube);
  auto controls = std::make_shared<TransformControls>(viewer.camera(), viewer.display());
  controls->size = 3;
  viewer.scene()->add(controls);
  controls->attach(cube);
  viewer.scene()->updateMatrixWorld(true);
  // Read after updateMatrixWorld, which brings the gizmo's scale up to date. Handle positions
  // below are fractions of this scale, so they stay on the handles whatever size the gizmo has.
  const float s = controls->gizmo().scale.x;
  // Maps normalised coordinates of -1 to 1 onto the 160 pixel picture, with y turned over because
  // image rows count downwards. The world origin gives (0, 0) and so pixel (80, 80); ndc.y = 1
  // gives row 0.
  auto pixelOf = [&](Vector3 world) {
    const Vector3 ndc = camera.project(world);
    return QPoint(int((ndc.x + 1) / 2 * 160), int((1 - ndc.y) / 2 * 160));
  };
  auto bridge = platform::TesselAngleBridge::instance();
  const std::int64_t id = viewer.texture()->textureId;
  auto frameAfterNextRender = [&] {
    const std::uint64_t ticks = viewer.renderedTicks();
    // Two ticks and not one, so that a frame already under way at the call is not taken for one
    // drawn after the change.
    EXPECT_TRUE(waitUntil([&] { return viewer.renderedTicks() >= ticks + 2; }));
    return bridge->lastFrame(id);
  };
  const QPoint xHead = pixelOf({0.55f * s, 0, 0}), yHead = pixelOf({0, 0.55f * s, 0});
  QImage frame = frameAfterNextRender();
  frame.save(testing_support::artefactDir().filePath("scene_viewer_gizmo.png"));
  // The cube's front face is 4.9 from the camera, where half the picture is 4.9 × tan 25° = 2.28
  // high, so it reaches about 3.5 pixels either side of 80. Pixel (77, 83) is just inside its
  // lower left corner, away from the X and Y handles, which run right and up.
  const QColor x = frame.pixelColor(xHead), y = frame.pixelColor(yHead), middle = frame.pixelColor(77, 83);
  EXPECT_GT(x.red(), 200);
  EXPECT_GT(x.red(), x.green() + 80);
  EXPECT_GT(y.green(), 180);
  EXPECT_GT(y.green(), y.red() + 80);
  // The Z arrow points at the camera: hidden, so the grey cube shows.
  EXPECT_NEAR(middle.red(), middle.blue(), 4);
  EXPECT_GT(middle.red(), 80);  // above the background's 0x20

  // The X handle under the pointer turns yellow.
  controls->pointerHover({Vector2(camera.project({0.4f * s, 0, 0}).x, 0), -1});
  ASSERT_EQ(controls->axis(), std::optional<QString>("X"));
  frame = frameAfterNextRender();
  frame.save(testing_support::artefactDir().filePath("scene_viewer_gizmo_hover.png"));
  const QColor lit = frame.pixelColor(xHead);
  // Yellow needs green as well as red; before the hover, red had to lead green by more than 80 at
  // this same pixel.
  EXPECT_GT(lit.red(), 200);
  EXPECT_GT(lit.green(), 180);
  viewer.dispose();
}

// On the economical path a frame clears and reads back only where it or the frame before drew:
// every published frame is still exactly what a frame drawn and read whole shows, whichever
// older frame the reused buffer held, and the view repaints at least every pixel that changed.
TEST(SceneViewer, FramesReadBackInPartAreTheWholeFramesAndTheViewRepaintsWhatChanged) {
  struct Staged {
    std::unique_ptr<SceneViewer> viewer;
    std::shared_ptr<Mesh> box;
    std::shared_ptr<Mesh> disc;
    std::shared_ptr<Line> line;
  };
  // Builds the same scene for both viewers, so that the way frames are read back is the only
  // difference between them. With keepsOutput false the renderer is told to forget its last
  // output, which the loop repeats before each of that viewer's renders.
  auto stage = [](bool keepsOutput) {
    SceneViewer::Options options;
    options.size = {160, 96};
    options.renderPath = RenderPath::economical;
    options.toneMapping = ToneMapping::acesFilmic;
    options.clearColor = Color::fromHex(0x20242A);
    Staged staged{std::make_unique<SceneViewer>(options), nullptr, nullptr, nullptr};
    SceneViewer& viewer = *staged.viewer;
    runTask(viewer.setup());
    viewer.visible = false;  // frames only when the test asks
    auto& scene = *viewer.scene();
    auto metal = std::make_shared<PbrMaterial>();
    metal->color = Color::fromHex(0xB8C0C8);
    metal->roughness = 0.35f;
    staged.box = std::make_shared<Mesh>(MeshGeometry::box(0.5f, 0.8f, 0.5f), metal);
    scene.add(staged.box);
    auto shade = std::make_shared<UnlitMaterial>(Color{0.9f, 0.4f, 0.1f});
    shade->transparent = true;
    shade->opacity = 0.5f;
    shade->depthWrite = false;
    staged.disc = std::make_shared<Mesh>(MeshGeometry::plane(0.6f, 0.6f), shade);
    staged.disc->setRotation(-kPi / 2, 0, 0);
    scene.add(staged.disc);
    auto path = std::make_shared<MeshGeometry>();
    path->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues({-0.3f, 0.6f, 0, 0.3f, 0.9f, 0}, 3));
    auto green = std::make_shared<LineMaterial>();
    green->color = Color{0.2f, 0.9f, 0.4f};
    staged.line = std::make_shared<Line>(path, green);
    scene.add(staged.line);
    scene.add(std::make_shared<HemisphereLight>(Color::fromHex(0xFFFFFF), Color::fromHex(0x787973), 0.6f));
    auto key = std::make_shared<DirectionalLight>(Color::fromHex(0xFFFCF8), 2.2f);
    key->position = {2, 3, 1};
    scene.add(key);
    auto& camera = *viewer.camera();
    camera.fov = 45;
    // Must match the 160 by 96 size above, or the picture would be stretched.
    camera.aspect = 160.0f / 96;
    camera.position = {0, 1.2f, 4.2f};
    camera.lookAt({0, 0.2f, 0});
    camera.updateMatrixWorld(true);
    camera.updateProjectionMatrix();
    if (!keepsOutput) viewer.renderer()->forgetOutput();
    return staged;
  };
  Staged kept = stage(true), whole = stage(false);
  auto bridge = platform::TesselAngleBridge::instance();
  auto* view = kept.viewer->display()->findChild<platform::TesselAngleTextureView*>();
  ASSERT_NE(view, nullptr);
  // A hidden widget gets no paint events, so the recorder would stay empty.
  kept.viewer->display()->show();
  // What the view repaints.
  struct PaintRecorder : QObject {
    QRegion painted;
    bool eventFilter(QObject*, QEvent* event) override {
      // Regions add up over several paint events until the loop empties them. Returning false lets
      // the event go on to the view, which still paints itself.
      if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
      return false;
    }
  } recorder;
  view->installEventFilter(&recorder);
  QRegion& painted = recorder.painted;

  // The box walks across and out of the picture and back; the disc and the line follow it, the
  // disc and the line go out of the picture together at one step; a few frames are held (as a
  // widget holds the one it shows) so that buffers of different ages are filled again.
  const float xs[] = {-1.6f, -1.2f, -0.4f, 0.3f, 0.3f, 1.1f, 4.5f, 4.5f, 0.8f, -0.2f, -1.8f, -0.9f};
  std::vector<QImage> held;
  QImage previous;
  int partialRepaints = 0;
  for (int step = 0; step < int(std::size(xs)); ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step << " x " << xs[step]);
    QImage frames[2];
    int i = 0;
    for (Staged* staged : {&kept, &whole}) {
      staged->box->position = {xs[step], 0.1f * float(step % 3), 0};
      staged->box->setRotation(0, 0.3f * step, 0);
      staged->disc->position = {xs[step], -0.2f, 0.3f};
      staged->disc->visible = step != 4;
      staged->line->position = {-xs[step] * 0.5f, 0, 0};
      staged->line->visible = step % 5 != 3;
      if (staged == &whole) {
        staged->viewer->renderer()->forgetOutput();
      } else {
        // Emptied just before the render, so that only repaints from this frame on are counted for
        // it.
        painted = QRegion();
      }
      runTask(staged->viewer->render());
      frames[i++] = bridge->lastFrame(staged->viewer->texture()->textureId);
    }
    ASSERT_FALSE(frames[0].isNull());
    // Both are brought to one format without alpha, so the comparison is about colours alone.
    EXPECT_EQ(frames[0].convertToFormat(QImage::Format_RGB32), frames[1].convertToFormat(QImage::Format_RGB32))
        << "a frame read back in part differs from the whole frame";
    // Takes the frames of steps 1, 5 and 9 and keeps two at most: at step 9 the one of step 1 is
    // let go and its buffer may be filled again.
    if (step % 4 == 1) held.push_back(frames[0]);
    if (held.size() > 2) held.erase(held.begin());
    if (!previous.isNull()) {
      // Every pixel that differs from the frame shown before is repainted.
      QRect changed;
      for (int y = 0; y < previous.height(); ++y) {
        for (int x = 0; x < previous.width(); ++x) {
          // Grows one rectangle around all differing pixels; two changed spots far apart therefore
          // also take in what lies between them.
          if (previous.pixel(x, y) != frames[0].pixel(x, y)) changed |= QRect(x, y, 1, 1);
        }
      }
      // Two steps can give the same picture: at steps 6 and 7 the box and the disc are out of view
      // and the line has not moved. No repaint is due then, and waiting for one would prove
      // nothing.
      if (!changed.isEmpty()) {
        ASSERT_TRUE(waitUntil([&] { return painted.boundingRect().contains(changed); }))
            << "changed " << changed.x() << "," << changed.y() << " " << changed.width() << "x" << changed.height();
        // Counts repaints whose bounding rectangle is under half the picture, 7680 of 15360
        // pixels. Without this count, a view that always repainted whole would pass the check
        // above.
        if (painted.boundingRect().width() * painted.boundingRect().height() < 160 * 96 / 2) ++partialRepaints;
      }
    }
    previous = frames[0];
  }
  EXPECT_GT(partialRepaints, 3) << "the view was repainted whole at every frame";
  kept.viewer->dispose();
  whole.viewer->dispose();
}

}  // namespace
}  // namespace platform::scene
