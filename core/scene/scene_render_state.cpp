/*
 * Lets a 3D view render only when something visible has changed, and handles the model of a viewer
 * that may be replaced while it loads. A change raises the requested generation; submit() runs one
 * render at a time and, when it succeeds, records the generation it started from, and a difference
 * between the two means a render is due. Inputs, the camera and the orbit remainder are compared
 * with the values recorded last, so repeated values ask for nothing. The functions for loading and
 * releasing models keep no state and ask a callback whether the viewer is still current.
 */
#include "core/scene/scene_render_state.h"

#include "core/communication/io_errors.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/glb_loader.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/orbit_controls.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "platform/scene/texture.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

namespace core {

using platform::scene::GltfModel;
using platform::scene::Material;
using platform::scene::MaterialGroup;
using platform::scene::SceneNode;
using platform::scene::Texture;

SceneTransform sceneTransform(const SceneNode& node) {
  const auto& q = node.quaternion();
  return {q.w, q.x, q.y, q.z, node.position.x, node.position.y, node.position.z};
}

SceneJointAngles sceneJointAngles(const JointStates& jointStates) {
  SceneJointAngles angles;
  // Joint ids count from 1 and slots from 0, so joint 6 lands in slot 5. A missing joint leaves
  // its slot without a value, which differs from an angle of 0.
  for (int id = 1; id <= 6; ++id) {
    const auto entry = jointStates.find(id);
    if (entry != jointStates.end()) angles[std::size_t(id - 1)] = entry->second.position;
  }
  return angles;
}

SceneRenderState::SceneRenderState(std::function<void()> wake) : wake_(std::move(wake)) {}

SceneRenderState::~SceneRenderState() { *alive_ = false; }

// The count goes up before the wake, so a wake that asks needsRender() already finds a render due.
void SceneRenderState::invalidate() {
  ++requestedGeneration_;
  if (wake_) wake_();
}

// The pointer leads into inputs_ and holds only until storeInput() appends an entry.
const SceneRenderState::InputEntry* SceneRenderState::findInput(const InputKey& key) const {
  const auto entry = std::find_if(inputs_.begin(), inputs_.end(), [&](const InputEntry& e) { return e.key == key; });
  return entry == inputs_.end() ? nullptr : &*entry;
}

void SceneRenderState::storeInput(InputKey key, std::shared_ptr<const void> value, std::type_index type) {
  auto entry = std::find_if(inputs_.begin(), inputs_.end(), [&](const InputEntry& e) { return e.key == key; });
  if (entry != inputs_.end()) {
    // Type and value change together: updateInput() casts the stored pointer to the type recorded
    // here before it compares.
    entry->type = type;
    entry->value = std::move(value);
  } else {
    inputs_.push_back(InputEntry{key, type, std::move(value)});
  }
  invalidate();
}

QCoro::Task<void> SceneRenderState::submit(Render render) {
  // Taken before the render starts. If it is 5 here and an invalidate during the render makes it
  // 6, success records 5, and 6 against 5 leaves another render due.
  const std::int64_t generation = requestedGeneration_;
  if (generation == renderedGeneration_ || busy_) co_return;
  busy_ = true;
  // This copy lives in the coroutine, so it can still be asked after the await when the state
  // itself is gone; alive_ is the owner, and it expires with the state.
  const std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await render();
  } catch (...) {
    failure = std::current_exception();
  }
  // The state may have gone with its viewer while the render ran.
  if (!alive.expired()) {
    // Cleared after a failure too, or no later submit could run. The rendered generation then
    // stays behind, so the same changes remain due.
    busy_ = false;
    if (!failure) renderedGeneration_ = std::max(renderedGeneration_, generation);
  }
  if (failure) std::rethrow_exception(failure);
}

void SceneRenderState::observeCamera(const platform::scene::PerspectiveCamera& camera) {
  const SceneTransform transform = sceneTransform(camera);
  bool changed = !lastCameraTransform_ || *lastCameraTransform_ != transform;
  const auto& projection = camera.projectionMatrix().e;
  // Runs to the end even after a difference, so that all 16 stored numbers are up to date;
  // stopping early would report the rest as a change on the next tick.
  for (std::size_t i = 0; i < projection.size(); ++i) {
    // A NaN on either side counts as a change.
    if (!(projection[i] == lastProjection_[i])) {
      lastProjection_[i] = projection[i];
      changed = true;
    }
  }
  if (!changed) return;
  lastCameraTransform_ = transform;
  invalidate();
}

namespace {

std::array<double, 5> remainderOf(const platform::scene::OrbitControls& controls) {
  const auto r = controls.remainder();
  return {r.theta, r.phi, r.panX, r.panY, r.panZ};
}

}  // namespace

