/*
 * Turns the bytes of a binary glTF file into a GlbDocument of plain vectors and Eigen values, or
 * throws a FormatException. The container is checked first, then tinygltf parses it with file
 * access and image decoding switched off, and its model is converted: materials, meshes, nodes,
 * the node hierarchy, scenes. Accessor data passes through forEachElement, which checks the ranges
 * before a byte is read. Indices between objects are checked during conversion too, so a document
 * that is returned refers only to things it contains. The first error ends the reading, and no
 * partial document comes out.
 */
#include "platform/scene/glb_document.h"

#include "platform/text/errors.h"

#include <tiny_gltf.h>

#include <QFile>

#include <cmath>
#include <cstring>
#include <limits>

namespace platform::scene {
namespace {

// 256 × 2^20 = 268435456 bytes.
constexpr qint64 kMaxFileBytes = qint64(256) << 20;
// 2^24 = 16777216 elements. Without a buffer view no file bytes stand behind an accessor's count,
// so a tiny file could otherwise ask for any amount of memory.
constexpr std::uint64_t kMaxUnbackedCount = std::uint64_t(1) << 24;
constexpr int kMaxJsonDepth = 64;

// Does not return, so the code after a failed check may rely on what was checked.
[[noreturn]] void fail(const QString& message) { throw FormatException(QStringLiteral("GLB: ") + message); }

// A GLB carries its buffers; nothing outside it is read or written.
// Every path "exists", so that the read below is what refuses it, with its own message.
bool anyExists(const std::string&, void*) { return true; }
// Unchanged, so that the refusal names the path as the file spells it.
std::string keepPath(const std::string& path, void*) { return path; }
bool refuseRead(std::vector<unsigned char>*, std::string* err, const std::string& path, void*) {
  // The library's error text becomes the message of the exception that readGlb throws.
  if (err) *err += "external file \"" + path + "\" is not read\n";
  return false;
}
bool refuseWrite(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) *err += "no file is written\n";
  return false;
}
// Images are not decoded: only material factors are used.
bool skipImage(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
  // True tells the library that the image is done; false would make the whole load fail.
  return true;
}

// Bytes that are not valid UTF-8 become replacement characters instead of an error.
QString text(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The bytes of an accessor's elements, checked against its buffer view and buffer. `read(i, p)`
// gets the element index and its first byte. An accessor without a buffer view reads as zeros.
template <typename Read>
void forEachElement(const tinygltf::Model& m, int index, const char* what, int wantType,
                    std::initializer_list<int> componentTypes, Read read) {
  // The checks go from the outside in, each making the next lookup valid: accessor, element type,
  // buffer view, buffer, byte range. `read` is not called before they have passed.
  if (index < 0 || std::size_t(index) >= m.accessors.size()) fail(QStringLiteral("%1 accessor %2 does not exist").arg(what).arg(index));
  const tinygltf::Accessor& a = m.accessors[std::size_t(index)];
  if (a.sparse.isSparse) fail(QStringLiteral("%1 accessor %2 is sparse (not supported)").arg(what).arg(index));
  if (a.type != wantType) fail(QStringLiteral("%1 accessor %2 has the wrong element type").arg(what).arg(index));
  bool typeOk = false;
  for (int t : componentTypes) typeOk = typeOk || a.componentType == t;
  if (!typeOk) fail(QStringLiteral("%1 accessor %2 has component type %3 (not supported)").arg(what).arg(index).arg(a.componentType));
  const int componentBytes = tinygltf::GetComponentSizeInBytes(std::uint32_t(a.componentType));
  const int components = tinygltf::GetNumComponentsInType(std::uint32_t(a.type));
  if (componentBytes <= 0 || components <= 0) fail(QStringLiteral("%1 accessor %2 is malformed").arg(what).arg(index));
  // The size of a tightly packed element: three 4-byte floats make 12.
  const std::uint64_t elementBytes = std::uint64_t(componentBytes) * std::uint64_t(components);
  const std::uint64_t count = a.count;
  if (a.bufferView < 0) {
    if (count > kMaxUnbackedCount) fail(QStringLiteral("%1 accessor %2 is too long").arg(what).arg(index));
    // Every element is read from these same zeros; the widest one asked for here takes 12 bytes.
    static const unsigned char zeros[64] = {};
    for (std::uint64_t i = 0; i < count; ++i) read(std::size_t(i), zeros);
    return;
  }
  if (std::size_t(a.bufferView) >= m.bufferViews.size()) fail(QStringLiteral("%1 accessor %2 names a missing buffer view").arg(what).arg(index));
  const tinygltf::BufferView& v = m.bufferViews[std::size_t(a.bufferView)];
  if (v.buffer < 0 || std::size_t(v.buffer) >= m.buffers.size()) fail(QStringLiteral("buffer view %1 names a missing buffer").arg(a.bufferView));
  const std::vector<unsigned char>& data = m.buffers[std::size_t(v.buffer)].data;
  const std::uint64_t viewOffset = v.byteOffset, viewLength = v.byteLength;
  // Compares by subtraction, because offset + length could wrap around and seem to fit.
  if (viewOffset > data.size() || viewLength > data.size() - viewOffset) fail(QStringLiteral("buffer view %1 lies outside its buffer").arg(a.bufferView));
  // A stride of 0 means that the elements follow one another directly.
  const std::uint64_t stride = v.byteStride ? std::uint64_t(v.byteStride) : elementBytes;
  if (stride < elementBytes) fail(QStringLiteral("buffer view %1 has a stride shorter than its elements").arg(a.bufferView));
  // Must come before the range check, where count - 1 would wrap around for 0.
  if (count == 0) return;
  // The check below in numbers: a 36-byte view with offset 0, 12-byte elements and stride 12 gives
  // (36 − 12) / 12 = 2, so a count of 3 passes and 4 fails.
  const std::uint64_t offset = a.byteOffset;
  // offset + stride * (count - 1) + elementBytes <= viewLength, without overflow.
  if (offset > viewLength || elementBytes > viewLength - offset ||
      (count - 1) > (viewLength - offset - elementBytes) / stride) {
    fail(QStringLiteral("%1 accessor %2 reads past its buffer view").arg(what).arg(index));
  }
  const unsigned char* base = data.data() + viewOffset + offset;
  for (std::uint64_t i = 0; i < count; ++i) read(std::size_t(i), base + i * stride);
}

template <typename T>
T load(const unsigned char* p) {
  T value;
  // Copied instead of cast, since an element may start at an address that is not aligned for T.
  std::memcpy(&value, p, sizeof(T));
  return value;
}

std::vector<float> readVectors(const tinygltf::Model& m, int index, const char* what, int type) {
  // Callers ask for VEC2 or VEC3 only; anything but VEC2 counts as three components.
  const int n = type == TINYGLTF_TYPE_VEC2 ? 2 : 3;
  std::vector<float> out;
  // Stays null for a bad index. forEachElement then throws before it calls the lambda, which is
  // why the lambda uses `a` without a test.
  const tinygltf::Accessor* a = (index >= 0 && std::size_t(index) < m.accessors.size()) ? &m.accessors[std::size_t(index)] : nullptr;
  const int componentType = a ? a->componentType : TINYGLTF_COMPONENT_TYPE_FLOAT;
  // Integer components are accepted only for two-component data marked as normalized; positions
  // and normals must be floats.
  const bool normalizedInts = type == TINYGLTF_TYPE_VEC2 && a && a->normalized;
  // The arrays behind these two lists live as long as the named variables, so either can be handed
  // on.
  std::initializer_list<int> allowed = {TINYGLTF_COMPONENT_TYPE_FLOAT};
  std::initializer_list<int> texcoord = {TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE,
                                         TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT};
  forEachElement(m, index, what, type, normalizedInts ? texcoord : allowed, [&](std::size_t i, const unsigned char* p) {
    // Sized at the first element, when the count has already been checked against the buffer or
    // the limit. An accessor with no elements gives an empty vector.
    if (out.empty()) out.resize(std::size_t(a->count) * std::size_t(n));
    for (int c = 0; c < n; ++c) {
      float value = 0;
      switch (componentType) {
        // The full integer range maps to 0 to 1: a byte of 51 gives 0.2 and 255 gives 1.
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: value = float(p[c]) / 255.0f; break;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: value = float(load<std::uint16_t>(p + 2 * c)) / 65535.0f; break;
        // Only floats are left here, as the type check has turned away the rest.
        default: value = load<float>(p + 4 * c); break;
      }
      out[i * std::size_t(n) + std::size_t(c)] = value;
    }
  });
  return out;
}

std::vector<std::uint32_t> readIndices(const tinygltf::Model& m, int index) {
  std::vector<std::uint32_t> out;
  const tinygltf::Accessor* a = (index >= 0 && std::size_t(index) < m.accessors.size()) ? &m.accessors[std::size_t(index)] : nullptr;
  forEachElement(m, index, "index", TINYGLTF_TYPE_SCALAR,
                 {TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
                  TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT},
                 [&](std::size_t i, const unsigned char* p) {
                   // Allocated late for the same reason as in readVectors: by now the count has
                   // been checked.
                   if (out.empty()) out.resize(std::size_t(a->count));
                   // All three widths are widened to 32 bits, so later code handles one index
                   // type.
                   switch (a->componentType) {
                     case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: out[i] = p[0]; break;
                     case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: out[i] = load<std::uint16_t>(p); break;
                     default: out[i] = load<std::uint32_t>(p); break;
                   }
                 });
  return out;
}

// Strips and fans as triangle lists; `order` is the vertex order (the indices, or 0..n-1).
std::vector<std::uint32_t> toTriangles(int mode, const std::vector<std::uint32_t>& order) {
  std::vector<std::uint32_t> out;
  if (order.size() < 3) return out;
  for (std::size_t i = 2; i < order.size(); ++i) {
    if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
      // Each odd triangle of a strip has its first two corners swapped, which keeps the winding
      // the same: vertices 0, 1, 2, 3 give (0, 1, 2) and (2, 1, 3). Without the swap every second
      // triangle would face backwards.
      if (i % 2 == 0) out.insert(out.end(), {order[i - 2], order[i - 1], order[i]});
      else out.insert(out.end(), {order[i - 1], order[i - 2], order[i]});
    } else {
      // Each triangle of a fan shares the first vertex: 0, 1, 2, 3 give (0, 1, 2) and (0, 2, 3).
      out.insert(out.end(), {order[0], order[i - 1], order[i]});
    }
  }
  return out;
}

GlbPrimitive readPrimitive(const tinygltf::Model& m, const tinygltf::Primitive& p, int meshIndex) {
  const QString where = QStringLiteral("mesh %1: ").arg(meshIndex);
  if (p.mode != TINYGLTF_MODE_TRIANGLES && p.mode != TINYGLTF_MODE_TRIANGLE_STRIP && p.mode != TINYGLTF_MODE_TRIANGLE_FAN) {
    fail(where + QStringLiteral("primitive mode %1 is not supported (triangles only)").arg(p.mode));
  }
  GlbPrimitive out;
  const auto position = p.attributes.find("POSITION");
  if (position == p.attributes.end()) fail(where + QStringLiteral("a primitive has no POSITION"));
  out.positions = readVectors(m, position->second, "POSITION", TINYGLTF_TYPE_VEC3);
  // Three floats a vertex; this count is the measure for the other attributes and the indices.
  const std::size_t vertices = out.positions.size() / 3;
  if (const auto normal = p.attributes.find("NORMAL"); normal != p.attributes.end()) {
    out.normals = readVectors(m, normal->second, "NORMAL", TINYGLTF_TYPE_VEC3);
    // One index addresses all attributes of a vertex, so a shorter array would be read past its
    // end.
    if (out.normals.size() / 3 != vertices) fail(where + QStringLiteral("NORMAL and POSITION differ in length"));
  }
  if (const auto uv = p.attributes.find("TEXCOORD_0"); uv != p.attributes.end()) {
    out.uvs = readVectors(m, uv->second, "TEXCOORD_0", TINYGLTF_TYPE_VEC2);
    if (out.uvs.size() / 2 != vertices) fail(where + QStringLiteral("TEXCOORD_0 and POSITION differ in length"));
  }
  if (p.indices >= 0) {
    out.indices = readIndices(m, p.indices);
    // Checked before strips and fans are expanded, which only repeats these values, so the
    // expanded indices are in range as well.
    for (std::uint32_t i : out.indices) {
      if (i >= vertices) fail(where + QStringLiteral("index %1 is past the last vertex (%2)").arg(i).arg(vertices));
    }
  }
  if (p.mode != TINYGLTF_MODE_TRIANGLES) {
    std::vector<std::uint32_t> order = out.indices;
    if (p.indices < 0) {
      // Without indices the vertices are taken in their stored order.
      order.resize(vertices);
      for (std::size_t i = 0; i < vertices; ++i) order[i] = std::uint32_t(i);
    }
    out.indices = toTriangles(p.mode, order);
    // Fewer than three vertices make no triangle: nothing of the primitive is drawn.
    if (out.indices.empty()) out = GlbPrimitive{};
  }
  // An unindexed triangle list draws its vertices directly, so they are counted instead of
  // indices. Strips and fans have become index lists by now, and one emptied above counts 0, which
  // passes.
  const std::size_t corners = p.indices >= 0 || p.mode != TINYGLTF_MODE_TRIANGLES ? out.indices.size() : vertices;
  if (corners % 3 != 0) fail(where + QStringLiteral("a triangle list of %1 corners is not whole triangles").arg(corners));
  // Only the upper end can fail; a negative number means no material and becomes −1 below.
  if (p.material >= int(m.materials.size())) fail(where + QStringLiteral("material %1 does not exist").arg(p.material));
  out.material = p.material < 0 ? -1 : p.material;
  return out;
}

template <std::size_t N>
bool allFinite(const std::vector<double>& v) {
  // A wrong length gives false as well, so callers may index all N entries after a true result.
  if (v.size() != N) return false;
  for (double d : v) {
    if (!std::isfinite(d)) return false;
  }
  return true;
}

GlbNode readNode(const tinygltf::Node& n, int index, std::size_t nodeCount, std::size_t meshCount) {
  GlbNode out;
  out.name = text(n.name);
  const QString where = QStringLiteral("node %1: ").arg(index);
  if (n.mesh >= int(meshCount)) fail(where + QStringLiteral("mesh %1 does not exist").arg(n.mesh));
  out.mesh = n.mesh < 0 ? -1 : n.mesh;
  for (int c : n.children) {
    // checkHierarchy uses the children as indices without testing them again, so they must be
    // refused here.
    if (c < 0 || std::size_t(c) >= nodeCount) fail(where + QStringLiteral("child %1 does not exist").arg(c));
    out.children.push_back(c);
  }
  // A matrix takes precedence: separate translation, rotation and scale are not looked at when it
  // is present.
  if (!n.matrix.empty()) {
    if (!allFinite<16>(n.matrix)) fail(where + QStringLiteral("matrix is not 16 finite numbers"));
    Eigen::Matrix4f matrix;
    // glTF stores matrices column by column: entry 12 goes to row 0, column 3, the x translation.
    for (int i = 0; i < 16; ++i) matrix(i % 4, i / 4) = float(n.matrix[std::size_t(i)]);
    // Kept whole beside the parts taken from it, because a sheared matrix cannot be rebuilt from
    // translation, rotation and scale.
    out.matrix = matrix;
    Eigen::Matrix3f basis = matrix.topLeftCorner<3, 3>();
    // The length of each column is the scale along that axis.
    Eigen::Vector3f scale(basis.col(0).norm(), basis.col(1).norm(), basis.col(2).norm());
    // A quaternion cannot hold a mirroring, so it moves into the x scale. For a diagonal of (1,
    // −3, 1) the scale becomes (−1, 3, 1), and what remains is a half turn about z.
    if (basis.determinant() < 0) scale.x() = -scale.x();
    for (int c = 0; c < 3; ++c) {
      // A column of length zero is left as it is, since dividing by it would give NaN.
      if (scale[c] != 0) basis.col(c) /= scale[c];
    }
    out.translation = matrix.block<3, 1>(0, 3);
    out.scale = scale;
    out.rotation = Eigen::Quaternionf(basis).normalized();
    return out;
  }
  if (!n.translation.empty()) {
    if (!allFinite<3>(n.translation)) fail(where + QStringLiteral("translation is not 3 finite numbers"));
    out.translation = Eigen::Vector3f(float(n.translation[0]), float(n.translation[1]), float(n.translation[2]));
  }
  if (!n.rotation.empty()) {
    if (!allFinite<4>(n.rotation)) fail(where + QStringLiteral("rotation is not 4 finite numbers"));
    // glTF orders a quaternion x, y, z, w, while Eigen's constructor takes w first.
    Eigen::Quaternionf q(float(n.rotation[3]), float(n.rotation[0]), float(n.rotation[1]), float(n.rotation[2]));
    // Only a length of zero is refused, having no direction to keep; any other length is
    // normalized below.
    if (q.norm() == 0) fail(where + QStringLiteral("rotation is not a unit quaternion"));
    out.rotation = q.normalized();
  }
  if (!n.scale.empty()) {
    if (!allFinite<3>(n.scale)) fail(where + QStringLiteral("scale is not 3 finite numbers"));
    out.scale = Eigen::Vector3f(float(n.scale[0]), float(n.scale[1]), float(n.scale[2]));
  }
  return out;
}

GlbMaterial readMaterial(const tinygltf::Material& m) {
  GlbMaterial out;
  out.name = text(m.name);
  const auto& pbr = m.pbrMetallicRoughness;
  // Unlike node transforms, a malformed factor does not fail the file: the field keeps the default
  // that GlbMaterial gives it.
  if (allFinite<4>(pbr.baseColorFactor)) {
    out.baseColor = Eigen::Vector4f(float(pbr.baseColorFactor[0]), float(pbr.baseColorFactor[1]),
                                    float(pbr.baseColorFactor[2]), float(pbr.baseColorFactor[3]));
  }
  if (std::isfinite(pbr.metallicFactor)) out.metallic = float(pbr.metallicFactor);
  if (std::isfinite(pbr.roughnessFactor)) out.roughness = float(pbr.roughnessFactor);
  if (allFinite<3>(m.emissiveFactor)) {
    out.emissive = Eigen::Vector3f(float(m.emissiveFactor[0]), float(m.emissiveFactor[1]), float(m.emissiveFactor[2]));
  }
  // Any other text, including an unknown mode, counts as opaque.
  out.alphaMode = m.alphaMode == "BLEND" ? GlbAlphaMode::blend : m.alphaMode == "MASK" ? GlbAlphaMode::mask : GlbAlphaMode::opaque;
  if (std::isfinite(m.alphaCutoff)) out.alphaCutoff = float(m.alphaCutoff);
  out.doubleSided = m.doubleSided;
  return out;
}

// Every node has at most one parent and no node is its own ancestor.
void checkHierarchy(const std::vector<GlbNode>& nodes) {
  // −1 marks a node for which no parent has been found. The children must already be known to lie
  // within `nodes`.
  std::vector<int> parent(nodes.size(), -1);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (int c : nodes[i].children) {
      // Also catches a child listed twice by the same node, and a node listed as its own child.
      if (parent[std::size_t(c)] >= 0 || c == int(i)) fail(QStringLiteral("node %1 has more than one parent").arg(c));
      parent[std::size_t(c)] = int(i);
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    int at = int(i);
    for (std::size_t steps = 0; at >= 0; ++steps) {
      // Without a loop, climbing from a node passes each node at most once and ends within
      // nodes.size() steps. Two nodes that are each other's child pass the first loop, but here
      // the climb goes on past that number and fails.
      if (steps > nodes.size()) fail(QStringLiteral("node %1 is its own ancestor").arg(i));
      at = parent[std::size_t(at)];
    }
  }
}

std::uint32_t u32At(const QByteArray& bytes, qsizetype offset) {
  std::uint32_t value;
  // The caller makes sure that four bytes are left; the copy allows an offset of any alignment.
  std::memcpy(&value, bytes.constData() + offset, 4);
  return value;  // GLB is little-endian, as is every platform this runs on
}

// The container checked before the glTF library sees it: header, a JSON chunk and an optional
// binary chunk that lie inside the file, and JSON nested no deeper than kMaxJsonDepth (the
// library's parser recurses once per level).
void checkContainer(const QByteArray& bytes) {
  // The size is tested first, because the signature and the two header fields after it take up
  // these 12 bytes.
  if (bytes.size() < 12 || std::memcmp(bytes.constData(), "glTF", 4) != 0) fail(QStringLiteral("not a binary glTF file"));
  // Keeps the cast to unsigned int in readGlb from cutting off the length.
  if (quint64(bytes.size()) > std::numeric_limits<unsigned int>::max()) fail(QStringLiteral("file is too large"));
  if (u32At(bytes, 4) != 2) fail(QStringLiteral("GLB version %1 is not supported").arg(u32At(bytes, 4)));
  // Must match exactly, so a truncated file and one with extra bytes at the end are both refused.
  if (u32At(bytes, 8) != quint64(bytes.size())) fail(QStringLiteral("the header's length (%1) is not the file's (%2)").arg(u32At(bytes, 8)).arg(bytes.size()));
  qsizetype at = 12;
  bool first = true;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) fail(QStringLiteral("a chunk header is cut short"));
    const quint64 length = u32At(bytes, at);
    const std::uint32_t type = u32At(bytes, at + 4);
    // Compared with what is left after the 8-byte chunk header, so the step at the end of the loop
    // cannot pass the end of the file.
    if (length > quint64(bytes.size() - at - 8)) fail(QStringLiteral("a chunk runs past the end of the file"));
    if (first) {
      if (type != 0x4E4F534Au) fail(QStringLiteral("the first chunk is not JSON"));
      // Brackets inside strings do not nest, so strings are followed too: {"a":"[["} has a depth
      // of 1.
      int depth = 0;
      bool inString = false, escaped = false;
      for (qsizetype i = at + 8; i < at + 8 + qsizetype(length); ++i) {
        const char c = bytes[i];
        if (inString) {
          if (escaped) escaped = false;
          else if (c == '\\') escaped = true;
          else if (c == '"') inString = false;
        } else if (c == '"') {
          inString = true;
        } else if (c == '[' || c == '{') {
          // Counts before comparing: level 64 is accepted and level 65 fails.
          if (++depth > kMaxJsonDepth) fail(QStringLiteral("JSON nested deeper than %1 levels").arg(kMaxJsonDepth));
        } else if (c == ']' || c == '}') {
          --depth;
        }
      }
    }
    first = false;
    // Moves on by at least the chunk header, so the loop ends even when chunks are empty.
    at += 8 + qsizetype(length);
  }
  if (first) fail(QStringLiteral("no JSON chunk"));
}

}  // namespace

