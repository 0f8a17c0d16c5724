#include "platform/scene/orbit_controls.h"

#include "platform/scene/perspective_camera.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>

namespace platform::scene {
namespace {

constexpr double kTwoPi = 2 * 3.14159265358979323846;

void mouse(QWidget& w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent e(type, pos, w.mapToGlobal(pos), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &e);
}

void drag(QWidget& w, QPointF from, QPointF to, Qt::MouseButton button) {
  mouse(w, QEvent::MouseButtonPress, from, button, button);
  mouse(w, QEvent::MouseMove, to, Qt::NoButton, button);
  mouse(w, QEvent::MouseButtonRelease, to, button, Qt::NoButton);
}

class OrbitControlsTest : public ::testing::Test {
 protected:
  OrbitControlsTest() : camera(std::make_shared<PerspectiveCamera>(40, 2, 0.05f, 100)) {
    area.resize(200, 100);
    camera->position = {0, 0, 5};
    controls = std::make_unique<OrbitControls>(camera, &area);
    controls->update();
    sub = controls->events().listen([this](OrbitControlsEvent e) { events.push_back(e); });
  }
  // Updates until nothing is left to apply; the number of updates.
  int settle() {
    int steps = 0;
    while (!controls->remainder().isZero() && steps < 5000) {
      controls->update();
      ++steps;
    }
    return steps;
  }

  QWidget area;
  std::shared_ptr<PerspectiveCamera> camera;
  std::unique_ptr<OrbitControls> controls;
  std::vector<OrbitControlsEvent> events;
  platform::Subscription sub;
};

TEST_F(OrbitControlsTest, ADragOrbitsAboutTheTargetAndItsRemainderSettles) {
  mouse(area, QEvent::MouseButtonPress, {100, 50}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_TRUE(controls->hasActivePointer());
  mouse(area, QEvent::MouseMove, {120, 50}, Qt::NoButton, Qt::LeftButton);
  mouse(area, QEvent::MouseButtonRelease, {120, 50}, Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(controls->hasActivePointer());
  using E = OrbitControlsEvent;
  EXPECT_EQ(events, (std::vector<E>{E::start, E::change, E::end}));

  // 20 px of a 100 px high area is a fifth of a turn; the move's update applied 5 % of it.
  const double turn = -kTwoPi * 20 / 100;
  EXPECT_NEAR(controls->remainder().theta, turn * 0.95, 1e-7);
  EXPECT_EQ(controls->remainder().phi, 0);

  const int steps = settle();
  EXPECT_GT(steps, 100);  // damping spreads the motion over many frames
  EXPECT_LT(steps, 400);
  EXPECT_TRUE(controls->remainder().isZero());
  const Vector3 settled = camera->position;
  EXPECT_FALSE(controls->update());
  EXPECT_EQ(camera->position, settled);
  // The whole turn arrived (less than a microradian dropped), at the same distance.
  EXPECT_NEAR(settled.x, 5 * std::sin(turn), 1e-4);
  EXPECT_NEAR(settled.y, 0, 1e-5);
  EXPECT_NEAR(settled.z, 5 * std::cos(turn), 1e-4);
  // Still looking at the target: the camera's −z axis points at the origin.
  const Vector3 forward = Vector3(0, 0, -1).applyQuaternion(camera->quaternion());
  EXPECT_NEAR(forward.dot((-settled).normalized()), 1, 1e-5);
}

TEST_F(OrbitControlsTest, WheelDollyAndRightButtonPan) {
  QWheelEvent wheel({100, 50}, area.mapToGlobal(QPointF(100, 50)), {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&area, &wheel);
  using E = OrbitControlsEvent;
  EXPECT_EQ(events, (std::vector<E>{E::start, E::change, E::end}));
  EXPECT_NEAR(camera->position.z, 5 * 0.95, 1e-5);  // one notch closer, at once

  drag(area, {100, 50}, {110, 50}, Qt::RightButton);  // pan: the target moves left of the view
  EXPECT_LT(controls->remainder().panX, 0);
  settle();
  EXPECT_LT(controls->target.x, 0);
  EXPECT_NEAR(controls->target.y, 0, 1e-5);
  EXPECT_NEAR(camera->position.x, controls->target.x, 1e-5);  // the camera moved along
}

TEST_F(OrbitControlsTest, AHiddenInputAreaEndsTheGestureAndDisabledControlsIgnoreThePointer) {
  area.show();
  mouse(area, QEvent::MouseButtonPress, {100, 50}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_TRUE(controls->hasActivePointer());
  area.hide();
  EXPECT_FALSE(controls->hasActivePointer());
  using E = OrbitControlsEvent;
  EXPECT_EQ(events, (std::vector<E>{E::start, E::end}));

  events.clear();
  controls->enabled = false;
  drag(area, {100, 50}, {150, 50}, Qt::LeftButton);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(controls->remainder().isZero());
}

}  // namespace
}  // namespace platform::scene
