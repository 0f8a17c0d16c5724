/*
 * Keeps a tree of nodes whose world matrices are derived from local transforms on request.
 * Changing position, orientation or scale touches no matrix; the matrices catch up when
 * updateMatrixWorld walks down the tree or updateWorldMatrix refreshes one node, with its
 * ancestors if asked. The world-space queries call the latter first, so they see current
 * transforms at the cost of a walk to the root. Ownership runs downwards through shared_ptr, and
 * the list changes keep the child's plain parent pointer in step.
 */
#include "platform/scene/scene_node.h"

#include "platform/scene/mesh_geometry.h"

#include <algorithm>
#include <atomic>

namespace platform::scene {

namespace {
std::atomic<std::uint64_t> nextNodeId{1};
}  // namespace

SceneNode::SceneNode(NodeKind kind) : kind_(kind), id_(nextNodeId++) {}

SceneNode::~SceneNode() {
  // A child held elsewhere outlives this node, so its plain back pointer must not be left
  // dangling.
  for (auto& child : children_) child->parent_ = nullptr;
}

void SceneNode::setQuaternion(const Quaternion& q) {
  quaternion_ = q;
  rotation_ = Euler::fromQuaternion(q);
}

void SceneNode::setRotation(const Euler& e) {
  rotation_ = e;
  quaternion_ = Quaternion::fromEuler(e);
}

void SceneNode::lookAt(Vector3 worldTarget) {
  updateWorldMatrix(true, false);
  const Vector3 eye = Vector3::fromMatrixPosition(matrixWorld);
  const bool viewer = kind_ == NodeKind::camera || kind_ == NodeKind::light;
  // Swapping the two points turns the Z axis round, which gives viewers −Z and other nodes +Z
  // towards the target.
  const Matrix4 m = viewer ? Matrix4::lookAt(eye, worldTarget, up) : Matrix4::lookAt(worldTarget, eye, up);
  Quaternion q = Quaternion::fromRotationMatrix(m);
  // The matrix gives a world orientation; taking the parent's off leaves the local one.
  if (parent_) q = parent_->worldQuaternion().inverse() * q;
  setQuaternion(q);
}

void SceneNode::rotateOnAxis(Vector3 unitAxis, float angle) {
  // Multiplied on the right, so the axis is read in the node's own space.
  setQuaternion(quaternion_ * Quaternion::fromAxisAngle(unitAxis, angle));
}

void SceneNode::applyMatrix4(const Matrix4& m) {
  updateMatrix();
  // The orientation goes through setQuaternion so that the Euler angles follow it.
  Quaternion q;
  (m * matrix).decompose(position, q, scale);
  setQuaternion(q);
}

void SceneNode::add(std::shared_ptr<SceneNode> child) {
  // Refusing an ancestor keeps the tree free of cycles, which would make the recursive walks
  // endless.
  if (!child || child.get() == this || child->isAncestorOf(this)) return;
  // The by-value parameter keeps the child alive while its old parent lets go of it.
  if (child->parent_) child->parent_->remove(child.get());
  child->parent_ = this;
  children_.push_back(std::move(child));
}

bool SceneNode::remove(const SceneNode* child) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == child; });
  if (it == children_.end()) return false;
  (*it)->parent_ = nullptr;
  children_.erase(it);  // may destroy the child
  return true;
}

void SceneNode::removeFromParent() {
  if (parent_) parent_->remove(this);
}

void SceneNode::clear() {
  for (auto& child : children_) child->parent_ = nullptr;
  children_.clear();
}

void SceneNode::traverse(const std::function<void(SceneNode&)>& visit) {
  visit(*this);
  // A copy: the visitor may change the list.
  const auto children = children_;
  for (const auto& child : children) child->traverse(visit);
}

void SceneNode::traverseVisible(const std::function<void(SceneNode&)>& visit) {
  if (!visible) return;
  visit(*this);
  // The copied pointers also keep alive a child that the visitor detaches; it is still visited.
  const auto children = children_;
  for (const auto& child : children) child->traverseVisible(visit);
}

