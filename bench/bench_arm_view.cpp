// The live 3D arm view over a simulated arm that streams 500 state frames a second, in this
// process: the arm's link, the state listener and the providers as in the application, the view
// rendering on the machine's GL ES (llvmpipe) offscreen. Windows of equal length:
//   BM_FloorNoViewJointsMoving  the joints move at every frame, no view (link, listener,
//                               providers, simulator): the stream's own cost
//   BM_FloorFlatArmFrames       the joints move, no view; a bare GL ES 3 program of this file's
//                               own, on the same EGL set-up and size, draws the arm's meshes once
//                               each with a flat unlit shader (no multisampling) and reads the
//                               frame back through the GPU context as the view does, paced like
//                               the view's frames
//   BM_ViewIdleArmStill         the view shown, the arm still (frames keep arriving with the same
//                               joints)
//   BM_ViewJointsMoving         the view shown, the joints move at every frame
//   BM_ViewJointsMovingFullPath the same with the renderer held on its full path (a GPU's)
// The time of each is the CPU time this process used in its window (every thread, llvmpipe's
// included). Counters: the share of one core, frames rendered and, for the frame windows, the
// CPU time per frame above the stream's floor. The table at the end sets the view's CPU per
// frame beside the flat frame's, with the ratio and what 60 frames a second would cost.
//
// --size=WxH (or PALOMET_BENCH_SIZE) sets the view's size, 1280x720 by default;
// PALOMET_BENCH_SECONDS sets the window (default 5 s).

#include "bench/arm_sim_process.h"
#include "bench/arm_view_bench.h"
#include "bench/bench_pairs.h"
#include "core/assets/asset_files.h"
#include "core/models/device_config.h"
#include "core/providers/arm_state_providers.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/utils/arm_model_assets.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/glb_loader.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_renderer.h"
#include "platform/scene/scene_viewer.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"
#include "tests/support/sim_arms.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

QSize viewSize{1280, 720};

using Measurement = bench::FrameWindow;

// The floor's frames: the arm's meshes drawn flat by a program of this file's own.
class FlatArm {
 public:
  // Loads the arm's model and sets up its own GPU context and texture at the view's size.
  static QCoro::Task<std::unique_ptr<FlatArm>> make() {
    auto flat = std::unique_ptr<FlatArm>(new FlatArm);
    platform::scene::GlbLoader loader;
    const platform::scene::GltfModel model =
        co_await loader.load(core::assetFilePath(core::resolveArmModelAssetPath(core::DeviceConfig{})));
    flat->model_ = model.scene;
    co_await flat->angle_.init();
    flat->texture_ = co_await flat->angle_.createTexture({viewSize.width(), viewSize.height(), 1.0, false});
    flat->angle_.activateTexture(*flat->texture_);
    flat->setUpGl();
    co_return flat;
  }

  ~FlatArm() {
    std::vector<std::shared_ptr<tessel_angle::TesselAngleTexture>> textures{texture_};
    angle_.dispose(textures);
  }

  // One frame: clear, each mesh once, read back and publish.
  QCoro::Task<void> frame() {
    angle_.activateTexture(*texture_);
    tessel_angle::RenderingContext& gl = *context_;
    gl.viewport(0, 0, viewSize.width(), viewSize.height());
    gl.clearColor(0.09, 0.1, 0.11, 1);
    gl.clear(0x4000 | 0x100);  // colour, depth
    gl.enable(0x0B71);         // depth test
    gl.useProgram(program_);
    gl.uniform4f(colour_, 0.92, 0.93, 0.94, 1);
    for (const Draw& draw : draws_) {
      gl.uniformMatrix4fv(mvp_, false, draw.mvp);
      gl.bindVertexArray(draw.vao);
      gl.drawElements(0x0004, draw.count, 0x1405, 0);  // triangles, unsigned int
    }
    gl.bindVertexArray(std::nullopt);
    ++frames_;
    co_await angle_.updateTexture(texture_);
  }

