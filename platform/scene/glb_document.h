#pragma once

// The content of a binary glTF file (GLB) as plain data: nodes with names and local transforms,
// triangle meshes with their vertex data, the metallic-roughness factors of the materials, and
// every scene. Reading copies nothing back into the library's model, so a document may be read on
// a background worker and handed to the UI loop by value.
//
// What is read: node names, translation/rotation/scale or a matrix, children, mesh; mesh
// primitives of mode triangles, triangle strip or triangle fan (strips and fans are turned into
// triangle lists), their POSITION, NORMAL and TEXCOORD_0 attributes and indices; material name,
// base colour, metallic and roughness factors, emissive factor, alpha mode and cut-off, double
// sidedness. Textures, skins, animations, cameras and lights are not read. Every file that a GLB
// refers to outside itself is refused: a GLB brings its buffers with it.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::scene {

struct GlbPrimitive {
  std::vector<float> positions;  // x, y, z per vertex
  std::vector<float> normals;    // x, y, z per vertex, or empty
  std::vector<float> uvs;        // u, v per vertex, or empty
  std::vector<std::uint32_t> indices;  // three per triangle, or empty (vertices in order)
  int material = -1;                   // index into GlbDocument::materials, -1 for the default
};

struct GlbMesh {
  QString name;
  std::vector<GlbPrimitive> primitives;
};

enum class GlbAlphaMode { opaque, mask, blend };

struct GlbMaterial {
  QString name;
  Eigen::Vector4f baseColor{1, 1, 1, 1};  // linear RGBA
  float metallic = 1;
  float roughness = 1;
  Eigen::Vector3f emissive{0, 0, 0};
  GlbAlphaMode alphaMode = GlbAlphaMode::opaque;
  float alphaCutoff = 0.5f;
  bool doubleSided = false;
};

struct GlbNode {
  QString name;
  Eigen::Vector3f translation{0, 0, 0};
  Eigen::Quaternionf rotation = Eigen::Quaternionf::Identity();
  Eigen::Vector3f scale{1, 1, 1};
  // The node's matrix when the file gives one instead of translation, rotation and scale
  // (column-major, as in the file); the three fields above then hold its decomposition.
  std::optional<Eigen::Matrix4f> matrix;
  std::vector<int> children;
  int mesh = -1;
};

struct GlbScene {
  QString name;
  std::vector<int> nodes;  // root nodes
};

struct GlbDocument {
  std::vector<GlbNode> nodes;
  std::vector<GlbMesh> meshes;
  std::vector<GlbMaterial> materials;
  std::vector<GlbScene> scenes;
  int defaultScene = -1;  // the file's "scene", else 0 when there are scenes, else -1
};

// Reads a GLB. Throws platform::FormatException with a message that names what is wrong (not a
// GLB, a broken chunk, an index or an accessor out of range, a node reached twice, ...).
GlbDocument readGlb(const QByteArray& bytes);
// Reads the file at `path` (at most 256 MiB); a file that cannot be read is a FormatException too.
GlbDocument readGlbFile(const QString& path);

}  // namespace platform::scene
