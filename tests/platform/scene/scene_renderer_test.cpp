// The scene renderer on llvmpipe through the GPU package: small goldens (a lit box, a coloured
// line, the ACES ramp, a transparent disc) with the facts behind them checked by value, sorted
// transparency, multisampling, the viewport, linear render targets, and GPU object release.

#include "platform/scene/edge_smoothing.h"
#include "platform/scene/lights.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/texture.h"
#include "tests/platform/scene/scene_gpu_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::scene {
namespace {

using testing::SceneTarget;
using testing::expectMatchesGolden;
using testing::localContrast;
using testing::luminance;
using testing::near;

constexpr std::uint32_t kDarkScene = 0x16191D;

// The pixel where a world point is drawn.
QPoint pixelOf(PerspectiveCamera& camera, Vector3 world, const QImage& image) {
  camera.updateMatrixWorld();
  const Vector3 ndc = camera.project(world);
  return {int((ndc.x + 1) / 2 * image.width()), int((1 - ndc.y) / 2 * image.height())};
}

// A camera at `eye` looking at the origin, aspect of the target.
std::shared_ptr<PerspectiveCamera> cameraAt(Vector3 eye, float fov, float aspect) {
  auto camera = std::make_shared<PerspectiveCamera>(fov, aspect, 0.05f, 100);
  camera->position = eye;
  camera->lookAt({0, 0, 0});
  camera->updateMatrixWorld();
  return camera;
}

// ACES filmic on linear input, then sRGB, to 8 bits (the same curve the shader uses).
int acesReference(float linear, float exposure) {
  const float v = linear * exposure / 0.6f;
  // A grey stays grey through both matrices (their rows sum to 1).
  const float a = v * (v + 0.0245786f) - 0.000090537f;
  const float b = v * (0.983729f * v + 0.4329510f) + 0.238081f;
  const float mapped = std::clamp(a / b, 0.0f, 1.0f);
  return int(std::lround(Color::linearToSrgb(mapped) * 255));
}

TEST(SceneRendererGpu, ALitBoxShowsItsFacesByTheLight) {
  auto target = SceneTarget::make(96, 72);
  auto& renderer = *target.renderer;
  renderer.toneMapping = ToneMapping::acesFilmic;
  renderer.toneMappingExposure = 0.98f;
  Scene scene;
  scene.background = Color::fromHex(kDarkScene);
  auto material = std::make_shared<PbrMaterial>();
  material->color = Color::fromHex(0x9AA3AD);
  material->roughness = 0.55f;
  material->metalness = 0.1f;
  scene.add(std::make_shared<Mesh>(MeshGeometry::box(1, 1, 1), material));
  scene.add(std::make_shared<AmbientLight>(Color::fromHex(0xF8F9FB), 0.18f));
  scene.add(std::make_shared<HemisphereLight>(Color::fromHex(0xFFFFFF), Color::fromHex(0x787973), 0.65f));
  auto key = std::make_shared<DirectionalLight>(Color::fromHex(0xFFFCF8), 2.5f);
  key->position = {3, 0.6f, 0.4f};  // mostly from +x
  scene.add(key);
  auto camera = cameraAt({2.2f, 1.6f, 2.6f}, 40, 96.0f / 72);

  renderer.render(scene, *camera);
  const QImage frame = target.frame();
  EXPECT_EQ(frame.pixelColor(1, 1), QColor(0x16, 0x19, 0x1D)) << "the background is the theme colour exactly";
  const QColor xFace = frame.pixelColor(pixelOf(*camera, {0.5f, 0, 0}, frame));
  const QColor yFace = frame.pixelColor(pixelOf(*camera, {0, 0.5f, 0}, frame));
  const QColor zFace = frame.pixelColor(pixelOf(*camera, {0, 0, 0.5f}, frame));
  EXPECT_GT(luminance(xFace), luminance(zFace) + 40) << "the face towards the light is the brightest";
  EXPECT_GT(luminance(yFace), luminance(zFace)) << "the sky side of the hemisphere light lifts the top";
  EXPECT_GT(luminance(zFace), 20) << "ambient and hemisphere light reach the unlit side";
  expectMatchesGolden(frame, QStringLiteral("lit_box_96x72.png"));
}

TEST(SceneRendererGpu, AColouredLineIsThinWhateverItsWidth) {
  auto target = SceneTarget::make(96, 64);
  Scene scene;
  scene.background = Color::fromHex(kDarkScene);
  auto geometry = std::make_shared<MeshGeometry>();
  // From the left in red, through the centre in green, up to the right in blue.
  geometry->setAttribute(QStringLiteral("position"),
                         BufferAttribute::fromValues({-0.9f, 0, 0, 0, 0, 0, 0.9f, 0.5f, 0}, 3));
  geometry->setAttribute(QStringLiteral("color"), BufferAttribute::fromValues({1, 0, 0, 0, 1, 0, 0, 0, 1}, 3));
  auto material = std::make_shared<LineMaterial>();
  material->vertexColors = true;
  material->linewidth = 25;
  material->transparent = true;
  scene.add(std::make_shared<Line>(geometry, material));
  PerspectiveCamera camera(90, 1.5f, 0.1f, 10);
  camera.position = {0, 0, 1};
  camera.updateMatrixWorld();

  target.renderer->render(scene, camera);
  const QImage frame = target.frame();
  const QPoint left = pixelOf(camera, {-0.7f, 0, 0}, frame);
  // The brightest pixel of a column near the left end is red; at the centre green.
  auto strongest = [&](int x) {
    QColor best(0, 0, 0);
    for (int y = 0; y < frame.height(); ++y) {
      if (luminance(frame.pixelColor(x, y)) > luminance(best)) best = frame.pixelColor(x, y);
    }
    return best;
  };
  const QColor red = strongest(left.x());
  EXPECT_GT(red.red(), 120);
  EXPECT_GT(red.red(), red.green() + 60);
  const QColor green = strongest(pixelOf(camera, {-0.05f, 0, 0}, frame).x());
  EXPECT_GT(green.green(), green.red() + 60);
  // One or two pixels wide: four rows away from the horizontal part is background.
  int drawnRows = 0;
  for (int y = 0; y < frame.height(); ++y) {
    drawnRows += near(frame.pixelColor(left.x(), y), QColor(0x16, 0x19, 0x1D), 4) ? 0 : 1;
  }
  EXPECT_GE(drawnRows, 1);
  EXPECT_LE(drawnRows, 3) << "a width of 25 draws a thin line, not a ribbon";
  expectMatchesGolden(frame, QStringLiteral("coloured_line_96x64.png"));
}

TEST(SceneRendererGpu, TheAcesRampFollowsTheCurveWithItsExposure) {
  const float values[] = {0, 0.02f, 0.1f, 0.18f, 0.5f, 1, 2, 4, 8, 32};
  constexpr int kColumns = 10;
  auto target = SceneTarget::make(100, 20, false);
  Scene scene;
  const float aspect = 5;
  for (int i = 0; i < kColumns; ++i) {
    const float v = values[i];
    auto quad = std::make_shared<Mesh>(MeshGeometry::plane(2 * aspect / kColumns, 2),
                                       std::make_shared<UnlitMaterial>(Color::linear(v, v, v)));
    quad->position = {-aspect + (i + 0.5f) * 2 * aspect / kColumns, 0, 0};
    scene.add(quad);
  }
  PerspectiveCamera camera(90, aspect, 0.1f, 10);
  camera.position = {0, 0, 1};
  camera.updateMatrixWorld();
  auto& renderer = *target.renderer;
  renderer.toneMapping = ToneMapping::acesFilmic;
  for (float exposure : {1.0f, 1.08f, 0.98f}) {
    renderer.toneMappingExposure = exposure;
    renderer.render(scene, camera);
    const QImage frame = target.frame();
    int previous = -1;
    for (int i = 0; i < kColumns; ++i) {
      const QColor c = frame.pixelColor(i * 10 + 5, 10);
      EXPECT_NEAR(c.red(), acesReference(values[i], exposure), 2) << "value " << values[i] << " exposure " << exposure;
      EXPECT_EQ(c.red(), c.green());
      EXPECT_GE(c.red(), previous) << "the curve never falls";
      previous = c.red();
    }
    EXPECT_LE(previous, 255);
    EXPECT_GT(previous, 240) << "bright values approach white";
    if (exposure == 1.0f) expectMatchesGolden(frame, QStringLiteral("aces_ramp_100x20.png"));
  }
  // Without tone mapping the same values are only encoded: 0.18 is sRGB 118, 2 clips to 255.
  renderer.toneMapping = ToneMapping::none;
  renderer.render(scene, camera);
  const QImage plain = target.frame();
  EXPECT_NEAR(plain.pixelColor(35, 10).red(), 118, 1);
  EXPECT_EQ(plain.pixelColor(65, 10).red(), 255);
}

// The economical path encodes sRGB with a fitted polynomial: over a fine ramp of linear values,
// dark ones on the straight part of the curve included, every column is the curve's own 8-bit
// value or one level beside it, and the ramp never falls.
TEST(SceneRendererGpu, TheEconomicalPathEncodesSrgbAsTheCurveDoes) {
  constexpr int kColumns = 64;
  auto target = SceneTarget::make(kColumns * 2, 8, false);
  auto& renderer = *target.renderer;
  renderer.setPath(RenderPath::economical);
  renderer.toneMapping = ToneMapping::none;
  Scene scene;
  std::vector<float> values;
  for (int i = 0; i < kColumns; ++i) {
    const float t = float(i) / (kColumns - 1);
    values.push_back(i < 8 ? 0.0005f * float(i) : t * t);  // the first columns below 0.0031308
  }
  const float aspect = float(kColumns) / 4;
  for (int i = 0; i < kColumns; ++i) {
    auto quad = std::make_shared<Mesh>(MeshGeometry::plane(2 * aspect / kColumns, 2),
                                       std::make_shared<UnlitMaterial>(Color::linear(values[i], values[i], values[i])));
    quad->position = {-aspect + (float(i) + 0.5f) * 2 * aspect / kColumns, 0, 0};
    scene.add(quad);
  }
  PerspectiveCamera camera(90, aspect, 0.1f, 10);
  camera.position = {0, 0, 1};
  camera.updateMatrixWorld();
  renderer.render(scene, camera);
  const QImage frame = target.frame();
  int previous = -1, exact = 0;
  for (int i = 0; i < kColumns; ++i) {
    const int shown = frame.pixelColor(i * 2 + 1, 4).red();
    const int curve = int(std::lround(Color::linearToSrgb(values[i]) * 255));
    EXPECT_NEAR(shown, curve, 1) << "linear " << values[i];
    exact += shown == curve ? 1 : 0;
    EXPECT_GE(shown, previous) << "linear " << values[i];
    previous = shown;
  }
  EXPECT_GE(exact, kColumns * 9 / 10) << "off by a level only where the curve falls between two";
  EXPECT_EQ(previous, 255);
}

// A 128 × 128 disc: opaque in the middle fifth of its radius, then fading to the rim.
std::shared_ptr<DataTexture> discTexture(int r, int g, int b) {
  constexpr int kSize = 128;
  auto texels = std::make_shared<tessel_angle::Uint8Array>(kSize * kSize * 4);
  auto bytes = texels->toTypedList();
  for (int i = 0; i < kSize; ++i) {
    for (int j = 0; j < kSize; ++j) {
      const double radius = std::clamp(std::hypot((i - 63.5) / 63.5, (j - 63.5) / 63.5), 0.0, 1.0);
      const std::size_t at = (std::size_t(i) * kSize + j) * 4;
      bytes[at] = std::uint8_t(r);
      bytes[at + 1] = std::uint8_t(g);
      bytes[at + 2] = std::uint8_t(b);
      bytes[at + 3] = std::uint8_t(std::lround(255 * std::pow(1 - std::max(0.0, radius - 0.2) / 0.8, 1.5)));
    }
  }
  return std::make_shared<DataTexture>(texels, kSize, kSize);
}

TEST(SceneRendererGpu, ATransparentDiscBlendsOverWhatIsBehindIt) {
  auto target = SceneTarget::make(96, 64);
  Scene scene;
  scene.background = Color::fromHex(kDarkScene);
  // An opaque white wall behind the disc's right side (x from 0.3).
  auto block = std::make_shared<Mesh>(MeshGeometry::plane(2, 4), std::make_shared<UnlitMaterial>(Color{1, 1, 1}));
  block->position = {1.3f, 0, -0.5f};
  scene.add(block);
  auto material = std::make_shared<UnlitMaterial>();
  material->map = discTexture(255, 64, 0);
  material->transparent = true;
  material->opacity = 0.5f;
  material->depthWrite = false;
  auto disc = std::make_shared<Mesh>(MeshGeometry::plane(1.6f, 1.6f), material);
  disc->setRotation(-kPi / 2, 0, 0);  // lying flat, seen from above at a slant
  scene.add(disc);
  auto camera = cameraAt({0, 1.6f, 1.2f}, 50, 1.5f);

  target.renderer->render(scene, *camera);
  const QImage frame = target.frame();
  // The centre: half the disc's colour over the background (alpha 1 there, times 0.5).
  const QColor centre = frame.pixelColor(pixelOf(*camera, {0, 0, 0}, frame));
  const QColor background(0x16, 0x19, 0x1D);
  EXPECT_NEAR(centre.red(), (255 + background.red()) / 2, 3);
  EXPECT_NEAR(centre.green(), (Color::linearToSrgb(64 / 255.0f) * 255 + background.green()) / 2, 4);
  // Towards the rim the disc fades into the background; over the block it tints white.
  EXPECT_TRUE(near(frame.pixelColor(pixelOf(*camera, {-0.79f, 0, 0}, frame)), background, 3));
  const QColor overBlock = frame.pixelColor(pixelOf(*camera, {0.5f, 0, 0}, frame));
  EXPECT_GT(overBlock.green(), centre.green());
  EXPECT_GT(overBlock.red(), 200);
  expectMatchesGolden(frame, QStringLiteral("transparent_disc_96x64.png"));
}

// A map of one colour whose alpha alone varies is toned once per vertex on the economical path;
// the disc must read as the full path draws it, over the background and over the wall alike.
TEST(SceneRendererGpu, TheEconomicalPathDrawsAOneColourDiscAsTheFullPathDoes) {
  auto target = SceneTarget::make(96, 64, false);  // the same edges on both paths
  auto& renderer = *target.renderer;
  renderer.toneMapping = ToneMapping::acesFilmic;
  renderer.toneMappingExposure = 1.08f;
  Scene scene;
  scene.background = Color::fromHex(kDarkScene);
  auto block = std::make_shared<Mesh>(MeshGeometry::plane(2, 4), std::make_shared<UnlitMaterial>(Color{0.7f, 0.8f, 0.9f}));
  block->position = {1.3f, 0, -0.5f};
  scene.add(block);
  auto material = std::make_shared<UnlitMaterial>(Color{0.9f, 0.6f, 1.0f});
  material->map = discTexture(200, 64, 30);
  material->transparent = true;
  material->opacity = 0.7f;
  material->depthWrite = false;
  auto disc = std::make_shared<Mesh>(MeshGeometry::plane(1.6f, 1.6f), material);
  disc->setRotation(-kPi / 2, 0, 0);
  scene.add(disc);
  auto camera = cameraAt({0, 1.6f, 1.2f}, 50, 1.5f);

  renderer.render(scene, *camera);
  const QImage full = target.frame();
  renderer.setPath(RenderPath::economical);
  renderer.render(scene, *camera);
  const QImage economical = target.frame();
  int differing = 0;
  for (int y = 0; y < full.height(); ++y) {
    for (int x = 0; x < full.width(); ++x) differing += near(full.pixelColor(x, y), economical.pixelColor(x, y), 1) ? 0 : 1;
  }
  EXPECT_EQ(differing, 0) << "the disc's colour or its fade differs between the paths";
  // The disc is there to compare: its centre is far from the background.
  EXPECT_FALSE(near(economical.pixelColor(pixelOf(*camera, {0, 0, 0}, economical)), QColor(0x16, 0x19, 0x1D), 40));
}

TEST(SceneRendererGpu, TransparencyIsDrawnBackToFrontWhateverTheTreeOrder) {
  auto target = SceneTarget::make(32, 32, false);
  Scene scene;
  scene.background = Color{0, 0, 0};
  auto quad = [&](Color c, float z) {
    auto material = std::make_shared<UnlitMaterial>(c);
    material->transparent = true;
    material->opacity = 0.5f;
    material->depthWrite = false;
    auto mesh = std::make_shared<Mesh>(MeshGeometry::plane(4, 4), material);
    mesh->position = {0, 0, z};
    scene.add(mesh);
  };
  quad({1, 0, 0}, 0);    // near, added first
  quad({0, 0, 1}, -1);   // far, added last
  PerspectiveCamera camera(60, 1, 0.1f, 10);
  camera.position = {0, 0, 2};
  target.renderer->render(scene, camera);
  const QColor c = target.frame().pixelColor(16, 16);
  // Far blue first (half over black), then near red over it.
  EXPECT_NEAR(c.red(), 128, 2);
  EXPECT_NEAR(c.blue(), 64, 2);
}

TEST(SceneRendererGpu, MultisamplingSoftensEdgesAndTheViewportLimitsDrawing) {
  auto countMixed = [](const QImage& image) {
    int mixed = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const int v = image.pixelColor(x, y).red();
        mixed += (v > 8 && v < 247) ? 1 : 0;
      }
    }
    return mixed;
  };
  Scene scene;
  scene.background = Color{0, 0, 0};
  auto box = std::make_shared<Mesh>(MeshGeometry::plane(1, 1), std::make_shared<UnlitMaterial>(Color{1, 1, 1}));
  box->setRotation(0, 0, 0.3f);  // slanted edges
  scene.add(box);
  PerspectiveCamera camera(60, 1, 0.1f, 10);
  camera.position = {0, 0, 2};

  auto smooth = SceneTarget::make(48, 48);
  smooth.renderer->render(scene, camera);
  EXPECT_GT(countMixed(smooth.frame()), 20) << "4× multisampling leaves blended edge pixels";
  auto hard = SceneTarget::make(48, 48, false);
  hard.renderer->render(scene, camera);
  EXPECT_EQ(countMixed(hard.frame()), 0) << "without it every pixel is in or out";

  // Only the left half: the plane fills the view, the right half keeps the clear colour.
  box->scale = {10, 10, 10};
  hard.renderer->setViewport(0, 0, 24, 48);
  camera.aspect = 0.5f;
  camera.updateProjectionMatrix();
  hard.renderer->render(scene, camera);
  const QImage half = hard.frame();
  EXPECT_EQ(half.pixelColor(10, 24).red(), 255);
  EXPECT_EQ(half.pixelColor(40, 24).red(), 0);
}