  std::uint64_t frames() const { return frames_; }

 private:
  struct Draw {
    tessel_angle::VertexArrayObject vao;
    int count = 0;
    std::vector<double> mvp;
  };

  void setUpGl() {
    context_ = std::make_unique<tessel_angle::RenderingContext>(texture_->getContext());
    tessel_angle::RenderingContext& gl = *context_;
    const auto shader = [&](std::uint32_t type, const char* source) {
      auto s = gl.createShader(type);
      gl.shaderSource(s, QString::fromLatin1(source));
      gl.compileShader(s);
      gl.attachShader(program_, s);
      return s;
    };
    program_ = gl.createProgram();
    auto vertex = shader(0x8B31, "#version 300 es\nlayout(location = 0) in vec3 position;\nuniform mat4 mvp;\n"
                                 "void main() { gl_Position = mvp * vec4(position, 1.0); }\n");
    auto fragment = shader(0x8B30, "#version 300 es\nprecision mediump float;\nuniform vec4 colour;\n"
                                   "out vec4 fragColor;\nvoid main() { fragColor = colour; }\n");
    gl.linkProgram(program_);
    gl.deleteShader(vertex);
    gl.deleteShader(fragment);
    mvp_ = gl.getUniformLocation(program_, QStringLiteral("mvp"));
    colour_ = gl.getUniformLocation(program_, QStringLiteral("colour"));

    // The view's opening camera.
    platform::scene::PerspectiveCamera camera(38, float(viewSize.width()) / float(viewSize.height()), 0.05f, 100);
    camera.position = {-0.85f, 0.72f, -0.75f};
    camera.lookAt({0, 0.34f, 0});
    camera.updateMatrixWorld(true);
    model_->updateMatrixWorld(true);
    const platform::scene::Matrix4 viewProjection = camera.projectionMatrix() * camera.matrixWorldInverse();
    model_->traverse([&](platform::scene::SceneNode& node) {
      auto* mesh = dynamic_cast<platform::scene::Mesh*>(&node);
      if (!mesh || !mesh->geometry || !mesh->geometry->index()) return;
      const platform::scene::BufferAttribute* position = mesh->geometry->attribute(QStringLiteral("position"));
      if (!position) return;
      Draw draw;
      draw.vao = gl.createVertexArray();
      gl.bindVertexArray(draw.vao);
      auto vertices = gl.createBuffer();
      gl.bindBuffer(0x8892, vertices);
      gl.bufferData(0x8892, *position->array, 0x88E4);
      gl.vertexAttribPointer(0, 3, 0x1406, false, 0, 0);
      gl.enableVertexAttribArray(0);
      auto indices = gl.createBuffer();
      gl.bindBuffer(0x8893, indices);
      gl.bufferData(0x8893, *mesh->geometry->index(), 0x88E4);
      draw.count = int(mesh->geometry->index()->length());
      const platform::scene::Matrix4 mvp = viewProjection * mesh->matrixWorld;
      draw.mvp.assign(mvp.e.begin(), mvp.e.end());
      draws_.push_back(std::move(draw));
    });
    gl.bindVertexArray(std::nullopt);
  }

  std::shared_ptr<platform::scene::Group> model_;
  tessel_angle::TesselAngle angle_;
  std::shared_ptr<tessel_angle::TesselAngleTexture> texture_;
  std::unique_ptr<tessel_angle::RenderingContext> context_;
  tessel_angle::Program program_;
  tessel_angle::UniformLocation mvp_, colour_;
  std::vector<Draw> draws_;
  std::uint64_t frames_ = 0;
};

// The simulated arm with its link and the state listener running, and the view once made.
struct Rig {
  platform::ProviderScope scope;
  testing_support::SimArms arms;
  platform::Subscription live;
  std::unique_ptr<core::Arm3DView> view;
  std::optional<Measurement> floor;
  std::optional<double> flatMsPerFrame;
  std::optional<double> viewMsPerFrame;
  std::optional<double> viewRendersPerSecond;
  std::optional<double> idleRendersPerSecond;
  std::optional<double> fullPathMsPerFrame;
  std::optional<platform::scene::RenderPath> pathTaken;
};
Rig* rig = nullptr;

