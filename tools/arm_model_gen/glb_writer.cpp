/*
 * Collects materials, nodes and meshes in vectors and serialises them as a binary glTF 2.0
 * container: a header, a JSON chunk and a binary chunk. The add methods return positions in those
 * vectors, and the same numbers become the indices in the JSON, so entries are appended and a
 * parent must exist before its child. The binary data is built first, because the JSON records its
 * offsets and its final length. Writing changes no member, so it can be repeated.
 */
#include "tools/arm_model_gen/glb_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace arm_model_gen {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint32_t kGlbMagic = 0x46546C67;  // "glTF"
constexpr std::uint32_t kChunkJson = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kChunkBin = 0x004E4942;   // "BIN\0"
// glTF takes over OpenGL's numeric codes for component types and buffer targets.
constexpr int kFloat = 5126;
constexpr int kUnsignedShort = 5123;
constexpr int kArrayBuffer = 34962;
constexpr int kElementArrayBuffer = 34963;

// Writes the low byte first whatever the machine's byte order, as the container demands;
// 0x46546C67 therefore comes out as the characters "glTF".
void appendU32(QByteArray& out, std::uint32_t v) {
  const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  out.append(b, 4);
}

// Chunk lengths must be multiples of four: 6 bytes get two more, 8 stay as they are. JSON is
// filled with spaces so that it still parses, binary data with zeros.
void pad(QByteArray& bytes, char fill) {
  while (bytes.size() % 4 != 0) bytes.append(fill);
}

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

void GlbMeshData::append(const GlbMeshData& other) {
  const std::size_t base = positions.size() / 3;
  // Checked before anything is inserted, so a refused mesh leaves this one unchanged. A total of
  // 65535 vertices still passes, which makes 65534 the highest index.
  if (base + other.positions.size() / 3 > std::numeric_limits<std::uint16_t>::max()) {
    throw std::length_error("mesh too large for 16-bit indices");
  }
  positions.insert(positions.end(), other.positions.begin(), other.positions.end());
  normals.insert(normals.end(), other.normals.begin(), other.normals.end());
  // Indices count from the other mesh's first vertex and are shifted to where it now starts:
  // appended to 24 vertices, index 3 becomes 27.
  for (std::uint16_t i : other.indices) indices.push_back(std::uint16_t(base + i));
}

int GlbWriter::addMaterial(const GlbMaterialSpec& material) {
  materials_.push_back(material);
  return int(materials_.size()) - 1;
}

// The node is linked by its index rather than by a pointer, since nodes_ may move its elements
// when it grows. A parent index beyond the list makes at() throw.
int GlbWriter::addNode(const QString& name, const Eigen::Vector3d& translation, int parent) {
  nodes_.push_back(Node{name, translation, {}, -1});
  const int index = int(nodes_.size()) - 1;
  if (parent < 0) {
    roots_.push_back(index);
  } else {
    nodes_.at(std::size_t(parent)).children.push_back(index);
  }
  return index;
}

int GlbWriter::addMeshNode(const QString& name, const Eigen::Vector3d& translation, int parent,
                           const GlbMeshData& mesh, int material) {
  const int index = addNode(name, translation, parent);
  // The mesh data is copied for this node, so two nodes given the same mesh write it to the file
  // twice.
  meshes_.push_back(Mesh{name, mesh, material});
  nodes_[std::size_t(index)].mesh = int(meshes_.size()) - 1;
  return index;
}

