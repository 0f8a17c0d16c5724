/*
 * Stores vertex attributes and an optional triangle index, derives bounds and normals from them,
 * and generates boxes, planes, cylinders and spheres. The derived data is computed on request from
 * the "position" attribute and the index, so it has to be computed again after either changes. The
 * shape functions append vertices and triangles to a local builder, which finally copies its lists
 * into a geometry and computes the bounds. Shapes supply their own normals, and triangles wind
 * counter-clockwise seen from the side the normal points to.
 */
#include "platform/scene/mesh_geometry.h"

#include <cmath>

namespace platform::scene {

// Copies the values into a new array, so the caller's vector may change or go away afterwards. The
// size should be a multiple of itemSize.
std::shared_ptr<BufferAttribute> BufferAttribute::fromValues(const std::vector<float>& values, int itemSize) {
  auto array = std::make_shared<tessel_angle::Float32Array>(values.size());
  std::copy(values.begin(), values.end(), array->toTypedList().begin());
  return std::make_shared<BufferAttribute>(std::move(array), itemSize);
}

float BufferAttribute::get(int i, int c) const {
  // A component the attribute does not have reads as 0. With itemSize 2, item 3 component 1 is
  // element 7, while component 2 gives 0 instead of running into item 4.
  if (c >= itemSize) return 0;
  return array->toTypedList()[std::size_t(i) * itemSize + c];
}

void MeshGeometry::setAttribute(const QString& name, std::shared_ptr<BufferAttribute> attribute) {
  attributes_[name] = std::move(attribute);
}

BufferAttribute* MeshGeometry::attribute(const QString& name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? nullptr : it->second.get();
}

void MeshGeometry::setIndex(const std::vector<std::uint32_t>& indices) {
  index_ = std::make_shared<tessel_angle::Uint32Array>(indices.size());
  std::copy(indices.begin(), indices.end(), index_->toTypedList().begin());
}

int MeshGeometry::drawCount() const {
  // With an index the count is its length, since shared vertices are drawn several times;
  // otherwise it is the number of vertices.
  if (index_) return int(index_->length());
  const BufferAttribute* position = attribute(QStringLiteral("position"));
  return position ? position->count() : 0;
}

void MeshGeometry::computeBoundingBox() {
  const BufferAttribute* position = attribute(QStringLiteral("position"));
  Box3 box;
  if (position) {
    for (int i = 0; i < position->count(); ++i) box.expandByPoint(position->vector3(i));
  }
  boundingBox = box;
}

// Centres the sphere on the bounding box and takes the farthest vertex as radius, which encloses
// everything but is not always the smallest sphere. For (0,0,0), (2,0,0) and (1,1,0) the centre is
// (1, 0.5, 0) and the radius √1.25, about 1.12, although 1 would do.
void MeshGeometry::computeBoundingSphere() {
  const BufferAttribute* position = attribute(QStringLiteral("position"));
  if (!position || position->count() == 0) {
    boundingSphere = Sphere{};
    return;
  }
  Box3 box;
  for (int i = 0; i < position->count(); ++i) box.expandByPoint(position->vector3(i));
  const Vector3 centre = box.center();
  float maxSq = 0;
  // Squared distances are compared so that a single square root at the end is enough.
  for (int i = 0; i < position->count(); ++i) maxSq = std::max(maxSq, centre.distanceToSquared(position->vector3(i)));
  boundingSphere = Sphere{centre, std::sqrt(maxSq)};
}

// Sums the face normals at each vertex and normalizes the sums, replacing any existing "normal"
// attribute. Vertices shared through the index come out smooth, while without an index each
// triangle has its own three vertices and looks flat.
void MeshGeometry::computeVertexNormals() {
  const BufferAttribute* position = attribute(QStringLiteral("position"));
  if (!position) return;
  const int n = position->count();
  std::vector<float> normals(std::size_t(n) * 3, 0.0f);
  auto addFace = [&](int a, int b, int c) {
    if (a >= n || b >= n || c >= n) return;
    const Vector3 pa = position->vector3(a), pb = position->vector3(b), pc = position->vector3(c);
    // The length of the cross product is twice the triangle's area, so large faces weigh more in
    // the sum. For (0,0,0), (1,0,0), (0,1,0) it is (0,0,1), pointing to the side from which the
    // corners run counter-clockwise.
    const Vector3 face = (pc - pb).cross(pa - pb);
    for (int v : {a, b, c}) {
      normals[v * 3] += face.x;
      normals[v * 3 + 1] += face.y;
      normals[v * 3 + 2] += face.z;
    }
  };
  if (index_) {
    auto idx = index_->toTypedList();
    // An incomplete triangle at the end is ignored: 8 indices give two triangles and the last two
    // are left out.
    for (std::size_t i = 0; i + 2 < idx.size(); i += 3) addFace(int(idx[i]), int(idx[i + 1]), int(idx[i + 2]));
  } else {
    for (int i = 0; i + 2 < n; i += 3) addFace(i, i + 1, i + 2);
  }
  for (int v = 0; v < n; ++v) {
    const Vector3 unit = Vector3{normals[v * 3], normals[v * 3 + 1], normals[v * 3 + 2]}.normalized();
    normals[v * 3] = unit.x;
    normals[v * 3 + 1] = unit.y;
    normals[v * 3 + 2] = unit.z;
  }
  setAttribute(QStringLiteral("normal"), BufferAttribute::fromValues(normals, 3));
}

// Builds new attributes and a new index from clones of the arrays, so that editing the copy's
// vertices leaves this geometry alone.
std::shared_ptr<MeshGeometry> MeshGeometry::clone() const {
  auto copy = std::make_shared<MeshGeometry>();
  for (const auto& [name, attribute] : attributes_) {
    copy->setAttribute(name, std::make_shared<BufferAttribute>(std::shared_ptr<tessel_angle::Float32Array>(
                                                                   attribute->array->clone()),
                                                               attribute->itemSize));
  }
  if (index_) copy->index_ = std::shared_ptr<tessel_angle::Uint32Array>(index_->clone());
  copy->groups = groups;
  copy->boundingBox = boundingBox;
  copy->boundingSphere = boundingSphere;
  return copy;
}

namespace {

// Accumulates vertices and indices of a shape.
struct MeshBuilder {
  // The three lists grow together, by 3, 3 and 2 floats per vertex, so one index addresses the
  // same vertex in each.
  std::vector<float> positions, normals, uvs;
  std::vector<std::uint32_t> indices;

