// The application's arm models: the committed files are what the generator makes of the geometry
// table, they load through the asset paths the 3D view uses, and posing their nodes the way the
// view does reproduces the table's kinematics.

#include "core/assets/asset_files.h"
#include "core/utils/arm_geometry.h"
#include "core/utils/arm_model_assets.h"
#include "platform/scene/glb_loader.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"
#include "platform/testing/test_support.h"
#include "tools/arm_model_gen/arm_model_builder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <map>

namespace {

using arm_model_gen::ArmModelVariant;
using namespace platform::scene;

QString logicalPath(ArmModelVariant variant) {
  return QStringLiteral("packages/kestrix_gui_core/assets/models/") + arm_model_gen::armModelFileName(variant);
}

GltfModel load(ArmModelVariant variant) {
  GlbLoader loader;
  GltfModel model = testing_support::runTask(loader.load(core::assetFilePath(logicalPath(variant))));
  loader.dispose();
  return model;
}

// The joint nodes the way the view binds them: "^joint(\d)$" in any case, digit 1..6; a model
// with any other node named like a joint (a second joint2, a joint7) is refused.
std::map<int, SceneNode*> jointNodes(SceneNode& root) {
  static const QRegularExpression pattern(QStringLiteral("^joint(\\d)\\z"), QRegularExpression::CaseInsensitiveOption);
  std::map<int, SceneNode*> nodes;
  int named = 0;
  root.traverse([&](SceneNode& node) {
    const auto m = pattern.match(node.name);
    if (!m.hasMatch()) return;
    ++named;
    nodes[m.captured(1).toInt()] = &node;
  });
  if (named != 6 || nodes.size() != 6 || nodes.begin()->first != 1 || nodes.rbegin()->first != 6) return {};
  return nodes;
}

// The tool node: the last node in pre-order whose name contains "joint6", "link6" or "j6", not
// looking inside a match.
SceneNode* toolNode(SceneNode& node) {
  const QString lower = node.name.toLower();
  if (lower.contains(QStringLiteral("joint6")) || lower.contains(QStringLiteral("link6")) || lower.contains(QStringLiteral("j6"))) {
    return &node;
  }
  SceneNode* found = nullptr;
  for (const auto& child : node.children()) {
    if (SceneNode* f = toolNode(*child)) found = f;
  }
  return found;
}

Eigen::Matrix4d toEigen(const Matrix4& m) {
  Eigen::Matrix4d out;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out(r, c) = m(r, c);
  }
  return out;
}

