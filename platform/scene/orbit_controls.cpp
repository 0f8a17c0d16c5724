/*
 * Turns gestures into camera motion in two stages. rotateBy, panBy and dollyBy only add to pending
 * angles, a pan offset and a distance factor; update() then applies these to the camera and the
 * target, so a script that calls a gesture directly must call update() afterwards. handleInput
 * keeps one gesture at a time in state_ and calls update() itself after a drag move or wheel step.
 * With damping on, further update() calls play out what is left.
 */
#include "platform/scene/orbit_controls.h"

#include "platform/scene/perspective_camera.h"
#include "platform/scene/pointer_router.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace platform::scene {
namespace {

constexpr double kTwoPi = 2 * 3.14159265358979323846;
constexpr double kSafePolar = 1e-6;        // the polar angle stays this far from the poles
constexpr double kSettleAngle = 1e-6;      // radians of remainder that are dropped
constexpr double kSettleDistance = 1e-6;   // world units of remainder that are dropped

struct Spherical {
  double radius = 1, phi = 0, theta = 0;
};

// The polar angle runs from +y and the azimuth from +z towards +x, so (0, 0, 5) gives radius 5,
// phi π/2 and theta 0. The clamp keeps a quotient rounded past 1 from turning acos into NaN.
Spherical toSpherical(double x, double y, double z) {
  Spherical s;
  s.radius = std::sqrt(x * x + y * y + z * z);
  if (s.radius == 0) return {0, 0, 0};
  s.theta = std::atan2(x, z);
  s.phi = std::acos(std::clamp(y / s.radius, -1.0, 1.0));
  return s;
}

Vector3 axis(const PerspectiveCamera& camera, int column) {
  const Vector3 unit = column == 0 ? Vector3(1, 0, 0) : Vector3(0, 1, 0);
  return unit.applyQuaternion(camera.quaternion());
}

}  // namespace

OrbitControls::OrbitControls(std::shared_ptr<PerspectiveCamera> camera, QWidget* inputArea)
    : camera_(std::move(camera)), inputArea_(inputArea) {
  if (inputArea) input_ = PointerRouter::of(inputArea).events().listen([this](QEvent* e) { handleInput(e); });
  lastPosition_ = camera_->position;
  lastQuaternion_ = camera_->quaternion();
}

OrbitRemainder OrbitControls::remainder() const {
  return {deltaTheta_, deltaPhi_, panOffset_.x, panOffset_.y, panOffset_.z};
}

bool OrbitControls::update() {
  PerspectiveCamera& camera = *camera_;
  if (deltaTheta_ == 0 && deltaPhi_ == 0 && panOffset_ == Vector3() && scale_ == 1 && !zoomChanged_) {
    // Nothing left to apply: only aim at the target (which may have been moved). Going through
    // the spherical form again would move the camera by rounding alone.
    camera.lookAt(target);
    return reportChange();
  }
  // Work in a frame whose up is +y.
  const Quaternion toYUp = Quaternion::fromUnitVectors(camera.up.normalized(), Vector3(0, 1, 0));
  const Vector3 offset = (camera.position - target).applyQuaternion(toYUp);
  Spherical s = toSpherical(offset.x, offset.y, offset.z);

  // With a factor of 0.05 and 1 radian pending, this call turns by 0.05 and leaves 0.95, and the
  // next turns by 0.0475. Without damping the whole amount goes at once.
  const double share = enableDamping ? dampingFactor : 1.0;
  s.theta += deltaTheta_ * share;
  s.phi += deltaPhi_ * share;
  s.phi = std::clamp(s.phi, double(minPolarAngle), double(maxPolarAngle));
  // Comes after the caller's limits, so even a minimum of 0 ends at 1e-6. At a pole the sine would
  // be zero, the azimuth would be lost and lookAt would face along up.
  s.phi = std::clamp(s.phi, kSafePolar, kTwoPi / 2 - kSafePolar);
  s.radius = std::clamp(s.radius * scale_, double(minDistance), double(maxDistance));
  target += panOffset_ * float(share);

  const double sinPhi = std::sin(s.phi) * s.radius;
  const Vector3 turned(float(sinPhi * std::sin(s.theta)), float(std::cos(s.phi) * s.radius), float(sinPhi * std::cos(s.theta)));
  camera.position = target + turned.applyQuaternion(toYUp.inverse());
  camera.lookAt(target);

  if (enableDamping) {
    deltaTheta_ *= 1 - dampingFactor;
    deltaPhi_ *= 1 - dampingFactor;
    panOffset_ *= 1 - dampingFactor;
    // The rest of a damped motion is the remainder itself (a geometric series); below these
    // sizes it no longer moves the picture.
    if (std::abs(deltaTheta_) < kSettleAngle && std::abs(deltaPhi_) < kSettleAngle) deltaTheta_ = deltaPhi_ = 0;
    if (panOffset_.length() < kSettleDistance) panOffset_ = Vector3();
  } else {
    deltaTheta_ = deltaPhi_ = 0;
    panOffset_ = Vector3();
  }
  // The distance factor was applied in full, damping or not, and must not act again on the next
  // call.
  scale_ = 1;

  return reportChange();
}