// On a renderer that shades on the processor (the tests run on Mesa's llvmpipe) the automatic
// path is the economical one: no multisampling, the edges around the lit objects smoothed after
// read-back, and the pixels away from edges as the full path draws them.
TEST(SceneRendererGpu, TheEconomicalPathKeepsTheLookAwayFromEdges) {
  auto target = SceneTarget::make(96, 72);
  auto& renderer = *target.renderer;
  ASSERT_TRUE(renderer.softwareRasteriser()) << "the GPU tests run on a software renderer";
  EXPECT_EQ(renderer.path(), RenderPath::full) << "the full path unless asked otherwise";
  renderer.toneMapping = ToneMapping::acesFilmic;
  Scene scene;
  scene.background = Color::fromHex(kDarkScene);
  auto material = std::make_shared<PbrMaterial>();
  material->color = Color::fromHex(0xD9DCE0);
  material->roughness = 0.4f;
  auto box = std::make_shared<Mesh>(MeshGeometry::box(1, 1, 1), material);
  box->setRotation(0.2f, 0.5f, 0.1f);
  scene.add(box);
  auto key = std::make_shared<DirectionalLight>(Color::fromHex(0xFFFCF8), 2.2f);
  key->position = {2, 3, 1};
  scene.add(key);
  scene.add(std::make_shared<HemisphereLight>(Color::fromHex(0xFFFFFF), Color::fromHex(0x787973), 0.65f));
  auto camera = cameraAt({2.2f, 1.6f, 2.6f}, 40, 96.0f / 72);

  renderer.render(scene, *camera);
  const QImage full = target.frame();
  EXPECT_TRUE(renderer.edgeSmoothingRect().isEmpty());

  renderer.setPath(RenderPath::automatic);
  EXPECT_EQ(renderer.path(), RenderPath::economical);
  renderer.render(scene, *camera);
  QImage economical = target.frame().convertToFormat(QImage::Format_RGBA8888);
  const QRect edges = renderer.edgeSmoothingRect();
  const QPoint centre = pixelOf(*camera, {0, 0, 0}, full);
  EXPECT_TRUE(edges.contains(centre)) << "the smoothed rectangle holds the lit box";
  EXPECT_FALSE(edges.contains(QPoint(1, 1)));
  smoothFrameEdges(economical, edges);
  economical = economical.convertToFormat(QImage::Format_RGB32);

  int away = 0, differing = 0;
  for (int y = 1; y < full.height() - 1; ++y) {
    for (int x = 1; x < full.width() - 1; ++x) {
      if (localContrast(full, x, y) > 24) continue;  // on an edge: multisampled there, smoothed here
      ++away;
      differing += near(full.pixelColor(x, y), economical.pixelColor(x, y), 2) ? 0 : 1;
    }
  }
  EXPECT_GT(away, full.width() * full.height() / 2);
  // (A pixel beside a soft edge may still be touched by the smoothing or the samples.)
  EXPECT_LE(differing, away / 100) << "away from edges both paths draw the same pixels";
}

