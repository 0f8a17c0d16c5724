#pragma once

// GLB files for the loader tests: one written by the glTF library (an arm-like tree over two
// scenes) and hand-made ones from a JSON text and a binary chunk.

#include <tiny_gltf.h>

#include <QByteArray>

#include <cstring>
#include <sstream>
#include <string>

namespace platform::scene::glb_samples {

inline void appendFloats(std::vector<unsigned char>& data, std::initializer_list<float> values) {
  for (float f : values) {
    unsigned char b[4];
    std::memcpy(b, &f, 4);
    data.insert(data.end(), b, b + 4);
  }
}

inline int addView(tinygltf::Model& m, std::size_t offset, std::size_t length) {
  tinygltf::BufferView v;
  v.buffer = 0;
  v.byteOffset = offset;
  v.byteLength = length;
  m.bufferViews.push_back(v);
  return int(m.bufferViews.size()) - 1;
}

inline int addAccessor(tinygltf::Model& m, int view, int componentType, int type, std::size_t count) {
  tinygltf::Accessor a;
  a.bufferView = view;
  a.componentType = componentType;
  a.type = type;
  a.count = count;
  m.accessors.push_back(a);
  return int(m.accessors.size()) - 1;
}

// An arm-like file: scene "arm" with base -> joint1 (a tetrahedron, PBR material) -> link6
// (given by a matrix, a triangle strip without indices), and a second scene "extra".
inline QByteArray writeArmGlb() {
  tinygltf::Model m;
  m.asset.version = "2.0";
  tinygltf::Buffer buffer;
  appendFloats(buffer.data, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});  // 4 positions, 48 bytes
  const std::uint16_t tet[] = {0, 2, 1, 0, 1, 3, 1, 2, 3, 2, 0, 3};
  buffer.data.insert(buffer.data.end(), reinterpret_cast<const unsigned char*>(tet),
                     reinterpret_cast<const unsigned char*>(tet) + sizeof tet);  // 24 bytes at 48
  appendFloats(buffer.data, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});  // strip of 4 at 72
  m.buffers.push_back(buffer);
  const int pos = addAccessor(m, addView(m, 0, 48), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, 4);
  const int idx = addAccessor(m, addView(m, 48, 24), TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, TINYGLTF_TYPE_SCALAR, 12);
  const int strip = addAccessor(m, addView(m, 72, 48), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, 4);

  tinygltf::Material steel;
  steel.name = "steel";
  steel.pbrMetallicRoughness.baseColorFactor = {0.5, 0.25, 0.125, 1.0};
  steel.pbrMetallicRoughness.metallicFactor = 0.75;
  steel.pbrMetallicRoughness.roughnessFactor = 0.3;
  steel.emissiveFactor = {0.1, 0.2, 0.3};
  steel.alphaMode = "BLEND";
  steel.doubleSided = true;
  m.materials.push_back(steel);

  tinygltf::Mesh body;
  body.name = "body";
  tinygltf::Primitive p;
  p.attributes["POSITION"] = pos;
  p.indices = idx;
  p.material = 0;
  p.mode = TINYGLTF_MODE_TRIANGLES;
  body.primitives.push_back(p);
  m.meshes.push_back(body);
  tinygltf::Mesh plate;
  plate.name = "plate";
  tinygltf::Primitive s;
  s.attributes["POSITION"] = strip;
  s.mode = TINYGLTF_MODE_TRIANGLE_STRIP;
  plate.primitives.push_back(s);
  m.meshes.push_back(plate);

  tinygltf::Node base, joint1, link6, extra;
  base.name = "base";
  base.translation = {0, 0.1, 0};
  base.children = {1};
  joint1.name = "joint1";
  joint1.rotation = {0, 0.7071067811865476, 0, 0.7071067811865476};  // 90 degrees about y
  joint1.scale = {2, 2, 2};
  joint1.mesh = 0;
  joint1.children = {2};
  link6.name = "link6";
  link6.matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.25, 0.5, 0.75, 1};  // a translation
  link6.mesh = 1;
  extra.name = "marker";
  m.nodes = {base, joint1, link6, extra};
  tinygltf::Scene arm, second;
  arm.name = "arm";
  arm.nodes = {0};
  second.name = "extra";
  second.nodes = {3};
  m.scenes = {arm, second};
  m.defaultScene = 0;

  std::ostringstream out;
  tinygltf::TinyGLTF writer;
  if (!writer.WriteGltfSceneToStream(&m, out, false, true)) return {};
  const std::string bytes = out.str();
  return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// A GLB made by hand from a JSON text and a binary chunk.
inline QByteArray glb(const std::string& json, const QByteArray& bin = {}) {
  auto u32 = [](QByteArray& b, quint32 v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  QByteArray j = QByteArray::fromStdString(json);
  while (j.size() % 4) j.append(' ');
  QByteArray b = bin;
  while (b.size() % 4) b.append('\0');
  QByteArray out("glTF");
  u32(out, 2);
  u32(out, quint32(12 + 8 + j.size() + (b.isEmpty() ? 0 : 8 + b.size())));
  u32(out, quint32(j.size()));
  out.append("JSON");
  out.append(j);
  if (!b.isEmpty()) {
    u32(out, quint32(b.size()));
    out.append("BIN", 4);
    out.append(b);
  }
  return out;
}

}  // namespace platform::scene::glb_samples