Measurement measure(arm_sim::ArmSimulator& sim, const std::function<std::uint64_t()>& frames, bool moving) {
  return bench::measureFrameWindow(sim, frames, moving);
}

// CPU milliseconds (all threads) per frame above the stream's floor.
std::optional<double> msPerFrameAboveFloor(const Measurement& m) {
  return rig->floor ? m.msPerFrameAbove(*rig->floor) : std::nullopt;
}

// The view, shown and idle (its ticker stopped), made on first use.
core::Arm3DView* readyView(benchmark::State& state) {
  if (rig->view) return rig->view.get();
  rig->view = std::make_unique<core::Arm3DView>(core::Arm3DViewParams{});
  rig->view->resize(viewSize);
  rig->view->show();
  core::Arm3DViewState& s = rig->view->state();
  if (!bench::spinUntil([&] { return s._viewer && s._viewer->mounted() && s._hasFrameCallback; }, 20s) ||
      !bench::spinUntil([&] { return !s._viewer->ticker()->isActive(); }, 10s)) {
    state.SkipWithError(("the view did not get ready: " + s.placeholderText().toStdString()).c_str());
    return nullptr;
  }
  return rig->view.get();
}

void report(benchmark::State& state, const Measurement& m) {
  state.SetIterationTime(m.cpuSeconds);
  state.counters["cpu_pct"] = m.cpuPercent;
  state.counters["renders"] = double(m.renders);
  state.counters["renders_per_s"] = m.seconds > 0 ? double(m.renders) / m.seconds : 0.0;
  if (const auto ms = msPerFrameAboveFloor(m)) state.counters["cpu_ms_per_render_above_floor"] = *ms;
}

