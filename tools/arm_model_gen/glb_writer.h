#pragma once

// A small writer of binary glTF files: nodes with names, translations and children, triangle
// meshes (positions, normals, 16-bit indices) and metallic-roughness materials, one scene. The
// output depends only on what was added, so the same model always gives the same bytes.

#include <Eigen/Core>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace arm_model_gen {

struct GlbMaterialSpec {
  QString name;
  Eigen::Vector4d baseColor;  // linear RGBA
  double metallic = 0.0;
  double roughness = 0.5;
};

struct GlbMeshData {
  std::vector<float> positions;          // x, y, z per vertex
  std::vector<float> normals;            // x, y, z per vertex
  std::vector<std::uint16_t> indices;    // three per triangle

  // Appends another mesh's triangles to this one.
  void append(const GlbMeshData& other);
};

class GlbWriter {
 public:
  int addMaterial(const GlbMaterialSpec& material);
  // A node; `parent` -1 makes it a root node of the scene. Returns its index.
  int addNode(const QString& name, const Eigen::Vector3d& translation, int parent);
  // A node that carries a mesh of one primitive with `material`.
  int addMeshNode(const QString& name, const Eigen::Vector3d& translation, int parent, const GlbMeshData& mesh,
                  int material);
  // The finished file, with the scene named `sceneName`.
  QByteArray write(const QString& sceneName) const;

 private:
  struct Node {
    QString name;
    Eigen::Vector3d translation;
    std::vector<int> children;
    int mesh = -1;
  };
  struct Mesh {
    QString name;
    GlbMeshData data;
    int material;
  };
  std::vector<GlbMaterialSpec> materials_;
  std::vector<Node> nodes_;
  std::vector<int> roots_;
  std::vector<Mesh> meshes_;
};

}  // namespace arm_model_gen