bool OrbitControls::reportChange() {
  const Quaternion& q = camera_->quaternion();
  // A wheel step counts as a change even when the distance limits held the camera in place. The
  // pose is stored before the event goes out, so a listener that calls update() does not get it
  // reported again.
  if (zoomChanged_ || !(lastPosition_ == camera_->position) || !(lastQuaternion_ == q)) {
    lastPosition_ = camera_->position;
    lastQuaternion_ = q;
    zoomChanged_ = false;
    events_.add(OrbitControlsEvent::change);
    return true;
  }
  return false;
}

// A drag over the full height is one full turn: 100 pixels of 400 give π/2 at speed 1. The minus
// signs make the scene follow the pointer.
void OrbitControls::rotateBy(QPointF delta, double height) {
  if (height <= 0) return;
  deltaTheta_ -= kTwoPi * delta.x() * rotateSpeed / height;
  deltaPhi_ -= kTwoPi * delta.y() * rotateSpeed / height;
}

void OrbitControls::panBy(QPointF delta, double height) {
  if (height <= 0) return;
  const PerspectiveCamera& camera = *camera_;
  // At the target's distance, the view's height spans 2 · distance · tan(fov / 2).
  const double distance = (camera.position - target).length() * std::tan(camera.fov / 2 * kTwoPi / 360);
  // With a 90° field of view, a distance of 10 and a height of 400, the tangent is 1 and 40 pixels
  // shift the target by 2 units. Height divides both directions, so horizontal and vertical drags
  // move alike.
  const double left = 2 * delta.x() * panSpeed * distance / height;
  const double up = 2 * delta.y() * panSpeed * distance / height;
  const Vector3 x = axis(camera, 0);
  panOffset_ += x * float(-left);
  // Up × right points forward and level, so a vertical drag then slides the target over the
  // ground.
  const Vector3 y = screenSpacePanning ? axis(camera, 1) : camera.up.cross(x);
  panOffset_ += y * float(up);
}

// Steps multiply: at speed 1, one step takes a distance of 10 to 9.5 and a step of -1 divides by
// 0.95, so opposite steps cancel.
void OrbitControls::dollyBy(double steps) {
  scale_ *= std::pow(std::pow(0.95, double(zoomSpeed)), steps);
}

void OrbitControls::resetGesture() { state_ = State::none; }

void OrbitControls::endGesture() {
  // A hide can arrive with no drag in progress, and then no end event goes out.
  if (state_ == State::none) return;
  state_ = State::none;
  events_.add(OrbitControlsEvent::end);
}

void OrbitControls::handleInput(QEvent* event) {
  if (!inputArea_) return;
  const double height = inputArea_->height();
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (!enabled || state_ != State::none) return;
      const bool modifier = e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::MetaModifier);
      State next = State::none;
      if (e->button() == Qt::LeftButton) next = modifier ? State::pan : State::rotate;
      else if (e->button() == Qt::RightButton) next = State::pan;
      else if (e->button() == Qt::MiddleButton) next = State::dolly;
      if ((next == State::rotate && !enableRotate) || (next == State::pan && !enablePan) ||
          (next == State::dolly && !enableZoom) || next == State::none) {
        return;
      }
      state_ = next;
      last_ = e->position();
      events_.add(OrbitControlsEvent::start);
      return;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (state_ == State::none || !enabled) return;
      const QPointF delta = e->position() - last_;
      last_ = e->position();
      if (state_ == State::rotate) rotateBy(delta, height);
      else if (state_ == State::pan) panBy(delta, height);
      else if (delta.y() != 0) dollyBy(delta.y() > 0 ? -1 : 1);
      update();
      return;
    }
    case QEvent::MouseButtonRelease:
      if (state_ == State::none) return;
      endGesture();
      return;
    case QEvent::Hide:
      endGesture();
      return;
    case QEvent::Wheel: {
      auto* e = static_cast<QWheelEvent*>(event);
      if (!enabled || !enableZoom || state_ != State::none) return;
      // Qt reports 120 units per notch, so a fine-grained wheel sending 30 gives a quarter step.
      const double steps = e->angleDelta().y() / 120.0;
      if (steps == 0) return;
      events_.add(OrbitControlsEvent::start);
      dollyBy(steps);
      zoomChanged_ = true;
      update();
      events_.add(OrbitControlsEvent::end);
      return;
    }
    default:
      return;
  }
}

}  // namespace platform::scene
