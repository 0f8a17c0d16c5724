// The arm view's gizmo against the simulated controller over loopback: the arm connected through
// the connect step's provider writes, the gizmo in a scene with a camera, dragged through its
// pointer steps at the handle point that the diagnostics snapshot verified, and every command it
// sends read back from the transport events.

#include "core/scene/arm_gizmo.h"

#include "core/communication/robot_transport_diagnostics.h"
#include "core/providers/arm_state_providers.h"
#include "core/scene/arm_scene_frames.h"
#include "core/scene/arm_transform_controls.h"
#include "core/scene/gizmo_diagnostics.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "platform/providers/providers.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/testing/test_support.h"
#include "tests/support/recording_diagnostics.h"
#include "tests/support/sim_arms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace std::chrono_literals;
using core::ArmGizmo;
using platform::ordered_json;
using platform::scene::PerspectiveCamera;
using platform::scene::Scene;
using platform::scene::TransformControls;
using platform::scene::Vector2;
using platform::scene::Vector3;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;

// Drives the gizmo with synthetic pointer steps while a simulated arm runs behind the real
// providers, and checks three things: where the cube stands, which requests leave, and where the
// arm ends. A test connects the arm, opens the gizmo, looks up a handle by axis and drags it; each
// outgoing API request lands in one list that the checks filter. The order matters: the gizmo
// needs the live pose that connecting waits for, and a handle can be looked up only once the world
// matrices are current. Scene and base frames differ, so positions are converted before cube,
// command and arm are compared.
struct SentRequest {
  std::string method;
  std::string owner;
  ordered_json params;
};

// One view serves the camera's aspect, the diagnostics and the pointer conversion. They have to
// agree: a hit point reported in these pixels must turn back into the same spot when it is
// pressed.
const QRectF kView(0, 0, 800, 600);

