#pragma once

// Loads a GLB file into scene-graph nodes: the file is read and checked on a background worker
// (GlbDocument), the nodes are built on the caller's loop. Each glTF scene becomes a group named
// after it; a node with a one-primitive mesh becomes that Mesh itself (named after the node), a
// node with more primitives a group of meshes; materials become physically based materials
// (base colour and opacity, metalness, roughness, emissive, double-sided, blending), one per
// glTF material and shared by the meshes that use it; a mesh used by several nodes shares its
// geometry. Primitives without a material share one default material (white, metalness 1,
// roughness 1, as glTF defines it). Normals missing from the file are computed.

#include "platform/scene/glb_document.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <vector>

namespace platform::scene {

class Group;

struct GltfModel {
  // The file's default scene (its "scene", else the first); null when the file has no scene.
  std::shared_ptr<Group> scene;
  // Every scene in file order; `scene` is one of them.
  std::vector<std::shared_ptr<Group>> scenes;
};

class GlbLoader {
 public:
  // A file that cannot be read or is not a valid GLB fails with platform::FormatException.
  QCoro::Task<GltfModel> load(QString path);
  // The node trees of a document (on the UI loop).
  static GltfModel build(const GlbDocument& document);
  // The loader holds nothing between loads; after dispose a load fails with std::logic_error.
  void dispose() noexcept { disposed_ = true; }
  bool disposed() const noexcept { return disposed_; }

 private:
  bool disposed_ = false;
};

}  // namespace platform::scene
