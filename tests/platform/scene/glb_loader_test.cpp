/*
 * Loads GLB files through the asynchronous loader and checks the scene graph it builds: node
 * kinds, parent links, geometry, materials and composed world transforms. Each load is run to its
 * end before the result is inspected. Failures must come out of the task as exceptions, and a
 * disposed loader must refuse further work.
 */
#include "platform/scene/glb_loader.h"

#include "platform/scene/glb_samples.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>

namespace platform::scene {
namespace {

class GlbLoaderTest : public testing_support::TempDirTest {
 protected:
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. The
  // file is closed when f goes out of scope, before the caller can load it.
  QString writeFile(const QString& name, const QByteArray& bytes) {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path(name);
  }
};

TEST_F(GlbLoaderTest, AWrittenFileLoadsBackAsNamedNodesWithMeshesAndMaterials) {
  GlbLoader loader;
  const GltfModel model = testing_support::runTask(loader.load(writeFile("arm.glb", glb_samples::writeArmGlb())));
  // Disposing first shows that the model stays usable without its loader.
  loader.dispose();

  ASSERT_EQ(model.scenes.size(), 2u);
  ASSERT_TRUE(model.scene);
  EXPECT_EQ(model.scene, model.scenes[0]);
  EXPECT_EQ(model.scene->name, "arm");
  EXPECT_EQ(model.scenes[1]->name, "extra");
  ASSERT_EQ(model.scenes[1]->children().size(), 1u);
  EXPECT_EQ(model.scenes[1]->children()[0]->name, "marker");

  ASSERT_EQ(model.scene->children().size(), 1u);
  SceneNode& base = *model.scene->children()[0];
  EXPECT_EQ(base.name, "base");
  EXPECT_EQ(base.kind(), NodeKind::group);
  EXPECT_EQ(base.position, Vector3(0, 0.1f, 0));

  // A node with a one-primitive mesh is that mesh.
  SceneNode* joint1 = model.scene->getObjectByName("joint1");
  ASSERT_NE(joint1, nullptr);
  ASSERT_EQ(joint1->kind(), NodeKind::mesh);
  EXPECT_EQ(joint1->parent(), &base);
  // A quaternion and its negative are the same rotation, so the absolute dot product is compared
  // with 1.
  EXPECT_NEAR(std::abs(joint1->quaternion().dot(Quaternion::fromAxisAngle({0, 1, 0}, kPi / 2))), 1, 1e-6);
  EXPECT_EQ(joint1->scale, Vector3(2, 2, 2));
  auto& body = static_cast<Mesh&>(*joint1);
  ASSERT_TRUE(body.geometry);
  EXPECT_EQ(body.geometry->attribute("position")->count(), 4);
  EXPECT_NE(body.geometry->attribute("normal"), nullptr);  // computed: the file has none
  // Twelve indices, three for each of the tetrahedron's four faces.
  EXPECT_EQ(body.geometry->drawCount(), 12);
  ASSERT_TRUE(body.geometry->boundingBox.has_value());
  // The box is in the mesh's own space: the node's scale of 2 is not applied.
  EXPECT_EQ(body.geometry->boundingBox->max, Vector3(1, 1, 1));
  auto* steel = dynamic_cast<PbrMaterial*>(body.material.get());
  ASSERT_NE(steel, nullptr);
  EXPECT_EQ(steel->name, "steel");
  EXPECT_EQ(steel->color, Color::linear(0.5f, 0.25f, 0.125f));
  EXPECT_FLOAT_EQ(steel->metalness, 0.75f);
  EXPECT_FLOAT_EQ(steel->roughness, 0.3f);
  EXPECT_EQ(steel->emissive, Color::linear(0.1f, 0.2f, 0.3f));
  EXPECT_TRUE(steel->transparent);
  EXPECT_EQ(steel->side, Side::both);

  // A node given by a matrix: its decomposition; the default material for a primitive without one.
  SceneNode* link6 = model.scene->getObjectByName("link6");
  ASSERT_NE(link6, nullptr);
  EXPECT_EQ(link6->parent(), joint1);
  EXPECT_EQ(link6->position, Vector3(0.25f, 0.5f, 0.75f));
  auto* plate = dynamic_cast<PbrMaterial*>(static_cast<Mesh&>(*link6).material.get());
  ASSERT_NE(plate, nullptr);
  // White and fully metallic are the glTF defaults.
  EXPECT_EQ(plate->color, Color::linear(1, 1, 1));
  EXPECT_FLOAT_EQ(plate->metalness, 1);

  // World matrices compose the chain.
  model.scene->updateMatrixWorld(true);
  // Scaling by 2 gives (0.5, 1, 1.5), the quarter turn about y maps (x, y, z) to (z, y, -x),
  // giving (1.5, 1, -0.5), and base lifts it to (1.5, 1.1, -0.5).
  const Vector3 tip = link6->worldPosition();
  // base (0, 0.1, 0) · joint1 (90° about y, scale 2) · link6 (0.25, 0.5, 0.75)
  EXPECT_NEAR(tip.x, 2 * 0.75f, 1e-5);
  EXPECT_NEAR(tip.y, 0.1f + 2 * 0.5f, 1e-5);
  EXPECT_NEAR(tip.z, -2 * 0.25f, 1e-5);
}

TEST_F(GlbLoaderTest, AMissingOrBrokenFileFailsWithAFormatError) {
  GlbLoader loader;
  EXPECT_THROW(testing_support::runTask(loader.load(path("missing.glb"))), FormatException);
  // Forty bytes keep the 12-byte header, the 8-byte chunk header and only 20 bytes of JSON.
  const QString broken = writeFile("broken.glb", glb_samples::writeArmGlb().left(40));
  EXPECT_THROW(testing_support::runTask(loader.load(broken)), FormatException);
  loader.dispose();
  // The file is still broken, yet the error is now about using a disposed loader.
  EXPECT_THROW(testing_support::runTask(loader.load(broken)), std::logic_error);
}

}  // namespace
}  // namespace platform::scene