TEST(ArmModelGenTest, CommittedModelsAreWhatTheGeometryTableGives) {
  for (const ArmModelVariant variant : arm_model_gen::allArmModelVariants()) {
    QFile file(core::assetFilePath(logicalPath(variant)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << logicalPath(variant).toStdString();
    const QByteArray committed = file.readAll();
    EXPECT_TRUE(committed == arm_model_gen::buildArmModelGlb(variant))
        << logicalPath(variant).toStdString() << " is out of date: run arm_model_gen core/assets/models";
    EXPECT_LT(committed.size(), 300 * 1024);
  }
}

TEST(ArmModelGenTest, ModelsCarryTheNodesTheViewBinds) {
  for (const ArmModelVariant variant : arm_model_gen::allArmModelVariants()) {
    SCOPED_TRACE(logicalPath(variant).toStdString());
    const GltfModel model = load(variant);
    ASSERT_TRUE(model.scene);
    const auto joints = jointNodes(*model.scene);
    ASSERT_EQ(joints.size(), 6u);
    std::size_t triangles = 0;
    model.scene->traverse([&](SceneNode& node) {
      if (node.kind() == NodeKind::mesh) triangles += static_cast<Mesh&>(node).geometry->index()->length() / 3;
    });
    EXPECT_GT(triangles, 1000u);
    EXPECT_LT(triangles, 10000u);
    for (const auto& [number, node] : joints) {
      EXPECT_EQ(node->kind(), NodeKind::group) << number;
      EXPECT_EQ(node->quaternion(), Quaternion()) << number;  // posing writes one Euler component
      if (number > 1) EXPECT_EQ(node->parent(), joints.at(number - 1)) << number;
      int meshes = 0;
      for (const auto& child : node->children()) {
        if (child->kind() == NodeKind::mesh && !child->name.startsWith(QStringLiteral("G_"))) ++meshes;
      }
      EXPECT_GE(meshes, 1) << "joint " << number << " has no link mesh of its own";
    }
    EXPECT_EQ(toolNode(*model.scene), joints.at(6));

    const auto spec = variant == ArmModelVariant::plain ? std::optional<core::GripperVisualSpec>()
                      : variant == ArmModelVariant::standardGripper ? core::standardGripperVisualSpec()
                                                                     : core::compactGripperVisualSpec();
    if (spec) EXPECT_EQ(spec->assetPath, logicalPath(variant));
    for (const char* name : {"G_body", "G_L", "G_R"}) {
      SceneNode* node = model.scene->getObjectByName(QString::fromLatin1(name));
      EXPECT_EQ(node != nullptr, spec.has_value()) << name;
      if (node) EXPECT_EQ(node->parent(), joints.at(6)) << name;
    }
  }
}

TEST(ArmModelGenTest, JawsCloseAroundTheToolTipAndOpenAlongTheirAxes) {
  const Vector3 tip(0.03756246f, 0.02827643f, 0.0f);
  for (const ArmModelVariant variant : {ArmModelVariant::standardGripper, ArmModelVariant::compactGripper}) {
    SCOPED_TRACE(logicalPath(variant).toStdString());
    const GltfModel model = load(variant);
    auto* left = static_cast<Mesh*>(model.scene->getObjectByName(QStringLiteral("G_L")));
    auto* right = static_cast<Mesh*>(model.scene->getObjectByName(QStringLiteral("G_R")));
    auto* body = static_cast<Mesh*>(model.scene->getObjectByName(QStringLiteral("G_body")));
    ASSERT_TRUE(left && right && body);
    // Boxes in the frame of joint 6 (the jaws' and the body's parent has no rotation).
    auto box = [](Mesh* m, Vector3 shift) {
      m->geometry->computeBoundingBox();
      Box3 b = *m->geometry->boundingBox;
      return Box3{b.min + m->position + shift, b.max + m->position + shift};
    };
    for (const double opening : {0.0, 0.04}) {
      const float travel = float(opening);
      const Box3 l = box(left, Vector3(0, 0, -travel)), r = box(right, Vector3(0, 0, travel));
      const Box3 b = box(body, Vector3());
      EXPECT_GT(r.min.z, l.max.z);  // never through each other
      EXPECT_LE(r.max.z, b.max.z);  // within the body's width at full opening
      EXPECT_GE(l.min.z, b.min.z);
      // The tip sits between the jaws.
      EXPECT_GT(tip.z, l.max.z);
      EXPECT_LT(tip.z, r.min.z);
      for (const Box3& jaw : {l, r}) {
        EXPECT_GT(tip.x, jaw.min.x);
        EXPECT_LT(tip.x, jaw.max.x);
        EXPECT_GT(tip.y, jaw.min.y);
        EXPECT_LT(tip.y, jaw.max.y);
      }
      if (opening == 0.0) EXPECT_LT(r.min.z - l.max.z, 0.005f);  // closed at rest
    }
  }
}

// Posing as the view does: joint 1 about the node's y, 2 about z, 3 about z negated, 4 about y,
// 5 about z, 6 about x; every joint node then sits where the table's frames put it, and the tool
// tip where the reported end-effector pose is.
TEST(ArmModelGenTest, PosedNodesFollowTheTableKinematics) {
  const double configs[][6] = {
      {0, 0, 0, 0, 0, 0},
      {0.0, -0.4, 0.8, 0.0, -0.4, 0.0},
      {0.7, -1.1, 1.9, -2.2, 1.3, -0.9},
      {-3.1, 2.1, -2.0, 3.0, -1.5, 1.5},
  };
  for (const ArmModelVariant variant : arm_model_gen::allArmModelVariants()) {
    const GltfModel model = load(variant);
    const auto joints = jointNodes(*model.scene);
    ASSERT_EQ(joints.size(), 6u);
    for (const auto& c : configs) {
      arm_geometry::JointVector q;
      for (int i = 0; i < 6; ++i) q[i] = c[i];
      for (const auto& [number, node] : joints) {
        const float a = float(q[number - 1]);
        Euler e = node->rotation();
        switch (number) {
          case 1: case 4: e.y = a; break;
          case 2: case 5: e.z = a; break;
          case 3: e.z = -a; break;
          default: e.x = a; break;
        }
        node->setRotation(e);
      }
      model.scene->updateMatrixWorld(true);
      const auto frames = arm_geometry::jointFrames(arm_geometry::defaultArmGeometry(), q);
      for (int i = 0; i < 6; ++i) {
        const Eigen::Matrix4d expected = (arm_geometry::baseToModel() * frames[std::size_t(i)]).matrix();
        EXPECT_LT((toEigen(joints.at(i + 1)->matrixWorld) - expected).cwiseAbs().maxCoeff(), 2e-6)
            << "joint " << i + 1 << " at " << c[0] << ", " << c[1];
      }
      const Vector3 tip = joints.at(6)->localToWorld(Vector3(0.03756246f, 0.02827643f, 0.0f));
      const Eigen::Vector3d expectedTip = arm_geometry::baseToModel() * frames[6].translation();
      EXPECT_LT((Eigen::Vector3d(tip.x, tip.y, tip.z) - expectedTip).cwiseAbs().maxCoeff(), 2e-6) << c[0];
    }
  }
}

}  // namespace
