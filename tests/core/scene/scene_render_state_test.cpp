/*
 * Exercises a render-on-demand state: callers report inputs, camera and explicit invalidations,
 * each real change raises a requested generation and calls a wake callback, and a submit draws
 * until the rendered generation has caught up. The early tests drive that state alone, with
 * coroutines held at a gate so that changes can arrive in mid-render. Others cover an orbit that
 * can no longer move, the loading of a model for a viewer that may become obsolete meanwhile, and
 * the stopping of such a viewer. The last test joins state, viewer and ticker, where the wake
 * callback restarts the ticker and the render hook stops it.
 */
#include "core/scene/scene_render_state.h"

#include "core/communication/io_errors.h"
#include "platform/async/shared_result.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/orbit_controls.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "platform/scene/texture.h"
#include "platform/testing/test_support.h"
#include "tests/support/background_task.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace core {
namespace {

using platform::SharedResult;
using platform::scene::FrameScheduler;
using platform::scene::GltfModel;
using platform::scene::SceneViewer;
using testing_support::Background;
using testing_support::runTask;
using testing_support::waitUntil;

// Both enumerations have an enumerator joints with the underlying value 0, so only the enumeration
// type can tell the two keys apart.
enum class Input { joints, gripper };
enum class OtherInput { joints };

TEST(SceneRenderStateTest, InputsAreComparedByValueAndJointAnglesFollowTheIds) {
  int wakes = 0;
  SceneRenderState state([&] { ++wakes; });
  EXPECT_TRUE(state.needsRender());  // a fresh state asks for one render
  EXPECT_EQ(state.requestedGeneration(), 1);

  JointStates joints;
  // Ids start at 1 and the angles at index 0: id 5 with 0.5 lands at index 4, and index 5 stays
  // empty because there is no id 6.
  for (int id = 1; id <= 5; ++id) joints[id] = MotorState{0.1 * id};
  const SceneJointAngles angles = sceneJointAngles(joints);
  EXPECT_DOUBLE_EQ(*angles[4], 0.5);
  EXPECT_FALSE(angles[5].has_value());

  EXPECT_TRUE(state.updateInput(Input::joints, angles));
  EXPECT_FALSE(state.updateInput(Input::joints, sceneJointAngles(joints)));  // equal: nothing asked
  EXPECT_EQ(wakes, 1);
  // Nothing is stored under this key yet, so even an empty optional counts as a change; the second
  // empty one equals the stored value and does not.
  EXPECT_TRUE(state.updateInput(Input::gripper, std::optional<double>()));  // none under an absent key
  EXPECT_FALSE(state.updateInput(Input::gripper, std::optional<double>()));
  EXPECT_TRUE(state.updateInput(OtherInput::joints, angles));  // another enumeration: another key
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(state.updateInput(Input::gripper, std::optional<double>(nan)));
  EXPECT_TRUE(state.updateInput(Input::gripper, std::optional<double>(nan)));  // NaN never equals
  EXPECT_EQ(wakes, 5);
  // The first generation plus five accepted updates (joints, empty gripper, the other
  // enumeration's joints and NaN twice) gives 6; the two equal updates added nothing.
  EXPECT_EQ(state.requestedGeneration(), 6);
}

TEST(SceneRenderStateTest, SubmitRendersOncePerGenerationAndNeverOverlaps) {
  SceneRenderState state([] {});
  int renders = 0;
  // Holds the first render suspended so the test can act while it is in flight. Once completed it
  // stays so, and the later gated renders run straight through.
  SharedResult<void> gate;
  auto gated = [&]() -> QCoro::Task<void> {
    ++renders;
    co_await gate.wait();
  };
  Background<void> first(state.submit(gated));
  EXPECT_TRUE(state.busy());
  Background<void> second(state.submit(gated));
  EXPECT_TRUE(second.done() && !second.failed());  // while busy: returns at once without rendering
  EXPECT_EQ(renders, 1);
  // The request now runs ahead of the generation being drawn. The render may record only the
  // generation it started with, 1, or this change would be lost.
  state.invalidate();  // during the render
  gate.complete();
  EXPECT_TRUE(first.done() && !first.failed());
  EXPECT_FALSE(state.busy());
  EXPECT_EQ(state.renderedGeneration(), 1);
  EXPECT_TRUE(state.needsRender());  // the invalidation leaves one more

  runTask(state.submit(gated));
  EXPECT_EQ(renders, 2);
  EXPECT_FALSE(state.needsRender());
  runTask(state.submit(gated));
  EXPECT_EQ(renders, 2);  // nothing new: nothing rendered

  // A failing render clears busy, keeps the generation and reaches the caller.
  state.invalidate();
  // A failed draw must not count as rendered, so the generation is compared with its value from
  // before the attempt.
  const std::int64_t rendered = state.renderedGeneration();
  EXPECT_THROW(runTask(state.submit([]() -> QCoro::Task<void> {
                 throw std::runtime_error("draw failed");
                 // Never reached, but it makes the lambda a coroutine. Without it the exception
                 // would leave the call itself, before there was a task to carry it to the
                 // awaiting submit.
                 co_return;
               })),
               std::runtime_error);
  EXPECT_FALSE(state.busy());
  EXPECT_EQ(state.renderedGeneration(), rendered);
  // No new invalidation is needed: the request the failed render left open is still pending, so
  // this submit draws.
  runTask(state.submit(gated));
  EXPECT_EQ(renders, 3);
}

TEST(SceneRenderStateTest, TheCameraInvalidatesOnAMoveOrANewProjectionOnly) {
  int wakes = 0;
  SceneRenderState state([&] { ++wakes; });
  platform::scene::PerspectiveCamera camera(50, 1.5f);
  camera.updateProjectionMatrix();
  state.observeCamera(camera);
  EXPECT_EQ(wakes, 1);  // the first observation always asks
  state.observeCamera(camera);
  EXPECT_EQ(wakes, 1);
  camera.aspect = 2;
  camera.updateProjectionMatrix();
  state.observeCamera(camera);
  EXPECT_EQ(wakes, 2);
  // Only the position is set here, with no matrix update from the test, and the next observation
  // still has to notice the move.
  camera.position.x = 0.25f;
  state.observeCamera(camera);
  EXPECT_EQ(wakes, 3);
  state.observeCamera(camera);
  EXPECT_EQ(wakes, 3);
}

TEST(SceneRenderStateTest, AStalledOrbitStopsAndADragResumesIt) {
  SceneRenderState state([] {});
  auto camera = std::make_shared<platform::scene::PerspectiveCamera>();
  camera->position = {0, 0, 5};
  platform::scene::OrbitControls controls(camera, nullptr);
  EXPECT_FALSE(state.advanceOrbit(controls));  // no remainder: the controls are not updated

  // The polar angle is pinned: a vertical drag leaves a remainder that cannot move the camera.
  controls.minPolarAngle = controls.maxPolarAngle = float(M_PI / 2);
  controls.rotateBy({0, 40}, 400);
  // Both counters rise together after each successful step, so the limit of 10 ends the loop even
  // if the orbit never stalls.
  int moves = 0, calls = 0;
  while (calls < 10 && state.advanceOrbit(controls)) ++moves, ++calls;
  EXPECT_LE(moves, 1);  // at most the rounding of the first step
  const auto stalled = controls.remainder();
  EXPECT_FALSE(stalled.isZero());
  EXPECT_FALSE(state.advanceOrbit(controls));
  EXPECT_EQ(controls.remainder(), stalled);  // not applied again: no spinning

  // Horizontal rotation is not pinned, so this remainder can move the camera again.
  controls.rotateBy({30, 0}, 400);  // a user drag changes the remainder
  EXPECT_TRUE(state.advanceOrbit(controls));
}

// A model whose parts are shared: two meshes with one group material, whose members share a
// texture; a line sharing the first mesh's geometry; the main scene listed twice.
struct SharedModel {
  // The fixture keeps its own pointers to the parts, so their disposal counts and links can still
  // be read after a release has taken the model apart.
  GltfModel model;
  std::shared_ptr<platform::scene::MaterialGroup> group;
  std::shared_ptr<platform::scene::PbrMaterial> metal, paint;
  std::shared_ptr<platform::scene::UnlitMaterial> lineMaterial;
  std::shared_ptr<platform::scene::Texture> shared, environment;
  std::shared_ptr<platform::scene::MeshGeometry> geometry;
  std::shared_ptr<platform::scene::Mesh> meshA, meshB;
  std::shared_ptr<platform::scene::Group> arm;