QByteArray GlbWriter::write(const QString& sceneName) const {
  QByteArray bin;
  Json views = Json::array();
  Json accessors = Json::array();
  auto addView = [&](const void* data, std::size_t bytes, int target) {
    // Padding before each view starts it at a multiple of four, which floats need: after 6 bytes
    // of indices the next view begins at 8. The recorded byteLength leaves the padding out.
    pad(bin, '\0');
    const qsizetype offset = bin.size();
    bin.append(static_cast<const char*>(data), qsizetype(bytes));
    views.push_back(Json{{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes}, {"target", target}});
    return int(views.size()) - 1;
  };

  Json meshes = Json::array();
  for (const Mesh& m : meshes_) {
    const std::size_t vertices = m.data.positions.size() / 3;
    // glTF requires the bounds of POSITION data. They start at the opposite extremes, so the first
    // vertex replaces both.
    Json min = Json::array({std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::max()});
    Json max = Json::array({-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                            -std::numeric_limits<double>::max()});
    for (std::size_t v = 0; v < vertices; ++v) {
      for (std::size_t k = 0; k < 3; ++k) {
        const double x = m.data.positions[3 * v + k];
        min[k] = std::min(min[k].get<double>(), x);
        max[k] = std::max(max[k].get<double>(), x);
      }
    }
    const int positionView = addView(m.data.positions.data(), m.data.positions.size() * sizeof(float), kArrayBuffer);
    accessors.push_back(Json{{"bufferView", positionView}, {"componentType", kFloat}, {"count", vertices},
                             {"type", "VEC3"}, {"min", min}, {"max", max}});
    const int position = int(accessors.size()) - 1;
    const int normalView = addView(m.data.normals.data(), m.data.normals.size() * sizeof(float), kArrayBuffer);
    accessors.push_back(Json{{"bufferView", normalView}, {"componentType", kFloat}, {"count", vertices}, {"type", "VEC3"}});
    const int normal = int(accessors.size()) - 1;
    const int indexView =
        addView(m.data.indices.data(), m.data.indices.size() * sizeof(std::uint16_t), kElementArrayBuffer);
    accessors.push_back(Json{{"bufferView", indexView}, {"componentType", kUnsignedShort},
                             {"count", m.data.indices.size()}, {"type", "SCALAR"}});
    const int index = int(accessors.size()) - 1;
    Json primitive = {{"attributes", {{"POSITION", position}, {"NORMAL", normal}}}, {"indices", index}, {"mode", 4}};
    // A negative material index leaves the property out, and a viewer then falls back to glTF's
    // default material.
    if (m.material >= 0) primitive["material"] = m.material;
    meshes.push_back(Json{{"name", utf8(m.name)}, {"primitives", Json::array({primitive})}});
  }
  pad(bin, '\0');

  Json nodes = Json::array();
  for (const Node& n : nodes_) {
    Json node = {{"name", utf8(n.name)}};
    // A tolerance of 0.0 omits only an exactly zero translation, which is the format's default; a
    // tiny offset is still written.
    if (!n.translation.isZero(0.0)) node["translation"] = {n.translation.x(), n.translation.y(), n.translation.z()};
    if (!n.children.empty()) node["children"] = n.children;
    if (n.mesh >= 0) node["mesh"] = n.mesh;
    nodes.push_back(node);
  }
  Json materials = Json::array();
  for (const GlbMaterialSpec& m : materials_) {
    materials.push_back(Json{{"name", utf8(m.name)},
                             {"pbrMetallicRoughness",
                              {{"baseColorFactor", {m.baseColor.x(), m.baseColor.y(), m.baseColor.z(), m.baseColor.w()}},
                               {"metallicFactor", m.metallic},
                               {"roughnessFactor", m.roughness}}}});
  }

  // The ordered JSON type keeps keys in the order given here, which keeps the output bytes
  // repeatable.
  Json gltf = {{"asset", {{"version", "2.0"}, {"generator", "palomet arm_model_gen"}}},
               {"scene", 0},
               {"scenes", Json::array({Json{{"name", utf8(sceneName)}, {"nodes", roots_}}})},
               {"nodes", nodes},
               {"meshes", meshes},
               {"materials", materials},
               {"accessors", accessors},
               {"bufferViews", views},
               {"buffers", Json::array({Json{{"byteLength", bin.size()}}})}};
  QByteArray json = QByteArray::fromStdString(gltf.dump());
  pad(json, ' ');

  QByteArray out;
  appendU32(out, kGlbMagic);
  appendU32(out, 2);
  // The total counts the 12-byte header and 8 bytes in front of each chunk: with 100 bytes of JSON
  // and 40 of data it is 12 + 8 + 100 + 8 + 40 = 168. Both chunks must be padded before this
  // point.
  appendU32(out, std::uint32_t(12 + 8 + json.size() + 8 + bin.size()));
  appendU32(out, std::uint32_t(json.size()));
  appendU32(out, kChunkJson);
  out.append(json);
  appendU32(out, std::uint32_t(bin.size()));
  appendU32(out, kChunkBin);
  out.append(bin);
  return out;
}

}  // namespace arm_model_gen