SceneNode* SceneNode::getObjectByName(const QString& wanted) {
  if (name == wanted) return this;
  for (const auto& child : children_) {
    if (SceneNode* found = child->getObjectByName(wanted)) return found;
  }
  return nullptr;
}

bool SceneNode::isAncestorOf(const SceneNode* node) const {
  for (const SceneNode* p = node ? node->parent_ : nullptr; p; p = p->parent_) {
    if (p == this) return true;
  }
  return false;
}

void SceneNode::updateMatrix() {
  matrix = Matrix4::compose(position, quaternion_, scale);
  matrixWorldNeedsUpdate = true;
}

void SceneNode::updateMatrixWorld(bool force) {
  // updateMatrix raises the flag, so the test below spares only nodes with matrixAutoUpdate off.
  if (matrixAutoUpdate) updateMatrix();
  if (matrixWorldNeedsUpdate || force) {
    matrixWorld = parent_ ? parent_->matrixWorld * matrix : matrix;
    matrixWorldNeedsUpdate = false;
    // A new matrix here outdates those of all descendants.
    force = true;
    onWorldMatrixChanged();
  }
  for (const auto& child : children_) child->updateMatrixWorld(force);
}

void SceneNode::updateWorldMatrix(bool updateParents, bool updateChildren) {
  // Ancestors go first because the product below reads the parent's world matrix.
  if (updateParents && parent_) parent_->updateWorldMatrix(true, false);
  if (matrixAutoUpdate) updateMatrix();
  matrixWorld = parent_ ? parent_->matrixWorld * matrix : matrix;
  matrixWorldNeedsUpdate = false;
  onWorldMatrixChanged();
  if (updateChildren) {
    // No parent update is needed, as this node has just been refreshed.
    for (const auto& child : children_) child->updateWorldMatrix(false, true);
  }
}

Vector3 SceneNode::worldPosition() {
  updateWorldMatrix(true, false);
  return Vector3::fromMatrixPosition(matrixWorld);
}

namespace {
struct WorldParts {
  Vector3 position, scale;
  Quaternion quaternion;
};
WorldParts worldParts(SceneNode& node) {
  node.updateWorldMatrix(true, false);
  WorldParts parts;
  node.matrixWorld.decompose(parts.position, parts.quaternion, parts.scale);
  return parts;
}
}  // namespace

Quaternion SceneNode::worldQuaternion() { return worldParts(*this).quaternion; }

Vector3 SceneNode::worldScale() { return worldParts(*this).scale; }

Vector3 SceneNode::worldDirection() {
  updateWorldMatrix(true, false);
  return Vector3::fromMatrixColumn(matrixWorld, 2).normalized();
}

Vector3 SceneNode::localToWorld(Vector3 local) {
  updateWorldMatrix(true, false);
  return local.applyMatrix4(matrixWorld);
}

Vector3 SceneNode::worldToLocal(Vector3 world) {
  updateWorldMatrix(true, false);
  return world.applyMatrix4(matrixWorld.inverse());
}

Box3 worldBoundingBox(SceneNode& root) {
  // The visitor reads matrixWorld directly, so the whole subtree must be current first.
  root.updateWorldMatrix(true, true);
  Box3 box;
  root.traverse([&](SceneNode& node) {
    MeshGeometry* geometry = nullptr;
    if (node.kind() == NodeKind::mesh) geometry = static_cast<Mesh&>(node).geometry.get();
    if (node.kind() == NodeKind::line) geometry = static_cast<Line&>(node).geometry.get();
    if (node.kind() == NodeKind::points) geometry = static_cast<Points&>(node).geometry.get();
    if (!geometry) return;
    if (!geometry->boundingBox) geometry->computeBoundingBox();
    if (!geometry->boundingBox->isEmpty()) box.unionWith(geometry->boundingBox->applyMatrix4(node.matrixWorld));
  });
  return box;
}

}  // namespace platform::scene
