// Picking: nearest first with invisible meshes included, sides, material groups, lines, and
// the ray from a camera.

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/raycaster.h"
#include "platform/scene/scene_node.h"

#include <gtest/gtest.h>

namespace platform::scene {
namespace {

// Builds a unit cube centred on `position`, so its faces lie 0.5 from it on each axis. The world
// matrix is not brought up to date here: a test has to call updateMatrixWorld() on the mesh, or on
// the scene holding it, before casting at it.
std::shared_ptr<Mesh> boxAt(Vector3 position, const char* name, Side side = Side::front) {
  auto material = std::make_shared<PbrMaterial>();
  material->side = side;
  auto mesh = std::make_shared<Mesh>(MeshGeometry::box(1, 1, 1), material);
  mesh->position = position;
  mesh->name = QString::fromLatin1(name);
  return mesh;
}

TEST(Raycaster, HitsComeNearestFirstAndInvisibleMeshesCount) {
  Scene scene;
  auto far = boxAt({0, 0, -10}, "far");
  auto near = boxAt({0, 0, -4}, "near");
  auto hidden = boxAt({0, 0, -7}, "hidden");
  hidden->visible = false;
  auto aside = boxAt({5, 0, -5}, "aside");
  scene.add(far);
  scene.add(near);
  scene.add(hidden);
  scene.add(aside);
  scene.updateMatrixWorld();

  // The ray runs 0.1 right of and 0.2 above the boxes' centres. That keeps it off the diagonal
  // shared by a face's two triangles, where one face could count twice, and gives u and v
  // different values: 0.5 + 0.1 = 0.6 and 0.5 + 0.2 = 0.7.
  Raycaster caster({0.1f, 0.2f, 0}, {0, 0, -1});
  const auto hits = caster.intersectObject(scene);
  ASSERT_EQ(hits.size(), 3u);  // front faces only: one hit per box
  EXPECT_EQ(hits[0].object, near.get());
  // The box centred at z = −4 has its front face at −3.5; the hidden one follows at 6.5 and the
  // far one at 9.5.
  EXPECT_FLOAT_EQ(hits[0].distance, 3.5f);
  EXPECT_EQ(hits[1].object, hidden.get());
  EXPECT_EQ(hits[2].object, far.get());
  EXPECT_FLOAT_EQ(hits[2].point.z, -9.5f);
  EXPECT_EQ(hits[0].faceNormal, Vector3(0, 0, 1));
  ASSERT_TRUE(hits[0].uv);
  EXPECT_NEAR(hits[0].uv->x, 0.6f, 1e-6f);
  EXPECT_NEAR(hits[0].uv->y, 0.7f, 1e-6f);

  // Not recursive: the scene itself is no mesh.
  EXPECT_TRUE(caster.intersectObject(scene, false).empty());
  // Far limit.
  caster.far = 5;
  // With the limit at 5 only the near box, at 3.5, is left; the next hit would be at 6.5.
  EXPECT_EQ(caster.intersectObject(scene).size(), 1u);
}

TEST(Raycaster, SidesDecideWhichFacesCount) {
  auto inside = boxAt({0, 0, 0}, "room", Side::back);
  // Scaled by 4 the cube spans −2 to 2, so the ray starts inside it and meets the wall x = 2 from
  // behind. Only a back-sided material counts that face.
  inside->scale = {4, 4, 4};
  inside->updateMatrixWorld();
  Raycaster caster({0, 0.3f, 0.1f}, {1, 0, 0});
  auto hits = caster.intersectObject(*inside);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FLOAT_EQ(hits[0].distance, 2);

  auto both = boxAt({0, 0, -5}, "both", Side::both);
  both->updateMatrixWorld();
  hits = Raycaster({0.1f, 0.2f, 0}, {0, 0, -1}).intersectObject(*both);
  // Entry and exit both count now: the faces at z = −4.5 and z = −5.5.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_FLOAT_EQ(hits[0].distance, 4.5f);
  EXPECT_FLOAT_EQ(hits[1].distance, 5.5f);
}

TEST(Raycaster, AMaterialGroupUsesEachGroupsMember) {
  // The box's +z face (group 4) has a back-only member: a ray from +z misses it and hits
  // nothing else in front; the −z face (group 5) is drawn double-sided and is hit from inside.
  std::vector<std::shared_ptr<Material>> members;
  for (int i = 0; i < 6; ++i) members.push_back(std::make_shared<UnlitMaterial>());
  members[4]->side = Side::back;
  members[5]->side = Side::both;
  auto mesh = std::make_shared<Mesh>(MeshGeometry::box(1, 1, 1), std::make_shared<MaterialGroup>(members));
  mesh->updateMatrixWorld();
  const auto hits = Raycaster({0.1f, 0.2f, 3}, {0, 0, -1}).intersectObject(*mesh);
  ASSERT_EQ(hits.size(), 1u);
  // From z = 3 to the −z face at z = −0.5.
  EXPECT_FLOAT_EQ(hits[0].distance, 3.5f);
  // Each face of the box is 6 indices, or two triangles, so group 5 starts at index 30, which is
  // triangle 10. Which of the two is hit depends on how the face is split, so either is accepted.
  EXPECT_TRUE(hits[0].faceIndex == 10 || hits[0].faceIndex == 11) << hits[0].faceIndex;  // group 5
}

TEST(Raycaster, LinesAreHitWithinTheThreshold) {
  auto geometry = std::make_shared<MeshGeometry>();
  geometry->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues({-1, 0.2f, -5, 1, 0.2f, -5}, 3));
  auto line = std::make_shared<Line>(geometry, std::make_shared<LineMaterial>());
  line->updateMatrixWorld();
  Raycaster caster({0, 0, 0}, {0, 0, -1});
  // The segment crosses above the ray at z = −5 and comes no closer than 0.2, so a threshold of
  // 0.1 misses it and 0.25 reaches it.
  caster.lineThreshold = 0.1f;
  EXPECT_TRUE(caster.intersectObject(*line).empty());
  caster.lineThreshold = 0.25f;
  const auto hits = caster.intersectObject(*line);
  ASSERT_EQ(hits.size(), 1u);
  // The reported point lies on the line (y = 0.2), not on the ray (y = 0).
  EXPECT_NEAR(hits[0].point.y, 0.2f, 1e-6f);
  EXPECT_NEAR(hits[0].distance, 5, 1e-5f);
}

TEST(Raycaster, FromTheCameraThroughTheCentreAndACorner) {
  PerspectiveCamera camera(90, 1, 0.1f, 100);
  camera.position = {0, 0, 5};
  camera.updateMatrixWorld();
  Raycaster caster;
  caster.setFromCamera({0, 0}, camera);
  EXPECT_EQ(caster.ray.origin, Vector3(0, 0, 5));
  EXPECT_NEAR(caster.ray.direction.z, -1, 1e-6f);
  caster.setFromCamera({1, 1}, camera);  // 90°: the corner ray leaves at 45° in x and y
  EXPECT_NEAR(caster.ray.direction.x, caster.ray.direction.y, 1e-5f);
  EXPECT_NEAR(caster.ray.direction.x, -caster.ray.direction.z, 1e-5f);

  auto target = boxAt({0, 0, 0}, "target");
  target->position = {0.1f, 0.2f, 0};
  target->updateMatrixWorld();
  // The ray still points at the corner from the call before, so it is set again. The target stands
  // off the axis for the ray to miss its face's diagonal; its front is at z = 0.5, which is 4.5
  // from the camera.
  caster.setFromCamera({0, 0}, camera);
  const auto hits = caster.intersectObject(*target);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FLOAT_EQ(hits[0].distance, 4.5f);
}

}  // namespace
}  // namespace platform::scene
