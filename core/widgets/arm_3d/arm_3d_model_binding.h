#pragma once

// How the 3D arm view finds its way around a loaded arm model and poses it. The model is a node
// tree whose joint nodes are named "joint1" … "joint6" (any case), whose tool link's name contains
// "joint6", "link6" or "j6", and whose gripper variants carry the jaws "G_L" and "G_R" beside a
// "G_body" under the tool link. Everything here works on plain scene nodes (UI loop only).

#include "platform/scene/scene_math.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace platform::scene {
class Mesh;
class SceneNode;
}  // namespace platform::scene

namespace core {

// Joint number → node, in the order in which the numbers were first bound.
using ArmJointNodes = std::vector<std::pair<int, platform::scene::SceneNode*>>;

// The joint number of a node name matching "^joint(\d)$" (any case, one digit) with the digit
// 1..6; none for every other name (joint0, joint7, joint10, "joint3 ").
std::optional<int> armJointNumberOfNodeName(const QString& name);

// The joint nodes of a model, visited in pre-order from the root: a later node with the same
// number replaces the earlier one but keeps the first one's place in the order.
ArmJointNodes bindArmJointNodes(platform::scene::SceneNode& root);

// The node of a joint number, or null.
platform::scene::SceneNode* armJointNode(const ArmJointNodes& nodes, int joint);

// The tool node: the last node in pre-order whose lower-cased name contains "joint6", "link6"
// or "j6"; the subtree of a match is not searched. Null when there is none.
platform::scene::SceneNode* findArmToolNode(platform::scene::SceneNode& root);

// The meshes that make up one joint's own body (the halos go on them): the node itself when it is
// a mesh with geometry; otherwise its direct children that are meshes with geometry, except
// children named like a joint ("^joint\d$", any case) and the gripper parts "G_body", "G_L", "G_R".
std::vector<platform::scene::Mesh*> collectDirectJointMeshes(platform::scene::SceneNode& node);

// The last node in pre-order named exactly `name`, or null.
platform::scene::SceneNode* findLastNodeNamed(platform::scene::SceneNode& root, const QString& name);

// Writes one joint's position (radians) into the Euler component that turns it in the model
// (1: Y, 2: Z, 3: −Z, 4: Y, 5: Z, 6: X); the other two components stay as the model has them.
// Writes (and recomputes the orientation) only when the value differs from the stored one or
// either is not a number. False when nothing was written (also for a number outside 1..6).
bool writeArmJointAngle(platform::scene::SceneNode& node, int joint, double position);

// Puts a jaw at rest + axis × travel; writes only when that differs from where it is. True when
// it moved.
bool applyJawTravel(platform::scene::SceneNode& node, platform::scene::Vector3 rest, platform::scene::Vector3 axis,
                    double travel);

}  // namespace core
