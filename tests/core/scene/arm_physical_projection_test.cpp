#include "core/scene/arm_physical_projection.h"
#include "core/scene/arm_stage_composition.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace core;
using namespace platform::scene;
using testing_support::runTask;

namespace {

std::vector<float> box(float lx, float ly, float lz, float hx, float hy, float hz) {
  std::vector<float> out;
  for (float x : {lx, hx})
    for (float y : {ly, hy})
      for (float z : {lz, hz}) out.insert(out.end(), {x, y, z});
  return out;
}

TEST(ArmProjectionSupportTest, HullVerticesOrBoxCorners) {
  std::vector<float> cubeWithInside = box(-1, -1, -1, 1, 1, 1);
  cubeWithInside.insert(cubeWithInside.end(), {0.1f, 0.2f, -0.3f, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<float> points;
    std::vector<float> support;  // compared as a set of points when `asSet`
    bool asSet;
  } cases[] = {
      {"no points", {}, {}, false},
      {"one vertex: eight equal corners", {1, 2, 3}, box(1, 2, 3, 1, 2, 3), false},
      {"three vertices: their box corners", {0, 0, 0, 1, 0, 0, 0, 2, 3}, box(0, 0, 0, 1, 2, 3), false},
      {"four points in a plane: no hull, box corners", {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, box(0, 0, 0, 1, 1, 0),
       false},
      {"a cube with inner points: its eight corners", cubeWithInside, box(-1, -1, -1, 1, 1, 1), true},
  };
  for (const Case& c : cases) {
    std::vector<float> got = armProjectionSupport(c.points);
    if (c.asSet) {
      ASSERT_EQ(got.size(), c.support.size()) << c.name;
      for (std::size_t i = 0; i < c.support.size(); i += 3) {
        bool found = false;
        for (std::size_t j = 0; j < got.size(); j += 3) {
          found |= got[j] == c.support[i] && got[j + 1] == c.support[i + 1] && got[j + 2] == c.support[i + 2];
        }
        EXPECT_TRUE(found) << c.name << " point " << i / 3;
      }
    } else {
      EXPECT_EQ(got, c.support) << c.name;
    }
  }
}

// A camera at (0, 0, 5) looking at the origin, and an arm of two stacked boxes with a decoration.
struct ArmScene {
  ArmScene() {
    camera = std::make_shared<PerspectiveCamera>(40, 1, 0.1f, 100);
    camera->position = {0, 0, 5};
    camera->lookAt({0, 0, 0});
    camera->updateProjectionMatrix();
    root = std::make_shared<Group>();
    auto material = std::make_shared<UnlitMaterial>();
    lower = std::make_shared<Mesh>(MeshGeometry::box(0.4f, 0.4f, 0.4f), material);
    joint = std::make_shared<Group>();
    joint->position = {0, 0.5f, 0};
    upper = std::make_shared<Mesh>(MeshGeometry::box(0.2f, 0.6f, 0.2f), material);
    halo = std::make_shared<Mesh>(upper->geometry, material);
    halo->scale = {1.5f, 1.5f, 1.5f};
    halo->visible = false;
    glow = std::make_shared<Mesh>(MeshGeometry::plane(3, 3), material);
    root->add(lower);
    root->add(joint);
    joint->add(upper);
    upper->add(halo);
    root->add(glow);
  }
  std::shared_ptr<PerspectiveCamera> camera;
  std::shared_ptr<Group> root;
  std::shared_ptr<Mesh> lower, upper, halo, glow;
  std::shared_ptr<Group> joint;
};

TEST(ArmPhysicalProjectionTest, HiddenAndExcludedSubtreesAreLeftOutAndCachedRectanglesReused) {
  ArmScene scene;
  ArmPhysicalProjection projection;
  const auto isGlow = [&](const SceneNode& node) { return &node == scene.glow.get(); };

  std::vector<QRectF> rects = projection.project(*scene.root, *scene.camera, isGlow);
  ASSERT_EQ(rects.size(), 2u);  // lower, upper; the halo is hidden, the glow excluded
  EXPECT_EQ(projection.recomputedLastTime(), 2);
  // The lower box is centred on screen; the upper one above it (smaller y).
  EXPECT_NEAR(rects[0].center().x(), 0.5, 1e-5);
  EXPECT_NEAR(rects[0].center().y(), 0.5, 1e-3);
  EXPECT_LT(rects[1].center().y(), rects[0].center().y());

  // Unchanged camera and pose: every rectangle from the cache.
  EXPECT_EQ(projection.project(*scene.root, *scene.camera, isGlow), rects);
  EXPECT_EQ(projection.recomputedLastTime(), 0);

  // Moving the joint recomputes the mesh below it only.
  scene.joint->setRotation(0, 0, 0.3f);
  const std::vector<QRectF> moved = projection.project(*scene.root, *scene.camera, isGlow);
  EXPECT_EQ(projection.recomputedLastTime(), 1);
  EXPECT_EQ(moved[0], rects[0]);
  EXPECT_NE(moved[1], rects[1]);

  // Showing the halo adds its rectangle, wider than the mesh it copies.
  scene.halo->visible = true;
  const std::vector<QRectF> withHalo = projection.project(*scene.root, *scene.camera, isGlow);
  ASSERT_EQ(withHalo.size(), 3u);
  EXPECT_GT(withHalo[2].width(), withHalo[1].width());

  // Without the exclusion the glow disc counts too.
  EXPECT_EQ(projection.project(*scene.root, *scene.camera).size(), 4u);
}

TEST(ArmPhysicalProjectionTest, PreparedSupportsAreKeptAndDroppedAfterClear) {
  ArmScene scene;
  ArmPhysicalProjection projection;
  runTask(projection.prepare(scene.root));
  EXPECT_EQ(projection.supportCount(), 3u);  // lower, upper (shared with its halo), glow
  // A second preparation finds nothing to do.
  runTask(projection.prepare(scene.root));
  EXPECT_EQ(projection.supportCount(), 3u);

  projection.clear();
  EXPECT_EQ(projection.supportCount(), 0u);
  EXPECT_EQ(projection.hullCount(), 0u);

  // A preparation overtaken by clear() stores nothing when its worker finishes.
  QCoro::Task<void> running = projection.prepare(scene.root);
  projection.clear();
  runTask(std::move(running));
  EXPECT_EQ(projection.supportCount(), 0u);

  // ... and one overtaken by the projection's end does not touch it.
  auto owned = std::make_unique<ArmPhysicalProjection>();
  QCoro::Task<void> orphan = owned->prepare(scene.root);
  owned.reset();
  runTask(std::move(orphan));
}

TEST(ProjectJointOriginTest, InsideOnTheEdgeAndOutsideTheViewVolume) {
  ArmScene scene;
  auto node = std::make_shared<Group>();
  scene.root->add(node);
  const std::optional<QPointF> centre = projectJointOrigin(*node, *scene.camera);
  ASSERT_TRUE(centre);
  EXPECT_NEAR(centre->x(), 0.5, 1e-6);
  EXPECT_NEAR(centre->y(), 0.5, 1e-6);

  // Half the field of view at distance 5: just inside and just outside the top edge.
  const float edge = 5 * std::tan(degToRad(20));
  node->position = {0, edge * 0.999f, 0};
  const std::optional<QPointF> top = projectJointOrigin(*node, *scene.camera);
  ASSERT_TRUE(top);
  EXPECT_NEAR(top->y(), 0.0, 1e-3);
  node->position = {0, edge * 1.01f, 0};
  EXPECT_FALSE(projectJointOrigin(*node, *scene.camera));
  // Behind the camera.
  node->position = {0, 0, 6};
  EXPECT_FALSE(projectJointOrigin(*node, *scene.camera));

  // The camera's zoom applies: the same point drawn twice as far from the centre.
  node->position = {0.5f, 0, 0};
  const double unzoomed = projectJointOrigin(*node, *scene.camera)->x() - 0.5;
  scene.camera->zoom = 2;
  scene.camera->updateProjectionMatrix();
  EXPECT_NEAR(projectJointOrigin(*node, *scene.camera)->x() - 0.5, 2 * unzoomed, 1e-5);
}

TEST(ArmStageComposerTest, FitsTheArmBesideAPanelSettlesAndPublishesChangesOnly) {
  ArmScene scene;
  ArmStageComposer composer;
  const QSizeF viewport(800, 600);
  ArmStageInputs inputs;
  inputs.composeStage = true;
  inputs.publishes = true;
  inputs.obstacles = {QRectF(0, 0, 300, 600)};  // a panel over the left part
  inputs.excluded = [&](const SceneNode& node) { return &node == scene.glow.get(); };
  std::vector<ArmSceneProjection> published;
  const auto publish = [&](const ArmSceneProjection& p) { published.push_back(p); };
  core::JointStates joints;
  bool userFramed = false;

  int frames = 0;
  bool settling = true;
  while (settling && frames < 600) {
    settling = composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, viewport, inputs, userFramed, publish);
    ++frames;
  }
  EXPECT_FALSE(settling) << "still settling after " << frames << " frames";
  ASSERT_FALSE(published.empty());
  EXPECT_TRUE(published.front().moving);
  EXPECT_FALSE(published.back().moving);
  // The final rectangles lie right of the panel and its 12 px gap, inside the stage margins.
  for (const QRectF& r : published.back().rects) {
    EXPECT_GE(r.left() * 800, 312 - 1e-6);
    EXPECT_LE(r.right() * 800, 800 - 18 + 1e-6);
    EXPECT_GE(r.top() * 600, 12 - 1e-6);
    EXPECT_LE(r.bottom() * 600, 600 - 12 + 1e-6);
  }
  EXPECT_FLOAT_EQ(scene.camera->zoom, float(composer.fit().scale));
  ASSERT_TRUE(scene.camera->view());
  EXPECT_FLOAT_EQ(scene.camera->view()->offsetX, float(-composer.fit().offset.x() * 800));

  // A settled, unchanged scene publishes nothing more.
  const std::size_t count = published.size();
  EXPECT_FALSE(composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, viewport, inputs, userFramed, publish));
  EXPECT_EQ(published.size(), count);

  // A joint change of at most 1e-4 is no motion; more is.
  joints[2].position = 0.0001;
  EXPECT_FALSE(composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, viewport, inputs, userFramed, publish));
  joints[2].position = 0.01;
  EXPECT_TRUE(composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, viewport, inputs, userFramed, publish));
  EXPECT_TRUE(composer.sceneProjection()->moving);

  // Panels over everything: the fit stays, nothing is published, nothing settles.
  const ArmProjectionFit kept = composer.fit();
  inputs.obstacles = {QRectF(0, 0, 800, 600)};
  const std::size_t before = published.size();
  EXPECT_FALSE(composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, viewport, inputs, userFramed, publish));
  EXPECT_EQ(published.size(), before);
  EXPECT_EQ(composer.fit(), kept);
  EXPECT_FLOAT_EQ(scene.camera->zoom, float(kept.scale));

  // After the user framed: a larger clear stage does not grow the fit until the arm moves.
  inputs.obstacles = {QRectF(0, 0, 300, 600)};
  for (int i = 0; i < 120; ++i) composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, viewport, inputs, userFramed, publish);
  const double framed = composer.fit().scale;
  userFramed = true;
  inputs.obstacles.clear();
  for (int i = 0; i < 60; ++i) composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, viewport, inputs, userFramed, publish);
  EXPECT_LE(composer.fit().scale, framed);
  EXPECT_TRUE(userFramed);
  joints[1].position = 0.2;
  composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, viewport, inputs, userFramed, publish);
  EXPECT_FALSE(userFramed) << "a motion outside an orbit gesture lets the fit grow again";
  // While an orbit gesture runs the fit is frozen and a motion keeps the user's framing.
  userFramed = true;
  inputs.orbitInteracting = true;
  const ArmProjectionFit frozen = composer.fit();
  joints[1].position = 0.4;
  composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, viewport, inputs, userFramed, publish);
  EXPECT_EQ(composer.fit(), frozen);
  EXPECT_TRUE(userFramed);
  inputs.orbitInteracting = false;

  // Too small a viewport does nothing.
  EXPECT_FALSE(composer.update(*scene.camera, scene.root.get(), joints, 1.0 / 60.0, QSizeF(79, 600), inputs, userFramed, publish));

  composer.reset();
  EXPECT_EQ(composer.fit(), ArmProjectionFit{});
  EXPECT_FALSE(composer.sceneProjection());
  EXPECT_EQ(composer.physicalProjection().hullCount(), 0u);
}

}  // namespace
