#pragma once

// A translate / rotate / scale gizmo for one attached node, dragged with the mouse on the view's
// input widget. The controls are a node of the scene (add them to the scene's root, untransformed);
// their gizmo sits on the attached node and keeps a constant size on screen.
//
// Per mode the gizmo has visible handles and an invisible pick group whose meshes are named "X",
// "Y" and "Z" (the axis under the pointer is the name of the nearest pick mesh the ray hits).
// Space "world" moves along the world axes, "local" along the node's own; scale is always local.
// Snaps: translation in world units, rotation in radians, scale in factor steps (none: free).
// A translate or scale handle whose axis points within about 8° of the camera is hidden and
// cannot be picked (dragging along it would jump).
//
// Pointer steps (the mouse drives them; subclasses may refine them):
//   hover: the axis under the pointer ("axis-changed" when it changes);
//   down (primary button, an axis under the pointer, nothing dragged): the drag starts
//     ("dragging-changed" true, then "mouseDown");
//   move while dragging: the node moves, turns or scales ("change", then "objectChange");
//   up (primary button): "mouseUp" when a drag ran, then "dragging-changed" false, then
//     "axis-changed" to none.
// Also "mode-changed", "space-changed", "enabled-changed", "object-changed", and "change" after
// every one of these and after each move of the node. A disabled gizmo ignores the pointer.
//
// updateMatrixWorld caches the node's world pose, the camera's and the eye direction (unit vector
// from the node towards the camera) and places the gizmo; the renderer calls it before drawing.

#include "platform/async/broadcast_stream.h"
#include "platform/async/subscription.h"
#include "platform/scene/scene_node.h"

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class QEvent;

namespace platform::scene {

class PerspectiveCamera;
class UnlitMaterial;

enum class TransformMode { translate, rotate, scale };
enum class TransformSpace { world, local };

QString transformModeName(TransformMode mode);    // "translate", "rotate", "scale"
QString transformSpaceName(TransformSpace space);  // "world", "local"

struct TransformControlsEvent {
  QString type;
  // "axis-changed": the axis ("X", "Y", "Z") or null; "dragging-changed", "enabled-changed": the
  // flag; "mode-changed", "space-changed": the name; "mouseDown", "mouseUp": the mode's name.
  QVariant value;
};

class TransformControls : public SceneNode {
 public:
  // A pointer position in normalised device coordinates (x right, y up, −1..1) and the button:
  // -1 none (a move), 0 primary, 1 middle, 2 secondary.
  struct Pointer {
    Vector2 ndc;
    int button = -1;
  };

  // Mouse input comes through the input area's PointerRouter (which turns on its mouse tracking,
  // for hovering). `inputArea` may be null: the pointer steps are then called directly.
  TransformControls(std::shared_ptr<PerspectiveCamera> camera, QWidget* inputArea);
  ~TransformControls() override;

  void attach(std::shared_ptr<SceneNode> object);
  void detach();
  SceneNode* object() const noexcept { return object_.get(); }
  const std::shared_ptr<PerspectiveCamera>& camera() const noexcept { return camera_; }

  TransformMode mode() const noexcept { return mode_; }
  virtual void setMode(TransformMode mode);
  TransformSpace space() const noexcept { return space_; }
  virtual void setSpace(TransformSpace space);
  bool enabled() const noexcept { return enabled_; }
  void setEnabled(bool enabled);
  // The gizmo's size on screen relative to its default.
  float size = 1;
  std::optional<float> translationSnap;
  std::optional<float> rotationSnap;
  std::optional<float> scaleSnap;

  // The axis under the pointer (or being dragged), and whether a drag runs.
  const std::optional<QString>& axis() const noexcept { return axis_; }
  bool dragging() const noexcept { return dragging_; }

  // Cached by updateMatrixWorld.
  Vector3 cachedWorldPosition() const noexcept { return worldPosition_; }
  Quaternion cachedWorldQuaternion() const noexcept { return worldQuaternion_; }
  Vector3 cachedCameraPosition() const noexcept { return cameraPosition_; }
  Vector3 eye() const noexcept { return eye_; }

  // The gizmo (handles and pick groups of every mode) and the pick group of a mode.
  SceneNode& gizmo() const noexcept { return *gizmo_; }
  SceneNode& pickGroup(TransformMode mode) const noexcept { return *pickers_[std::size_t(mode)]; }

  platform::BroadcastStream<TransformControlsEvent>& events() noexcept { return events_; }

  virtual void pointerHover(const Pointer& pointer);
  virtual void pointerDown(const Pointer& pointer);
  virtual void pointerMove(const Pointer& pointer);
  virtual void pointerUp(const Pointer& pointer);

  void updateMatrixWorld(bool force = false) override;

 private:
  void dispatch(const QString& type, QVariant value = {});
  void setAxis(std::optional<QString> axis);
  void setDragging(bool dragging);
  void handleInput(QEvent* event);
  // The point where the pointer's ray meets the drag plane of the current axis, if it does.
  std::optional<Vector3> dragPlaneHit(const Pointer& pointer) const;
  void updateHandles();

  std::shared_ptr<PerspectiveCamera> camera_;
  std::shared_ptr<SceneNode> object_;
  QPointer<QWidget> inputArea_;
  platform::Subscription input_;
  platform::BroadcastStream<TransformControlsEvent> events_;
  TransformMode mode_ = TransformMode::translate;
  TransformSpace space_ = TransformSpace::world;
  bool enabled_ = true;
  std::optional<QString> axis_;
  bool dragging_ = false;

  std::shared_ptr<SceneNode> gizmo_;
  std::array<std::shared_ptr<SceneNode>, 3> handles_;
  std::array<std::shared_ptr<SceneNode>, 3> pickers_;
  // Each handle mesh with its axis and its own material, for highlighting.
  struct HandlePart {
    QString axis;
    std::shared_ptr<UnlitMaterial> material;
    Vector3 color;
  };
  std::vector<HandlePart> parts_;
  // Translate and scale handles that point at the camera (by axis).
  std::array<bool, 3> axisHidden_{};

  // World pose of the node and the camera, and the eye, from the last updateMatrixWorld.
  Vector3 worldPosition_;
  Quaternion worldQuaternion_;
  Vector3 worldScale_{1, 1, 1};
  Quaternion parentQuaternion_;
  Vector3 parentScale_{1, 1, 1};
  Vector3 parentPosition_;
  Vector3 cameraPosition_;
  Quaternion cameraQuaternion_;
  Vector3 eye_{0, 0, 1};

  // Captured when a drag starts.
  Vector3 pointStart_;
  Vector3 positionStart_;
  Quaternion quaternionStart_;
  Vector3 scaleStart_{1, 1, 1};
  Vector3 worldPositionStart_;
  Quaternion worldQuaternionStart_;
};

}  // namespace platform::scene
