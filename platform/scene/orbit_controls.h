#pragma once

// Orbit controls: turn a perspective camera about a target point, pan the target and dolly
// towards it, driven by the mouse on an input widget.
//   left button: orbit (with Ctrl, Shift or Meta: pan); right button: pan; middle button: dolly;
//   wheel: dolly.
// With damping (on by default, factor 0.05) each update() applies that fraction of the motion
// still to come and keeps the rest: the remainder (spherical delta and pan offset) is readable,
// shrinks by the factor at every update and is set to zero once what is left would move the
// camera by less than a micrometre or a microradian, so that an idle view settles.
//
// Events: start when a gesture begins (a button pressed, a wheel step), change whenever update()
// moved the camera, end when the gesture ends (button released, the input widget hidden).

#include "platform/async/broadcast_stream.h"
#include "platform/async/subscription.h"
#include "platform/scene/scene_math.h"

#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <limits>
#include <memory>

class QEvent;

namespace platform::scene {

class PerspectiveCamera;

enum class OrbitControlsEvent { start, change, end };

// The motion that damping still has to apply.
struct OrbitRemainder {
  double theta = 0;  // azimuth, radians
  double phi = 0;    // polar angle, radians
  double panX = 0, panY = 0, panZ = 0;  // target offset, world units
  bool operator==(const OrbitRemainder&) const = default;
  bool isZero() const { return theta == 0 && phi == 0 && panX == 0 && panY == 0 && panZ == 0; }
};

class OrbitControls {
 public:
  // Mouse input comes through the input area's PointerRouter. `inputArea` may be null (scripted
  // cameras call the gestures directly).
  OrbitControls(std::shared_ptr<PerspectiveCamera> camera, QWidget* inputArea);
  OrbitControls(const OrbitControls&) = delete;
  OrbitControls& operator=(const OrbitControls&) = delete;

  const std::shared_ptr<PerspectiveCamera>& camera() const noexcept { return camera_; }

  Vector3 target;
  bool enabled = true;
  bool enableDamping = true;
  float dampingFactor = 0.05f;
  bool enableRotate = true;
  bool enableZoom = true;
  bool enablePan = true;
  float rotateSpeed = 1;
  float zoomSpeed = 1;
  float panSpeed = 1;
  float minDistance = 0;
  float maxDistance = std::numeric_limits<float>::infinity();
  float minPolarAngle = 0;
  float maxPolarAngle = kPi;
  // Pan in the screen plane (else in the plane orthogonal to the camera's up).
  bool screenSpacePanning = true;

  // One step: moves the camera by the damped share of the remainder, looks at the target.
  // True (and a change event) when the camera moved.
  bool update();
  OrbitRemainder remainder() const;
  // Whether a pointer pressed on the input area has not been released yet.
  bool hasActivePointer() const noexcept { return state_ != State::none; }
  // Back to idle: forgets a gesture whose end never arrived (no end event).
  void resetGesture();

  // Gestures in input-area pixels (what the mouse does; also callable directly). `height` is the
  // input area's height, which scales rotation and panning.
  void rotateBy(QPointF deltaPixels, double height);
  void panBy(QPointF deltaPixels, double height);
  // Positive steps move towards the target (one wheel notch is one step).
  void dollyBy(double steps);

  platform::BroadcastStream<OrbitControlsEvent>& events() noexcept { return events_; }

 private:
  enum class State { none, rotate, pan, dolly };
  void endGesture();
  // A change event when the camera moved or turned since the last one.
  bool reportChange();
  void handleInput(QEvent* event);

  std::shared_ptr<PerspectiveCamera> camera_;
  QPointer<QWidget> inputArea_;
  platform::BroadcastStream<OrbitControlsEvent> events_;
  platform::Subscription input_;
  State state_ = State::none;
  QPointF last_;
  double deltaTheta_ = 0, deltaPhi_ = 0;
  Vector3 panOffset_;
  double scale_ = 1;
  bool zoomChanged_ = false;
  Vector3 lastPosition_;
  Quaternion lastQuaternion_;
};

}  // namespace platform::scene
