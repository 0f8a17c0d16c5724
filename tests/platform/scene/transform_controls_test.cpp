/*
 * Drives TransformControls with mouse events sent to a plain widget and checks what becomes of the
 * attached cube. The fixture puts camera, cube and gizmo in one scene, turns world points into
 * widget pixels, and logs the gizmo's events as text. A drag takes a fixed order: a move without a
 * button picks the axis under the pointer, a press starts the drag, moves with the button held
 * change the cube, and the release ends it. The last tests cover sharing the widget with
 * OrbitControls, a hidden arrow and a disabled gizmo.
 */
#include "platform/scene/transform_controls.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/orbit_controls.h"
#include "platform/scene/perspective_camera.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

#include <cmath>

namespace platform::scene {
namespace {

class TransformControlsTest : public ::testing::Test {
 protected:
  // The order matters: the widget gets its size before pixels are worked out from it, and the
  // listener comes last, so events from attaching the cube never reach the log.
  TransformControlsTest()
      : camera(std::make_shared<PerspectiveCamera>(50, 1, 0.1f, 100)),
        cube(std::make_shared<Mesh>(MeshGeometry::box(0.1f, 0.1f, 0.1f), std::make_shared<PbrMaterial>())) {
    // Square, to agree with the camera's aspect of 1.
    area.resize(200, 200);
    camera->position = {0, 0, 5};
    camera->lookAt({0, 0, 0});
    camera->updateProjectionMatrix();
    scene->add(cube);
    controls = std::make_shared<TransformControls>(camera, &area);
    scene->add(controls);
    controls->attach(cube);
    scene->updateMatrixWorld(true);
    sub = controls->events().listen([this](const TransformControlsEvent& e) {
      // Plain change events are left out, so the log holds only the events whose order the tests
      // compare.
      if (e.type == "change") return;
      log.push_back(e.value.isValid() ? e.type + "=" + e.value.toString() : e.type);
      if (e.type == "axis-changed" && !e.value.isValid()) log.back() = "axis-changed=none";
    });
  }

  // The pixel where a world point is drawn.
  QPointF pixel(Vector3 world) {
    scene->updateMatrixWorld(true);
    const Vector3 ndc = camera->project(world);
    return {(ndc.x + 1) / 2 * area.width(), (1 - ndc.y) / 2 * area.height()};
  }
  float gizmoScale() { return controls->gizmo().scale.x; }
  // Two button arguments, as Qt has them: the one that caused the event and those held after it. A
  // drag move is therefore NoButton with LeftButton held, and a release the reverse. sendEvent
  // returns once the event is handled, so results can be checked at once.
  void mouse(QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent e(type, pos, area.mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&area, &e);
  }