void BM_FloorNoViewJointsMoving(benchmark::State& state) {
  for (auto _ : state) {
    const Measurement m = measure(*rig->arms.sim, {}, true);
    report(state, m);
    rig->floor = m;
  }
}
BENCHMARK(BM_FloorNoViewJointsMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FloorFlatArmFrames(benchmark::State& state) {
  std::unique_ptr<FlatArm> flat;
  try {
    flat = testing_support::runTask(FlatArm::make());
  } catch (const std::exception& error) {
    state.SkipWithError((std::string("the flat frame could not be set up: ") + error.what()).c_str());
    return;
  }
  // Paced like the view: one frame per frame interval, never two at once.
  QTimer pace;
  pace.setTimerType(Qt::PreciseTimer);
  bool busy = false;
  QObject::connect(&pace, &QTimer::timeout, [&] {
    if (busy) return;
    busy = true;
    platform::detach([&]() -> QCoro::Task<void> {
      co_await flat->frame();
      busy = false;
    });
  });
  pace.start(int(platform::scene::FrameScheduler::kFrameInterval.count()));
  for (auto _ : state) {
    const Measurement m = measure(*rig->arms.sim, [&] { return flat->frames(); }, true);
    report(state, m);
    rig->flatMsPerFrame = msPerFrameAboveFloor(m);
  }
  pace.stop();
  bench::spinUntil([&] { return !busy; });
}
BENCHMARK(BM_FloorFlatArmFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ViewIdleArmStill(benchmark::State& state) {
  core::Arm3DView* view = readyView(state);
  if (!view) return;
  for (auto _ : state) {
    const Measurement m = measure(*rig->arms.sim, [view] { return view->state().renderCount; }, false);
    report(state, m);
    rig->idleRendersPerSecond = double(m.renders) / m.seconds;
  }
}
BENCHMARK(BM_ViewIdleArmStill)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ViewJointsMoving(benchmark::State& state) {
  core::Arm3DView* view = readyView(state);
  if (!view) return;
  for (auto _ : state) {
    const Measurement m = measure(*rig->arms.sim, [view] { return view->state().renderCount; }, true);
    report(state, m);
    rig->viewMsPerFrame = msPerFrameAboveFloor(m);
    rig->viewRendersPerSecond = double(m.renders) / m.seconds;
  }
}
BENCHMARK(BM_ViewJointsMoving)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same with the renderer held on its full path (what a GPU gets), for comparison.
void BM_ViewJointsMovingFullPath(benchmark::State& state) {
  core::Arm3DView* view = readyView(state);
  if (!view) return;
  platform::scene::SceneRenderer* renderer = view->state()._viewer->renderer();
  const platform::scene::RenderPath taken = renderer->path();
  renderer->setPath(platform::scene::RenderPath::full);
  for (auto _ : state) {
    const Measurement m = measure(*rig->arms.sim, [view] { return view->state().renderCount; }, true);
    report(state, m);
    rig->fullPathMsPerFrame = msPerFrameAboveFloor(m);
  }
  renderer->setPath(taken);
  rig->pathTaken = taken;
}
BENCHMARK(BM_ViewJointsMovingFullPath)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void printFrameTable() {
  std::printf("\nview %d x %d, joints moving; CPU per frame of all threads, above the stream's floor:\n", viewSize.width(),
              viewSize.height());
  if (rig->viewMsPerFrame) {
    std::printf("  view          %7.2f ms/frame  %6.1f renders/s  (60 frames a second: %.2f cores)\n", *rig->viewMsPerFrame,
                rig->viewRendersPerSecond.value_or(0), *rig->viewMsPerFrame * 60 / 1000);
  }
  if (rig->fullPathMsPerFrame) {
    std::printf("  full path     %7.2f ms/frame  (the view's own path: %s)\n", *rig->fullPathMsPerFrame,
                rig->pathTaken == platform::scene::RenderPath::economical ? "economical" : "full");
  }
  if (rig->flatMsPerFrame) std::printf("  flat floor    %7.2f ms/frame\n", *rig->flatMsPerFrame);
  if (rig->viewMsPerFrame && rig->flatMsPerFrame && *rig->flatMsPerFrame > 0) {
    std::printf("  view / floor  %7.2fx\n", *rig->viewMsPerFrame / *rig->flatMsPerFrame);
    if (rig->fullPathMsPerFrame) std::printf("  full / floor  %7.2fx\n", *rig->fullPathMsPerFrame / *rig->flatMsPerFrame);
  }
  if (rig->idleRendersPerSecond) std::printf("  idle arm      %7.1f renders/s\n", *rig->idleRendersPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::takeSizeOption(argc, argv, viewSize)) {
    std::fprintf(stderr, "--size takes WIDTHxHEIGHT, for example --size=1280x720\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Rig theRig;
  rig = &theRig;
  if (!bench::startStreamingArm(theRig.arms, theRig.scope.container(), theRig.live)) return 1;

  const std::string floor = "BM_FloorNoViewJointsMoving/iterations:1/manual_time";
  const int status = bench::runWithFloors(argc, argv,
                                          {{"BM_FloorFlatArmFrames/iterations:1/manual_time", floor},
                                           {"BM_ViewIdleArmStill/iterations:1/manual_time", floor},
                                           {"BM_ViewJointsMoving/iterations:1/manual_time", floor},
                                           {"BM_ViewJointsMovingFullPath/iterations:1/manual_time", floor}});
  printFrameTable();
  std::printf("(500 Hz frames; time: CPU of the window; the frame ticker bounds renders to %.1f a second)\n",
              1000.0 / double(platform::scene::FrameScheduler::kFrameInterval.count()));
  theRig.view.reset();
  bench::spinUntil([] { return core::LinuxArmViewer::sharedRegistry()->producerCount() == 0; });
  theRig.arms.disposeLinks();
  rig = nullptr;
  return status;
}
