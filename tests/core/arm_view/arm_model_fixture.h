/*
 * Builds a complete GLB in memory and returns its bytes, so a test can make an arm model without a
 * file kept in the tree. One box mesh is stored once and shared by the nodes, which differ in
 * name, offset and parent. A test passes the bytes of the first function to the second to get a
 * file it can load.
 */
#pragma once

// Small arm models for the 3D view's tests: a chain base → joint1 … joint6 of boxes, each joint
// 0.12 m above the one before, and, for the gripper variant, "G_body", "G_L" and "G_R" under
// joint6 (jaws 0.01 m either side of the centre along Z). Written as GLB files with the glTF
// library.

#include "tests/platform/scene/glb_samples.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <map>

namespace core::testing {

// Returns an empty array when the library cannot write the model, so callers should check for that
// before saving.
inline QByteArray writeArmModelGlb(bool gripper, const QString& sceneName = QStringLiteral("arm")) {
  using namespace platform::scene::glb_samples;
  tinygltf::Model m;
  m.asset.version = "2.0";
  tinygltf::Buffer buffer;
  const float h = 0.03f;
  // A box of 8 corners, 12 triangles.
  appendFloats(buffer.data, {-h, -h, -h, h, -h, -h, h, h, -h, -h, h, -h, -h, -h, h, h, -h, h, h, h, h, -h, h, h});
  // Two triangles for each face, as indices into the corners above: 36 values of 2 bytes, 72 bytes
  // in all.
  const std::uint16_t index[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                 2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3};
  // The indices follow the positions directly: 8 corners × 3 floats × 4 bytes end at byte 96, the
  // offset used for the index view below.
  buffer.data.insert(buffer.data.end(), reinterpret_cast<const unsigned char*>(index),
                     reinterpret_cast<const unsigned char*>(index) + sizeof index);
  // The model takes a copy, so the buffer has to be filled before this line.
  m.buffers.push_back(buffer);
  const int pos = addAccessor(m, addView(m, 0, 96), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, 8);
  // glTF requires the bounds on a POSITION accessor; they must match the corners if the box size
  // changes.
  m.accessors[pos].minValues = {-h, -h, -h};
  m.accessors[pos].maxValues = {h, h, h};
  const int idx = addAccessor(m, addView(m, 96, sizeof index), TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
                              TINYGLTF_TYPE_SCALAR, std::size(index));
  tinygltf::Material metal;
  metal.name = "metal";
  metal.pbrMetallicRoughness.baseColorFactor = {0.8, 0.8, 0.82, 1.0};
  metal.pbrMetallicRoughness.metallicFactor = 0.3;
  metal.pbrMetallicRoughness.roughnessFactor = 0.4;
  m.materials.push_back(metal);
  tinygltf::Mesh box;
  box.name = "box";
  tinygltf::Primitive p;
  p.attributes["POSITION"] = pos;
  p.indices = idx;
  p.material = 0;
  p.mode = TINYGLTF_MODE_TRIANGLES;
  box.primitives.push_back(p);
  m.meshes.push_back(box);

  // Hands back an index, not a reference, because a later push_back may move the nodes.
  auto node = [&](const std::string& name, std::vector<double> translation) {
    tinygltf::Node n;
    n.name = name;
    n.translation = std::move(translation);
    n.mesh = 0;
    m.nodes.push_back(n);
    return int(m.nodes.size()) - 1;
  };
  // Half a box height up, so the base box stands on y = 0; joint6 then ends at 0.03 + 6 × 0.12 =
  // 0.75 m.
  int parent = node("base", {0, 0.03, 0});
  const int base = parent;
  for (int j = 1; j <= 6; ++j) {
    const int child = node("joint" + std::to_string(j), {0, 0.12, 0});
    m.nodes[parent].children.push_back(child);
    parent = child;
  }
  // After the loop the parent is joint6, still without children, so the assignment below loses
  // nothing.
  if (gripper) {
    const int body = node("G_body", {0, 0.05, 0});
    const int left = node("G_L", {0, 0.09, -0.01});
    const int right = node("G_R", {0, 0.09, 0.01});
    m.nodes[parent].children = {body, left, right};
  }
  tinygltf::Scene scene;
  scene.name = sceneName.toStdString();
  scene.nodes = {base};
  m.scenes = {scene};
  m.defaultScene = 0;
  std::ostringstream out;
  tinygltf::TinyGLTF writer;
  // The last two arguments turn pretty printing off and binary output on.
  if (!writer.WriteGltfSceneToStream(&m, out, false, true)) return {};
  const std::string bytes = out.str();
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// False when the file cannot be opened, for instance in a missing folder, or when fewer bytes were
// taken than given.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace core::testing
