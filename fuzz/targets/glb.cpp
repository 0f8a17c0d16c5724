// GLB files (3D models). The reader may fail only with its format error; what it returns must
// hold together: whole vertices and triangles, indices within the vertices, node, mesh, material
// and scene references in range, and a node tree without a node reached twice.

#include "fuzz/fuzz_target.h"
#include "platform/scene/glb_document.h"
#include "platform/text/errors.h"

#include <QByteArray>

#include <vector>

PALOMET_FUZZ_TARGET(glb) {
  using namespace platform::scene;
  GlbDocument doc;
  try {
    doc = readGlb(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
  } catch (const platform::FormatException&) {
    return 0;
  }
  for (const GlbMesh& mesh : doc.meshes) {
    for (const GlbPrimitive& p : mesh.primitives) {
      FUZZ_CHECK(p.positions.size() % 3 == 0);
      const std::size_t vertices = p.positions.size() / 3;
      FUZZ_CHECK(p.normals.empty() || p.normals.size() == p.positions.size());
      FUZZ_CHECK(p.uvs.empty() || p.uvs.size() / 2 == vertices);
      FUZZ_CHECK(p.indices.empty() ? vertices % 3 == 0 : p.indices.size() % 3 == 0);
      for (std::uint32_t i : p.indices) FUZZ_CHECK(i < vertices);
      FUZZ_CHECK(p.material >= -1 && p.material < int(doc.materials.size()));
    }
  }
  std::vector<int> parents(doc.nodes.size(), 0);
  for (const GlbNode& node : doc.nodes) {
    FUZZ_CHECK(node.mesh >= -1 && node.mesh < int(doc.meshes.size()));
    for (int child : node.children) {
      FUZZ_CHECK(child >= 0 && std::size_t(child) < doc.nodes.size());
      FUZZ_CHECK(++parents[std::size_t(child)] == 1);
    }
  }
  for (const GlbScene& scene : doc.scenes) {
    for (int root : scene.nodes) FUZZ_CHECK(root >= 0 && std::size_t(root) < doc.nodes.size());
  }
  FUZZ_CHECK(doc.defaultScene >= -1 && doc.defaultScene < int(doc.scenes.size()));
  return 0;
}