TEST(SceneRendererGpu, RenderTargetsHoldLinearColoursAndTheOutputIsRestored) {
  auto target = SceneTarget::make(16, 16, false);
  auto& renderer = *target.renderer;
  renderer.toneMapping = ToneMapping::acesFilmic;
  Scene scene;
  scene.background = Color{0, 0, 0};
  scene.add(std::make_shared<Mesh>(MeshGeometry::plane(8, 8), std::make_shared<UnlitMaterial>(Color{0.5f, 0.25f, 1})));
  PerspectiveCamera camera(60, 1, 0.1f, 10);
  camera.position = {0, 0, 2};

  RenderTarget offscreen(8, 8);
  renderer.setRenderTarget(&offscreen);
  renderer.render(scene, camera);
  tessel_angle::Uint8Array texels(8 * 8 * 4);
  renderer.readRenderTargetPixels(offscreen, 0, 0, 8, 8, texels);
  EXPECT_NEAR(texels[0], 128, 1) << "linear, neither tone mapped nor encoded";
  EXPECT_NEAR(texels[1], 64, 1);
  EXPECT_EQ(texels[2], 255);

  renderer.setRenderTarget(static_cast<RenderTarget*>(nullptr));
  renderer.toneMapping = ToneMapping::none;
  renderer.render(scene, camera);
  EXPECT_NEAR(target.frame().pixelColor(8, 8).red(), 188, 1) << "the output is sRGB encoded";

  if (renderer.halfFloatTargets()) {
    RenderTarget wide(4, 4, TextureFormat::rgba16f);
    static_cast<UnlitMaterial&>(*static_cast<Mesh&>(*scene.children()[0]).material).color = Color::linear(3.4f, 0, 0);
    renderer.setRenderTarget(&wide);
    renderer.render(scene, camera);
    tessel_angle::Float32Array values(4 * 4 * 4);
    renderer.readRenderTargetPixels(wide, 0, 0, 4, 4, values);
    EXPECT_NEAR(values[0], 3.4, 0.01) << "half-float targets keep colours above 1";
    renderer.setRenderTarget(static_cast<RenderTarget*>(nullptr));
  }
}

