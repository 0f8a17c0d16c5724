#pragma once

// The viewer of one 3D view: a GPU context with its texture, the scene renderer drawing into it,
// a scene and a perspective camera, a clock, a frame ticker on the process's frame scheduler,
// per-frame callbacks and a replaceable render hook, and the display widget that shows a loading
// widget until the viewer is set up and then the texture's frames.
//
// Life: setup() initialises the GPU context, makes the texture (logical size × the display's
// device pixel ratio), the rendering context and the renderer, runs the set-up callback, marks
// the viewer set up, starts the clock and the ticker and calls the set-up-complete callback.
// Every tick (while visible): the clock's delta; the per-frame callbacks with it (unless
// paused); then the render hook with scene, camera, texture and delta (or, without a hook, the
// default render: activate the texture, draw, publish the frame). A tick that comes while the
// hook's last call still runs is skipped, so the hook is never re-entered; a hook that fails is
// reported to the uncaught-error sink and called again on the next tick. dispose() stops the
// ticker and frees the renderer's GPU objects, the texture and the GPU context.
//
// On the UI event loop only. The display widget is also the input area of the view's controls.

#include "platform/async/subscription.h"
#include "platform/scene/color.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_renderer.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace platform {
class MethodChannel;
class TesselAngleTextureView;
}  // namespace platform

namespace tessel_angle {
class TesselAngle;
class TesselAngleTexture;
}  // namespace tessel_angle

namespace platform::scene {

class PerspectiveCamera;
class Scene;
class SceneViewer;

class SceneViewer {
 public:
  using SetupCallback = std::function<QCoro::Task<void>(SceneViewer&)>;
  using FrameCallback = std::function<void(double delta)>;
  using RenderHook = std::function<QCoro::Task<void>(Scene&, PerspectiveCamera&, tessel_angle::TesselAngleTexture&, double delta)>;

  struct Options {
    QSize size;  // logical, at set-up; later the texture follows the renderer's size
    bool antialias = true;
    RenderPath renderPath = RenderPath::full;
    ToneMapping toneMapping = ToneMapping::none;
    float toneMappingExposure = 1;
    Color clearColor{0, 0, 0};
    SetupCallback setup;
    std::function<void()> onSetupComplete;
    // Shown until the viewer is set up (the viewer takes it over); none: an empty widget.
    QWidget* loadingDisplay = nullptr;
    // The GPU texture channel; none: the process's in-process bridge (which then shows the
    // frames in the display).
    std::shared_ptr<platform::MethodChannel> channel;
  };

  explicit SceneViewer(Options options);
  virtual ~SceneViewer();
  SceneViewer(const SceneViewer&) = delete;
  SceneViewer& operator=(const SceneViewer&) = delete;

  // A variant may run these two through a serialising chain of its own.
  virtual QCoro::Task<void> setup();
  // Draws the scene with the camera into the texture and publishes the frame; a texture whose
  // size or pixel ratio differs from the renderer's is first remade at the renderer's.
  virtual QCoro::Task<void> render();
  // Stops the ticker, runs the release callbacks, frees the renderer's GPU objects, the scene,
  // the camera, the texture and the GPU context. Once only.
  void dispose();
  // Run by dispose (in the order added), before the GPU objects go.
  void addReleaseCallback(std::function<void()> callback) { releaseCallbacks_.push_back(std::move(callback)); }

  QWidget* display() const noexcept { return display_; }
  tessel_angle::TesselAngle& gpu() const noexcept { return *gpu_; }
  const std::shared_ptr<tessel_angle::TesselAngleTexture>& texture() const noexcept { return texture_; }
  // Null until set up and after dispose.
  SceneRenderer* renderer() const noexcept { return renderer_.get(); }
  const std::shared_ptr<Scene>& scene() const noexcept { return scene_; }
  const std::shared_ptr<PerspectiveCamera>& camera() const noexcept { return camera_; }
  void setScene(std::shared_ptr<Scene> scene) { scene_ = std::move(scene); }
  void setCamera(std::shared_ptr<PerspectiveCamera> camera) { camera_ = std::move(camera); }
  SceneClock& clock() noexcept { return clock_; }
  // Null before set-up and once released.
  FrameTicker* ticker() const noexcept { return ticker_.get(); }
  void releaseTicker() { ticker_.reset(); }
  bool mounted() const noexcept { return mounted_; }
  bool disposed() const noexcept { return disposed_; }

  void addFrameCallback(FrameCallback callback) { frameCallbacks_.push_back(std::move(callback)); }
  void clearFrameCallbacks() { frameCallbacks_.clear(); }
  // Replaces the default render; null restores it.
  void setRenderHook(RenderHook hook) { renderHook_ = std::move(hook); }
  // Per-frame callbacks are not called while paused.
  bool paused = false;
  // Ticks do nothing while not visible.
  bool visible = true;
  // Ticks whose render step ran (a test and diagnostics figure).
  std::uint64_t renderedTicks() const noexcept { return renderedTicks_; }

 private:
  void tick();
  QCoro::Task<void> runRenderStep(double delta);

  Options options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QPointer<QWidget> display_;
  QPointer<QWidget> loading_;
  QPointer<platform::TesselAngleTextureView> view_;
  std::unique_ptr<tessel_angle::TesselAngle> gpu_;
  std::shared_ptr<tessel_angle::TesselAngleTexture> texture_;
  std::unique_ptr<SceneRenderer> renderer_;
  std::shared_ptr<Scene> scene_;
  std::shared_ptr<PerspectiveCamera> camera_;
  SceneClock clock_;
  std::unique_ptr<FrameTicker> ticker_;
  std::vector<FrameCallback> frameCallbacks_;
  std::vector<std::function<void()>> releaseCallbacks_;
  RenderHook renderHook_;
  bool rendering_ = false;
  bool mounted_ = false;
  bool disposed_ = false;
  std::uint64_t renderedTicks_ = 0;
};

}  // namespace platform::scene
