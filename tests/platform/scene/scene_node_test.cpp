// Scene nodes (orientation forms in step, world updates forced and parents-only, a stored
// matrix, tree edits), the shapes' geometry, and the perspective camera.

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/texture.h"

#include <gtest/gtest.h>

namespace platform::scene {
namespace {

void expectNodeNear(Vector3 a, Vector3 b, float tolerance, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, tolerance) << what;
  EXPECT_NEAR(a.y, b.y, tolerance) << what;
  EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

TEST(SceneNode, QuaternionAndEulerStayInStep) {
  SceneNode node;
  node.setRotation(0, 0, -0.5f);
  // A quaternion holds half the angle: −0.5 about z gives sin(−0.25) in z and cos(−0.25) in w.
  EXPECT_NEAR(node.quaternion().z, std::sin(-0.25f), 1e-6f);
  EXPECT_NEAR(node.quaternion().w, std::cos(-0.25f), 1e-6f);
  node.setQuaternion(Quaternion::fromAxisAngle({1, 0, 0}, 0.2f));
  EXPECT_NEAR(node.rotation().x, 0.2f, 1e-6f);
  EXPECT_EQ(node.rotation().y, 0);
  // One component written, the others kept.
  Euler e = node.rotation();
  // This changes a copy; the node and its quaternion follow only when setRotation() is called with
  // it.
  e.y = 0.7f;
  node.setRotation(e);
  EXPECT_NEAR(node.rotation().x, 0.2f, 1e-6f);
  EXPECT_EQ(node.quaternion(), Quaternion::fromEuler({e.x, 0.7f, 0}));
}

TEST(SceneNode, WorldMatricesFollowTheParents) {
  auto root = std::make_shared<Group>();
  auto arm = std::make_shared<Group>();
  auto tip = std::make_shared<Group>();
  root->add(arm);
  arm->add(tip);
  root->position = {1, 0, 0};
  root->setRotation(0, kPi / 2, 0);  // +x turns to −z
  arm->position = {2, 0, 0};
  tip->scale = {3, 3, 3};
  tip->position = {0, 1, 0};
  root->updateMatrixWorld();
  // The quarter turn about y takes the arm's (2, 0, 0) to (0, 0, −2), and the root's own position
  // adds (1, 0, 0).
  expectNodeNear(Vector3::fromMatrixPosition(arm->matrixWorld), {1, 0, -2}, 1e-6f, "arm");
  // From the inside out: (1, 0, 0) scaled by 3 and moved by (0, 1, 0) is (3, 1, 0), the arm makes
  // it (5, 1, 0), the root's turn (0, 1, −5) and its position (1, 1, −5).
  expectNodeNear(tip->localToWorld({1, 0, 0}), {1, 1, -5}, 1e-5f, "tip's local x, scaled by 3");

  // Without a world update the old matrix stays; parents-only updates reach the node.
  root->position = {0, 5, 0};
  expectNodeNear(Vector3::fromMatrixPosition(arm->matrixWorld), {1, 0, -2}, 1e-6f, "not updated yet");
  // The first argument brings the ancestors up to date before the node, the second would go on to
  // its children. The tip's new place depends on the root's moved position, so the whole chain
  // above it has to be recomputed.
  tip->updateWorldMatrix(true, false);
  expectNodeNear(Vector3::fromMatrixPosition(tip->matrixWorld), {0, 6, -2}, 1e-5f, "tip after parents-only");
  expectNodeNear(Vector3::fromMatrixPosition(arm->matrixWorld), {0, 5, -2}, 1e-5f, "arm updated on the way");
  EXPECT_NEAR(tip->worldScale().x, 3, 1e-6f);
}

TEST(SceneNode, AStoredMatrixIsKeptAndForceReachesTheSubtree) {
  auto root = std::make_shared<Group>();
  auto fixed = std::make_shared<Group>();
  auto child = std::make_shared<Group>();
  root->add(fixed);
  fixed->add(child);
  // Turns off rebuilding the local matrix from position, rotation and scale, so the matrix written
  // next survives an update.
  fixed->matrixAutoUpdate = false;
  fixed->matrix = Matrix4::translation({0, 0, 4});
  fixed->position = {100, 100, 100};  // ignored: the stored matrix holds
  root->updateMatrixWorld(true);
  expectNodeNear(child->worldPosition(), {0, 0, 4}, 1e-6f, "through the stored matrix");

  // A changed stored matrix reaches the world when flagged or forced.
  fixed->matrix = Matrix4::translation({0, 0, 6});
  // Writing `matrix` directly does not mark the node, so an unforced update takes its world matrix
  // as current and leaves the old z = 4 in place.
  fixed->updateMatrixWorld();
  expectNodeNear(Vector3::fromMatrixPosition(fixed->matrixWorld), {0, 0, 4}, 1e-6f, "not flagged");
  fixed->matrixWorldNeedsUpdate = true;
  fixed->updateMatrixWorld();
  // The child was not marked itself: a node whose world matrix was recomputed makes its children
  // recompute theirs.
  expectNodeNear(Vector3::fromMatrixPosition(child->matrixWorld), {0, 0, 6}, 1e-6f, "flagged");
  fixed->matrix = Matrix4::translation({0, 0, 8});
  // Forcing does without the flag and reaches the child as well.
  fixed->updateMatrixWorld(true);
  expectNodeNear(Vector3::fromMatrixPosition(child->matrixWorld), {0, 0, 8}, 1e-6f, "forced");
}

TEST(SceneNode, TreeEditsMoveChildrenAndFindByName) {
  auto a = std::make_shared<Group>();
  auto b = std::make_shared<Group>();
  auto child = std::make_shared<Group>();
  child->name = QStringLiteral("joint2");
  a->add(child);
  // A node has one parent at a time, so adding it here also takes it out of a's children.
  b->add(child);  // moves
  EXPECT_TRUE(a->children().empty());
  EXPECT_EQ(child->parent(), b.get());
  EXPECT_EQ(b->getObjectByName(QStringLiteral("joint2")), child.get());
  EXPECT_EQ(a->getObjectByName(QStringLiteral("joint2")), nullptr);
  // b is the child's parent. Accepting it as a child too would leave a loop that a walk over the
  // tree could not get out of.
  child->add(b);  // a cycle is refused
  EXPECT_TRUE(child->children().empty());
  child->removeFromParent();
  EXPECT_EQ(child->parent(), nullptr);
  EXPECT_TRUE(b->children().empty());

  auto hidden = std::make_shared<Group>();
  hidden->visible = false;
  hidden->add(std::make_shared<Group>());
  b->add(hidden);
  int all = 0, shown = 0;
  b->traverse([&](SceneNode&) { ++all; });
  b->traverseVisible([&](SceneNode&) { ++shown; });
  // b, the hidden group and the group under it. The visible walk stops at the hidden group and
  // skips its whole subtree, though the group inside is itself visible, which leaves b alone.
  EXPECT_EQ(all, 3);
  EXPECT_EQ(shown, 1);
}

TEST(SceneNode, LookAtTurnsObjectsPlusZAndCamerasMinusZ) {
  SceneNode object;
  object.position = {0, 0, 0};
  object.lookAt({5, 0, 0});
  object.updateMatrixWorld();
  // Objects turn +z towards the target and cameras −z, the direction they look in, so the two
  // cases need opposite turns from the same call.
  expectNodeNear(object.worldDirection(), {1, 0, 0}, 1e-6f, "object's +z");

  PerspectiveCamera camera;
  camera.position = {-0.85f, 0.72f, -0.75f};
  camera.lookAt({0, 0.34f, 0});
  // lookAt() turns the node; the direction below is read from matrixWorld, which has to be updated
  // first.
  camera.updateMatrixWorld();
  const Vector3 ahead = Vector3(0, 0, -1).transformDirection(camera.matrixWorld);
  expectNodeNear(ahead, (Vector3(0, 0.34f, 0) - camera.position).normalized(), 1e-6f, "camera's −z");
  // The target projects to the centre of the picture.
  const Vector3 ndc = camera.project({0, 0.34f, 0});
  EXPECT_NEAR(ndc.x, 0, 1e-5f);
  EXPECT_NEAR(ndc.y, 0, 1e-5f);
}

TEST(SceneNode, TheWorldBoxCoversEveryGeometryVisibleOrNot) {
  auto root = std::make_shared<Group>();
  // A tree without geometry gives an empty box, not a point at the root's position.
  EXPECT_TRUE(worldBoundingBox(*root).isEmpty());
  auto box = std::make_shared<Mesh>(MeshGeometry::box(1, 1, 1), std::make_shared<PbrMaterial>());
  box->position = {2, 0, 0};
  auto hidden = std::make_shared<Mesh>(MeshGeometry::sphere(0.5f), std::make_shared<PbrMaterial>());
  hidden->position = {0, 0, -3};
  hidden->visible = false;
  root->add(box);
  box->add(hidden);  // under the moved box: (2, 0, −3)
  // Nothing here updates the world matrices, so worldBoundingBox() has to take in the new scale
  // and positions itself.
  root->scale = {2, 2, 2};
  const Box3 world = worldBoundingBox(*root);
  // Before the root's scale the box spans x from 1.5 to 2.5 and z up to 0.5, and the sphere
  // reaches z = −3.5. Doubled, that makes x 3 to 5 and z −7 to 1, so the hidden sphere does set
  // the lower z bound.
  EXPECT_EQ(world.min, Vector3(3, -1, -7));
  EXPECT_EQ(world.max, Vector3(5, 1, 1));
}

TEST(PerspectiveCamera, ZoomAndViewWindowShiftTheProjection) {
  PerspectiveCamera camera(40, 2, 0.05f, 100);
  camera.updateMatrixWorld();
  const Vector3 point{0.2f, 0.1f, -3};
  const Vector3 plain = camera.project(point);
  camera.zoom = 2;
  // `zoom` is a plain field and has no effect on project() until the projection is rebuilt.
  camera.updateProjectionMatrix();
  const Vector3 zoomed = camera.project(point);
  EXPECT_NEAR(zoomed.x, plain.x * 2, 1e-5f);
  EXPECT_NEAR(zoomed.y, plain.y * 2, 1e-5f);

  // A window of full size moved by a quarter of the width shifts the image by half the NDC range.
  camera.zoom = 1;
  // Full size, then the window's offset and size. 200 of 800 is a quarter of the width, and NDC is
  // 2 wide, hence the shift of 0.5 to the left. The call rebuilds the projection itself, which
  // also brings in the zoom just set back to 1.
  camera.setViewOffset(800, 400, 200, 0, 800, 400);
  EXPECT_EQ(camera.aspect, 2);
  const Vector3 shifted = camera.project(point);
  EXPECT_NEAR(shifted.x, plain.x - 0.5f, 1e-5f);
  EXPECT_NEAR(shifted.y, plain.y, 1e-5f);
  camera.clearViewOffset();
  EXPECT_NEAR(camera.project(point).x, plain.x, 1e-6f);
  // Storage order: column-major, element 11 is −1 and 15 is 0.
  EXPECT_EQ(camera.projectionMatrix().e[11], -1);
  // With −1 in element 11 and 0 here, w becomes −z: the distance in front of the camera, by which
  // the projected point is divided.
  EXPECT_EQ(camera.projectionMatrix().e[15], 0);
  // Unproject undoes project.
  expectNodeNear(camera.unproject(camera.project(point)), point, 1e-4f, "round trip");
}

// Every triangle of a closed shape faces away from its centre.
void expectOutwardWinding(const MeshGeometry& geometry, const char* what) {
  const BufferAttribute* position = geometry.attribute(QStringLiteral("position"));
  const BufferAttribute* normal = geometry.attribute(QStringLiteral("normal"));
  // A failed assertion leaves only this helper; the calling test goes on with its next shape.
  ASSERT_TRUE(position && normal) << what;
  auto index = geometry.index()->toTypedList();
  int outward = 0, faces = 0;
  for (std::size_t i = 0; i + 2 < index.size(); i += 3) {
    const Vector3 a = position->vector3(index[i]), b = position->vector3(index[i + 1]), c = position->vector3(index[i + 2]);
    // For corners in counter-clockwise order the cross product points at the viewer, and its
    // length is twice the triangle's area.
    const Vector3 face = (b - a).cross(c - a);
    if (face.lengthSq() < 1e-12f) continue;  // degenerate pole triangles
    ++faces;
    // The middle of the triangle stands in for the outward direction. That works for convex shapes
    // centred on the origin, so an open or off-centre shape cannot be checked this way.
    outward += face.dot((a + b + c) / 3) > 0 ? 1 : 0;
    // The stored normal has to agree with the winding too, or a face could be drawn from one side
    // and lit from the other. The small negative limit allows for rounding.
    EXPECT_GT(face.dot(normal->vector3(index[i])), -1e-6f) << what << " triangle " << i / 3;
  }
  EXPECT_EQ(outward, faces) << what;
}

TEST(MeshGeometry, ShapesHaveTheirSizesBoundsAndOutwardFaces) {
  auto box = MeshGeometry::box(1, 2, 3);
  // Four corners for each of the 6 faces: corners are not shared, because each face needs its own
  // normals. The 36 indices are 6 faces × 2 triangles × 3.
  EXPECT_EQ(box->attribute(QStringLiteral("position"))->count(), 24);
  EXPECT_EQ(box->drawCount(), 36);
  ASSERT_EQ(box->groups.size(), 6u);
  EXPECT_EQ(box->groups[5].materialIndex, 5);
  // Six indices a face, so group 5 starts at 5 × 6 = 30.
  EXPECT_EQ(box->groups[5].start, 30);
  EXPECT_EQ(*box->boundingBox, Box3({-0.5f, -1, -1.5f}, {0.5f, 1, 1.5f}));
  expectOutwardWinding(*box, "box");

  auto sphere = MeshGeometry::sphere(0.5f, 16, 8);
  EXPECT_NEAR(sphere->boundingSphere->radius, 0.5f, 1e-6f);
  expectOutwardWinding(*sphere, "sphere");

  auto cylinder = MeshGeometry::cylinder(0.005f, 0.005f, 0.05f, 12);
  // The axis runs along y with the origin halfway up, so a height of 0.05 reaches 0.025; x reaches
  // the radius.
  EXPECT_NEAR(cylinder->boundingBox->max.y, 0.025f, 1e-7f);
  EXPECT_NEAR(cylinder->boundingBox->max.x, 0.005f, 1e-6f);
  expectOutwardWinding(*cylinder, "cylinder");

  auto plane = MeshGeometry::plane(2.2f, 2.2f);
  EXPECT_EQ(plane->drawCount(), 6);
  // The plane stands upright in z = 0, facing +z, and half of 2.2 lies on each side of the origin.
  EXPECT_EQ(plane->boundingBox->min, Vector3(-1.1f, -1.1f, 0));
  const BufferAttribute* n = plane->attribute(QStringLiteral("normal"));
  EXPECT_EQ(n->vector3(0), Vector3(0, 0, 1));

  // A clone shares no arrays.
  auto copy = box->clone();
  copy->attribute(QStringLiteral("position"))->values()[0] = 42;
  EXPECT_NE(box->attribute(QStringLiteral("position"))->values()[0], 42);
  EXPECT_EQ(copy->groups.size(), 6u);
}

TEST(MeshGeometry, ComputedNormalsFollowTheWinding) {
  auto geometry = std::make_shared<MeshGeometry>();
  // No index is set, so each three positions form a triangle. The edges (1, 0, 0) and (0, 1, 0)
  // have the cross product (0, 0, 1), which all three corners receive.
  geometry->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3));
  geometry->computeVertexNormals();
  EXPECT_EQ(geometry->attribute(QStringLiteral("normal"))->vector3(1), Vector3(0, 0, 1));
  // A two-component attribute reads 0 for z.
  geometry->setAttribute(QStringLiteral("uv"), BufferAttribute::fromValues({0.5f, 0.25f}, 2));
  EXPECT_EQ(geometry->attribute(QStringLiteral("uv"))->vector3(0), Vector3(0.5f, 0.25f, 0));
}

TEST(Materials, SlotsListEveryTextureAndClearEmptiesThem) {
  PbrMaterial pbr;
  pbr.map = std::make_shared<Texture>(TextureKind::data2D);
  pbr.envMap = std::make_shared<Texture>(TextureKind::dataCube);
  // The two slots filled above are the ones listed.
  EXPECT_EQ(pbr.textureSlots().size(), 2u);
  pbr.clearTextures();
  EXPECT_FALSE(pbr.map);
  EXPECT_FALSE(pbr.envMap);
  LineMaterial line;
  EXPECT_TRUE(line.textureSlots().empty());
  const std::uint32_t before = pbr.disposals();
  pbr.dispose();
  // Counted against the value read just before, so the check does not depend on where the counter
  // starts.
  EXPECT_EQ(pbr.disposals(), before + 1);
  EXPECT_NE(PbrMaterial().id(), PbrMaterial().id());
}

}  // namespace
}  // namespace platform::scene
