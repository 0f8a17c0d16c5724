// The environment map: faces land in GL's cube orientation, prefiltering keeps energy and widens
// with roughness, and a mirror sphere in a studio reflects what is around it (golden).

#include "platform/scene/environment_map_generator.h"
#include "platform/scene/lights.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/texture.h"
#include "tests/platform/scene/scene_gpu_support.h"

#include <gtest/gtest.h>

namespace platform::scene {
namespace {

using testing::SceneTarget;
using testing::expectMatchesGolden;
using testing::localContrast;
using testing::luminance;

constexpr int kPositiveX = 0, kNegativeX = 1, kPositiveY = 2, kNegativeY = 3, kPositiveZ = 4, kNegativeZ = 5;

// RGBA of texel (column, row) of a level's face.
std::array<float, 4> texel(const CubeTexture& cube, int level, int face, int column, int row) {
  const int size = cube.levelSize(level);
  auto values = cube.faces[std::size_t(level) * 6 + face]->toTypedList();
  const std::size_t i = (std::size_t(row) * size + column) * 4;
  return {values[i], values[i + 1], values[i + 2], values[i + 3]};
}

std::array<std::vector<float>, 6> uniformFaces(int size, float value) {
  std::array<std::vector<float>, 6> faces;
  for (auto& face : faces) {
    face.assign(std::size_t(size) * size * 4, value);
    for (std::size_t i = 3; i < face.size(); i += 4) face[i] = 1;
  }
  return faces;
}

TEST(EnvironmentMap, TexelDirectionsFollowTheCubeMapTable) {
  // Face centres point along their axes; the first texel of +x leans to +z and +y (s and t
  // grow towards −z and −y there).
  EXPECT_NEAR(EnvironmentMapGenerator::texelDirection(kPositiveX, 7, 7, 15).x, 1, 1e-6f);
  EXPECT_NEAR(EnvironmentMapGenerator::texelDirection(kNegativeY, 7, 7, 15).y, -1, 1e-6f);
  EXPECT_NEAR(EnvironmentMapGenerator::texelDirection(kNegativeZ, 7, 7, 15).z, -1, 1e-6f);
  const Vector3 corner = EnvironmentMapGenerator::texelDirection(kPositiveX, 0, 0, 16);
  EXPECT_GT(corner.z, 0);
  EXPECT_GT(corner.y, 0);
  const Vector3 topFirst = EnvironmentMapGenerator::texelDirection(kPositiveY, 0, 15, 16);
  EXPECT_LT(topFirst.x, 0);
  EXPECT_GT(topFirst.z, 0);
}

TEST(EnvironmentMap, PrefilteringKeepsAUniformSkyAndWidensWithRoughness) {
  constexpr int kSize = 16;
  auto uniform = EnvironmentMapGenerator::prefilter(uniformFaces(kSize, 0.7f), kSize, 5);
  ASSERT_EQ(uniform->levels, 5);
  for (int level = 0; level < 5; ++level) {
    for (int face = 0; face < 6; ++face) {
      EXPECT_NEAR(texel(*uniform, level, face, 0, 0)[0], 0.7f, 1e-4f) << "level " << level << " face " << face;
    }
  }
  // One bright spot in the middle of +y: the smooth levels keep it narrow, the rough ones
  // spread it to the sides; below the horizon (−y) nothing arrives.
  auto faces = uniformFaces(kSize, 0);
  for (int row = 6; row < 10; ++row) {
    for (int column = 6; column < 10; ++column) faces[kPositiveY][(row * kSize + column) * 4] = 100;
  }
  auto spot = EnvironmentMapGenerator::prefilter(faces, kSize, 5);
  const float smoothSide = texel(*spot, 1, kPositiveX, 4, 0)[0];  // +x face, near its top edge
  const float roughSide = texel(*spot, 4, kPositiveX, 0, 0)[0];
  EXPECT_GT(texel(*spot, 1, kPositiveY, 3, 3)[0], 10 * smoothSide);
  EXPECT_GT(roughSide, smoothSide);
  EXPECT_EQ(texel(*spot, 4, kNegativeY, 0, 0)[0], 0);
  EXPECT_EQ(texel(*spot, 4, kNegativeY, 0, 0)[3], 1);
}

// A room of dim walls with a bright ceiling panel and a red panel at +x.
std::shared_ptr<Scene> studio() {
  auto scene = std::make_shared<Scene>();
  scene->background = Color::fromHex(0x16181C);
  auto walls = std::make_shared<UnlitMaterial>(Color::linear(0.05f, 0.05f, 0.06f));
  walls->side = Side::back;
  scene->add(std::make_shared<Mesh>(MeshGeometry::box(20, 14, 20), walls));
  auto panel = [&](Color colour, Vector3 position, Euler rotation) {
    auto material = std::make_shared<UnlitMaterial>(colour);
    material->side = Side::both;
    auto mesh = std::make_shared<Mesh>(MeshGeometry::plane(9, 9), material);
    mesh->position = position;
    mesh->setRotation(rotation);
    scene->add(mesh);
  };
  panel(Color::linear(3.4f, 3.45f, 3.55f), {0, 6.5f, 0}, {kPi / 2, 0, 0});
  panel(Color::linear(2.5f, 0.1f, 0.05f), {9.5f, 0, 0}, {0, kPi / 2, 0});
  return scene;
}

TEST(EnvironmentMapGpu, FacesAreRenderedInTheCubeOrientation) {
  auto target = SceneTarget::make(16, 16);
  EnvironmentMapGenerator generator(*target.renderer, 16, 4);
  auto scene = studio();
  auto map = generator.fromScene(*scene);
  ASSERT_TRUE(map && map->texture);
  ASSERT_EQ(map->texture->kind(), TextureKind::dataCube);
  const auto& cube = static_cast<const CubeTexture&>(*map->texture);
  const auto up = texel(cube, 0, kPositiveY, 8, 8);
  EXPECT_NEAR(up[0], 3.4f, 0.05f) << "the ceiling is above, with its colour above 1";
  const auto right = texel(cube, 0, kPositiveX, 8, 8);
  EXPECT_NEAR(right[0], 2.5f, 0.05f);
  EXPECT_LT(right[1], 0.2f);
  const auto left = texel(cube, 0, kNegativeX, 8, 8);
  EXPECT_NEAR(left[0], 0.05f, 0.01f) << "a wall";
  const auto ahead = texel(cube, 0, kPositiveZ, 8, 8);
  EXPECT_NEAR(ahead[2], 0.06f, 0.01f);
  // The +x face's texels with s towards −z: the panel (9 m wide at x = 9.5) fills the middle.
  EXPECT_NEAR(texel(cube, 0, kPositiveX, 1, 8)[0], 0.05f, 0.01f) << "beyond the panel's edge";
  generator.dispose();
  map->dispose();
}

// A 96 x 72 output with the arm view's tone mapping, and the studio's environment map.
struct StudioRig {
  SceneTarget target = SceneTarget::make(96, 72);
  SceneRenderer& renderer = toneMapped(*target.renderer);  // before the map is made, as in the view
  EnvironmentMapGenerator generator{renderer};
  std::shared_ptr<Scene> studioScene = studio();
  std::shared_ptr<CubeRenderTarget> environment = generator.fromScene(*studioScene);
  static SceneRenderer& toneMapped(SceneRenderer& r) {
    r.toneMapping = ToneMapping::acesFilmic;
    r.toneMappingExposure = 1.08f;
    return r;
  }