// Each test gets its own simulated arm, provider scope, scene and request list. The helpers that
// use ASSERT return void because gtest's fatal assertions need that.
class ArmGizmoSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = 1}, &error)) << error.toStdString();
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{});
    // The callback does nothing; the subscription is there to hold the state listener provider in
    // use for the whole test, until TearDown cancels it.
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    // Keeps only what goes out as an API request; received events and other payload types are
    // dropped here, so the counts below need no further filter on direction.
    transport = core::RobotTransportDiagnostics::events().listen([this](const ordered_json& event) {
      if (event.value("direction", "") != "sent") return;
      const auto payload = event.find("payload");
      if (payload == event.end() || !payload->is_object() || payload->value("type", "") != "api_request") return;
      // Missing params become an empty object, not null, because value() on a JSON null throws and
      // poseTargets() calls it on each recorded move_once.
      sent.push_back(SentRequest{payload->value("method", ""), payload->value("owner", ""),
                                 payload->value("params", ordered_json::object())});
    });
  }
  // Takes things down from the user to the used: the gizmo stops its targets and is disposed while
  // the links still work, and the scope goes last because the gizmo's host holds a pointer to its
  // container. gtest runs this after a failed SetUp too, hence the null checks.
  void TearDown() override {
    if (gizmo) {
      if (gizmo->targetSession()) runTask(gizmo->stopTargets());
      gizmo->dispose();
    }
    if (arms.sim) {
      // Waits for the stop to be confirmed while the links are still up, so that an arm left
      // moving fails the test that caused it.
      EXPECT_TRUE(waitUntil([&] { return arms.sim->arm(0).stopState() == "CONFIRMED"; }, 5s))
          << "the simulated arm is still moving";
    }
    gizmo.reset();
    transport.cancel();
    live.cancel();
    arms.disposeLinks();
    scope.reset();
  }

  platform::ProviderContainer& container() { return scope->container(); }
  core::ArmCommandCoordinatorPtr coordinator() { return container().read(core::activeArmCommandCoordinatorProvider); }

  // Enables joints 1 to 6 in the simulator first, then connects, then waits for the arm to be
  // operational and for a first pose. livePosition() dereferences that pose without a check, so it
  // may be called only after this has succeeded.
  void connect() {
    for (int joint = 1; joint <= 6; ++joint) arms.sim->setJointEnabled(0, joint, true);
    runTask(arms.connectArm(container(), 0));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeArmOperationalProvider); }));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeEndEffectorPoseProvider).has_value(); }));
  }

  // The gizmo in a scene, seen by a camera 0.6 m off the target, looking at it.
  void openGizmo() {
    camera = std::make_shared<PerspectiveCamera>(38, float(kView.width() / kView.height()), 0.01f, 100);
    scene.add(camera);
    // The callbacks capture the fixture and the container is passed by address, so both must
    // outlive the gizmo. The orbit flag and the last scene input are stored for the tests to read.
    gizmo = ArmGizmo::create(ArmGizmo::Host{
        .container = &container(),
        .gizmoEnabled = [this] { return enabled; },
        .alive = [] { return true; },
        .invalidate = [this] { ++invalidations; },
        .setOrbitEnabled = [this](bool on) { orbitEnabled = on; },
        .submitInput = [this](const core::ArmGizmoSceneInput& input) { lastInput = input; },
    });
    gizmo->install(scene, camera, nullptr);
    gizmo->wireEvents();
    ASSERT_TRUE(gizmo->target()->visible);
    // Aimed last, because the camera is placed relative to the target's position and that is known
    // only once the gizmo is installed.
    aimCamera();
  }
  void aimCamera() {
    const Vector3 target = gizmo->target()->position;
    // The offset has a part along each axis, so no translate axis points straight at the camera;
    // such an axis would shrink to a point on screen and give no direction to drag in. Its length
    // is sqrt(0.0625 + 0.09 + 0.25), about 0.63.
    camera->position = target + Vector3(0.25f, 0.3f, 0.5f);
    camera->lookAt(target);
    camera->updateProjectionMatrix();
    render();
  }
  // What the renderer does before drawing: bring every world matrix up to date.
  void render() {
    // The scene goes first so that the camera's and the target's matrices are current when the
    // controls update.
    scene.updateMatrixWorld(true);
    gizmo->controls()->updateMatrixWorld(true);
  }

  // The live pose in scene coordinates, narrowed to float like the cube's position. The tests
  // compare the two with ==, so this conversion has to round just as the gizmo's does.
  Vector3 livePosition() {
    const core::Pose pose = *container().read(core::activeEndEffectorPoseProvider);
    const core::Vec3d p = core::baseToScenePosition({pose.x, pose.y, pose.z});
    return Vector3(float(p[0]), float(p[1]), float(p[2]));
  }

  // The verified handle entry of an axis from the diagnostics snapshot.
  std::optional<ordered_json> handle(const std::string& axis) {
    // Needed before each lookup: the diagnostics list nothing when the target has moved since the
    // last update of the matrices.
    render();
    for (const ordered_json& entry : core::describeGizmoControls(*camera, *gizmo->controls(), kView, enabled)) {
      if (entry["axis"] == axis) return entry;
    }
    return std::nullopt;
  }
  // Turns view pixels into coordinates from -1 to 1 with y pointing up. In the 800 by 600 view,
  // (400, 300) gives (0, 0) and (600, 150) gives (0.5, 0.5). Button 0 stands for press and
  // release, -1 for hover and move.
  static TransformControls::Pointer pointerAt(QPointF p, int button) {
    return TransformControls::Pointer{
        Vector2(float((p.x() - kView.left()) / kView.width() * 2 - 1), float(1 - (p.y() - kView.top()) / kView.height() * 2)),
        button};
  }
  // A press at the handle's hit point, `steps` moves of `pixels` each along its drag direction,
  // and (unless `release` is false) the release.
  void drag(const ordered_json& entry, double pixels, int steps, bool release = true) {
    const QPointF start(entry["hit_point"]["x"].get<double>(), entry["hit_point"]["y"].get<double>());
    // A unit vector on screen, so the pixel count passed in is the true length of each move: 4
    // pixels in 8 steps drag 32 pixels in all.
    const QPointF direction(entry["drag_direction"]["x"].get<double>(), entry["drag_direction"]["y"].get<double>());
    TransformControls& controls = *gizmo->controls();
    // The hover picks the axis that the press then grabs, so it has to come first and at the same
    // point.
    controls.pointerHover(pointerAt(start, -1));
    ASSERT_TRUE(controls.axis()) << "no axis under the verified hit point";
    controls.pointerDown(pointerAt(start, 0));
    ASSERT_TRUE(controls.dragging());
    QPointF p = start;
    for (int i = 0; i < steps; ++i) {
      p += direction * pixels;
      controls.pointerMove(pointerAt(p, -1));
      // Runs the event loop between moves, so that commands and arm states flow during the drag as
      // they would with a real pointer.
      spinFor(20ms);
    }
    if (release) controls.pointerUp(pointerAt(p, 0));
  }

  // The pose moves sent so far, oldest first, as copies; back() is the latest. The empty-object
  // default lets a move_once without a target be skipped instead of throwing.
  std::vector<SentRequest> poseTargets() const {
    std::vector<SentRequest> out;
    for (const SentRequest& request : sent) {
      if (request.method == "move_once" && request.params.value("target", ordered_json::object()).value("type", "") == "POSE") {
        out.push_back(request);
      }
    }
    return out;
  }
  std::size_t countOf(const std::string& method) const {
    return std::size_t(std::count_if(sent.begin(), sent.end(), [&](const SentRequest& r) { return r.method == method; }));
  }

  testing_support::SimArms arms;
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  platform::Subscription transport;
  // Only ever grows during a test, so a check that nothing more was sent compares the count before
  // and after.
  std::vector<SentRequest> sent;

  Scene scene;
  std::shared_ptr<PerspectiveCamera> camera;
  std::shared_ptr<ArmGizmo> gizmo;
  // Read both by the gizmo through its host callback and by handle(), so the two see the same
  // state.
  bool enabled = true;
  // Starts true, so a false seen during a drag can only come from the gizmo's callback.
  bool orbitEnabled = true;
  int invalidations = 0;
  std::optional<core::ArmGizmoSceneInput> lastInput;
};

