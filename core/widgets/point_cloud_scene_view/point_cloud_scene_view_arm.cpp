// What the point-cloud view draws besides the clouds: the labelled coordinate frames (rebuilt
// only when their key changes, and after every completed reload), and the translucent arm model
// that follows the live joint and gripper states and counts for the framing.

#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"

#include "core/assets/asset_files.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/scene/linux_arm_viewer.h"
#include "platform/async/detach.h"
#include "platform/scene/glb_loader.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"
#include "platform/text/text_form.h"

#include <QStringList>

namespace core {

using platform::scene::Color;
using platform::scene::GlbLoader;
using platform::scene::GltfModel;
using platform::scene::Mesh;
using platform::scene::SceneNode;
using platform::scene::Vector3;

namespace {

// The jaws slide along the same line in opposite directions. The gripper part of
// _armModelConfigKey spells out these same two axes, so a change here belongs there too.
const Vector3 kLeftJawAxis(0, 0, -1);
const Vector3 kRightJawAxis(0, 0, 1);

// The arm as a dark translucent silhouette that never hides the clouds behind it.
std::shared_ptr<platform::scene::UnlitMaterial> armMaterial() {
  // Every call returns a new material, so each mesh of the arm owns its own.
  auto material = std::make_shared<platform::scene::UnlitMaterial>(Color::fromHex(0x111827));
  material->transparent = true;
  material->opacity = 0.38f;
  material->depthWrite = false;
  material->side = platform::scene::Side::front;
  material->toneMapped = false;
  return material;
}

}  // namespace

// ---- coordinate frames ----

std::vector<SceneFrameOverlay> PointCloudSceneViewState::_effectiveOverlayFrames() const {
  return effectiveOverlayFrames(params().overlayFrames, params().fitMatrix);
}

// The scene sync calls this unforced, and a completed reload calls it forced with the size it has
// just measured. If the key changes before the scene cloud is there, the key is recorded but
// nothing is drawn; the forced call at the end of the reload then builds the frames even though
// the key is unchanged.
void PointCloudSceneViewState::_updateOverlayFrames(bool force, std::optional<double> maxDimension) {
  // 1.–2.
  if (!_viewer) return;
  const std::optional<QString> key = overlayFramesKey(_effectiveOverlayFrames());
  if (!force && key == _overlayKey) return;
  // 3.
  _disposeOverlayFrames();
  // Set after the disposal, which clears the key. The other way round, the next unforced call
  // would see a changed key and build the frames again.
  _overlayKey = key;
  _requestRedraw();
  // 4.
  if (cloud(PointCloudSource::scene).points && key) {
    // Outside a reload the size comes from the loaded clouds. Without usable bounds, 0.2 stands in
    // so that the axes still get a length.
    if (!maxDimension) {
      const std::optional<PointCloudBounds> bounds = _cloudBounds();
      maxDimension = bounds ? bounds->maxDimension : 0.2;
    }
    _applyOverlayFrames(*maxDimension);
  }
  // New frames (a fit, a grasp pose) outside a reload count for the framing: the camera frames
  // them with the clouds. (A reload frames once it has all its clouds.)
  if (!force && cloud(PointCloudSource::scene).points) _reframe();
}

void PointCloudSceneViewState::_applyOverlayFrames(double maxDimension) {
  platform::scene::Scene* target = scene();
  if (!target) return;
  const double baseAxisLength = overlayBaseAxisLength(maxDimension);
  for (const SceneFrameOverlay& frame : _effectiveOverlayFrames()) {
    std::shared_ptr<platform::scene::Group> group = buildOverlayFrame(frame, baseAxisLength);
    if (!group) continue;  // no valid matrix
    target->add(group);
    // Kept so that _disposeOverlayFrames can find and release exactly the groups that were added.
    _overlayGroups.push_back(std::move(group));
  }
}

void PointCloudSceneViewState::_disposeOverlayFrames() {
  for (const auto& group : _overlayGroups) disposeOverlayFrameGroup(*group);
  _overlayGroups.clear();
  _overlayKey.reset();
}

// ---- arm model ----

std::optional<QString> PointCloudSceneViewState::_armModelConfigKey(const DeviceConfig& config) const {
  // Without a gripper the key is the asset path alone. With one, its jaw values are appended, so a
  // new jaw travel also loads the model again: "arm.glb" with a travel of 0.04 gives
  // "arm.glb|G_L|G_R|0,0,-1|0,0,1|0.04".
  const QString assetPath = resolveArmModelAssetPath(config);
  const std::optional<GripperVisualSpec> spec = gripperVisualSpecForDeviceConfig(config);
  if (!spec) return assetPath;
  return QStringList{assetPath, QStringLiteral("G_L"), QStringLiteral("G_R"), QStringLiteral("0,0,-1"),
                     QStringLiteral("0,0,1"), QString::number(spec->jawTravel, 'g', 10)}
      .join(u'|');
}

void PointCloudSceneViewState::_syncArmModelConfiguration(const std::shared_ptr<PointCloudViewer>& host) {
  // 1.
  const DeviceConfig config = container_->read(deviceConfigProvider);
  // 2. Switched off: the model and its error go.
  if (!params().showArmModel) {
    // Forgetting the key makes a load still running fail its currency test, and makes switching
    // the arm on again start a new load.
    _armModelKey.reset();
    // The arm leaving the view reframes the content without it.
    const bool hadArm = _armModel != nullptr;
    _disposeArmModel();
    // Runs after the disposal because that clears the arm's bounds, which _reframe would otherwise
    // still include.
    if (hadArm) _reframe();
    if (_armModelError) {
      _armModelError.reset();
      scheduleBuild();
    }
    return;
  }
  // 3. One load at a time; a configuration that changed during a load is taken by the sync that
  //    follows it.
  if (_armLoadInFlight) return;
  const std::optional<QString> key = _armModelConfigKey(config);
  if (key == _armModelKey) return;
  // Recorded before the load, not after it: a load that fails is not tried again by every
  // following sync, only once the configuration changes or the arm is switched off and on.
  _armModelKey = key;
  _disposeArmModel();
  if (_armModelError) {
    _armModelError.reset();
    scheduleBuild();
  }
  platform::detach(_loadArmModel(QPointer<PointCloudSceneViewState>(this), host, resolveArmModelAssetPath(config),
                                 gripperVisualSpecForDeviceConfig(config), *key),
                   QStringLiteral("point cloud view arm model"));
}

// The coroutine can outlive the view state, so it takes a guarded pointer and tests it after each
// wait. Its shared host keeps the viewer alive until the load ends, and the other arguments are
// held by value for the same reason.
QCoro::Task<void> PointCloudSceneViewState::_loadArmModel(QPointer<PointCloudSceneViewState> self,
                                                          std::shared_ptr<PointCloudViewer> host, QString assetPath,
                                                          std::optional<GripperVisualSpec> spec, QString key) {
  if (!self) co_return;
  // 1.
  self->_armLoadInFlight = true;
  ++self->armModelLoads;
  // 2. Still the view's host, still wanted, still this configuration.
  auto isCurrent = [self, host, key] {
    // The configuration is read afresh as well as compared with the stored key, because it can
    // change before a sync has updated that key.
    return self && self->_isCurrentScene(host.get()) && self->params().showArmModel && self->_cloudInput() &&
           self->_armModelKey == key &&
           self->_armModelConfigKey(self->container().read(deviceConfigProvider)) == key;
  };
  const QString file = self->params().modelFile ? self->params().modelFile(assetPath) : assetFilePath(assetPath);
  auto loader = std::make_shared<GlbLoader>();
  try {
    // 3.
    co_await loadArmSceneModel(
        [self, host, assetPath, spec](GltfModel model) {
          if (self) self->_installArmModel(host->viewer(), model.scene, assetPath, spec);
        },
        isCurrent,
        [loader, file]() -> QCoro::Task<std::optional<GltfModel>> {
          GltfModel model = co_await loader->load(file);
          if (!model.scene) co_return std::nullopt;
          co_return model;
        });
  } catch (...) {
    // 4.
    if (isCurrent()) {
      // The rebuild puts this text in place of the scene, and the next sync stops rendering while
      // it is set.
      self->_armModelError = QStringLiteral("机械臂模型加载失败: ") + platform::errorText(std::current_exception());
      self->scheduleBuild();
    }
  }
  // 5.
  loader->dispose();
  if (!self) co_return;
  self->_armLoadInFlight = false;
  if (self->_isCurrentScene(host.get())) self->_scheduleSceneSync();
}

void PointCloudSceneViewState::_installArmModel(platform::scene::SceneViewer& viewer,
                                                std::shared_ptr<SceneNode> root, const QString& assetPath,
                                                const std::optional<GripperVisualSpec>& spec) {
  if (!root || !viewer.scene()) return;
  // 1.
  root->scale = {1, 1, 1};
  root->position = {0, 0, 0};
  // 2. Materials.
  root->traverse([](SceneNode& node) {
    if (node.kind() != platform::scene::NodeKind::mesh) return;
    auto& mesh = static_cast<Mesh&>(node);
    mesh.renderOrder = 2;
    if (!mesh.geometry) return;
    disposeMaterial(mesh.material);
    mesh.material = armMaterial();
  });
  // 3. Joints.
  _armJointNodes = bindArmJointNodes(*root);
  // 4. Jaws: bound only when the loaded model is the gripper's and has both.
  _leftJaw = _rightJaw = nullptr;
  // Jaws and rest positions of an earlier model must not survive into this one, which may have no
  // gripper.
  _leftJawRest.reset();
  _rightJawRest.reset();
  _boundGripperSpec.reset();
  if (spec && spec->assetPath == assetPath) {
    _leftJaw = findLastNodeNamed(*root, QStringLiteral("G_L"));
    _rightJaw = findLastNodeNamed(*root, QStringLiteral("G_R"));
    // Taken before the first pose, since every later pose passes this rest position on together
    // with the full travel.
    if (_leftJaw) _leftJawRest = _leftJaw->position;
    if (_rightJaw) _rightJawRest = _rightJaw->position;
    // This is what enables the gripper: while it is unset, the travel stays 0 and gripper changes
    // ask for no redraw.
    if (_leftJaw && _rightJaw) _boundGripperSpec = spec;
  }
  // 5.
  _armModel = root;
  viewer.scene()->add(root);
  // Forced, because the pose may equal the one recorded for an earlier model while these new nodes
  // have not been posed yet. It also computes the arm's bounds, which the framing below needs.
  _applyArmModelPose(true);
  // 6. The framing now includes the arm.
  _reframe();
}

// The render hook calls this on each active tick, so an unchanged pose returns before any node is
// touched.
void PointCloudSceneViewState::_applyArmModelPose(bool force) {
  // 1.
  if (!_armModel || !_sceneRender) return;
  // 2.
  const DeviceConfig config = container_->read(deviceConfigProvider);
  const JointStates joints = container_->read(activeJointStatesProvider);
  double travel = 0;
  if (_boundGripperSpec) {
    const std::optional<MotorState> gripper = container_->read(activeGripperStateProvider);
    travel = gripperJawTravelMetersFromPosition(config, gripper ? std::optional<double>(gripper->position) : std::nullopt);
  }
  // 3.
  const PointCloudArmPose pose{armMountVisualPoseForDeviceConfig(config).rotationX, sceneJointAngles(joints), travel};
  // Evaluated before the force test so that a forced pose is recorded too.
  const bool changed = _sceneRender->updateInput(PointSceneInput::armPose, pose);
  if (!changed && !force) return;
  if (force) _requestRedraw();
  // 4.
  _armModel->position = {0, 0, 0};
  _armModel->setRotation(float(pose.mountAngle), 0, 0);
  _armModel->updateMatrixWorld(true);
  // 5. Joint 1 about y, 2 about z, 3 about −z, 4 about y, 5 about z, 6 about x.
  for (const auto& [joint, state] : joints) {
    // A joint with no node in the loaded model is skipped.
    if (SceneNode* node = armJointNode(_armJointNodes, joint)) {
      writeArmJointAngle(*node, joint, state.position);
      node->updateMatrixWorld(true);
    }
  }
  // 6.
  if (_boundGripperSpec && _leftJaw && _rightJaw && _leftJawRest && _rightJawRest) {
    applyJawTravel(*_leftJaw, *_leftJawRest, kLeftJawAxis, travel);
    applyJawTravel(*_rightJaw, *_rightJawRest, kRightJawAxis, travel);
    _leftJaw->updateMatrixWorld(true);
    _rightJaw->updateMatrixWorld(true);
  }
  // 7.
  _updateArmPhysicalBounds();
}

void PointCloudSceneViewState::_updateArmPhysicalBounds() {
  if (!_armModel) {
    _armPhysicalBounds.reset();
    return;
  }
  // The boxes below are carried into the scene by each mesh's world matrix, so those matrices must
  // be current.
  _armModel->updateMatrixWorld(true);
  platform::scene::Box3 box;
  _armModel->traverseVisible([&](SceneNode& node) {
    if (node.kind() != platform::scene::NodeKind::mesh) return;
    auto& mesh = static_cast<Mesh&>(node);
    if (!mesh.geometry) return;
    // The box is in the mesh's own coordinates, so it is computed once and stays valid however the
    // arm moves.
    if (!mesh.geometry->boundingBox) mesh.geometry->computeBoundingBox();
    // Turning a box instead of the vertices is cheap but can overestimate: a unit cube turned 45°
    // about one axis counts as about 1.41 wide in two directions.
    if (!mesh.geometry->boundingBox->isEmpty()) box.unionWith(mesh.geometry->boundingBox->applyMatrix4(mesh.matrixWorld));
  });
  // With no visible geometry there are no bounds, and the framing then uses the clouds and frames
  // alone.
  _armPhysicalBounds = box.isEmpty() ? std::nullopt : std::optional<platform::scene::Box3>(box);
}

// Leaves _armModelKey alone: callers decide whether the same model may be loaded again. Calling it
// with no model installed is harmless.
void PointCloudSceneViewState::_disposeArmModel() {
  _armPhysicalBounds.reset();
  if (_armModel) {
    // Detached, then every material, texture and geometry of it released once.
    GltfModel model;
    model.scene = std::dynamic_pointer_cast<platform::scene::Group>(_armModel);
    if (model.scene) {
      disposeUninstalledModel(model);
    } else {
      _armModel->removeFromParent();
    }
    _requestRedraw();
  }
  _armModel.reset();
  // The joint and jaw nodes belong to the model just released, so they are forgotten together with
  // it.
  _armJointNodes.clear();
  _leftJaw = _rightJaw = nullptr;
  _leftJawRest.reset();
  _rightJawRest.reset();
  _boundGripperSpec.reset();
}

}  // namespace core