  // The arm view's backdrop and environment in `scene`, with the studio's lights asked for: the
  // ambient fill, the sky, and the first `directional` of its key, fill and rim lights.
  struct Lights {
    bool ambient = false;
    bool sky = false;
    int directional = 0;
  };
  void light(Scene& scene, Lights lights) const {
    scene.background = Color::fromHex(0x16181C);
    scene.environment = environment->texture;
    scene.environmentIntensity = 1.15f;
    if (lights.ambient) scene.add(std::make_shared<AmbientLight>(Color::fromHex(0xF8F9FB), 0.18f));
    if (lights.sky) scene.add(std::make_shared<HemisphereLight>(Color::fromHex(0xFFFFFF), Color::fromHex(0x787973), 0.65f));
    const Vector3 positions[] = {{-2.2f, 3.2f, -1.8f}, {2, 2.2f, 1.8f}, {1.8f, 1.2f, -2.4f}};
    const float intensities[] = {1.95f, 1.65f, 0.55f};
    for (int i = 0; i < lights.directional; ++i) {
      auto light = std::make_shared<DirectionalLight>(Color::fromHex(0xFFFCF8), intensities[i]);
      light->position = positions[i];
      scene.add(light);
    }
  }

  // `scene` drawn by the full and the economical path, compared away from edges (multisampled on
  // the full path only): the pixels looked at, those lit (not the backdrop), those more than 8
  // levels apart in a channel, the largest and the mean difference.
  struct PathComparison {
    int away = 0;
    int lit = 0;
    int differing = 0;
    int worst = 0;
    double meanDifference = 0;
  };
  PathComparison compareThePaths(Scene& scene, PerspectiveCamera& camera) {
    renderer.setPath(RenderPath::full);
    renderer.render(scene, camera);
    const QImage full = target.frame();
    renderer.setPath(RenderPath::economical);
    renderer.render(scene, camera);
    const QImage economical = target.frame();
    PathComparison c;
    long total = 0;
    for (int y = 1; y < full.height() - 1; ++y) {
      for (int x = 1; x < full.width() - 1; ++x) {
        if (localContrast(full, x, y) > 24) continue;  // an edge
        ++c.away;
        const QColor a = full.pixelColor(x, y), b = economical.pixelColor(x, y);
        c.lit += a != full.pixelColor(0, 0) ? 1 : 0;
        const int d = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
        c.worst = std::max(c.worst, d);
        total += d;
        c.differing += d > 8 ? 1 : 0;
      }
    }
    c.meanDifference = c.away > 0 ? double(total) / c.away : 0.0;
    return c;
  }
};

// On the economical path a lit mesh with normals gathers its diffuse light (ambient, sky,
// the lights' cosines, the environment's mean radiance) per vertex: shapes like the arm's
// links, turned, mirrored, seen from inside or from behind come out as the full path lights
// them per pixel, and only front faces with normals take the per-vertex light.
TEST(EnvironmentMapGpu, TheEconomicalPathGathersDiffuseLightPerVertexAsThePixelsWouldReadIt) {
  StudioRig rig;
  PerspectiveCamera camera(40, 96.0f / 72, 0.05f, 100);
  camera.position = {0, 0.5f, 2.6f};
  camera.lookAt({0, 0, 0});
  camera.updateMatrixWorld();
  const auto shape = [](const char* name, std::shared_ptr<MeshGeometry> geometry, Side side, Vector3 scale,
                        Euler rotation) { return std::tuple{name, geometry, side, scale, rotation}; };
  const std::tuple<const char*, std::shared_ptr<MeshGeometry>, Side, Vector3, Euler> rows[] = {
      shape("a link", MeshGeometry::cylinder(0.45f, 0.45f, 1.2f, 64), Side::front, {1, 1, 1}, {0.3f, 0.4f, 0.9f}),
      shape("a mirrored link", MeshGeometry::cylinder(0.45f, 0.45f, 1.2f, 64), Side::front, {-1, 1, 1}, {0.3f, 0.4f, 0.9f}),
      shape("a turned box", MeshGeometry::box(0.9f, 0.9f, 0.9f), Side::front, {1, 1, 1}, {0.5f, 0.7f, 0}),
      shape("the inside of a tube", MeshGeometry::cylinder(0.9f, 0.9f, 1.0f, 64, 1, true), Side::back, {1, 1, 1}, {0.2f, 0, 0}),
      shape("a two-sided plane from behind", MeshGeometry::plane(1.6f, 1.6f), Side::both, {1, 1, 1}, {0.4f, 2.8f, 0}),
  };
  for (const auto& [name, geometry, side, scale, rotation] : rows) {
    Scene scene;
    rig.light(scene, {.ambient = true, .sky = true, .directional = 3});
    auto material = std::make_shared<PbrMaterial>();
    material->color = Color::fromHex(0xC7C9CC);
    material->roughness = 0.38f;
    material->metalness = 0.05f;
    material->side = side;
    auto mesh = std::make_shared<Mesh>(geometry, material);
    mesh->scale = scale;
    mesh->setRotation(rotation);
    scene.add(mesh);

    const auto [away, lit, differing, worst, meanDifference] = rig.compareThePaths(scene, camera);
    EXPECT_GT(lit, away / 6) << name << ": the shape is there";
    EXPECT_LE(differing, away * 2 / 100) << name << ": worst difference " << worst;
    EXPECT_LE(meanDifference, 1.5) << name;
  }
}

// On the economical path a material whose nearest level of the prefiltered map is in the rough
// half reads its reflection per vertex; a polished one keeps the read per pixel. Either way the
// arm's links, its caps and a sphere in the studio come out as the full path draws them, turned
// or mirrored, and the rough materials take a program of their own (the per-vertex read).
TEST(EnvironmentMapGpu, TheEconomicalPathReadsRoughReflectionsPerVertexAsThePixelsWouldReadThem) {
  StudioRig rig;
  PerspectiveCamera camera(40, 96.0f / 72, 0.05f, 100);
  camera.position = {0, 0.5f, 2.6f};
  camera.lookAt({0, 0, 0});
  camera.updateMatrixWorld();
  const struct {
    const char* name;
    Color colour;
    float roughness, metalness;
    bool perVertex;  // its reflection is read per vertex on the economical path
  } materials[] = {{"polished metal", Color::fromHex(0x9EA3A8), 0.25f, 1.0f, false},
                   {"a satin metal", Color::fromHex(0xB0B4B8), 0.5f, 1.0f, false},
                   {"the white shell", Color::fromHex(0xC7C9CC), 0.38f, 0.05f, true},
                   {"a satin plastic", Color::fromHex(0x2A6FD2), 0.5f, 0.0f, true},
                   {"a rough metal", Color::fromHex(0xB0B4B8), 0.75f, 0.9f, true},
                   {"a matte paint", Color::fromHex(0xD2602A), 1.0f, 0.0f, true}};
  const struct {
    const char* name;
    std::shared_ptr<MeshGeometry> geometry;
    Vector3 scale;
    Euler rotation;
  } shapes[] = {{"a link", MeshGeometry::cylinder(0.45f, 0.45f, 1.2f, 32), {1, 1, 1}, {0.3f, 0.4f, 0.9f}},
                {"a mirrored cap", MeshGeometry::cylinder(0.6f, 0.6f, 0.3f, 32), {-1, 1, 1}, {1.2f, 0.5f, 0.2f}},
                {"a sphere", MeshGeometry::sphere(0.6f, 32, 16), {1, 1, 1}, {0, 0, 0}}};
  for (const auto& material : materials) {
    for (const auto& shape : shapes) {
      const std::string name = std::string(material.name) + " on " + shape.name;
      Scene scene;
      rig.light(scene, {.ambient = true, .sky = true, .directional = 1});
      auto pbr = std::make_shared<PbrMaterial>();
      pbr->color = material.colour;
      pbr->roughness = material.roughness;
      pbr->metalness = material.metalness;
      auto mesh = std::make_shared<Mesh>(shape.geometry, pbr);
      mesh->scale = shape.scale;
      mesh->setRotation(shape.rotation);
      scene.add(mesh);

      const auto [away, lit, differing, worst, meanDifference] = rig.compareThePaths(scene, camera);
      EXPECT_GT(lit, away / 8) << name << ": the shape is there";
      EXPECT_LE(differing, away * 2 / 100) << name << ": worst difference " << worst;
      EXPECT_LE(meanDifference, 1.5) << name;
    }
  }

  // The per-vertex read is a program of its own: the polished materials share one on the
  // economical path, the rough ones another; on the full path they all share one.
  StudioRig fresh;
  Scene spheres;
  spheres.environment = fresh.environment->texture;
  const auto addSpheres = [&](bool perVertex) {
    for (const auto& material : materials) {
      if (material.perVertex != perVertex) continue;
      auto pbr = std::make_shared<PbrMaterial>();
      pbr->color = material.colour;
      pbr->roughness = material.roughness;
      pbr->metalness = material.metalness;
      spheres.add(std::make_shared<Mesh>(MeshGeometry::sphere(0.3f, 16, 8), pbr));
    }
  };
  const auto programsAfter = [&](RenderPath path) {
    fresh.renderer.setPath(path);
    fresh.renderer.render(spheres, camera);
    return fresh.renderer.info().programs;
  };
  addSpheres(false);
  const int full = programsAfter(RenderPath::full);
  EXPECT_EQ(programsAfter(RenderPath::economical), full + 1) << "the polished materials";
  addSpheres(true);
  EXPECT_EQ(programsAfter(RenderPath::full), full + 1) << "every material on the full path";
  EXPECT_EQ(programsAfter(RenderPath::economical), full + 2) << "the rough materials";
}

// The economical path compiles the light counts into its shaders, reads one level of the
// prefiltered map and encodes with a fitted curve: away from edges (multisampled on the full
// path only) a rough and a polished sphere in the studio come out as the full path draws them,
// whatever lights the scene has (a light lost or doubled would change every lit pixel).
TEST(EnvironmentMapGpu, TheEconomicalPathLightsTheSpheresAsTheFullPathDoes) {
  StudioRig rig;
  const struct {
    Color colour;
    float roughness, metalness, x;
  } spheres[] = {{Color::fromHex(0xD2602A), 0.9f, 0.0f, 0.55f}, {Color::fromHex(0xC8CCD2), 0.35f, 0.6f, -0.55f}};
  PerspectiveCamera camera(40, 96.0f / 72, 0.05f, 100);
  camera.position = {0, 0.4f, 3.2f};
  camera.lookAt({0, 0, 0});
  camera.updateMatrixWorld();

  const struct {
    const char* name;
    int directional;
    bool hemisphere;
  } rows[] = {{"the environment alone", 0, false}, {"one key light", 1, false}, {"the studio's three lights and the sky", 3, true}};
  for (const auto& row : rows) {
    Scene scene;
    rig.light(scene, {.sky = row.hemisphere, .directional = row.directional});
    for (const auto& s : spheres) {
      auto material = std::make_shared<PbrMaterial>();
      material->color = s.colour;
      material->roughness = s.roughness;
      material->metalness = s.metalness;
      auto sphere = std::make_shared<Mesh>(MeshGeometry::sphere(0.5f, 48, 24), material);
      sphere->position = {s.x, 0, 0};
      scene.add(sphere);
    }

    const auto [away, lit, differing, worst, meanDifference] = rig.compareThePaths(scene, camera);
    EXPECT_GT(away, 96 * 72 / 2) << row.name;
    EXPECT_GT(lit, away / 8) << row.name << ": the spheres are there";
    // A polished sphere's reflection is a little sharper or softer where its roughness falls
    // between two levels of the map; nothing else may differ.
    EXPECT_LE(differing, away * 3 / 100) << row.name << ": worst difference " << worst;
    EXPECT_LE(meanDifference, 1.5) << row.name;
  }
  rig.generator.dispose();
  rig.environment->dispose();
}

TEST(EnvironmentMapGpu, AMirrorSphereReflectsTheStudio) {
  StudioRig rig;
  auto& target = rig.target;
  auto& renderer = rig.renderer;
  auto& generator = rig.generator;
  auto& environment = rig.environment;

  Scene scene;
  scene.background = Color::fromHex(0xF3F2EE);
  scene.environment = environment->texture;
  scene.environmentIntensity = 1.15f;
  auto chrome = std::make_shared<PbrMaterial>();
  chrome->metalness = 1;
  chrome->roughness = 0.15f;
  auto sphere = std::make_shared<Mesh>(MeshGeometry::sphere(0.5f, 48, 24), chrome);
  sphere->position = {-0.55f, 0, 0};
  scene.add(sphere);
  auto satin = std::make_shared<PbrMaterial>();
  satin->color = Color::fromHex(0xD2602A);
  satin->roughness = 0.9f;
  auto matte = std::make_shared<Mesh>(MeshGeometry::sphere(0.5f, 48, 24), satin);
  matte->position = {0.55f, 0, 0};
  scene.add(matte);
  PerspectiveCamera camera(40, 96.0f / 72, 0.05f, 100);
  camera.position = {0, 0, 3.2f};
  camera.updateMatrixWorld();

  renderer.render(scene, camera);
  const QImage frame = target.frame();
  auto at = [&](Vector3 p) {
    const Vector3 ndc = camera.project(p);
    return frame.pixelColor(int((ndc.x + 1) / 2 * frame.width()), int((1 - ndc.y) / 2 * frame.height()));
  };
  // The mirror: its top edge reflects the ceiling, its right edge the red panel, its front the
  // dim wall behind the camera.
  const QColor top = at(sphere->position + Vector3(0, 0.43f, 0.25f));
  const QColor right = at(sphere->position + Vector3(0.35f, 0, 0.35f));  // reflects +x
  const QColor front = at(sphere->position + Vector3(0, 0, 0.5f));
  EXPECT_GT(luminance(top), 150);
  EXPECT_GT(right.red(), right.blue() + 80);
  EXPECT_LT(luminance(front), 90);
  // The rough sphere is lit from above by the environment's diffuse part and keeps its hue.
  const QColor matteTop = at(matte->position + Vector3(0, 0.35f, 0.35f));
  const QColor matteBottom = at(matte->position + Vector3(0, -0.35f, 0.35f));
  EXPECT_GT(luminance(matteTop), luminance(matteBottom));
  EXPECT_GT(matteTop.red(), matteTop.blue() + 40);
  expectMatchesGolden(frame, QStringLiteral("pbr_spheres_env_96x72.png"));
  generator.dispose();
  environment->dispose();
}

}  // namespace
}  // namespace platform::scene