TEST(SceneRendererGpu, GpuObjectsGoWithTheirResourcesAndRelease) {
  auto target = SceneTarget::make(16, 16);
  auto& renderer = *target.renderer;
  Scene scene;
  auto texture = discTexture(255, 255, 255);
  auto material = std::make_shared<UnlitMaterial>();
  material->map = texture;
  auto first = std::make_shared<Mesh>(MeshGeometry::box(1, 1, 1), material);
  auto second = std::make_shared<Mesh>(MeshGeometry::sphere(0.5f), std::make_shared<PbrMaterial>());
  scene.add(first);
  scene.add(second);
  PerspectiveCamera camera(60, 1, 0.1f, 10);
  camera.position = {0, 0, 3};
  renderer.render(scene, camera);
  EXPECT_EQ(renderer.info().geometries, 2);
  EXPECT_EQ(renderer.info().textures, 1);
  EXPECT_EQ(renderer.info().programs, 2);
  EXPECT_EQ(renderer.info().drawCalls, 2);

  // A geometry that is gone is freed at the next render; a disposed texture is uploaded again.
  second->removeFromParent();
  second.reset();
  texture->dispose();
  renderer.render(scene, camera);
  EXPECT_EQ(renderer.info().geometries, 1);
  EXPECT_EQ(renderer.info().textures, 1);
  const QImage before = target.frame();

  renderer.release();
  EXPECT_EQ(renderer.info().geometries, 0);
  EXPECT_EQ(renderer.info().programs, 0);
  EXPECT_EQ(renderer.info().textures, 0);
  renderer.render(scene, camera);
  EXPECT_EQ(target.frame(), before) << "it renders again after a release";
}

