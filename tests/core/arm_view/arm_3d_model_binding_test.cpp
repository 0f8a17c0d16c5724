/*
 * Checks how scene nodes are matched by name to joints, the tool and body meshes, and how joint
 * angles and jaw travel are written to them. Two helpers build small named trees by hand, so the
 * tests need no model file. Matches are compared by address, so each test holds shared pointers to
 * the nodes it expects back.
 */
#include "core/widgets/arm_3d/arm_3d_model_binding.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"

#include <gtest/gtest.h>

#include <cmath>

namespace core {
namespace {

using platform::scene::Group;
using platform::scene::Mesh;
using platform::scene::MeshGeometry;
using platform::scene::SceneNode;

// Children are attached in list order, which the pre-order expectations below depend on.
std::shared_ptr<SceneNode> group(const QString& name, std::vector<std::shared_ptr<SceneNode>> children = {}) {
  auto node = std::make_shared<Group>();
  node->name = name;
  for (auto& child : children) node->add(child);
  return node;
}

std::shared_ptr<SceneNode> mesh(const QString& name, std::vector<std::shared_ptr<SceneNode>> children = {}) {
  auto node = std::make_shared<Mesh>(MeshGeometry::box(0.1f, 0.1f, 0.1f), std::make_shared<platform::scene::PbrMaterial>());
  node->name = name;
  for (auto& child : children) node->add(child);
  return node;
}

TEST(ArmModelBinding, JointNamesBindByTheirOneDigitInAnyCase) {
  // Only the whole name "joint" plus one digit from 1 to 6 counts. The newline row would catch a
  // pattern ending in $, which also matches before a final newline.
  const struct {
    const char* name;
    std::optional<int> joint;
  } rows[] = {{"joint1", 1}, {"JOINT3", 3}, {"Joint6", 6}, {"joint0", std::nullopt}, {"joint7", std::nullopt},
              {"joint10", std::nullopt}, {"joint3 ", std::nullopt}, {"joint3\n", std::nullopt},
              {"link3", std::nullopt}, {"xjoint2", std::nullopt}};
  for (const auto& row : rows) {
    EXPECT_EQ(armJointNumberOfNodeName(QString::fromUtf8(row.name)), row.joint) << row.name;
  }
}

TEST(ArmModelBinding, ALaterNodeOfTheSameNumberWinsButKeepsTheFirstPlace) {
  auto first2 = group("joint2");
  auto second2 = group("joint2");
  // Pre-order meets 1, 2 (first2), 3 and then 2 again (second2). The result stays 1, 2, 3 with
  // second2 in the middle slot; joint7 and joint0 add no entry.
  auto root = group("arm", {group("joint1", {first2, group("JOINT3"), group("joint7")}), group("joint0"), second2});
  const ArmJointNodes nodes = bindArmJointNodes(*root);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].first, 1);
  EXPECT_EQ(nodes[1].first, 2);
  EXPECT_EQ(nodes[1].second, second2.get());
  EXPECT_EQ(nodes[2].first, 3);
  EXPECT_EQ(armJointNode(nodes, 2), second2.get());
  EXPECT_EQ(armJointNode(nodes, 4), nullptr);
}

TEST(ArmModelBinding, TheToolNodeIsTheLastMatchInPreOrderWithoutLookingInsideAMatch) {
  // j6_cover sits inside link6 and comes later in pre-order, so it would win if the search went
  // into a match.
  auto link6 = group("link6", {group("j6_cover")});
  auto root = group("arm", {group("joint5", {link6})});
  EXPECT_EQ(findArmToolNode(*root), link6.get());
  auto wrist = group("wrist_j6");
  root->add(wrist);
  EXPECT_EQ(findArmToolNode(*root), wrist.get());
  EXPECT_EQ(findArmToolNode(*group("arm", {group("joint5")})), nullptr);
}

TEST(ArmModelBinding, DirectJointMeshesSkipJointsGripperPartsGroupsAndGrandchildren) {
  auto bodyA = mesh("shell");
  auto bodyB = mesh("cover");
  auto joint = group("joint6", {bodyA, mesh("joint7"), mesh("JOINT2"), mesh("G_body"), mesh("G_L"), mesh("G_R"),
                                group("plain", {mesh("grandchild")}), bodyB});
  const auto meshes = collectDirectJointMeshes(*joint);
  ASSERT_EQ(meshes.size(), 2u);  // any "joint<digit>" child is another joint's, even joint7
  EXPECT_EQ(meshes[0], bodyA.get());
  EXPECT_EQ(meshes[1], bodyB.get());
  // A joint node that is itself a mesh is its own body.
  auto own = mesh("joint1", {mesh("child")});
  const auto single = collectDirectJointMeshes(*own);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0], own.get());
}

TEST(ArmModelBinding, EachJointTurnsItsOwnEulerComponentAndLeavesTheOthers) {
  // Joints 1 and 4 write y, joints 2, 3 and 5 write z, and joint 6 writes x. Joint 3 is negated:
  // 0.5 gives z = -0.5.
  const struct {
    int joint;
    double position;
    platform::scene::Euler expected;
  } rows[] = {{1, 0.5, {0.1f, 0.5f, 0.3f}}, {2, 0.5, {0.1f, 0.2f, 0.5f}}, {3, 0.5, {0.1f, 0.2f, -0.5f}},
              {4, -0.4, {0.1f, -0.4f, 0.3f}}, {5, 0.7, {0.1f, 0.2f, 0.7f}}, {6, 0.2, {0.2f, 0.2f, 0.3f}}};
  for (const auto& row : rows) {
    auto node = group("joint");
    node->setRotation(0.1f, 0.2f, 0.3f);
    EXPECT_TRUE(writeArmJointAngle(*node, row.joint, row.position)) << row.joint;
    EXPECT_EQ(node->rotation(), row.expected) << row.joint;
    // The same value again writes nothing.
    EXPECT_FALSE(writeArmJointAngle(*node, row.joint, row.position)) << row.joint;
  }
  auto node = group("joint");
  // No component belongs to joint 7, so nothing is written and the result is false.
  EXPECT_FALSE(writeArmJointAngle(*node, 7, 1.0));
  EXPECT_TRUE(writeArmJointAngle(*node, 2, std::nan("")));
  EXPECT_TRUE(writeArmJointAngle(*node, 2, std::nan("")));  // a NaN on either side always writes
  // A stored NaN must not block later angles: it compares unequal to 0.25, so the write goes
  // through.
  EXPECT_TRUE(writeArmJointAngle(*node, 2, 0.25));
  EXPECT_FLOAT_EQ(node->rotation().z, 0.25f);
}

TEST(ArmModelBinding, JawsMoveFromRestAlongTheirAxisAndOnlyWhenTheTargetChanges) {
  auto jaw = group("G_L");
  jaw->position = {0, 0.09f, -0.01f};
  const platform::scene::Vector3 rest = jaw->position;
  // The target is rest + axis × travel: -0.01 - 0.04 = -0.05. It is measured from rest, not from
  // the current position, so repeating the call does not add up.
  EXPECT_TRUE(applyJawTravel(*jaw, rest, {0, 0, -1}, 0.04));
  EXPECT_FLOAT_EQ(jaw->position.z, -0.05f);
  EXPECT_FLOAT_EQ(jaw->position.y, 0.09f);
  EXPECT_FALSE(applyJawTravel(*jaw, rest, {0, 0, -1}, 0.04));
  EXPECT_TRUE(applyJawTravel(*jaw, rest, {0, 0, -1}, 0));
  EXPECT_EQ(jaw->position, rest);
}

}  // namespace
}  // namespace core
