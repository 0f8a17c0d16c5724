/*
 * Turns joint frames into a drawable path of the tool tip, with a position and a colour per frame
 * and the bounds of the whole. The scene nodes are first copied into a plain chain, which must
 * happen where those nodes may be read. The frames are then flattened in chunks on the caller's
 * loop, and a worker multiplies the chain out for each frame. After the capture no scene node is
 * touched again.
 */
#include "core/trajectory/arm_trajectory_projection.h"

#include "platform/async/next_turn.h"
#include "platform/async/run_in_background.h"
#include "platform/scene/scene_node.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace core {

using namespace platform::scene;

const Matrix4& TrajectoryChainNode::matrixForFrame(const double* frames, std::size_t offset) {
  if (jointNumber == 0) return matrix;
  // Joint n is element n - 1 of its frame: joint 3 of the frame at offset 12 reads element 14.
  float angle = float(frames[offset + std::size_t(jointNumber) - 1]);
  if (jointNumber == 3) angle = -angle;
  float& component = (jointNumber == 1 || jointNumber == 4) ? rotation.y : jointNumber == 6 ? rotation.x : rotation.z;
  // The angle is already narrowed to float here, so equal angles compare equal. The quaternion was
  // captured together with the rotation, so a first frame at the captured angle can keep it.
  if (component != angle || std::isnan(component)) {
    component = angle;
    quaternion = Quaternion::fromEuler(rotation);
  }
  matrix = Matrix4::compose(position, quaternion, scale);
  return matrix;
}

ArmTrajectoryKinematics ArmTrajectoryKinematics::capture(SceneNode& toolNode,
                                                         const std::map<int, SceneNode*>& jointNodes) {
  // Inverted to node -> number for the walk upwards. Null nodes are dropped, and a node listed
  // under two numbers keeps the higher one, as the map is read in ascending order.
  std::unordered_map<const SceneNode*, int> numberOf;
  for (const auto& [number, node] : jointNodes) {
    if (node) numberOf[node] = number;
  }
  ArmTrajectoryKinematics kinematics;
  for (SceneNode* node = &toolNode; node; node = node->parent()) {
    TrajectoryChainNode link;
    const auto joint = numberOf.find(node);
    // A number outside 1..6 makes a fixed link, which keeps matrixForFrame inside the six values
    // of a frame.
    if (node->matrixAutoUpdate && joint != numberOf.end() && joint->second >= 1 && joint->second <= 6) {
      link.jointNumber = joint->second;
      link.position = node->position;
      link.rotation = node->rotation();
      link.quaternion = node->quaternion();
      link.scale = node->scale;
    } else if (node->matrixAutoUpdate) {
      link.matrix = Matrix4::compose(node->position, node->quaternion(), node->scale);
    } else {
      // Such a node's matrix is taken as it stands, since its position, quaternion and scale need
      // not agree with it.
      link.matrix = node->matrix;
    }
    kinematics.nodes.push_back(link);
  }
  // The walk collects the tool node first, but the product must start at the root.
  std::reverse(kinematics.nodes.begin(), kinematics.nodes.end());
  return kinematics;
}

// The chain is taken by value because matrixForFrame rewrites its links on each frame.
ArmTrajectoryProjection projectPackedFrames(ArmTrajectoryKinematics kinematics, const std::vector<double>& frames) {
  const std::size_t n = frames.size() / 6;
  ArmTrajectoryProjection projection;
  projection.positions.resize(n * 3);
  projection.colors.resize(n * 3);
  Matrix4 product;
  Vector3 translation, scale;
  Quaternion rotation;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = i * 6;
    product = Matrix4();
    for (std::size_t k = 0; k < kinematics.nodes.size(); ++k) {
      const Matrix4& local = kinematics.nodes[k].matrixForFrame(frames.data(), offset);
      product = k == 0 ? local : product * local;
    }
    product.decompose(translation, rotation, scale);
    // The offset is turned with the tool node but not scaled; the decomposed scale goes unused.
    const Vector3 tip = translation + kArmToolTipOffset.applyQuaternion(rotation);
    projection.positions[3 * i] = tip.x;
    projection.positions[3 * i + 1] = tip.y;
    projection.positions[3 * i + 2] = tip.z;
    projection.boundingBox.expandByPoint(tip);
    // The test avoids 0 / 0 for a single frame. With 5 frames, the third gets t = 0.5, half red
    // and half green.
    const float t = n > 1 ? float(i) / float(n - 1) : 0.0f;
    projection.colors[3 * i] = t;
    projection.colors[3 * i + 1] = 1.0f - t;
    projection.colors[3 * i + 2] = 0.0f;
  }
  // The centre is known only once the box holds every tip, so the radius needs a second pass.
  const Vector3 centre = projection.boundingBox.center();
  float largest = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const Vector3 p(projection.positions[3 * i], projection.positions[3 * i + 1], projection.positions[3 * i + 2]);
    largest = std::max(largest, p.distanceToSquared(centre));
  }
  projection.boundingSphere = Sphere(centre, n > 0 ? std::sqrt(largest) : -1.0f);
  return projection;
}

QCoro::Task<std::optional<ArmTrajectoryProjection>> projectArmTrajectory(ArmTrajectoryKinematics kinematics,
                                                                         JointFramesPtr frames,
                                                                         std::function<bool()> isCurrent) {
  const std::size_t count = frames ? frames->size() : 0;
  if (count < 2 || !isCurrent()) co_return std::nullopt;
  std::vector<double> packed(count * 6);
  for (std::size_t start = 0; start < count; start += kTrajectoryPackChunk) {
    if (!isCurrent()) co_return std::nullopt;
    const std::size_t end = std::min(count, start + kTrajectoryPackChunk);
    for (std::size_t i = start; i < end; ++i) {
      const std::vector<double>& frame = (*frames)[i];
      if (frame.size() < 6) {
        throw std::invalid_argument("Too few elements: trajectory frame " + std::to_string(i + 1) + " has " +
                                    std::to_string(frame.size()) + " joint values, 6 needed");
      }
      std::copy(frame.begin(), frame.begin() + 6, packed.begin() + std::ptrdiff_t(i * 6));
    }
    // No turn is taken after the last chunk: 10000 frames make three chunks and two turns.
    if (end < count) co_await platform::nextTurn();
  }
  if (!isCurrent()) co_return std::nullopt;

  // The worker gets its own copy of the chain and the packed frames moved in; nothing is shared.
  co_return co_await platform::runInBackground(
      [chain = std::move(kinematics), data = std::move(packed)] { return projectPackedFrames(chain, data); });
}

}  // namespace core
