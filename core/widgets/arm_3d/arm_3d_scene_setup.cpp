// Between a ready viewer and a model that moves with the arm: the model load and install, the
// binding of joint, tool and jaw nodes, the joint halos, posing from the live joint states, the
// gripper and the mount, and the per-frame update that feeds the scene inputs.

#include "core/widgets/arm_3d/arm_3d_view_state.h"

#include "core/assets/asset_files.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/scene/scene_render_state.h"
#include "core/widgets/arm_3d/arm_3d_view_facet.h"
#include "platform/scene/environment_map_generator.h"
#include "platform/scene/glb_loader.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/orbit_controls.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "platform/text/text_form.h"

#include <cmath>

namespace core {

using platform::scene::GlbLoader;
using platform::scene::GltfModel;
using platform::scene::Mesh;
using platform::scene::SceneNode;
using platform::scene::SceneViewer;
using platform::scene::Vector3;

namespace {

QString setupFlag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// What the stage composition depends on besides the camera and the joints.
struct CompositionInput {
  bool composeStage = false;
  bool sceneProjectionListened = false;
  std::array<double, 4> insets{};
  QVariant listenableValue;
  std::optional<std::array<double, 2>> viewportSize;
  std::optional<int> highlightedJoint;
  bool orbitInteracting = false;
  bool userFramed = false;
  // One differing field makes a new composition input, which _onFrame hands to updateInput; a new
  // setting that affects the stage must become a field here to be noticed.
  bool operator==(const CompositionInput&) const = default;
};

}  // namespace

QCoro::Task<void> Arm3DViewState::_setupScene(SceneViewer* viewer) {
  std::weak_ptr<SceneViewer> weak;
  // A viewer that is no longer the view's own leaves the weak reference empty, and the task then
  // ends at its first check.
  if (_viewer && _viewer.get() == viewer) weak = _viewer;
  return setupSceneTask(QPointer<Arm3DViewState>(this), weak);
}

QCoro::Task<void> Arm3DViewState::setupSceneTask(QPointer<Arm3DViewState> self, std::weak_ptr<SceneViewer> weakViewer) {
  // Asked again after each wait: the view may be gone, the viewer freed or the scene replaced by a
  // newer one while the task was suspended. The two references keep neither alive.
  auto isCurrent = [self, weakViewer] {
    auto viewer = weakViewer.lock();
    return self && viewer && self->_isCurrentScene(viewer.get());
  };
  if (!isCurrent()) co_return;
  const QString path = self->_modelAssetPath;
  self->_log3d(QStringLiteral("setupScene begin modelPath=") + path);
  const QString file = self->params().modelFile ? self->params().modelFile(path) : assetFilePath(path);
  self->loadedModelPaths.push_back(path);
  auto loader = std::make_shared<GlbLoader>();
  try {
    co_await loadArmSceneModel(
        [self, weakViewer, path](GltfModel model) {
          auto viewer = weakViewer.lock();
          if (self && viewer) self->install(*viewer, model.scene, path);
        },
        isCurrent,
        [loader, file]() -> QCoro::Task<std::optional<GltfModel>> {
          GltfModel model = co_await loader->load(file);
          if (!model.scene) co_return std::nullopt;
          co_return model;
        });
    if (isCurrent() && self->_modelRoot &&
        (self->params().composeStage || self->params().onSceneProjectionChanged)) {
      for (const auto& facet : self->facets) {
        co_await facet->afterModelLoaded(*self, weakViewer.lock());
        // Checked before the loop moves on, because the facet list belongs to the view, which may
        // have been destroyed during the wait.
        if (!isCurrent()) break;
      }
    }
  } catch (...) {
    // A failure of a superseded setup is dropped; it must not show as the error of the scene that
    // replaced it.
    if (isCurrent()) {
      const std::exception_ptr error = std::current_exception();
      const QString text = platform::errorText(error);
      self->_log3d(QStringLiteral("setupScene failed: ") + text, error);
      self->_setupError = error;
      self->_setupErrorText = text;
      self->scheduleBuild();
    }
  }
  loader->dispose();
}

// Runs in one go, without suspending. The order matters: the model is placed and posed before the
// camera is fitted to it, the framing yields the orbit target, and the facets' markers are in the
// scene before their controls are installed.
void Arm3DViewState::install(SceneViewer& viewer, std::shared_ptr<SceneNode> root, const QString& startedPath) {
  // 1. The configuration and its gripper.
  const DeviceConfig config = container_->read(deviceConfigProvider);
  const std::optional<GripperVisualSpec> spec = gripperVisualSpecForDeviceConfig(config);
  _log3d(QStringLiteral("gltf loaded rootChildren=%1 sceneName=%2")
             .arg(QString::number(root->children().size()), root->name));
  // 2. The theme of the view (the light set once the view is gone).
  const LumaverilThemeTokens& theme = tokens();
  // 3. The model at the origin, turned for the mount.
  _modelRoot = root;
  _modelRoot->scale = {1, 1, 1};
  _modelRoot->position = {0, 0, 0};
  // Needs _modelRoot, which is why the root is stored first; it returns at once without one.
  _applyArmMountVisualPose(config);
  viewer.scene()->add(_modelRoot);
  // 4–6. Joints, tool, jaws.
  _jointNodes.clear();
  _jointNodes = bindArmJointNodes(*_modelRoot);
  _toolNode = findArmToolNode(*_modelRoot);
  // The configuration may have changed since the load began. Jaws are looked up only when the
  // gripper configured now uses the asset that was loaded.
  if (spec && spec->assetPath == startedPath) bindGripperNodes(*spec);
  // 7. Posed as the arm stands now.
  _applyJointStatesToModel(container_->read(activeJointStatesProvider));
  _updateGripperVisual();
  _modelRoot->updateMatrixWorld(true);
  // 8. Camera.
  platform::scene::PerspectiveCamera& camera = *viewer.camera();
  // The field of view is set before the fit, which derives the camera distance from it.
  camera.fov = 38;
  camera.updateProjectionMatrix();
  // There are no orbit controls yet, hence the null; the target found here is handed to them in
  // step 15.
  const std::optional<Vector3> target = _frameCameraToModel(camera, *_modelRoot, _viewportSize, nullptr);
  // 9. Floor glow, then contact shadow.
  buildDiscs(theme);
  // 10.
  _log3d(QStringLiteral("joint scan jointCount=%1 joint6Found=%2")
             .arg(QString::number(_jointNodes.size()), setupFlag(_toolNode != nullptr)));
  // 11. Halos.
  buildHalos(theme);
  // 12–13. Frame markers, gizmo.
  for (const auto& facet : facets) facet->installMarkers(*this, viewer);
  // 14. Studio.
  _installStudioEnvironment(viewer, theme);
  _addStudioLights(viewer, theme);
  // 15. Orbit controls.
  _installOrbitControls(viewer, target);
  // 16–17. Gizmo wiring, trajectory.
  for (const auto& facet : facets) facet->installControls(*this, viewer);
  // 18. The per-frame update.
  _hasFrameCallback = true;
  _log3d(QStringLiteral("setupScene complete sceneChildren=%1 gizmo=%2")
             .arg(QString::number(viewer.scene()->children().size()), setupFlag(gizmoTargetPresent)));
}

void Arm3DViewState::bindGripperNodes(const GripperVisualSpec& spec) {
  _leftJaw = _rightJaw = nullptr;
  _leftJawRest.reset();
  _rightJawRest.reset();
  _leftJaw = findLastNodeNamed(*_modelRoot, spec.leftJawNode);
  _rightJaw = findLastNodeNamed(*_modelRoot, spec.rightJawNode);
  // The rest positions are taken from the model as loaded, before a travel is applied. Jaw
  // positions are computed from them each time, so the travel does not add up from frame to frame.
  if (_leftJaw) _leftJawRest = _leftJaw->position;
  if (_rightJaw) _rightJawRest = _rightJaw->position;
  if (_leftJaw && _rightJaw) {
    _boundGripperSpec = spec;
  } else {
    // One jaw alone is not driven: without a bound spec _updateGripperVisual returns at once.
    _boundGripperSpec.reset();
  }
  _log3d(QStringLiteral("gripper nodes left=%1 right=%2 asset=%3")
             .arg(setupFlag(_leftJaw != nullptr), setupFlag(_rightJaw != nullptr), spec.assetPath));
}

void Arm3DViewState::buildHalos(const LumaverilThemeTokens& theme) {
  _haloColor = theme.sceneAccentRgb;
  const auto colour = platform::scene::Color::fromHex(std::uint32_t(theme.sceneAccentRgb));
  _jointHalos.clear();
  for (const auto& [joint, node] : _jointNodes) {
    std::vector<std::shared_ptr<Mesh>> halos;
    // The meshes are collected before halos are added, so a halo, itself a child mesh, is not
    // taken for part of the body.
    for (Mesh* mesh : collectDirectJointMeshes(*node)) {
      auto material = std::make_shared<platform::scene::UnlitMaterial>(colour);
      // Only the faces turned away from the camera are drawn. On the slightly larger shell they
      // show as a rim around the body, where the body does not cover them.
      material->side = platform::scene::Side::back;
      material->transparent = true;
      material->opacity = 0.45f;
      material->depthWrite = false;
      // A geometry of its own lets the halo be disposed without taking the body's.
      auto halo = std::make_shared<Mesh>(mesh->geometry->clone(), material);
      halo->name = mesh->name + QStringLiteral(".halo");
      // Scaled about the mesh's own origin: a vertex 0.1 from it moves to 0.1035.
      halo->scale = {1.035f, 1.035f, 1.035f};
      halo->visible = false;
      mesh->add(halo);
      halos.push_back(std::move(halo));
    }
    if (!halos.empty()) _jointHalos.emplace_back(joint, std::move(halos));
  }
}

void Arm3DViewState::_applyJointStatesToModel(const JointStates& states) {
  for (const auto& [joint, state] : states) {
    // States without a bound node are passed over, and a joint missing from the states keeps its
    // last angle.
    if (SceneNode* node = armJointNode(_jointNodes, joint)) writeArmJointAngle(*node, joint, state.position);
  }
}

void Arm3DViewState::_updateGripperVisual() {
  if (!_boundGripperSpec) return;
  const DeviceConfig config = container_->read(deviceConfigProvider);
  const std::optional<MotorState> gripper = container_->read(activeGripperStateProvider);
  const double travel = gripperOpenFractionFromPosition(
                            config, gripper ? std::optional<double>(gripper->position) : std::nullopt) *
                        kGripperJawTravelMeters;
  // The jaws move in opposite directions along their parent's Z: with a travel of 0.02 the left
  // one sits at rest z − 0.02, the right one at rest z + 0.02.
  const Vector3 left(0, 0, -1), right(0, 0, 1);
  const std::array<double, 7> input{travel, left.x, left.y, left.z, right.x, right.y, right.z};
  if (!updateInput(ArmSceneInput::gripper, input)) return;
  if (_leftJaw && _leftJawRest) applyJawTravel(*_leftJaw, *_leftJawRest, left, travel);
  if (_rightJaw && _rightJawRest) applyJawTravel(*_rightJaw, *_rightJawRest, right, travel);
}

void Arm3DViewState::_applyArmMountVisualPose(const DeviceConfig& config) {
  if (!_modelRoot) return;
  const ArmMountVisualPose pose = armMountVisualPoseForDeviceConfig(config);
  if (!updateInput(ArmSceneInput::mount, std::array<double, 4>{0, 0, 0, pose.rotationX})) return;
  _modelRoot->position = {0, 0, 0};
  _modelRoot->setRotation(float(pose.rotationX), 0, 0);
  _modelRoot->updateMatrixWorld(true);
  // The facets are told after the matrices are up to date, so they can read world positions.
  for (const auto& facet : facets) facet->mountPoseChanged(*this);
}

void Arm3DViewState::_onFrame(double delta) {
  platform::scene::OrbitControls* orbit = _orbitControls.get();
  // 1. A gesture whose end never came.
  if (_orbitInteracting && orbit && !orbit->hasActivePointer()) {
    // Ended here as a normal end event would end it; otherwise _orbitInteracting would stay true
    // and keep telling the stage composition that a drag is under way.
    _orbitInteracting = false;
    _userFramed = true;
    orbit->resetGesture();
  }
  // 2.–3.
  _orbitMoving = orbit ? _sceneRender->advanceOrbit(*orbit) : false;
  // Recorded after the orbit step, so the movement made in this frame is compared in the same
  // frame.
  if (auto* cam = camera()) updateInput(ArmSceneInput::cameraTransform, sceneTransform(*cam));
  // 4. Joints.
  const JointStates states = container_->read(activeJointStatesProvider);
  if (updateInput(ArmSceneInput::joints, sceneJointAngles(states))) _applyJointStatesToModel(states);
  // 5.–6. VR frame marker, calibration frame.
  for (const auto& facet : facets) facet->frameInputs(*this, delta);
  // 7.
  _updateGripperVisual();
  // 8. Composition.
  const Arm3DViewParams& p = params();
  CompositionInput composition;
  composition.composeStage = p.composeStage;
  composition.sceneProjectionListened = bool(p.onSceneProjectionChanged);
  composition.insets = {p.overlayInsets.left(), p.overlayInsets.top(), p.overlayInsets.right(), p.overlayInsets.bottom()};
  if (p.compositionListenable) composition.listenableValue = p.compositionListenable->value();
  if (_viewportSize) composition.viewportSize = std::array<double, 2>{_viewportSize->width(), _viewportSize->height()};
  composition.highlightedJoint = _highlightedJoint;
  composition.orbitInteracting = _orbitInteracting;
  composition.userFramed = _userFramed;
  updateInput(ArmSceneInput::composition, composition);
  // 9. Composition and the highlighted joint's projection, when a redraw is due.
  if (renderNeeded() || _compositionSettling) {
    bool settling = false;
    // The call has to stand left of the ||: the other way round, the first facet that is still
    // settling would keep the later ones from being called.
    for (const auto& facet : facets) settling = facet->frameSettle(*this, delta) || settling;
    _compositionSettling = settling;
  }
}

}  // namespace core