GlbDocument readGlb(const QByteArray& bytes) {
  checkContainer(bytes);
  tinygltf::TinyGLTF reader;
  // Set before loading, because the parser calls them when a buffer or an image names an outside
  // file.
  reader.SetFsCallbacks({&anyExists, &keepPath, &refuseRead, &refuseWrite, nullptr});
  reader.SetImageLoader(&skipImage, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  const bool ok = reader.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(bytes.constData()),
                                              static_cast<unsigned int>(bytes.size()), "");
  // The library may fail without a text, or with blanks only; the message is then a general one.
  if (!ok) fail(text(err).trimmed().isEmpty() ? QStringLiteral("unreadable file") : text(err).trimmed());

  GlbDocument doc;
  for (const tinygltf::Material& m : model.materials) doc.materials.push_back(readMaterial(m));
  for (std::size_t i = 0; i < model.meshes.size(); ++i) {
    GlbMesh mesh;
    mesh.name = text(model.meshes[i].name);
    for (const tinygltf::Primitive& p : model.meshes[i].primitives) mesh.primitives.push_back(readPrimitive(model, p, int(i)));
    doc.meshes.push_back(std::move(mesh));
  }
  for (std::size_t i = 0; i < model.nodes.size(); ++i) {
    // The counts come from the parsed model, as doc.nodes is still growing and a child may have a
    // higher number than its parent.
    doc.nodes.push_back(readNode(model.nodes[i], int(i), model.nodes.size(), model.meshes.size()));
  }
  // Needs the complete list, because it follows the child numbers through it.
  checkHierarchy(doc.nodes);
  for (std::size_t i = 0; i < model.scenes.size(); ++i) {
    GlbScene scene;
    scene.name = text(model.scenes[i].name);
    for (int n : model.scenes[i].nodes) {
      if (n < 0 || std::size_t(n) >= doc.nodes.size()) fail(QStringLiteral("scene %1: node %2 does not exist").arg(i).arg(n));
      scene.nodes.push_back(n);
    }
    doc.scenes.push_back(std::move(scene));
  }
  if (model.defaultScene >= int(doc.scenes.size())) fail(QStringLiteral("default scene %1 does not exist").arg(model.defaultScene));
  // Without a default named in the file the first scene is taken; −1 remains only when there are
  // no scenes.
  doc.defaultScene = model.defaultScene >= 0 ? model.defaultScene : (doc.scenes.empty() ? -1 : 0);
  return doc;
}

GlbDocument readGlbFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
  // Refuses a large file by its reported size, before anything is read into memory.
  if (file.size() > kMaxFileBytes) fail(QStringLiteral("%1 is larger than 256 MiB").arg(path));
  // Asks for one byte over the limit, so that a file that grew after the size check is noticed
  // below instead of being cut off at the limit.
  const QByteArray bytes = file.read(kMaxFileBytes + 1);
  // A failed read can still return some bytes, so the error is checked before they are used.
  if (file.error() != QFileDevice::NoError) fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
  if (bytes.size() > kMaxFileBytes) fail(QStringLiteral("%1 is larger than 256 MiB").arg(path));
  return readGlb(bytes);
}

}  // namespace platform::scene
