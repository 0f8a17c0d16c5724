#pragma once

// Render on demand for a 3D view: one SceneRenderState per viewer records whether anything
// visible changed since the last completed render. A render hook uses it like this on every tick:
//
//   if (viewer is not the view's current one) return;
//   if (the view cannot render now) { viewer.ticker()->stop(); return; }
//   run the per-frame updates (they call updateInput / invalidate);
//   state.observeCamera(camera);
//   if (state.needsRender()) co_await state.submit([&] { return viewer.render(); });
//   if (state.needsRender() || motion in progress) return;    // the ticker keeps running
//   viewer.ticker()->stop();            // the next invalidate wakes it (wakeSceneTicker)
//
// A fresh state asks for one render. Inputs are compared by value, so unchanged data asks for
// nothing. Everything runs on the UI event loop.

#include "core/models/motor_state.h"
#include "platform/scene/glb_loader.h"

#include <QCoro/QCoroTask>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace platform::scene {
class OrbitControls;
class PerspectiveCamera;
class SceneNode;
class SceneViewer;
}  // namespace platform::scene

namespace core {

// A node's local orientation (w, x, y, z) and position (x, y, z); not its world matrix, no scale.
// Compared field by field (a NaN field makes two values differ).
struct SceneTransform {
  double qw = 1, qx = 0, qy = 0, qz = 0;
  double px = 0, py = 0, pz = 0;
  bool operator==(const SceneTransform&) const = default;
};

// The positions of joints 1 to 6, none where the map has no entry.
using SceneJointAngles = std::array<std::optional<double>, 6>;

SceneTransform sceneTransform(const platform::scene::SceneNode& node);
SceneJointAngles sceneJointAngles(const JointStates& jointStates);

class SceneRenderState {
 public:
  using Render = std::function<QCoro::Task<void>()>;

  // `wake` runs synchronously on every invalidate (the view wakes its ticker there).
  explicit SceneRenderState(std::function<void()> wake);
  SceneRenderState(const SceneRenderState&) = delete;
  SceneRenderState& operator=(const SceneRenderState&) = delete;
  ~SceneRenderState();

  // Asks for one more render.
  void invalidate();

  // Stores `value` under `key` and invalidates, unless the key holds an equal value already.
  // True when the value was new. Keys are enumerators (or integers); the same number under two
  // different enumeration types names two keys. Values need ==; std::nullopt is a value too (a
  // none stored under an absent key is new).
  template <typename Key, typename Value>
    requires(std::is_enum_v<Key> || std::is_integral_v<Key>)
  bool updateInput(Key key, const Value& value) {
    const InputKey inputKey{std::type_index(typeid(Key)), static_cast<std::int64_t>(key)};
    // Per-frame updates mostly bring what is stored already: compare before copying the value.
    const InputEntry* stored = findInput(inputKey);
    if (stored != nullptr && stored->type == std::type_index(typeid(Value)) &&
        *static_cast<const Value*>(stored->value.get()) == value) {
      return false;
    }
    storeInput(inputKey, std::make_shared<const Value>(value), std::type_index(typeid(Value)));
    return true;
  }

  // Runs `render` once when a render is needed and none is running; completes when it has
  // (with its failure), or at once when nothing ran. A render that succeeds marks the generation
  // taken before it as rendered, so an invalidate during it leaves a render needed.
  QCoro::Task<void> submit(Render render);

  // Invalidates when the camera's local transform or any of its 16 projection numbers changed
  // since the last observation (always, the first time).
  void observeCamera(const platform::scene::PerspectiveCamera& camera);

  // One damping step of the orbit controls; true when the camera moved. Does not invalidate
  // (observeCamera catches the move). A remainder that did not move the camera is not applied
  // again until it changes (for example by a drag), so a stalled orbit stops.
  bool advanceOrbit(platform::scene::OrbitControls& controls);

  bool needsRender() const noexcept { return requestedGeneration_ != renderedGeneration_; }
  bool busy() const noexcept { return busy_; }
  std::int64_t requestedGeneration() const noexcept { return requestedGeneration_; }
  std::int64_t renderedGeneration() const noexcept { return renderedGeneration_; }

 private:
  struct InputKey {
    std::type_index type;
    std::int64_t value;
    bool operator==(const InputKey&) const = default;
  };
  struct InputEntry {
    InputKey key;
    std::type_index type;
    std::shared_ptr<const void> value;
  };
  const InputEntry* findInput(const InputKey& key) const;
  // Stores a value known to differ from the stored one and invalidates.
  void storeInput(InputKey key, std::shared_ptr<const void> value, std::type_index type);

  std::function<void()> wake_;
  std::int64_t requestedGeneration_ = 1;
  std::int64_t renderedGeneration_ = 0;
  bool busy_ = false;
  std::vector<InputEntry> inputs_;
  std::array<float, 16> lastProjection_{};
  std::optional<SceneTransform> lastCameraTransform_;
  // Theta, phi and pan x, y, z left after an orbit update that did not move the camera.
  std::optional<std::array<double, 5>> stalledOrbitRemainder_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Starts the viewer's frame ticker again when it is idle, with the clock restarted so the first
// delta is measured from now. Nothing when the viewer has no ticker or it runs.
void wakeSceneTicker(platform::scene::SceneViewer& viewer);

// Loads a model for a viewer that may stop being the view's current one meanwhile:
// - not current before the load: nothing is loaded;
// - a load that fails: the failure passes on while current, is dropped otherwise;
// - current after the load: `install(model)`, or StateError "模型加载失败" when `load` gave none;
// - not current after the load: the model is released (materials, textures, geometries and
//   nodes, each once) and never installed.
QCoro::Task<void> loadArmSceneModel(std::function<void(platform::scene::GltfModel)> install,
                                    std::function<bool()> isCurrent,
                                    std::function<QCoro::Task<std::optional<platform::scene::GltfModel>>()> load);

// Releases a model that was never installed: every material once (group members included, their
// lists emptied), every texture those materials hold once, every geometry once, then the roots
// (main scene and further scenes, each once), emptied and detached.
void disposeUninstalledModel(platform::scene::GltfModel& model);

// Stops the frame machinery of a viewer that is no longer current: paused, not visible, ticker
// released, per-frame callbacks cleared. Its GPU resources stay for the view's teardown.
void stopObsoleteArmScene(platform::scene::SceneViewer& viewer);

}  // namespace core
