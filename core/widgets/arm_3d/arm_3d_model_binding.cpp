/*
 * Finds the nodes of an arm model by name and writes joint angles and jaw travel into them.
 * bindArmJointNodes walks the tree once and armJointNode then looks numbers up in its result, so
 * angle updates need no new walk. The results are raw pointers into the tree and must not outlive
 * its nodes. Both writers return true only when they changed the node.
 */
#include "core/widgets/arm_3d/arm_3d_model_binding.h"

#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"

#include <QRegularExpression>

#include <cmath>

namespace core {

using platform::scene::Mesh;
using platform::scene::NodeKind;
using platform::scene::SceneNode;

namespace {

// \z matches only at the very end, whereas $ would also accept a trailing line break.
const QRegularExpression& jointNamePattern() {
  static const QRegularExpression pattern(QStringLiteral("^joint(\\d)\\z"), QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

bool isToolName(const QString& name) {
  const QString lower = name.toLower();
  return lower.contains(QLatin1String("joint6")) || lower.contains(QLatin1String("link6")) ||
         lower.contains(QLatin1String("j6"));
}

// The search goes on through later siblings after a match, so the last match outside an already
// matched subtree wins.
void searchTool(SceneNode& node, SceneNode*& found) {
  if (isToolName(node.name)) {
    found = &node;
    return;  // its subtree is not searched
  }
  for (const auto& child : node.children()) searchTool(*child, found);
}

// The kind test comes first because the static_cast is valid only for a mesh.
bool isMeshWithGeometry(const SceneNode& node) {
  return node.kind() == NodeKind::mesh && static_cast<const Mesh&>(node).geometry != nullptr;
}

// Compares at float precision: a stored float(0.1) never equals the double 0.1, so a direct
// comparison would report a change every time. NaN always counts as different.
bool differs(float stored, double value) {
  return std::isnan(stored) || std::isnan(value) || double(stored) != double(float(value));
}

}  // namespace

// "Joint3" gives 3; "joint0", "joint7" and "joint12" give nothing.
std::optional<int> armJointNumberOfNodeName(const QString& name) {
  const QRegularExpressionMatch match = jointNamePattern().match(name);
  if (!match.hasMatch()) return std::nullopt;
  const int digit = match.captured(1).toInt();
  if (digit < 1 || digit > 6) return std::nullopt;
  return digit;
}

ArmJointNodes bindArmJointNodes(SceneNode& root) {
  ArmJointNodes nodes;
  root.traverse([&](SceneNode& node) {
    const std::optional<int> joint = armJointNumberOfNodeName(node.name);
    if (!joint) return;
    // With duplicate names the later node in the traversal replaces the earlier one but keeps its
    // place in the list.
    for (auto& entry : nodes) {
      if (entry.first == *joint) {
        entry.second = &node;
        return;
      }
    }
    nodes.emplace_back(*joint, &node);
  });
  return nodes;
}

SceneNode* armJointNode(const ArmJointNodes& nodes, int joint) {
  for (const auto& [number, node] : nodes) {
    if (number == joint) return node;
  }
  return nullptr;
}

SceneNode* findArmToolNode(SceneNode& root) {
  SceneNode* found = nullptr;
  searchTool(root, found);
  return found;
}

std::vector<Mesh*> collectDirectJointMeshes(SceneNode& node) {
  // A node that is itself a mesh stands alone; its children are not looked at.
  if (isMeshWithGeometry(node)) return {static_cast<Mesh*>(&node)};
  std::vector<Mesh*> meshes;
  for (const auto& child : node.children()) {
    if (!isMeshWithGeometry(*child)) continue;
    // A child named as a joint is left out of its parent's meshes, even with a digit outside 1 to
    // 6.
    if (jointNamePattern().match(child->name).hasMatch()) continue;
    if (child->name == QLatin1String("G_body") || child->name == QLatin1String("G_L") ||
        child->name == QLatin1String("G_R"))
      continue;
    meshes.push_back(static_cast<Mesh*>(child.get()));
  }
  return meshes;
}

SceneNode* findLastNodeNamed(SceneNode& root, const QString& name) {
  SceneNode* found = nullptr;
  root.traverse([&](SceneNode& node) {
    if (node.name == name) found = &node;
  });
  return found;
}

bool writeArmJointAngle(SceneNode& node, int joint, double position) {
  platform::scene::Euler euler = node.rotation();
  float* component = nullptr;
  double value = position;
  switch (joint) {
    case 1: component = &euler.y; break;
    case 2: component = &euler.z; break;
    // Joint 3 turns the opposite way about z: a position of 0.5 is written as −0.5.
    case 3: component = &euler.z; value = -position; break;
    case 4: component = &euler.y; break;
    case 5: component = &euler.z; break;
    case 6: component = &euler.x; break;
    default: return false;
  }
  if (!differs(*component, value)) return false;
  *component = float(value);
  // The angles were changed in a local copy, so they reach the node only here, with the other two
  // components as they were.
  node.setRotation(euler);
  return true;
}

bool applyJawTravel(SceneNode& node, platform::scene::Vector3 rest, platform::scene::Vector3 axis, double travel) {
  // Travel counts from the rest position, not the current one, so repeated calls do not add up:
  // rest 0.1 and travel 0.02 along a unit axis give 0.12 each time.
  const platform::scene::Vector3 target = rest + axis * float(travel);
  if (node.position == target) return false;
  node.position = target;
  return true;
}

}  // namespace core
