/*
 * Tests a ray against the triangles of meshes and the segments of lines. A pick walks the node
 * tree depth first; a mesh or line it meets is screened by its world bounding sphere, then tested
 * in its own space with the ray carried there by the inverse world matrix. Hit points go back to
 * world space before their distance is measured, so the near and far limits are world units
 * whatever the node's scale. Hits gather unsorted in one vector, which the public calls sort at
 * the end.
 */
#include "platform/scene/raycaster.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"

#include <algorithm>

namespace platform::scene {

namespace {

// Picks the material a geometry group draws with. An index outside the member list, or an empty
// slot, gives null, and raycastMesh then skips that group.
const Material* memberFor(const Material* material, int materialIndex) {
  if (material && material->kind() == MaterialKind::group) {
    const auto& members = static_cast<const MaterialGroup*>(material)->members;
    if (materialIndex < 0 || materialIndex >= int(members.size())) return nullptr;
    return members[materialIndex].get();
  }
  return material;
}

// The geometry's vertex positions and its bounding sphere in world space; none without vertices.
std::optional<std::pair<const BufferAttribute*, Sphere>> worldVertices(MeshGeometry* geometry, const SceneNode& node) {
  if (!geometry) return std::nullopt;
  const BufferAttribute* position = geometry->attribute(QStringLiteral("position"));
  if (!position) return std::nullopt;
  // Computed just when absent and then kept on the geometry, so even a pick may write to it. A
  // sphere already there is used as it stands and has to enclose the current positions, or hits
  // are lost.
  if (!geometry->boundingSphere) geometry->computeBoundingSphere();
  if (geometry->boundingSphere->isEmpty()) return std::nullopt;
  return std::make_pair(position, geometry->boundingSphere->applyMatrix4(node.matrixWorld));
}

void raycastMesh(const Raycaster& caster, Mesh& mesh, std::vector<Intersection>& hits) {
  MeshGeometry* geometry = mesh.geometry.get();
  const auto vertices = worldVertices(geometry, mesh);
  if (!vertices || !caster.ray.intersectSphere(vertices->second)) return;
  const BufferAttribute* position = vertices->first;
  const Matrix4 inverse = mesh.matrixWorld.inverse();
  const Ray local = caster.ray.applyMatrix4(inverse);
  if (!geometry->boundingBox) geometry->computeBoundingBox();
  // An empty box rejects nothing; the triangles then decide.
  if (!geometry->boundingBox->isEmpty() && !local.intersectBox(*geometry->boundingBox)) return;
  const BufferAttribute* uv = geometry->attribute(QStringLiteral("uv"));
  const auto index = geometry->index();
  auto vertexOf = [&](int i) { return index ? int(index->toTypedList()[i]) : i; };
  const int vertexCount = position->count();

  auto testRange = [&](int start, int count, const Material* material) {
    // Null stands for the mesh's own material; with none at all, front faces are tested.
    if (!material) material = mesh.material.get();
    const Side side = material ? material->side : Side::front;
    const int end = std::min(start + count, geometry->drawCount());
    // An incomplete triangle at the end is dropped: with start 0 and end 8, i takes 0 and 3, and
    // vertices 6 and 7 are ignored.
    for (int i = std::max(start, 0); i + 2 < end; i += 3) {
      const int ia = vertexOf(i), ib = vertexOf(i + 1), ic = vertexOf(i + 2);
      // An index past the last position skips its triangle instead of reading beyond the
      // attribute.
      if (ia >= vertexCount || ib >= vertexCount || ic >= vertexCount) continue;
      const Vector3 a = position->vector3(ia), b = position->vector3(ib), c = position->vector3(ic);
      std::optional<float> t;
      if (side == Side::back) {
        // Swapping b and c reverses the winding, so the one-sided test accepts the faces it would
        // reject for Side::front.
        t = local.intersectTriangle(a, c, b, true);
      } else {
        t = local.intersectTriangle(a, b, c, side == Side::front);
      }
      if (!t) continue;
      // t belongs to the local ray, and a scaled node changes lengths, so the distance is measured
      // anew between world points.
      const Vector3 world = local.at(*t).applyMatrix4(mesh.matrixWorld);
      const float distance = caster.ray.origin.distanceTo(world);
      if (distance < caster.near || distance > caster.far) continue;
      Intersection hit;
      hit.distance = distance;
      hit.point = world;
      hit.object = &mesh;
      // Counted from the start of the geometry's draw order, not of the group: a group starting at
      // 6 reports its first triangle as 2.
      hit.faceIndex = i / 3;
      // Built from the unswapped corners, so a back-face hit reports the same normal as a
      // front-face one.
      hit.faceNormal = (c - b).cross(a - b).normalized();
      if (uv) {
        // Barycentric weights of the hit point.
        const Vector3 p = local.at(*t);
        // Solves p = a + v·v0 + w·v1. With a (0,0,0), b (1,0,0), c (0,1,0) and p (0.25,0.5,0),
        // denom is 1, v 0.25, w 0.5 and u 0.25.
        const Vector3 v0 = b - a, v1 = c - a, v2 = p - a;
        const float d00 = v0.dot(v0), d01 = v0.dot(v1), d11 = v1.dot(v1), d20 = v2.dot(v0), d21 = v2.dot(v1);
        const float denom = d00 * d11 - d01 * d01;
        // Zero for a triangle without area; the hit is then reported without uv.
        if (denom != 0) {
          const float v = (d11 * d20 - d01 * d21) / denom, w = (d00 * d21 - d01 * d20) / denom, u = 1 - v - w;
          hit.uv = Vector2{uv->get(ia, 0) * u + uv->get(ib, 0) * v + uv->get(ic, 0) * w,
                           uv->get(ia, 1) * u + uv->get(ib, 1) * v + uv->get(ic, 1) * w};
        }
      }
      hits.push_back(hit);
    }
  };

  if (mesh.material && mesh.material->kind() == MaterialKind::group && !geometry->groups.empty()) {
    for (const GeometryGroup& group : geometry->groups) {
      const Material* member = memberFor(mesh.material.get(), group.materialIndex);
      if (member) testRange(group.start, group.count, member);
    }
  } else {
    testRange(0, geometry->drawCount(), nullptr);
  }
}

void raycastLine(const Raycaster& caster, Line& line, std::vector<Intersection>& hits) {
  MeshGeometry* geometry = line.geometry.get();
  const auto vertices = worldVertices(geometry, line);
  if (!vertices) return;
  const BufferAttribute* position = vertices->first;
  Sphere worldSphere = vertices->second;
  // Widened by the threshold, so that a ray passing just outside the line's bounds can still hit
  // it.
  worldSphere.radius += caster.lineThreshold;
  if (caster.ray.distanceSqToPoint(worldSphere.center) > worldSphere.radius * worldSphere.radius) return;
  const Matrix4 inverse = line.matrixWorld.inverse();
  const Ray local = caster.ray.applyMatrix4(inverse);
  const float scale = line.matrixWorld.maxScaleOnAxis();
  // The segments are tested in local units: a threshold of 1 under a scale of 2 becomes 0.5. Under
  // uneven scale it is exact along the largest axis and tighter along the others.
  const float localThreshold = scale > 0 ? caster.lineThreshold / scale : caster.lineThreshold;
  const auto index = geometry->index();
  auto vertexOf = [&](int i) { return index ? int(index->toTypedList()[i]) : i; };
  const int count = geometry->drawCount();
  // Segments mode pairs the vertices 0-1, 2-3; otherwise neighbours share one, 0-1, 1-2.
  const int step = line.mode == Line::Mode::segments ? 2 : 1;
  for (int i = 0; i + 1 < count; i += step) {
    const int ia = vertexOf(i), ib = vertexOf(i + 1);
    if (ia >= position->count() || ib >= position->count()) continue;
    Vector3 onRay, onSegment;
    const float distSq = local.distanceSqToSegment(position->vector3(ia), position->vector3(ib), &onRay, &onSegment);
    if (distSq > localThreshold * localThreshold) continue;
    const Vector3 world = onSegment.applyMatrix4(line.matrixWorld);
    // Measured to the nearest point on the ray, while hit.point lies on the segment, so the two
    // can differ by up to the threshold.
    const float distance = caster.ray.origin.distanceTo(onRay.applyMatrix4(line.matrixWorld));
    if (distance < caster.near || distance > caster.far) continue;
    Intersection hit;
    hit.distance = distance;
    hit.point = world;
    hit.object = &line;
    hit.faceIndex = i;
    hits.push_back(hit);
  }
}

}  // namespace

void Raycaster::setFromCamera(Vector2 ndc, const PerspectiveCamera& camera) {
  const Vector3 origin = Vector3::fromMatrixPosition(camera.matrixWorld);
  // Any depth inside the frustum gives the same direction, since set() normalises it. The near and
  // far limits stay as they were.
  const Vector3 through = camera.unproject({ndc.x, ndc.y, 0.5f});
  set(origin, through - origin);
}

void Raycaster::collect(SceneNode& node, bool recursive, std::vector<Intersection>& hits) const {
  if (node.kind() == NodeKind::mesh) raycastMesh(*this, static_cast<Mesh&>(node), hits);
  if (node.kind() == NodeKind::line) raycastLine(*this, static_cast<Line&>(node), hits);
  if (!recursive) return;
  // Parents are tested before their children, which fixes the order of hits at equal distance.
  for (const auto& child : node.children()) collect(*child, true, hits);
}

std::vector<Intersection> Raycaster::intersectObject(SceneNode& node, bool recursive) const {
  std::vector<Intersection> hits;
  collect(node, recursive, hits);
  // Stable, so that hits at equal distance keep the order of the walk and repeated picks agree.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.distance < b.distance; });
  return hits;
}

std::vector<Intersection> Raycaster::intersectObjects(const std::vector<SceneNode*>& nodes, bool recursive) const {
  std::vector<Intersection> hits;
  for (SceneNode* node : nodes) {
    // Null entries are skipped. A node reached twice, say listed beside its own ancestor in a
    // recursive pick, reports its hits twice.
    if (node) collect(*node, recursive, hits);
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.distance < b.distance; });
  return hits;
}

}  // namespace platform::scene