TEST(SceneRendererGpu, PrepareBuildsWhatTheNextRenderUsesAndDrawsNothing) {
  auto target = SceneTarget::make(64, 48);
  auto& renderer = *target.renderer;
  renderer.toneMapping = ToneMapping::acesFilmic;
  Scene scene;
  scene.add(std::make_shared<AmbientLight>(Color(1, 1, 1), 0.4f));
  scene.add(std::make_shared<DirectionalLight>(Color(1, 1, 1), 1.5f));
  scene.add(std::make_shared<Mesh>(MeshGeometry::box(1, 1, 1), std::make_shared<PbrMaterial>()));
  auto line = std::make_shared<MeshGeometry>();
  line->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues({-1, 0, 0, 1, 0, 0}, 3));
  scene.add(std::make_shared<Line>(line, std::make_shared<LineMaterial>()));
  auto cloud = std::make_shared<MeshGeometry>();
  cloud->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues({0, 0.8f, 0, 0.2f, 0.8f, 0}, 3));
  cloud->setAttribute(QStringLiteral("color"), BufferAttribute::fromValues({1, 0, 0, 0, 1, 0}, 3));
  auto coloured = std::make_shared<PointsMaterial>();
  coloured->vertexColors = true;
  auto see = std::make_shared<PointsMaterial>();
  see->transparent = true;
  see->opacity = 0.5f;
  scene.add(std::make_shared<Points>(cloud, coloured));
  scene.add(std::make_shared<Points>(cloud, see));
  auto camera = cameraAt({2, 1.5f, 2.5f}, 45, 64.0f / 48);
  for (const RenderPath path : {RenderPath::full, RenderPath::economical}) {
    renderer.release();
    renderer.setPath(path);
    renderer.takeOutputChange();
    renderer.prepare(scene, *camera);
    const SceneRenderer::Info prepared = renderer.info();
    EXPECT_EQ(prepared.geometries, 3) << int(path);
    EXPECT_GE(prepared.programs, 4) << int(path) << ": lit mesh, line, coloured and plain points";
    EXPECT_EQ(renderer.takeOutputChange(), QRect()) << int(path) << ": nothing drawn";
    renderer.render(scene, *camera);
    EXPECT_EQ(renderer.info().drawCalls, 4) << int(path);
    EXPECT_EQ(renderer.info().programs, prepared.programs) << int(path) << ": the render built no program";
    EXPECT_EQ(renderer.info().geometries, prepared.geometries) << int(path);
  }
}

TEST(SceneRendererGpu, AMaterialGroupDrawsEachFaceWithItsMember) {
  auto target = SceneTarget::make(32, 32, false);
  Scene scene;
  std::vector<std::shared_ptr<Material>> members;
  for (int i = 0; i < 6; ++i) members.push_back(std::make_shared<UnlitMaterial>(Color{0, 0, 0}));
  static_cast<UnlitMaterial&>(*members[4]).color = Color{0, 1, 0};  // +z
  scene.add(std::make_shared<Mesh>(MeshGeometry::box(1, 1, 1), std::make_shared<MaterialGroup>(members)));
  PerspectiveCamera camera(60, 1, 0.1f, 10);
  camera.position = {0, 0, 3};
  target.renderer->render(scene, camera);
  EXPECT_EQ(target.frame().pixelColor(16, 16), QColor(0, 255, 0));
  EXPECT_EQ(target.renderer->info().drawCalls, 6);
}

}  // namespace
}  // namespace platform::scene
