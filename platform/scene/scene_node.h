#pragma once

// Nodes of the scene graph. A node has a name, a local transform (position, orientation kept as
// a quaternion and as XYZ Euler angles in step, scale), a local matrix composed automatically
// from them, a world matrix, a visible flag and children it owns. Meshes, lines, lights,
// points, cameras and scenes are nodes too (`kind`).
//
// Nodes are held by shared_ptr; a parent owns its children and a child knows its parent by a
// plain pointer. All of it lives on the UI thread.

#include "platform/scene/bounds.h"
#include "platform/scene/color.h"
#include "platform/scene/scene_math.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::scene {

class Material;
class MeshGeometry;
class Texture;

enum class NodeKind { group, mesh, line, scene, camera, light, points };

class SceneNode {
 public:
  explicit SceneNode(NodeKind kind = NodeKind::group);
  virtual ~SceneNode();
  SceneNode(const SceneNode&) = delete;
  SceneNode& operator=(const SceneNode&) = delete;

  NodeKind kind() const noexcept { return kind_; }
  // A process-wide serial number, never reused.
  std::uint64_t id() const noexcept { return id_; }

  QString name;
  Vector3 position;
  Vector3 scale{1, 1, 1};
  // Local matrix (parent space) and world matrix. With `matrixAutoUpdate` the local matrix is
  // composed from position, quaternion and scale at every world update; without it it stays as
  // set.
  Matrix4 matrix;
  Matrix4 matrixWorld;
  bool matrixAutoUpdate = true;
  bool matrixWorldNeedsUpdate = false;
  // An invisible node and its subtree are not drawn (raycasts still see them).
  bool visible = true;
  // Draw order among nodes of the same pass (lower first), before sorting by depth.
  int renderOrder = 0;
  // The up direction used by lookAt.
  Vector3 up{0, 1, 0};

  // Orientation: setting either form updates the other.
  const Quaternion& quaternion() const noexcept { return quaternion_; }
  const Euler& rotation() const noexcept { return rotation_; }
  void setQuaternion(const Quaternion& q);
  void setRotation(const Euler& e);
  void setRotation(float x, float y, float z) { setRotation(Euler{x, y, z}); }
  // Turns the node so that its +Z axis (−Z for cameras and lights) points at a world point.
  void lookAt(Vector3 worldTarget);
  void rotateOnAxis(Vector3 unitAxis, float angle);
  // Replaces position, orientation and scale with the decomposition of `m` (parent space).
  void applyMatrix4(const Matrix4& m);

  // Tree
  SceneNode* parent() const noexcept { return parent_; }
  const std::vector<std::shared_ptr<SceneNode>>& children() const noexcept { return children_; }
  // Adds a child, taking it from its previous parent. Adding a node to itself does nothing.
  void add(std::shared_ptr<SceneNode> child);
  // Removes a direct child; false when it is not one.
  bool remove(const SceneNode* child);
  void removeFromParent();
  void clear();
  // Pre-order, this node first.
  void traverse(const std::function<void(SceneNode&)>& visit);
  // Pre-order over visible nodes only (an invisible node hides its subtree).
  void traverseVisible(const std::function<void(SceneNode&)>& visit);
  // The first node in pre-order (this one included) with the name.
  SceneNode* getObjectByName(const QString& name);
  bool isAncestorOf(const SceneNode* node) const;

  // Matrices
  void updateMatrix();
  // Updates the world matrices of this subtree where something changed; `force` recomputes all.
  virtual void updateMatrixWorld(bool force = false);
  // Updates this node's world matrix, with its ancestors first and/or its whole subtree after.
  virtual void updateWorldMatrix(bool updateParents, bool updateChildren);
  Vector3 worldPosition();
  Quaternion worldQuaternion();
  Vector3 worldScale();
  // The node's world +Z axis.
  Vector3 worldDirection();
  Vector3 localToWorld(Vector3 local);
  Vector3 worldToLocal(Vector3 world);

 protected:
  // Called after this node's world matrix changed (cameras keep their view matrix here).
  virtual void onWorldMatrixChanged() {}

 private:
  NodeKind kind_;
  std::uint64_t id_;
  Quaternion quaternion_;
  Euler rotation_;
  SceneNode* parent_ = nullptr;
  std::vector<std::shared_ptr<SceneNode>> children_;
};

// A node that only holds children.
class Group : public SceneNode {
 public:
  Group() : SceneNode(NodeKind::group) {}
};

// A triangle mesh: a geometry drawn with a material (or a material group, one member per
// geometry group).
class Mesh : public SceneNode {
 public:
  Mesh(std::shared_ptr<MeshGeometry> geometry, std::shared_ptr<Material> material)
      : SceneNode(NodeKind::mesh), geometry(std::move(geometry)), material(std::move(material)) {}
  std::shared_ptr<MeshGeometry> geometry;
  std::shared_ptr<Material> material;
};

// Lines through the geometry's "position" vertices: one strip, or separate segments of vertex
// pairs.
class Line : public SceneNode {
 public:
  enum class Mode { strip, segments };
  Line(std::shared_ptr<MeshGeometry> geometry, std::shared_ptr<Material> material, Mode mode = Mode::strip)
      : SceneNode(NodeKind::line), geometry(std::move(geometry)), material(std::move(material)), mode(mode) {}
  std::shared_ptr<MeshGeometry> geometry;
  std::shared_ptr<Material> material;
  Mode mode;
};

// A point sprite per "position" vertex of the geometry, drawn with a PointsMaterial (sized in
// scene units and smaller with distance, or in pixels). Clouds come with preset bounds, which
// the renderer keeps.
class Points : public SceneNode {
 public:
  Points(std::shared_ptr<MeshGeometry> geometry, std::shared_ptr<Material> material)
      : SceneNode(NodeKind::points), geometry(std::move(geometry)), material(std::move(material)) {}
  std::shared_ptr<MeshGeometry> geometry;
  std::shared_ptr<Material> material;
  // Whether the renderer may leave the cloud out when its bounds are outside the view. The
  // renderer draws everything today; a cloud whose bounds may lag behind its points says no.
  bool frustumCulled = true;
};

// The root of what a renderer draws: a background colour (none: the renderer's clear colour) and
// an environment map that lights physically based materials without a map of their own.
class Scene : public SceneNode {
 public:
  Scene() : SceneNode(NodeKind::scene) {}
  std::optional<Color> background;
  std::shared_ptr<Texture> environment;
  float environmentIntensity = 1;
};

// The world box of every mesh and line under `root` (the root included, visible or not): each
// geometry's bounding box (computed when missing) through the node's world matrix, which is
// brought up to date first. Empty when there is no geometry.
Box3 worldBoundingBox(SceneNode& root);

}  // namespace platform::scene
