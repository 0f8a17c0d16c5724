// One frame of a scene of the arm's size at 1280 × 720 on the machine's GL ES (Mesa's llvmpipe
// on a surfaceless display): six meshes of a few thousand triangles each, five lights, the
// prefiltered studio environment map, two transparent discs with data textures, 4×
// multisampling, ACES tone mapping, and the frame read back as the GPU context publishes it.
// Beside it, the floor: a clear-only frame through the same buffers and the same read-back.

#include "bench/bench_pairs.h"
#include "platform/scene/environment_map_generator.h"
#include "platform/scene/lights.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_renderer.h"
#include "platform/scene/texture.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"

#include <QGuiApplication>

#include <QCoro/QCoroTask>

#include <cmath>
#include <memory>

namespace {

using namespace platform::scene;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Rig {
  std::unique_ptr<tessel_angle::TesselAngle> angle;
  std::shared_ptr<tessel_angle::TesselAngleTexture> texture;
  std::unique_ptr<SceneRenderer> renderer;
  std::shared_ptr<Scene> arm;
  std::shared_ptr<Scene> empty;
  std::shared_ptr<PerspectiveCamera> camera;
  std::shared_ptr<CubeRenderTarget> environment;
  std::unique_ptr<tessel_angle::Uint8Array> pixels;

  void readBack() {
    auto& gl = renderer->context();
    gl.readPixels(0, 0, kWidth, kHeight, 0x1908, 0x1401, *pixels);
  }
};

std::shared_ptr<DataTexture> disc(int r, int g, int b, double power) {
  auto texels = std::make_shared<tessel_angle::Uint8Array>(128 * 128 * 4);
  auto bytes = texels->toTypedList();
  for (int i = 0; i < 128; ++i) {
    for (int j = 0; j < 128; ++j) {
      const double radius = std::min(1.0, std::hypot((i - 63.5) / 63.5, (j - 63.5) / 63.5));
      const std::size_t at = (std::size_t(i) * 128 + j) * 4;
      bytes[at] = std::uint8_t(r);
      bytes[at + 1] = std::uint8_t(g);
      bytes[at + 2] = std::uint8_t(b);
      bytes[at + 3] = std::uint8_t(std::lround(255 * std::pow(1 - radius, power)));
    }
  }
  return std::make_shared<DataTexture>(texels, 128, 128);
}

std::shared_ptr<Scene> studio() {
  auto scene = std::make_shared<Scene>();
  scene->background = Color::fromHex(0x16181C);
  auto room = std::make_shared<PbrMaterial>();
  room->color = Color::linear(0.32f, 0.34f, 0.36f);
  room->roughness = 0.85f;
  room->side = Side::back;
  auto box = std::make_shared<Mesh>(MeshGeometry::box(20, 14, 20), room);
  box->position = {0, 4.5f, 0};
  scene->add(box);
  struct Panel {
    float w, h;
    Color c;
    Vector3 p;
    Euler r;
  };
  const Panel panels[] = {
      {11, 9, {3.4f, 3.45f, 3.55f}, {0, 9.2f, 0}, {kPi / 2, 0, 0}},
      {7, 9, {4.2f, 4.05f, 3.85f}, {-8.5f, 4.8f, -5.5f}, {0, kPi / 3, 0}},
      {7, 7, {2.1f, 2.25f, 2.45f}, {6.5f, 3.8f, -7.5f}, {0, -kPi / 4, 0}},
      {6, 8, {3.2f, 3.4f, 3.7f}, {7.5f, 4.6f, 7.0f}, {0, -3 * kPi / 4, 0}},
      {18, 18, {0.16f, 0.17f, 0.19f}, {0, -2.2f, 0}, {-kPi / 2, 0, 0}},
  };
  for (const Panel& panel : panels) {
    auto material = std::make_shared<UnlitMaterial>(panel.c);
    material->side = Side::both;
    auto mesh = std::make_shared<Mesh>(MeshGeometry::plane(panel.w, panel.h), material);
    mesh->position = panel.p;
    mesh->setRotation(panel.r);
    scene->add(mesh);
  }
  return scene;
}

Rig& rig() {
  static Rig* made = [] {
    auto* r = new Rig;
    r->angle = std::make_unique<tessel_angle::TesselAngle>();
    QCoro::waitFor(r->angle->init());
    r->texture = QCoro::waitFor(r->angle->createTexture({kWidth, kHeight, 1.0, false}));
    r->angle->activateTexture(*r->texture);
    r->renderer = std::make_unique<SceneRenderer>(r->texture->getContext());
    r->renderer->toneMapping = ToneMapping::acesFilmic;
    r->renderer->toneMappingExposure = 0.98f;
    r->pixels = std::make_unique<tessel_angle::Uint8Array>(std::size_t(kWidth) * kHeight * 4);

    EnvironmentMapGenerator generator(*r->renderer);
    auto room = studio();
    r->environment = generator.fromScene(*room);
    generator.dispose();

    r->arm = std::make_shared<Scene>();
    r->arm->background = Color::fromHex(0x16191D);
    r->arm->environment = r->environment->texture;
    r->arm->environmentIntensity = 1.05f;
    // Six links up the arm, alternating housings (cylinders) and joints (spheres), each a few
    // thousand triangles, each a child of the one before.
    std::shared_ptr<SceneNode> parent = r->arm;
    for (int link = 0; link < 6; ++link) {
      auto material = std::make_shared<PbrMaterial>();
      material->color = Color::fromHex(link % 2 ? 0xD9DCE0 : 0x3A3F46);
      material->roughness = 0.45f;
      material->metalness = link % 2 ? 0.1f : 0.6f;
      auto geometry = link % 2 ? MeshGeometry::sphere(0.06f, 64, 32) : MeshGeometry::cylinder(0.05f, 0.045f, 0.2f, 64, 24);
      auto mesh = std::make_shared<Mesh>(geometry, material);
      mesh->position = link == 0 ? Vector3{0, 0.1f, 0} : Vector3{0, 0.13f, 0};
      mesh->setRotation(0.15f * link, 0.3f, 0.1f * link);
      parent->add(mesh);
      parent = mesh;
    }
    r->arm->add(std::make_shared<AmbientLight>(Color::fromHex(0xF8F9FB), 0.18f));
    r->arm->add(std::make_shared<HemisphereLight>(Color::fromHex(0xFFFFFF), Color::fromHex(0x787973), 0.65f));
    const std::pair<std::uint32_t, std::pair<float, Vector3>> directional[] = {
        {0xFFFCF8, {1.95f, {-2.2f, 3.2f, -1.8f}}}, {0xF2F6FF, {1.65f, {2, 2.2f, 1.8f}}}, {0xF5F7FA, {0.55f, {1.8f, 1.2f, -2.4f}}}};
    for (const auto& [colour, rest] : directional) {
      auto light = std::make_shared<DirectionalLight>(Color::fromHex(colour), rest.first);
      light->position = rest.second;
      r->arm->add(light);
    }
    const std::pair<std::shared_ptr<DataTexture>, std::pair<float, float>> discs[] = {
        {disc(14, 16, 20, 2.4), {0.46f, -0.0052f}}, {disc(56, 66, 76, 2.2), {2.2f, -0.0068f}}};
    for (const auto& [texture, placement] : discs) {
      auto material = std::make_shared<UnlitMaterial>();
      material->map = texture;
      material->transparent = true;
      material->opacity = 0.5f;
      material->depthWrite = false;
      auto mesh = std::make_shared<Mesh>(MeshGeometry::plane(placement.first, placement.first), material);
      mesh->position = {0, placement.second, 0};
      mesh->setRotation(-kPi / 2, 0, 0);
      r->arm->add(mesh);
    }
    r->empty = std::make_shared<Scene>();
    r->empty->background = Color::fromHex(0x16191D);
    r->camera = std::make_shared<PerspectiveCamera>(40, float(kWidth) / kHeight, 0.05f, 100);
    r->camera->position = {-0.85f, 0.72f, -0.75f};
    r->camera->lookAt({0, 0.34f, 0});
    return r;
  }();
  return *made;
}

void BM_ArmSceneFrame(benchmark::State& state) {
  Rig& r = rig();
  r.angle->activateTexture(*r.texture);
  int triangles = 0;
  for (auto _ : state) {
    r.renderer->render(*r.arm, *r.camera);
    r.readBack();
    triangles = r.renderer->info().triangles;
  }
  state.counters["triangles"] = triangles;
  state.SetLabel("1280x720, 4x MSAA, read back");
}
BENCHMARK(BM_ArmSceneFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorClearFrame(benchmark::State& state) {
  Rig& r = rig();
  r.angle->activateTexture(*r.texture);
  for (auto _ : state) {
    r.renderer->render(*r.empty, *r.camera);
    r.readBack();
  }
  state.SetLabel("clear only, same buffers and read back");
}
BENCHMARK(BM_FloorClearFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  return bench::runWithFloors(argc, argv, {{"BM_ArmSceneFrame/real_time", "BM_FloorClearFrame/real_time"}});
}
