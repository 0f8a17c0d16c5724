/*
 * Turns a GLB file into a tree of scene nodes in two stages. A coroutine has the file read into a
 * plain document on a background worker and, once resumed, builds the nodes from it. Building
 * starts at the root nodes of a scene and recurses into children, taking geometries and materials
 * from caches that live for one build, so two builds share neither. Indices are used unchecked
 * here and rely on the document holding valid ones.
 */
#include "platform/scene/glb_loader.h"

#include "platform/async/run_in_background.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"
#include "platform/text/errors.h"

#include <map>
#include <optional>
#include <stdexcept>

namespace platform::scene {
namespace {

// Holds either a document or, when that is empty, the error text, so a failure crosses from the
// worker as a plain value.
struct ReadOutcome {
  std::optional<GlbDocument> document;
  QString error;
};

class Builder {
 public:
  explicit Builder(const GlbDocument& doc) : doc_(doc), materials_(doc.materials.size()) {}

  // Recurses into the children, so the node graph must have no cycles. A node listed in two scenes
  // is built twice, but both copies share geometry and materials.
  std::shared_ptr<SceneNode> node(int index) {
    const GlbNode& n = doc_.nodes[std::size_t(index)];
    std::shared_ptr<SceneNode> out;
    if (n.mesh >= 0 && doc_.meshes[std::size_t(n.mesh)].primitives.size() == 1) {
      out = mesh(n.mesh, 0);
    } else {
      out = std::make_shared<Group>();
      if (n.mesh >= 0) {
        const GlbMesh& m = doc_.meshes[std::size_t(n.mesh)];
        for (std::size_t p = 0; p < m.primitives.size(); ++p) {
          auto part = mesh(n.mesh, int(p));
          part->name = m.name + QLatin1Char('_') + QString::number(p);
          out->add(part);
        }
      }
    }
    out->name = n.name;
    // The optional matrix is not consulted, because these three fields hold its decomposition.
    out->position = {n.translation.x(), n.translation.y(), n.translation.z()};
    out->setQuaternion(Quaternion(n.rotation.x(), n.rotation.y(), n.rotation.z(), n.rotation.w()));
    out->scale = {n.scale.x(), n.scale.y(), n.scale.z()};
    for (int child : n.children) out->add(node(child));
    return out;
  }

 private:
  std::shared_ptr<Mesh> mesh(int meshIndex, int primitiveIndex) {
    const GlbPrimitive& p = doc_.meshes[std::size_t(meshIndex)].primitives[std::size_t(primitiveIndex)];
    return std::make_shared<Mesh>(geometry(meshIndex, primitiveIndex, p), material(p.material));
  }

  std::shared_ptr<MeshGeometry> geometry(int meshIndex, int primitiveIndex, const GlbPrimitive& p) {
    // A reference into the map, so the assignment at the end fills this same entry; null means not
    // built yet.
    auto& cached = geometries_[{meshIndex, primitiveIndex}];
    if (cached) return cached;
    auto g = std::make_shared<MeshGeometry>();
    g->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues(p.positions, 3));
    if (!p.uvs.empty()) g->setAttribute(QStringLiteral("uv"), BufferAttribute::fromValues(p.uvs, 2));
    if (!p.indices.empty()) g->setIndex(p.indices);
    // Computing normals reads the positions and the index, so both must be set before this point.
    if (!p.normals.empty()) g->setAttribute(QStringLiteral("normal"), BufferAttribute::fromValues(p.normals, 3));
    else g->computeVertexNormals();
    g->computeBoundingBox();
    g->computeBoundingSphere();
    cached = g;
    return g;
  }

  std::shared_ptr<Material> material(int index) {
    if (index < 0) {
      if (!default_) {
        default_ = std::make_shared<PbrMaterial>();
        // PbrMaterial starts with metalness 0, so the glTF default of 1 has to be set explicitly.
        default_->metalness = 1;
        default_->roughness = 1;
      }
      return default_;
    }
    auto& cached = materials_[std::size_t(index)];
    if (cached) return cached;
    const GlbMaterial& m = doc_.materials[std::size_t(index)];
    auto out = std::make_shared<PbrMaterial>();
    out->name = m.name;
    out->color = Color::linear(m.baseColor.x(), m.baseColor.y(), m.baseColor.z());
    out->opacity = m.baseColor.w();
    out->transparent = m.alphaMode == GlbAlphaMode::blend;
    // A blended surface that wrote depth would hide surfaces behind it that are drawn later.
    if (out->transparent) out->depthWrite = false;
    out->metalness = m.metallic;
    out->roughness = m.roughness;
    out->emissive = Color::linear(m.emissive.x(), m.emissive.y(), m.emissive.z());
    out->side = m.doubleSided ? Side::both : Side::front;
    cached = out;
    return out;
  }

  const GlbDocument& doc_;
  std::vector<std::shared_ptr<PbrMaterial>> materials_;
  std::shared_ptr<PbrMaterial> default_;
  std::map<std::pair<int, int>, std::shared_ptr<MeshGeometry>> geometries_;
};

}  // namespace

GltfModel GlbLoader::build(const GlbDocument& document) {
  Builder builder(document);
  GltfModel model;
  for (const GlbScene& s : document.scenes) {
    auto root = std::make_shared<Group>();
    root->name = s.name;
    for (int n : s.nodes) root->add(builder.node(n));
    model.scenes.push_back(root);
  }
  // One group was pushed per document scene in the same order, so the index carries over; with -1
  // the pointer stays null.
  if (document.defaultScene >= 0) model.scene = model.scenes[std::size_t(document.defaultScene)];
  return model;
}

QCoro::Task<GltfModel> GlbLoader::load(QString path) {
  if (disposed_) throw std::logic_error("GLB loader used after dispose");
  ReadOutcome outcome = co_await platform::runInBackground([path] {
    try {
      return ReadOutcome{readGlbFile(path), {}};
    } catch (const std::exception& e) {
      // Whatever std::exception was thrown, its text is kept and reaches the caller as a
      // FormatException.
      return ReadOutcome{std::nullopt, QString::fromUtf8(e.what())};
    }
  });
  if (!outcome.document) throw FormatException(outcome.error);
  co_return build(*outcome.document);
}

}  // namespace platform::scene