  // Declared first and so destroyed last: the controls are given a pointer to it.
  QWidget area;
  std::shared_ptr<Scene> scene = std::make_shared<Scene>();
  std::shared_ptr<PerspectiveCamera> camera;
  std::shared_ptr<Mesh> cube;
  std::shared_ptr<TransformControls> controls;
  std::vector<QString> log;
  // Declared after the log and so destroyed before it; the listener writes to the log.
  platform::Subscription sub;
};

TEST_F(TransformControlsTest, EveryModeHasAPickGroupWithXYZ) {
  for (TransformMode mode : {TransformMode::translate, TransformMode::rotate, TransformMode::scale}) {
    std::vector<QString> names;
    for (const auto& child : controls->pickGroup(mode).children()) names.push_back(child->name);
    // Compares the order too, not just which names are there.
    EXPECT_EQ(names, (std::vector<QString>{"X", "Y", "Z"})) << transformModeName(mode).toStdString();
  }
}

TEST_F(TransformControlsTest, ADragOnTheXHandleMovesAlongXWithItsEventsInOrder) {
  const float s = gizmoScale();
  ASSERT_GT(s, 0);
  const QPointF onX = pixel({0.4f * s, 0, 0});
  mouse(QEvent::MouseMove, onX, Qt::NoButton, Qt::NoButton);
  ASSERT_EQ(controls->axis(), std::optional<QString>("X"));
  mouse(QEvent::MouseButtonPress, onX, Qt::LeftButton, Qt::LeftButton);
  EXPECT_TRUE(controls->dragging());
  // Right by half a metre and a little up: only X follows.
  const QPointF to = pixel({0.4f * s + 0.5f, 0.2f, 0});
  // Going by way of the halfway point gives two moves, which is why objectChange stands twice in
  // the log below.
  mouse(QEvent::MouseMove, (onX + to) / 2, Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);

  EXPECT_NEAR(cube->position.x, 0.5f, 1e-3);
  // Exact, unlike x: the other two coordinates must not be touched at all, though the pointer also
  // went up by 0.2.
  EXPECT_EQ(cube->position.y, 0);
  EXPECT_EQ(cube->position.z, 0);
  EXPECT_EQ(log, (std::vector<QString>{"axis-changed=X", "dragging-changed=true", "mouseDown=translate", "objectChange",
                                       "objectChange", "mouseUp=translate", "dragging-changed=false", "axis-changed=none"}));
  EXPECT_FALSE(controls->dragging());

  // The cached pose follows the cube; the eye points from it to the camera.
  scene->updateMatrixWorld(true);
  EXPECT_NEAR(controls->cachedWorldPosition().x, 0.5f, 1e-3);
  // The dot product of two unit vectors is 1 only when they point the same way.
  EXPECT_NEAR(controls->eye().dot((camera->position - cube->position).normalized()), 1, 1e-6);
}

TEST_F(TransformControlsTest, TranslationSnapAndAPressOffTheHandles) {
  controls->translationSnap = 0.25f;
  const float s = gizmoScale();
  const QPointF onX = pixel({0.4f * s, 0, 0});
  mouse(QEvent::MouseMove, onX, Qt::NoButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, onX, Qt::LeftButton, Qt::LeftButton);
  // A drag of 0.6 is 2.4 steps of 0.25; it snaps to 2 steps, which is 0.5.
  mouse(QEvent::MouseMove, pixel({0.4f * s + 0.6f, 0, 0}), Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, pixel({0.4f * s + 0.6f, 0, 0}), Qt::LeftButton, Qt::NoButton);
  EXPECT_FLOAT_EQ(cube->position.x, 0.5f);

  log.clear();
  // Left of and below the gizmo's centre, where no handle is picked. Without an axis the press
  // starts no drag, so the cube stays at 0.5 and nothing is logged.
  const QPointF away = pixel({-0.5f * s, -0.7f * s, 0});
  mouse(QEvent::MouseMove, away, Qt::NoButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, away, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, away + QPointF(30, 0), Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, away + QPointF(30, 0), Qt::LeftButton, Qt::NoButton);
  EXPECT_FLOAT_EQ(cube->position.x, 0.5f);
  // The message is only built when the check fails, so front() is not called on an empty log.
  EXPECT_TRUE(log.empty()) << log.front().toStdString();
}

TEST_F(TransformControlsTest, RotateOnTheRingFacingTheCameraSnapsToTenDegrees) {
  controls->setMode(TransformMode::rotate);
  controls->setSpace(TransformSpace::local);
  // Pi / 18 is 10 degrees. The drag below turns by 63 - 30 = 33 degrees, which snaps to 30.
  controls->rotationSnap = kPi / 18;
  EXPECT_EQ(log, (std::vector<QString>{"mode-changed=rotate", "space-changed=local"}));
  // The Z ring lies in the XY plane, square to the view, so an angle on it is the same angle on
  // screen.
  const float r = 0.5f * gizmoScale();
  auto ring = [&](float degrees) { return pixel({r * std::cos(degToRad(degrees)), r * std::sin(degToRad(degrees)), 0}); };
  mouse(QEvent::MouseMove, ring(30), Qt::NoButton, Qt::NoButton);
  ASSERT_EQ(controls->axis(), std::optional<QString>("Z"));
  mouse(QEvent::MouseButtonPress, ring(30), Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, ring(63), Qt::NoButton, Qt::LeftButton);  // 33 degrees counter-clockwise
  mouse(QEvent::MouseButtonRelease, ring(63), Qt::LeftButton, Qt::NoButton);
  const Quaternion expected = Quaternion::fromAxisAngle({0, 0, 1}, degToRad(30));
  // A quaternion and its negative are the same rotation, hence the absolute value.
  EXPECT_NEAR(std::abs(cube->quaternion().dot(expected)), 1, 1e-6);
  EXPECT_EQ(cube->position, Vector3());
}

TEST_F(TransformControlsTest, APressOnAHandleReachesTheGizmoBeforeTheOrbitControlsMadeAfterIt) {
  OrbitControls orbit(camera, &area);
  std::vector<OrbitControlsEvent> orbitEvents;
  auto orbitSub = orbit.events().listen([&](OrbitControlsEvent e) { orbitEvents.push_back(e); });
  auto dragSub = controls->events().listen([&](const TransformControlsEvent& e) {
    // The orbit controls watch the same widget. They stay out of a handle drag only if this runs
    // before they see the press; the event at the end of the drag turns them on again.
    if (e.type == "dragging-changed") orbit.enabled = !e.value.toBool();
  });
  const QPointF onX = pixel({0.4f * gizmoScale(), 0, 0});
  mouse(QEvent::MouseMove, onX, Qt::NoButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, onX, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, onX + QPointF(20, 0), Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, onX + QPointF(20, 0), Qt::LeftButton, Qt::NoButton);
  EXPECT_GT(cube->position.x, 0);
  EXPECT_TRUE(orbitEvents.empty());
  EXPECT_TRUE(orbit.remainder().isZero());

  // Off the handles the orbit controls take the drag.
  const QPointF away = pixel({-0.5f * gizmoScale(), -0.7f * gizmoScale(), 0});
  mouse(QEvent::MouseMove, away, Qt::NoButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, away, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, away + QPointF(20, 0), Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, away + QPointF(20, 0), Qt::LeftButton, Qt::NoButton);
  // No drag of the gizmo starts here, so the orbit controls were never turned off and take the
  // same kind of movement.
  EXPECT_FALSE(orbitEvents.empty());
  EXPECT_FALSE(orbit.remainder().isZero());
}

TEST_F(TransformControlsTest, AnArrowPointingAtTheCameraIsHiddenAndNotPicked) {
  // The camera looks down −z: the Z arrow points at it.
  const QPointF centre = pixel({0.02f * gizmoScale(), 0.02f * gizmoScale(), 0.3f * gizmoScale()});
  mouse(QEvent::MouseMove, centre, Qt::NoButton, Qt::NoButton);
  EXPECT_FALSE(controls->axis().has_value());
  for (const auto& handle : controls->gizmo().children()[0]->children()) {
    EXPECT_EQ(handle->visible, handle->name != "Z") << handle->name.toStdString();
  }
  // Turned a little, the camera sees the arrow again.
  camera->position = {2, 1, 5};
  camera->lookAt({0, 0, 0});
  // Needed before the next line: gizmoScale() is read there before pixel() refreshes the matrices,
  // and the scale has to fit the new camera position.
  scene->updateMatrixWorld(true);
  mouse(QEvent::MouseMove, pixel({0, 0, 0.45f * gizmoScale()}), Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(controls->axis(), std::optional<QString>("Z"));
}

TEST_F(TransformControlsTest, ADisabledGizmoIgnoresThePointer) {
  // Turned off before the first move, so neither the hover nor the press may leave an axis or a
  // drag behind.
  controls->setEnabled(false);
  const QPointF onX = pixel({0.4f * gizmoScale(), 0, 0});
  mouse(QEvent::MouseMove, onX, Qt::NoButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, onX, Qt::LeftButton, Qt::LeftButton);
  EXPECT_FALSE(controls->axis().has_value());
  EXPECT_FALSE(controls->dragging());
}

}  // namespace
}  // namespace platform::scene