TEST(ArmSceneFramesTest, BaseAndSceneRoundTrip) {
  // Base (x, y, z) becomes scene (x, z, -y): base z, here 3, turns into scene y, and base y, here
  // 2, into scene z with its sign flipped.
  EXPECT_EQ(core::baseToScenePosition({1, 2, 3}), (core::Vec3d{1, 3, -2}));
  EXPECT_EQ(core::sceneToBasePosition({1, 3, -2}), (core::Vec3d{1, 2, 3}));
  const core::QuatXyzw q{0.1, -0.3, 0.2, 0.9};
  // The squares add up to 0.95, so q is not yet of unit length; it is normalised first so that the
  // round trip can be compared component by component.
  const double n = std::sqrt(0.01 + 0.09 + 0.04 + 0.81);
  const core::QuatXyzw unit{q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  const core::QuatXyzw back = core::sceneToBaseOrientation(core::baseToSceneOrientation(unit));
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(back[std::size_t(i)], unit[std::size_t(i)], 1e-12);
  // The identity in the base frame is −90° about x in the scene.
  const core::QuatXyzw scene = core::baseToSceneOrientation({0, 0, 0, 1});
  // A quaternion holds the sine and cosine of half the angle: for -90° that is sin(-45°) = -0.7071
  // in x and cos(-45°) = 0.7071 in w.
  EXPECT_NEAR(scene[0], -std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(scene[3], std::sqrt(0.5), 1e-12);
}

TEST_F(ArmGizmoSimTest, ADragOnAVerifiedHandleStreamsBaseFramePoseTargetsAndTheArmFollows) {
  connect();
  openGizmo();
  EXPECT_EQ(gizmo->target()->position, livePosition());
  ASSERT_TRUE(lastInput);
  EXPECT_TRUE(lastInput->targetVisible && lastInput->gizmoVisible);

  const std::optional<ordered_json> x = handle("X");
  ASSERT_TRUE(x) << "no verified X handle";
  EXPECT_EQ((*x)["key"], "3d.gizmo.translate.X");
  EXPECT_EQ((*x)["axis_world_direction"], ordered_json::array({1.0, 0.0, 0.0}));
  EXPECT_EQ((*x)["pick_verified"], true);

  const Vector3 start = gizmo->target()->position;
  // Moves 32 pixels and keeps the button down, so that the orbit lock and the session can be
  // checked in the middle of the drag.
  drag(*x, 4, 8, false);
  EXPECT_FALSE(orbitEnabled) << "orbiting stays on while the gizmo is dragged";
  ASSERT_NE(gizmo->targetSession(), nullptr);
  // Only the prefix is compared; the rest of the owner is left open.
  EXPECT_TRUE(gizmo->targetSession()->owner().startsWith(QStringLiteral("tessel_gui:manual_3d_gizmo:")));
  // ordered_json compares objects with their key order, so path must come before speed_scale here.
  EXPECT_EQ(gizmo->targetSession()->requirements(), (ordered_json{{"path", "CARTESIAN"}, {"speed_scale", 1.0}}));
  gizmo->controls()->pointerUp(pointerAt(QPointF(0, 0), 0));
  EXPECT_TRUE(orbitEnabled);

  const Vector3 end = gizmo->target()->position;
  EXPECT_GT(end.x - start.x, 0.01f) << "the cube did not move along X";
  // Exact equality is meant: a drag along X must leave the other two coordinates untouched, not
  // merely close.
  EXPECT_EQ(end.y, start.y);
  EXPECT_EQ(end.z, start.z);
  // Base frame: scene x is base x, the other two stay.
  const core::Vec3d wanted = core::sceneToBasePosition({end.x, end.y, end.z});
  // The last target may still be on its way after the release, so this waits for it. The
  // comparison is exact because both values come from the cube's final position through the same
  // frame conversion.
  ASSERT_TRUE(waitUntil([&] {
    const auto targets = poseTargets();
    return !targets.empty() && targets.back().params["target"]["position_m"][0].get<double>() == wanted[0];
  })) << "the last pose was not sent";
  for (const SentRequest& request : poseTargets()) {
    const ordered_json& target = request.params["target"];
    EXPECT_EQ(target["frame"], "base");
    EXPECT_EQ(target["tool_id"], "tool0");
    EXPECT_EQ(target["orientation_xyzw"].size(), 4u);
    EXPECT_EQ(request.params["requirements"]["path"], "CARTESIAN");
  }
  // The released cube stays where it was let go; the simulated arm arrives there.
  ASSERT_TRUE(waitUntil(
      [&] {
        const core::Pose pose = *container().read(core::activeEndEffectorPoseProvider);
        return std::abs(pose.x - wanted[0]) < 0.002 && std::abs(pose.y - wanted[1]) < 0.002 &&
               std::abs(pose.z - wanted[2]) < 0.002;
      },
      8s))
      << "the simulated arm did not follow";
  EXPECT_EQ(gizmo->target()->position, end);

  // Stopping ends the session, releases the owner and puts the cube back on the live pose.
  runTask(gizmo->stopMotion());
  EXPECT_EQ(gizmo->targetSession(), nullptr);
  EXPECT_EQ(gizmo->target()->position, livePosition());
}

TEST_F(ArmGizmoSimTest, WhileADiagnosticsRunRecordsGizmoEventsTheyCarryTheTarget) {
  connect();
  // Installed before the gizmo is opened, so that recording is already on when its events are
  // wired.
  testing_support::RecordingDiagnostics::Installed recorder(QStringLiteral("gizmo_event"));
  openGizmo();
  const std::optional<ordered_json> y = handle("Y");
  ASSERT_TRUE(y);
  drag(*y, 3, 2);
  std::vector<std::string> names;
  for (const ordered_json& data : recorder->of(QStringLiteral("gizmo_event"))) {
    names.push_back(data["event"].get<std::string>());
    EXPECT_EQ(data["mode"], "translate");
    EXPECT_EQ(data["space"], "world");
    EXPECT_TRUE(data.contains("target_position") && data.contains("target_quaternion")) << data.dump();
  }
  // Looks for each name anywhere in the list: neither their order nor further events matter.
  for (const char* wanted : {"axis-changed", "dragging-changed", "mouseDown", "objectChange", "mouseUp"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
  }
  ASSERT_TRUE(waitUntil([&] { return !poseTargets().empty(); }));
  runTask(gizmo->stopMotion());
}

TEST_F(ArmGizmoSimTest, PressAndReleaseWithoutMovingSendsNothing) {
  connect();
  openGizmo();
  const std::optional<ordered_json> y = handle("Y");
  ASSERT_TRUE(y);
  // Three moves of zero pixels: the full press, move and release sequence runs, but the pointer
  // never leaves the hit point.
  drag(*y, 0, 3);
  // An absence cannot be waited for, so a late send gets 100 ms to show up before the list is
  // checked.
  spinFor(100ms);
  EXPECT_TRUE(poseTargets().empty());
  EXPECT_EQ(gizmo->targetSession(), nullptr);
  EXPECT_EQ(gizmo->target()->position, livePosition());
}

TEST_F(ArmGizmoSimTest, WithoutAdvertisedToolIdNothingIsSentAndTheReleasedCubeSnapsBack) {
  // Has to be set before connecting, because the hello is part of setting up the connection.
  arms.sim->setHelloMode(0, arm_sim::HelloMode::NoEefName);
  connect();
  ASSERT_TRUE(container().read(core::activeArmConnectionProvider)->eefName.isEmpty());
  openGizmo();
  const std::optional<ordered_json> x = handle("X");
  ASSERT_TRUE(x);
  const Vector3 live = gizmo->target()->position;
  // Held down so that the cube can be seen away from the live pose. Dragging still works without a
  // tool id; only the sending is refused, and the reason is kept in lastRejection().
  drag(*x, 4, 5, false);
  EXPECT_NE(gizmo->target()->position, live) << "the cube should follow the pointer";
  EXPECT_EQ(gizmo->lastRejection(), QStringLiteral("cartesian_tool_id_unadvertised"));
  gizmo->controls()->pointerUp(pointerAt(QPointF(0, 0), 0));
  spinFor(100ms);
  EXPECT_TRUE(poseTargets().empty());
  EXPECT_EQ(gizmo->targetSession(), nullptr);
  EXPECT_EQ(gizmo->target()->position, livePosition()) << "released before any send: back on the live pose";
}

TEST_F(ArmGizmoSimTest, StopIsSingleFlightAndDoneAtOnceWithoutASession) {
  connect();
  openGizmo();
  // Without a session: done at once, nothing sent.
  QCoro::Task<void> idle = gizmo->stopMotion();
  runTask(std::move(idle));
  EXPECT_FALSE(gizmo->stopping());

  const std::optional<ordered_json> x = handle("X");
  ASSERT_TRUE(x);
  drag(*x, 4, 5);
  ASSERT_TRUE(waitUntil([&] { return !poseTargets().empty(); }));
  ASSERT_NE(gizmo->targetSession(), nullptr);
  // This extra reference keeps the session alive after the gizmo has dropped its own, so that
  // closed() can still be asked at the end.
  const std::shared_ptr<core::ArmTargetSession> session = gizmo->targetSession();
  // The drag's last target may still wait in the command chain (a slow machine): it reaches the
  // wire later, yet was given before the stop. Counted below only once it is sent.
  runTask(session->flush());

  // The stop runs up to its first wait within the call itself, so stopping() is already true on
  // the next line and the two calls after it arrive while the first is still under way.
  QCoro::Task<void> first = gizmo->stopMotion();
  ASSERT_TRUE(gizmo->stopping());
  QCoro::Task<void> second = gizmo->stopMotion();
  QCoro::Task<void> swallowed = gizmo->stopTargets();
  // A drag started meanwhile sends nothing, also when it goes on after the stop has ended.
  const std::size_t before = poseTargets().size();
  const std::optional<ordered_json> moved = handle("X");
  ASSERT_TRUE(moved);
  drag(*moved, 4, 3, false);
  runTask(std::move(first));
  runTask(std::move(second));
  runTask(std::move(swallowed));
  const QPointF start(moved->at("hit_point")["x"].get<double>(), moved->at("hit_point")["y"].get<double>());
  const QPointF direction(moved->at("drag_direction")["x"].get<double>(), moved->at("drag_direction")["y"].get<double>());
  // Carries on where the held drag ended: its three moves covered 12 pixels, and these go to 16,
  // 20 and 24. By now the stop has finished, yet the same press must still send nothing.
  for (int step = 4; step <= 6; ++step) {
    gizmo->controls()->pointerMove(pointerAt(start + direction * (4.0 * step), -1));
    spinFor(20ms);
  }
  gizmo->controls()->pointerUp(pointerAt(start + direction * 24.0, 0));
  spinFor(50ms);
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(gizmo->targetSession(), nullptr);
  EXPECT_FALSE(gizmo->stopping());
  // Three stop calls may lead to one cancel at most; none at all is accepted too.
  EXPECT_LE(countOf("cancel_operation"), 1u) << "the joined stops cancelled twice";
  EXPECT_EQ(poseTargets().size(), before);
  EXPECT_EQ(gizmo->target()->position, livePosition());
}

TEST_F(ArmGizmoSimTest, RevalidationStopsWhenTheArmSessionIsGone) {
  connect();
  openGizmo();
  const std::optional<ordered_json> x = handle("X");
  ASSERT_TRUE(x);
  drag(*x, 4, 5);
  ASSERT_TRUE(waitUntil([&] { return !poseTargets().empty(); }));
  ASSERT_NE(gizmo->targetSession(), nullptr);

  // Still the same arm session: revalidation keeps the streaming.
  gizmo->revalidate();
  // Gives a stop that revalidate() might have started time to run, so that the check below would
  // notice it.
  spinFor(50ms);
  EXPECT_NE(gizmo->targetSession(), nullptr);

  // The controller's runtime restarts: the capture is no longer current.
  arms.sim->restartRuntime(0);
  // The restart takes a while to be noticed on this side, so each poll revalidates again until the
  // session is gone.
  ASSERT_TRUE(waitUntil([&] {
    gizmo->revalidate();
    return gizmo->targetSession() == nullptr;
  }, 8s)) << "revalidation did not stop the targets";
  EXPECT_EQ(gizmo->target()->position, livePosition());
}

TEST_F(ArmGizmoSimTest, SwitchModeSetsSpaceAndSnap) {
  connect();
  openGizmo();
  struct Case {
    QString mode;
    platform::scene::TransformMode wanted;
    platform::scene::TransformSpace space;
    std::optional<float> snap;
  } cases[] = {
      {"rotate", platform::scene::TransformMode::rotate, platform::scene::TransformSpace::local, float(std::numbers::pi / 18)},
      {"translate", platform::scene::TransformMode::translate, platform::scene::TransformSpace::world, std::nullopt},
      {"scale", platform::scene::TransformMode::scale, platform::scene::TransformSpace::world, std::nullopt},
      {"anything", platform::scene::TransformMode::scale, platform::scene::TransformSpace::world, std::nullopt},
  };
  for (const Case& c : cases) {
    gizmo->switchMode(c.mode);
    EXPECT_EQ(gizmo->mode(), c.wanted) << c.mode.toStdString();
    EXPECT_EQ(gizmo->controls()->mode(), c.wanted) << c.mode.toStdString();
    EXPECT_EQ(gizmo->controls()->space(), c.space) << c.mode.toStdString();
    EXPECT_EQ(gizmo->controls()->rotationSnap, c.snap) << c.mode.toStdString();
  }
}

TEST_F(ArmGizmoSimTest, DiagnosticsDescribeOnlyWhatTheScreenShows) {
  connect();
  openGizmo();
  std::vector<ordered_json> entries = core::describeGizmoControls(*camera, *gizmo->controls(), kView, true);
  ASSERT_EQ(entries.size(), 3u);
  for (const ordered_json& entry : entries) {
    const QPointF p(entry["hit_point"]["x"].get<double>(), entry["hit_point"]["y"].get<double>());
    // Hit points keep at least 8 pixels from the edge: x between 8 and 792, y between 8 and 592.
    EXPECT_TRUE(kView.adjusted(8, 8, -8, -8).contains(p)) << entry.dump();
    EXPECT_NEAR(std::hypot(entry["drag_direction"]["x"].get<double>(), entry["drag_direction"]["y"].get<double>()), 1.0, 1e-9);
    EXPECT_TRUE(entry.contains("geometry_bounds"));
  }
  // Disabled, or an empty view: nothing.
  EXPECT_TRUE(core::describeGizmoControls(*camera, *gizmo->controls(), kView, false).empty());
  EXPECT_TRUE(core::describeGizmoControls(*camera, *gizmo->controls(), QRectF(0, 0, 0, 600), true).empty());
  // The target moved but the scene was not rendered since: nothing until the next render.
  gizmo->target()->position.x += 0.01f;
  EXPECT_TRUE(core::describeGizmoControls(*camera, *gizmo->controls(), kView, true).empty());
  render();
  EXPECT_EQ(core::describeGizmoControls(*camera, *gizmo->controls(), kView, true).size(), 3u);

  // In rotate mode (local space) the X direction follows the target's orientation.
  gizmo->switchMode(QStringLiteral("rotate"));
  render();
  const std::optional<ordered_json> x = handle("X");
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)["space"], "local");
  // The expected direction is the unit X axis turned by the rotation the controls cached at their
  // last update. That is float arithmetic, hence the tolerance of 1e-6.
  const platform::scene::Vector3 local =
      platform::scene::Vector3(1, 0, 0).applyQuaternion(gizmo->controls()->cachedWorldQuaternion());
  EXPECT_NEAR((*x)["axis_world_direction"][0].get<double>(), local.x, 1e-6);
  EXPECT_NEAR((*x)["axis_world_direction"][1].get<double>(), local.y, 1e-6);
  EXPECT_NEAR((*x)["axis_world_direction"][2].get<double>(), local.z, 1e-6);

  const ordered_json viewport = core::describeArmViewport(
      *camera, core::ArmViewportDiagnostics{kView, false, gizmo->target().get(), gizmo->controls()});
  EXPECT_EQ(viewport["key"], "3d.viewport");
  EXPECT_EQ(viewport["transform_space"], "local");
  EXPECT_TRUE(viewport.contains("target_position"));
  // The same numbers as kView; the key order counts in this comparison as well.
  EXPECT_EQ(viewport["bounds"], (ordered_json{{"x", 0.0}, {"y", 0.0}, {"width", 800.0}, {"height", 600.0}}));
}

}  // namespace
