#pragma once

// Vertex data of meshes and lines: named attributes of single-precision floats in native arrays
// ("position", "normal", "uv", "color"), an optional 32-bit index, draw groups (one material of
// a material group each) and bounds. The shapes below build y-up geometry centred on the origin.

#include "platform/scene/bounds.h"
#include "platform/scene/gpu_resource.h"
#include "tessel_angle/native_array/native_array.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform::scene {

// `itemSize` floats per vertex in a native array (GL reads it by address).
struct BufferAttribute {
  BufferAttribute(std::shared_ptr<tessel_angle::Float32Array> array, int itemSize)
      : array(std::move(array)), itemSize(itemSize) {}
  static std::shared_ptr<BufferAttribute> fromValues(const std::vector<float>& values, int itemSize);

  std::shared_ptr<tessel_angle::Float32Array> array;
  int itemSize;
  // Bump after changing the values so that the renderer uploads them again; new positions
  // also need the geometry's bounds again (the renderer takes them for where it can draw).
  std::uint32_t version = 0;
  // The renderer frees the values once it has uploaded them, for data that only the GPU needs
  // (a large point cloud): the attribute keeps its array object and count, so nothing is uploaded
  // again, but reading the values afterwards throws.
  bool releaseAfterUpload = false;

  int count() const { return itemSize > 0 ? int(array->length()) / itemSize : 0; }
  // Component `c` of vertex `i`; a component beyond the item size reads 0.
  float get(int i, int c) const;
  Vector3 vector3(int i) const { return {get(i, 0), get(i, 1), get(i, 2)}; }
  std::span<float> values() const { return array->toTypedList(); }
};

struct GeometryGroup {
  int start = 0;  // first index (or vertex without an index)
  int count = 0;
  int materialIndex = 0;
};

class MeshGeometry : public GpuResource {
 public:
  MeshGeometry() = default;

  void setAttribute(const QString& name, std::shared_ptr<BufferAttribute> attribute);
  void deleteAttribute(const QString& name) { attributes_.erase(name); }
  // The attribute, or null.
  BufferAttribute* attribute(const QString& name) const;
  const std::map<QString, std::shared_ptr<BufferAttribute>>& attributes() const noexcept { return attributes_; }

  void setIndex(const std::vector<std::uint32_t>& indices);
  void setIndex(std::shared_ptr<tessel_angle::Uint32Array> index) { index_ = std::move(index); }
  const std::shared_ptr<tessel_angle::Uint32Array>& index() const noexcept { return index_; }
  // Indices when indexed, else vertices of "position".
  int drawCount() const;

  std::vector<GeometryGroup> groups;
  void addGroup(int start, int count, int materialIndex) { groups.push_back({start, count, materialIndex}); }

  // Bounds of "position"; set them directly when they are known, or compute them.
  std::optional<Box3> boundingBox;
  std::optional<Sphere> boundingSphere;
  void computeBoundingBox();
  void computeBoundingSphere();
  // Smooth normals from the triangles (area weighted), into "normal".
  void computeVertexNormals();

  // A deep copy (new arrays, same values) that shares nothing with this one.
  std::shared_ptr<MeshGeometry> clone() const;

  // Shapes: a box with one group per face (+x, −x, +y, −y, +z, −z); a plane in the XY plane
  // facing +z; a cylinder along y (caps unless open); a UV sphere.
  static std::shared_ptr<MeshGeometry> box(float width, float height, float depth, int widthSegments = 1,
                                           int heightSegments = 1, int depthSegments = 1);
  static std::shared_ptr<MeshGeometry> plane(float width, float height, int widthSegments = 1, int heightSegments = 1);
  static std::shared_ptr<MeshGeometry> cylinder(float radiusTop, float radiusBottom, float height,
                                                int radialSegments = 32, int heightSegments = 1, bool openEnded = false);
  static std::shared_ptr<MeshGeometry> sphere(float radius, int widthSegments = 32, int heightSegments = 16);

 private:
  std::map<QString, std::shared_ptr<BufferAttribute>> attributes_;
  std::shared_ptr<tessel_angle::Uint32Array> index_;
};

}  // namespace platform::scene