  std::uint32_t vertex(Vector3 p, Vector3 n, float u, float v) {
    positions.insert(positions.end(), {p.x, p.y, p.z});
    normals.insert(normals.end(), {n.x, n.y, n.z});
    uvs.insert(uvs.end(), {u, v});
    return std::uint32_t(positions.size() / 3 - 1);
  }
  void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) { indices.insert(indices.end(), {a, b, c}); }

  // A grid on the face with outward normal n, spanned by unit axes u (right) and v (up) with
  // u × v = n, so that its triangles wind counter-clockwise seen from outside.
  void grid(Vector3 centre, Vector3 n, Vector3 u, Vector3 v, float width, float height, int segU, int segV) {
    // Indices count from the vertices already present, which lets several grids go into one
    // builder.
    const std::uint32_t first = std::uint32_t(positions.size() / 3);
    for (int j = 0; j <= segV; ++j) {
      for (int i = 0; i <= segU; ++i) {
        // s and t run from 0 to 1 and serve as texture coordinates too; subtracting 0.5 centres
        // the grid. A width of 4 with 2 segments puts columns at -2, 0 and 2.
        const float s = float(i) / segU, t = float(j) / segV;
        vertex(centre + u * ((s - 0.5f) * width) + v * ((t - 0.5f) * height), n, s, t);
      }
    }
    const int row = segU + 1;
    for (int j = 0; j < segV; ++j) {
      for (int i = 0; i < segU; ++i) {
        // Corners counter-clockwise from the lower left. With segU 2 a row has 3 vertices, so the
        // first cell of the first grid is 0, 1, 4, 3 and yields triangles 0 1 4 and 0 4 3.
        const std::uint32_t a = first + j * row + i, b = a + 1, c = a + row + 1, d = a + row;
        triangle(a, b, c);
        triangle(a, c, d);
      }
    }
  }