bool SceneRenderState::advanceOrbit(platform::scene::OrbitControls& controls) {
  const std::array<double, 5> remainder = remainderOf(controls);
  // All five parts exactly zero: the motion has run out and there is nothing to apply.
  if (remainder == std::array<double, 5>{}) return false;
  if (stalledOrbitRemainder_ && *stalledOrbitRemainder_ == remainder) return false;
  const auto& camera = controls.camera();
  if (!camera) return false;
  const SceneTransform before = sceneTransform(*camera);
  controls.update();
  const bool moved = sceneTransform(*camera) != before;
  if (moved) {
    stalledOrbitRemainder_.reset();
  } else {
    // Read again after the update, which may itself have changed the remainder; the next call
    // compares what it finds with this value.
    stalledOrbitRemainder_ = remainderOf(controls);
  }
  return moved;
}

void wakeSceneTicker(platform::scene::SceneViewer& viewer) {
  platform::scene::FrameTicker* ticker = viewer.ticker();
  if (ticker == nullptr || ticker->isActive()) return;
  viewer.clock().start();
  ticker->start();
}

QCoro::Task<void> loadArmSceneModel(std::function<void(GltfModel)> install, std::function<bool()> isCurrent,
                                    std::function<QCoro::Task<std::optional<GltfModel>>()> load) {
  if (!isCurrent()) co_return;
  std::optional<GltfModel> model;
  std::exception_ptr failure;
  try {
    model = co_await load();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A viewer that is no longer current does not hear of its failed load.
    if (isCurrent()) std::rethrow_exception(failure);
    co_return;
  }
  // Asked again because the viewer may have been replaced during the await.
  if (isCurrent()) {
    if (!model) throw StateError(QStringLiteral("模型加载失败"));
    install(std::move(*model));
    co_return;
  }
  if (model) disposeUninstalledModel(*model);
}

namespace {

// Adds a material once; a group adds its members and is emptied.
void collectMaterial(const std::shared_ptr<Material>& material, std::vector<std::shared_ptr<Material>>& materials,
                     std::unordered_set<const Material*>& seen) {
  // The material is marked as seen before its members are visited, so a shared material is listed
  // once and a group that contains itself does not recurse forever.
  if (!material || !seen.insert(material.get()).second) return;
  materials.push_back(material);
  if (material->kind() == platform::scene::MaterialKind::group) {
    auto& group = static_cast<MaterialGroup&>(*material);
    for (const auto& member : group.members) collectMaterial(member, materials, seen);
    group.members.clear();
  }
}

}  // namespace

void disposeUninstalledModel(GltfModel& model) {
  std::vector<std::shared_ptr<SceneNode>> roots;
  std::unordered_set<const SceneNode*> seenRoots;
  auto addRoot = [&](const std::shared_ptr<SceneNode>& root) {
    if (root && seenRoots.insert(root.get()).second) roots.push_back(root);
  };
  addRoot(model.scene);
  for (const auto& scene : model.scenes) addRoot(scene);

  std::vector<std::shared_ptr<Material>> materials;
  std::unordered_set<const Material*> seenMaterials;
  std::vector<std::shared_ptr<platform::scene::MeshGeometry>> geometries;
  std::unordered_set<const platform::scene::MeshGeometry*> seenGeometries;
  auto takeGeometry = [&](std::shared_ptr<platform::scene::MeshGeometry>& geometry) {
    if (geometry && seenGeometries.insert(geometry.get()).second) geometries.push_back(geometry);
  };
  for (const auto& root : roots) {
    root->traverse([&](SceneNode& node) {
      if (node.kind() == platform::scene::NodeKind::mesh) {
        auto& mesh = static_cast<platform::scene::Mesh&>(node);
        collectMaterial(mesh.material, materials, seenMaterials);
        // The list now shares ownership, so dropping the mesh's reference does not destroy the
        // material before it is disposed.
        mesh.material.reset();
        takeGeometry(mesh.geometry);
      } else if (node.kind() == platform::scene::NodeKind::line) {
        auto& line = static_cast<platform::scene::Line&>(node);
        collectMaterial(line.material, materials, seenMaterials);
        line.material.reset();
        takeGeometry(line.geometry);
      } else if (node.kind() == platform::scene::NodeKind::points) {
        auto& points = static_cast<platform::scene::Points&>(node);
        collectMaterial(points.material, materials, seenMaterials);
        points.material.reset();
        takeGeometry(points.geometry);
      }
    });
  }

  std::vector<std::shared_ptr<Texture>> textures;
  std::unordered_set<const Texture*> seenTextures;
  for (const auto& material : materials) {
    // The textures are gathered before clearTextures(), since the emptied slots no longer lead to
    // them. They are disposed after the loop, once every material has let go of them.
    for (auto* slot : material->textureSlots()) {
      if (*slot && seenTextures.insert(slot->get()).second) textures.push_back(*slot);
    }
    material->clearTextures();
    material->dispose();
  }
  for (const auto& texture : textures) texture->dispose();
  for (const auto& geometry : geometries) geometry->dispose();
  for (const auto& root : roots) {
    root->clear();
    root->removeFromParent();
  }
  model.scene.reset();
  model.scenes.clear();
}

void stopObsoleteArmScene(platform::scene::SceneViewer& viewer) {
  viewer.paused = true;
  viewer.visible = false;
  viewer.releaseTicker();
  viewer.clearFrameCallbacks();
}

}  // namespace core