  SharedModel() {
    using namespace platform::scene;
    shared = std::make_shared<Texture>(TextureKind::data2D);
    environment = std::make_shared<Texture>(TextureKind::dataCube);
    metal = std::make_shared<PbrMaterial>();
    metal->map = shared;
    // The cube texture is reachable through this one link, which shows whether a release follows
    // envMap as well as map.
    metal->envMap = environment;
    paint = std::make_shared<PbrMaterial>();
    paint->map = shared;
    // Metal is listed twice on purpose: a release that simply walked the members would dispose it
    // twice.
    group = std::make_shared<MaterialGroup>(std::vector<std::shared_ptr<Material>>{metal, paint, metal});
    geometry = MeshGeometry::box(1, 1, 1);
    meshA = std::make_shared<Mesh>(geometry, group);
    meshB = std::make_shared<Mesh>(MeshGeometry::box(1, 1, 1), group);
    lineMaterial = std::make_shared<UnlitMaterial>();
    lineMaterial->map = shared;
    auto scene = std::make_shared<Group>();
    scene->add(meshA);
    arm = std::make_shared<Group>();
    arm->add(meshB);
    scene->add(arm);
    auto other = std::make_shared<Group>();
    other->add(std::make_shared<Line>(geometry, lineMaterial));
    model.scene = scene;
    // The main scene can be reached three times, through model.scene and twice in this list, yet
    // its parts must be released once.
    model.scenes = {scene, other, scene};
  }
};

TEST(SceneRenderStateTest, LoadArmSceneModelInstallsOnlyForTheCurrentViewerAndReleasesTheRest) {
  enum class Load { model, none, fails };
  // One case of the loading table: whether the viewer is current when the load starts and when it
  // ends, how the load ends, and the expected failure text (empty for none), number of installs
  // and release of the model.
  struct Row {
    const char* name;
    bool currentBefore;
    bool currentAfter;
    Load load;
    const char* failure;
    int installs;
    bool released;
  };
  const Row rows[] = {
      {"current throughout", true, true, Load::model, "", 1, false},
      {"current, no model", true, true, Load::none, "<other: 模型加载失败>", 0, false},
      {"current, load fails", true, true, Load::fails, "<other: file broken>", 0, false},
      {"obsolete before the load", false, false, Load::model, "", 0, false},
      {"obsolete during the load", true, false, Load::model, "", 0, true},
      {"obsolete during a failing load", true, false, Load::fails, "", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SharedModel parts;
    bool current = row.currentBefore;
    int loads = 0, installs = 0;
    SharedResult<void> gate;
    // The load counts itself before it waits, and fails or returns after the gate opens, so
    // currency can change between the two.
    auto load = [&]() -> QCoro::Task<std::optional<GltfModel>> {
      ++loads;
      co_await gate.wait();
      if (row.load == Load::fails) throw std::runtime_error("file broken");
      if (row.load == Load::none) co_return std::nullopt;
      co_return parts.model;
    };
    // Runs up to the gate, or to its end if the viewer is already obsolete; in that case the load
    // is not called at all.
    Background<void> outcome(loadArmSceneModel([&](GltfModel) { ++installs; }, [&] { return current; }, load));
    // Must come before the gate opens, since the resumed load checks currency again before it
    // installs, reports a failure or releases the model.
    current = row.currentAfter;
    gate.complete();
    EXPECT_TRUE(outcome.done());
    EXPECT_EQ(outcome.failureReason(), QString::fromUtf8(row.failure));
    EXPECT_EQ(loads, row.currentBefore ? 1 : 0);
    EXPECT_EQ(installs, row.installs);
    // A release disposes each listed resource exactly once however often it is shared. An
    // installed model is left undisposed, as it now belongs to the viewer.
    const std::uint32_t once = row.released ? 1 : 0;
    for (const platform::scene::GpuResource* resource :
         std::initializer_list<const platform::scene::GpuResource*>{parts.group.get(), parts.metal.get(), parts.paint.get(),
                                                                    parts.lineMaterial.get(), parts.shared.get(),
                                                                    parts.environment.get(), parts.geometry.get()}) {
      EXPECT_EQ(resource->disposals(), once) << "resource " << resource->id();
    }
    // Releasing also cuts the links between the parts, so meshes, materials and groups no longer
    // hold one another.
    if (row.released) {
      EXPECT_EQ(parts.meshA->material, nullptr);
      EXPECT_TRUE(parts.group->members.empty());
      EXPECT_EQ(parts.metal->map, nullptr);
      EXPECT_EQ(parts.metal->envMap, nullptr);
      EXPECT_EQ(parts.meshA->parent(), nullptr);
      EXPECT_EQ(parts.arm->parent(), nullptr);  // the arm group left its emptied scene
    } else {
      EXPECT_EQ(parts.meshA->material, parts.group);
    }
  }
}

TEST(SceneRenderStateTest, StopObsoleteArmSceneAndTheWakeOfAReleasedTicker) {
  SceneViewer::Options options;
  options.size = {16, 16};
  SceneViewer viewer(options);
  wakeSceneTicker(viewer);  // not set up: no ticker, nothing happens
  EXPECT_EQ(viewer.ticker(), nullptr);
  runTask(viewer.setup());
  viewer.addFrameCallback([](double) {});
  stopObsoleteArmScene(viewer);
  EXPECT_TRUE(viewer.paused);
  EXPECT_FALSE(viewer.visible);
  EXPECT_EQ(viewer.ticker(), nullptr);
  // A late wake must not bring back a ticker that the stop has removed.
  wakeSceneTicker(viewer);
  EXPECT_EQ(viewer.ticker(), nullptr);
  viewer.dispose();
}

// The render-on-demand protocol over a real viewer: one render, then the ticker stops; a change
// wakes it for one more render; unchanged input asks for nothing.
TEST(SceneRenderStateTest, ARealViewerRendersOnceThenIdlesUntilAnInputChanges) {
  SceneViewer::Options options;
  options.size = {32, 24};
  SceneViewer viewer(options);
  // Called on each accepted change; without it a stopped ticker would never run the hook again to
  // draw the change.
  SceneRenderState state([&viewer] { wakeSceneTicker(viewer); });
  int renders = 0;
  viewer.setRenderHook([&](platform::scene::Scene&, platform::scene::PerspectiveCamera& camera,
                           tessel_angle::TesselAngleTexture&, double) -> QCoro::Task<void> {
    // The camera is observed first because a move may itself ask for a render, which this same
    // frame can then serve.
    state.observeCamera(camera);
    if (state.needsRender()) {
      co_await state.submit([&]() -> QCoro::Task<void> {
        // Counted inside the submitted task, so the number is of real draws and not of hook calls.
        ++renders;
        co_await viewer.render();
      });
    }
    // A change that came during the draw keeps the ticker running for one more frame; the ticker
    // stops only when nothing is left to draw.
    if (state.needsRender()) co_return;
    if (viewer.ticker()) viewer.ticker()->stop();
  });
  runTask(viewer.setup());
  ASSERT_TRUE(waitUntil([&] { return renders == 1 && !viewer.ticker()->isActive(); }));
  // Gives a ticker that failed to stop the time to draw again, which the unchanged count would
  // reveal.
  testing_support::spinFor(std::chrono::milliseconds(60));
  EXPECT_EQ(renders, 1);
  EXPECT_FALSE(viewer.ticker()->isActive());

  EXPECT_TRUE(state.updateInput(Input::gripper, 0.5));
  EXPECT_TRUE(viewer.ticker()->isActive());  // woken at once
  ASSERT_TRUE(waitUntil([&] { return renders == 2 && !viewer.ticker()->isActive(); }));
  EXPECT_FALSE(state.updateInput(Input::gripper, 0.5));
  EXPECT_FALSE(viewer.ticker()->isActive());
  testing_support::spinFor(std::chrono::milliseconds(60));
  EXPECT_EQ(renders, 2);
  // The hook refers to state and renders, which are destroyed before the viewer, so the viewer is
  // disposed while they still exist.
  viewer.dispose();
  // The scheduler is shared by the whole process, so a frame left scheduled here would run on into
  // later tests.
  EXPECT_FALSE(FrameScheduler::instance().frameScheduled());
}

}  // namespace
}  // namespace core