  std::shared_ptr<MeshGeometry> build() {
    auto geometry = std::make_shared<MeshGeometry>();
    geometry->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues(positions, 3));
    geometry->setAttribute(QStringLiteral("normal"), BufferAttribute::fromValues(normals, 3));
    geometry->setAttribute(QStringLiteral("uv"), BufferAttribute::fromValues(uvs, 2));
    geometry->setIndex(indices);
    geometry->computeBoundingBox();
    geometry->computeBoundingSphere();
    return geometry;
  }
};

// Raises segment counts to the smallest usable value, which also keeps the divisions by them away
// from zero.
int atLeast(int value, int minimum) { return value < minimum ? minimum : value; }

}  // namespace

// The faces share no vertices, so edges stay sharp: with one segment each way there are 24
// vertices and 36 indices.
std::shared_ptr<MeshGeometry> MeshGeometry::box(float width, float height, float depth, int ws, int hs, int ds) {
  ws = atLeast(ws, 1);
  hs = atLeast(hs, 1);
  ds = atLeast(ds, 1);
  MeshBuilder b;
  struct Face {
    Vector3 n, u, v;
    float uSize, vSize, half;
    int segU, segV;
  };
  // Each row keeps u × v = n, and its sizes and segment counts follow the axes that u and v lie
  // along. The row order is the groups' material index: +x, -x, +y, -y, +z, -z.
  const Face faces[] = {
      {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}, depth, height, width / 2, ds, hs},
      {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}, depth, height, width / 2, ds, hs},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}, width, depth, height / 2, ws, ds},
      {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}, width, depth, height / 2, ws, ds},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, width, height, depth / 2, ws, hs},
      {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}, width, height, depth / 2, ws, hs},
  };
  std::vector<GeometryGroup> groups;
  for (int f = 0; f < 6; ++f) {
    const Face& face = faces[f];
    // The group covers the indices this face adds; with one segment each way, face 2 starts at 12
    // and has 6.
    const int start = int(b.indices.size());
    b.grid(face.n * face.half, face.n, face.u, face.v, face.uSize, face.vSize, face.segU, face.segV);
    groups.push_back({start, int(b.indices.size()) - start, f});
  }
  auto geometry = b.build();
  geometry->groups = groups;
  return geometry;
}

std::shared_ptr<MeshGeometry> MeshGeometry::plane(float width, float height, int ws, int hs) {
  MeshBuilder b;
  b.grid({}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, width, height, atLeast(ws, 1), atLeast(hs, 1));
  return b.build();
}

std::shared_ptr<MeshGeometry> MeshGeometry::cylinder(float radiusTop, float radiusBottom, float height,
                                                     int radialSegments, int heightSegments, bool openEnded) {
  radialSegments = atLeast(radialSegments, 3);
  heightSegments = atLeast(heightSegments, 1);
  MeshBuilder b;
  const float half = height / 2;
  // Tilts the side normals by the change in radius. A cone with top radius 0, bottom radius 1 and
  // height 1 has slope 1, so its normals point 45° upwards; a height of 0 would divide by zero.
  const float slope = height > 0 ? (radiusBottom - radiusTop) / height : 0;
  // The first column is repeated at the end, because the seam needs both u = 0 and u = 1 at the
  // same place.
  const int row = radialSegments + 1;
  // The side, top row first; θ turns from +z towards +x.
  for (int j = 0; j <= heightSegments; ++j) {
    const float t = float(j) / heightSegments;
    const float radius = radiusTop + (radiusBottom - radiusTop) * t;
    for (int i = 0; i <= radialSegments; ++i) {
      const float s = float(i) / radialSegments, theta = s * 2 * kPi;
      const float sinT = std::sin(theta), cosT = std::cos(theta);
      b.vertex({radius * sinT, half - t * height, radius * cosT}, Vector3{sinT, slope, cosT}.normalized(), s, 1 - t);
    }
  }
  for (int j = 0; j < heightSegments; ++j) {
    for (int i = 0; i < radialSegments; ++i) {
      // Rows run downwards here, so a + row lies below a. With 8 radial segments the first cell is
      // a 0, bl 9, c 10, d 1.
      const std::uint32_t a = j * row + i, bl = a + row, c = bl + 1, d = a + 1;
      b.triangle(a, bl, d);
      b.triangle(bl, c, d);
    }
  }
  // Caps get their own rim vertices, since their normals point along the axis and not outwards
  // like the side's. A radius of 0, as at a cone's tip, needs no cap.
  auto cap = [&](bool top) {
    const float radius = top ? radiusTop : radiusBottom;
    if (radius <= 0) return;
    const float y = top ? half : -half;
    const Vector3 n{0, top ? 1.0f : -1.0f, 0};
    const std::uint32_t centre = b.vertex({0, y, 0}, n, 0.5f, 0.5f);
    const std::uint32_t first = std::uint32_t(b.positions.size() / 3);
    for (int i = 0; i <= radialSegments; ++i) {
      const float theta = float(i) / radialSegments * 2 * kPi;
      const float sinT = std::sin(theta), cosT = std::cos(theta);
      b.vertex({radius * sinT, y, radius * cosT}, n, 0.5f + 0.5f * sinT, 0.5f + 0.5f * cosT * (top ? 1 : -1));
    }
    for (int i = 0; i < radialSegments; ++i) {
      if (top) {
        b.triangle(centre, first + i, first + i + 1);
      } else {
        // The rim runs counter-clockwise seen from above, so the bottom cap swaps two corners to
        // face downwards.
        b.triangle(centre, first + i + 1, first + i);
      }
    }
  };
  if (!openEnded) {
    cap(true);
    cap(false);
  }
  return b.build();
}

std::shared_ptr<MeshGeometry> MeshGeometry::sphere(float radius, int ws, int hs) {
  ws = atLeast(ws, 3);
  hs = atLeast(hs, 2);
  MeshBuilder b;
  const int row = ws + 1;
  for (int iy = 0; iy <= hs; ++iy) {
    const float v = float(iy) / hs, phi = v * kPi;
    for (int ix = 0; ix <= ws; ++ix) {
      const float u = float(ix) / ws, theta = u * 2 * kPi;
      // phi goes from the top pole to the bottom one. The vector has length 1, so it is the normal
      // and, times the radius, the position.
      const Vector3 n{-std::cos(theta) * std::sin(phi), std::cos(phi), std::sin(theta) * std::sin(phi)};
      b.vertex(n * radius, n, u, 1 - v);
    }
  }
  for (int iy = 0; iy < hs; ++iy) {
    for (int ix = 0; ix < ws; ++ix) {
      const std::uint32_t a = iy * row + ix + 1, bb = iy * row + ix, c = (iy + 1) * row + ix, d = (iy + 1) * row + ix + 1;
      // All vertices of a pole row coincide, so one triangle of each cell touching a pole would
      // have no area and is left out. With 8 by 4 segments that leaves 48 triangles instead of 64.
      if (iy != 0) b.triangle(a, bb, d);
      if (iy != hs - 1) b.triangle(bb, c, d);
    }
  }
  return b.build();
}

}  // namespace platform::scene
