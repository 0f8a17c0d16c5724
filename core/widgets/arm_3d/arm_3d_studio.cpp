/*
 * Builds the lighting, floor discs, reflections and camera framing of the 3D view. The free
 * functions compute results: disc textures with trimmed geometry, a reflection map rendered from a
 * temporary room, and a camera pose fitted to the model's points. The Arm3DViewState methods
 * install these, keep the handles and adjust them in place when the theme changes. One
 * StudioLightSet per theme feeds lights, discs, exposure and reflection strength. _darkStudio is
 * empty until the lights exist, and _syncSceneTheme leaves the light set alone while it is.
 * _disposeStudioResources frees the scene's resources but keeps the generator for the next scene.
 */
#include "core/widgets/arm_3d/arm_3d_studio.h"

#include "core/services/app/app_log_service.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/scene/environment_map_generator.h"
#include "platform/scene/lights.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/orbit_controls.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_renderer.h"
#include "platform/scene/scene_viewer.h"
#include "platform/scene/texture.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core {

using namespace platform::scene;

namespace {

constexpr int kDiscSize = 128;
constexpr float kPi = std::numbers::pi_v<float>;

// The centre lies between texels 63 and 64, so the disc is symmetric. Texel (63, 63) gives about
// 0.011; a corner gives 1.41 and is clamped to 1. The clamp matters because the alpha curves raise
// 1 − r to a fractional power, which is NaN for a negative base.
double discRadius(int i, int j) {
  const double u = (i - 63.5) / 63.5, v = (j - 63.5) / 63.5;
  return std::clamp(std::sqrt(u * u + v * v), 0.0, 1.0);
}

// RGBA bytes, row by row. The colour is the same in transparent texels too, so linear filtering at
// the rim blends alpha without pulling in another colour.
std::vector<std::uint8_t> discTexels(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                     const std::function<double(double)>& alpha) {
  std::vector<std::uint8_t> texels(std::size_t(kDiscSize) * kDiscSize * 4);
  for (int i = 0; i < kDiscSize; ++i) {
    for (int j = 0; j < kDiscSize; ++j) {
      const std::size_t at = (std::size_t(i) * kDiscSize + j) * 4;
      texels[at] = r;
      texels[at + 1] = g;
      texels[at + 2] = b;
      texels[at + 3] = std::uint8_t(std::round(255.0 * alpha(discRadius(i, j))));
    }
  }
  return texels;
}

}  // namespace

// Fits a 32-sided polygon round the visible part of the disc instead of using the full square, so
// most of the transparent margin is not drawn. Expects kDiscSize × kDiscSize RGBA texels.
std::shared_ptr<MeshGeometry> studioDiscGeometry(const std::vector<std::uint8_t>& texels, float size) {
  // The furthest reach of a texel with any alpha from the texture's centre, in texture
  // coordinates, grown by the texel diagonal that linear filtering spreads it over.
  const float texel = 1.0f / kDiscSize;
  float reach = 0;
  for (int i = 0; i < kDiscSize; ++i) {
    for (int j = 0; j < kDiscSize; ++j) {
      if (texels[(std::size_t(i) * kDiscSize + j) * 4 + 3] == 0) continue;
      reach = std::max(reach, std::hypot((float(j) + 0.5f) * texel - 0.5f, (float(i) + 0.5f) * texel - 0.5f));
    }
  }
  reach += texel * std::sqrt(2.0f);
  constexpr int kSides = 32;
  // A polygon's sides run closer to the centre than its corners, so the corners are pushed out: a
  // reach of 0.45 needs corners at about 0.4522.
  const float corner = reach / std::cos(kPi / kSides);  // the polygon holds the circle of `reach`
  // At half the texture or more the polygon would leave the 0..1 texture range, and the full
  // square is used instead.
  if (corner >= 0.5f) return MeshGeometry::plane(size, size);
  // A fan around the centre, in the plane's own XY layout and texture coordinates.
  std::vector<float> positions{0, 0, 0}, normals{0, 0, 1}, uvs{0.5f, 0.5f};
  for (int k = 0; k < kSides; ++k) {
    const float angle = 2 * kPi * float(k) / kSides;
    const float u = corner * std::cos(angle), v = corner * std::sin(angle);
    // Position and texture coordinate use the same offset, one scaled by the size, so the image
    // lies where it would on the full plane.
    positions.insert(positions.end(), {u * size, v * size, 0});
    normals.insert(normals.end(), {0, 0, 1});
    uvs.insert(uvs.end(), {0.5f + u, 0.5f + v});
  }
  std::vector<std::uint32_t> indices;
  for (int k = 0; k < kSides; ++k) {
    // Counter-clockwise seen from +Z, matching the normals. The modulo closes the fan: the last
    // triangle is 0, 32, 1.
    indices.insert(indices.end(), {0u, std::uint32_t(1 + k), std::uint32_t(1 + (k + 1) % kSides)});
  }
  auto geometry = std::make_shared<MeshGeometry>();
  geometry->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues(positions, 3));
  geometry->setAttribute(QStringLiteral("normal"), BufferAttribute::fromValues(normals, 3));
  geometry->setAttribute(QStringLiteral("uv"), BufferAttribute::fromValues(uvs, 2));
  geometry->setIndex(indices);
  geometry->computeBoundingBox();
  geometry->computeBoundingSphere();
  return geometry;
}

namespace {

// The texture goes back through the reference because its owner must dispose it separately;
// disposeMesh frees geometry and material but makes no call on the map.
std::shared_ptr<Mesh> buildDisc(const std::vector<std::uint8_t>& texels, float size, float height, float opacity,
                                std::shared_ptr<DataTexture>& texture) {
  auto data = std::make_shared<tessel_angle::Uint8Array>(texels.size());
  std::copy(texels.begin(), texels.end(), data->toTypedList().begin());
  texture = std::make_shared<DataTexture>(std::move(data), kDiscSize, kDiscSize);
  texture->wrapS = texture->wrapT = TextureWrap::clampToEdge;
  texture->minFilter = texture->magFilter = TextureFilter::linear;
  auto material = std::make_shared<UnlitMaterial>();
  material->map = texture;
  material->transparent = true;
  material->depthWrite = false;
  material->opacity = opacity;
  auto disc = std::make_shared<Mesh>(studioDiscGeometry(texels, size), material);
  // A quarter turn about X lays the plane flat, its +Z face upwards.
  disc->setRotation(-kPi / 2, 0, 0);
  disc->position = {0, height, 0};
  return disc;
}

void disposeMesh(const std::shared_ptr<Mesh>& mesh) {
  if (!mesh) return;
  if (mesh->geometry) mesh->geometry->dispose();
  if (mesh->material) mesh->material->dispose();
  mesh->removeFromParent();
}

// With lower above upper the upper bound wins, a case that std::clamp leaves undefined: value 50,
// lower 120 and upper 80 give 80.
template <typename T>
T clampUpperWins(T value, T lower, T upper) {
  return std::min(std::max(value, lower), upper);
}

QString fixed3(double value) { return QString::number(value, 'f', 3); }
QString vector3Text(Vector3 v) { return fixed3(v.x) + "," + fixed3(v.y) + "," + fixed3(v.z); }

void setOpacity(const std::shared_ptr<Mesh>& mesh, float opacity) {
  if (mesh && mesh->material) mesh->material->opacity = opacity;
}

}  // namespace

const StudioLightSet& studioLightSet(bool dark) {
  static const StudioLightSet darkSet{1.05f, 0.98f, 0.18f, 0.65f, 1.95f, 1.65f, 0.55f, 0.52f, 0.42f, true};
  static const StudioLightSet lightSet{1.15f, 1.08f, 0.3f, 0.95f, 2.15f, 1.35f, 0.78f, 0.24f, 0.0f, false};
  return dark ? darkSet : lightSet;
}

std::vector<std::uint8_t> contactShadowTexels() {
  // A narrow bell for the dark core plus a wide tail that reaches zero at the rim: 1 at the
  // centre, about 0.11 halfway out.
  return discTexels(14, 16, 20, [](double r) {
    return std::clamp(0.65 * std::exp(-11 * r * r) + 0.35 * std::pow(1 - r, 2.4), 0.0, 1.0);
  });
}

std::vector<std::uint8_t> floorGlowTexels() {
  return discTexels(56, 66, 76, [](double r) { return std::pow(1 - r, 2.2); });
}

std::shared_ptr<Mesh> buildContactShadowDisc(bool dark, std::shared_ptr<DataTexture>& texture) {
  // Set 0.0016 above the floor glow, so the two flat discs do not share a plane and flicker.
  auto disc = buildDisc(contactShadowTexels(), 0.46f, -0.0052f, studioLightSet(dark).contactShadowOpacity, texture);
  disc->name = QStringLiteral("studio.contact-shadow");
  return disc;
}

std::shared_ptr<Mesh> buildStudioFloorGlowDisc(bool dark, std::shared_ptr<DataTexture>& texture) {
  const StudioLightSet& set = studioLightSet(dark);
  auto disc = buildDisc(floorGlowTexels(), 2.2f, -0.0068f, set.floorGlowOpacity, texture);
  disc->name = QStringLiteral("studio.floor-glow");
  // The light theme hides the glow but still builds it, so that applyStudioLightSet can show it
  // after a theme change.
  disc->visible = set.floorGlowVisible;
  return disc;
}

// Renders a closed room with bright panels into the reflection map. The caller takes over the
// returned target and must dispose it; the room's own geometry and materials are freed here on
// success and on failure.
std::shared_ptr<CubeRenderTarget> renderStudioEnvironment(EnvironmentMapGenerator& generator) {
  Scene room;
  room.background = Color::fromHex(0x16181C);
  std::vector<std::shared_ptr<Mesh>> meshes;
  auto walls = std::make_shared<PbrMaterial>();
  walls->color = Color::linear(0.32f, 0.34f, 0.36f);
  walls->roughness = 0.85f;
  walls->metalness = 0;
  walls->side = Side::back;
  auto box = std::make_shared<Mesh>(MeshGeometry::box(20, 14, 20), walls);
  box->position = {0, 4.5f, 0};
  meshes.push_back(box);
  struct Panel {
    float width, height;
    Color colour;
    Vector3 position;
    Euler rotation;
  };
  const Panel panels[] = {
      {11, 9, Color::linear(3.4f, 3.45f, 3.55f), {0, 9.2f, 0}, {kPi / 2, 0, 0}},
      {7, 9, Color::linear(4.2f, 4.05f, 3.85f), {-8.5f, 4.8f, -5.5f}, {0, kPi / 3, 0}},
      {7, 7, Color::linear(2.1f, 2.25f, 2.45f), {6.5f, 3.8f, -7.5f}, {0, -kPi / 4, 0}},
      {6, 8, Color::linear(3.2f, 3.4f, 3.7f), {7.5f, 4.6f, 7.0f}, {0, -3 * kPi / 4, 0}},
      {18, 18, Color::linear(0.16f, 0.17f, 0.19f), {0, -2.2f, 0}, {-kPi / 2, 0, 0}},
  };
  for (const Panel& panel : panels) {
    auto material = std::make_shared<UnlitMaterial>(panel.colour);
    material->side = Side::both;
    material->toneMapped = false;
    auto mesh = std::make_shared<Mesh>(MeshGeometry::plane(panel.width, panel.height), material);
    mesh->position = panel.position;
    mesh->setRotation(panel.rotation);
    meshes.push_back(mesh);
  }
  for (const auto& mesh : meshes) room.add(mesh);
  auto release = [&] {
    for (const auto& mesh : meshes) {
      mesh->geometry->dispose();
      mesh->material->dispose();
    }
    room.clear();
  };
  try {
    auto target = generator.fromScene(room);
    release();
    return target;
  } catch (...) {
    release();
    throw;
  }
}

// Appends world-space points, so the caller must have updated the world matrices. points and box
// are added to, not cleared.
void collectPhysicalMeshCorners(SceneNode& root, const std::function<bool(const SceneNode&)>& excluded,
                                std::vector<Vector3>& points, Box3& box) {
  std::function<void(SceneNode&)> visit = [&](SceneNode& node) {
    // A hidden or excluded node drops its whole subtree, which is how a marker group is left out
    // with its children.
    if (!node.visible || (excluded && excluded(node))) return;
    if (node.kind() == NodeKind::mesh) {
      auto& mesh = static_cast<Mesh&>(node);
      if (mesh.geometry) {
        auto add = [&](Vector3 local) {
          const Vector3 world = local.applyMatrix4(mesh.matrixWorld);
          points.push_back(world);
          box.expandByPoint(world);
        };
        const BufferAttribute* position = mesh.geometry->attribute(QStringLiteral("position"));
        const int n = position ? position->count() : 0;
        if (n > 0) {
          // Thins large meshes: 1000 vertices give a step of 3 and 334 points, while fewer than
          // 640 are all taken. The box holds the sampled points, so it may be slightly smaller
          // than the mesh.
          const int k = std::max(1, n / 320);
          for (int i = 0; i < n; i += k) add(position->vector3(i));
        } else {
          if (!mesh.geometry->boundingBox) mesh.geometry->computeBoundingBox();
          if (mesh.geometry->boundingBox && !mesh.geometry->boundingBox->isEmpty()) {
            for (Vector3 corner : mesh.geometry->boundingBox->corners()) add(corner);
          }
        }
      }
    }
    for (const auto& child : node.children()) visit(*child);
  };
  visit(root);
}

// Gives centre and half extents of the free area between the panels in −1..1 view coordinates. At
// 1000 × 800 with insets of 200 left and 300 right, the area runs from 200 to 700 px; less the 6
// px margin that is −0.588 to 0.388, so the centre is −0.1 and the half width 0.488.
FramingArea framingArea(double width, double height, QMarginsF insets) {
  const double W = width, H = height;
  // Left and top insets stop at 45 % of the view, and at least 100 px remain beside them unless
  // the view itself ends sooner.
  const double left = clampUpperWins(insets.left(), 0.0, 0.45 * W);
  const double right = clampUpperWins(W - insets.right(), left + 100, W);
  const double top = clampUpperWins(insets.top(), 0.0, 0.45 * H);
  const double bottom = clampUpperWins(H - insets.bottom(), top + 100, H);
  const double mx = 0.012 * (right - left), my = 0.012 * (bottom - top);
  const double xl = 2 * (left + mx) / W - 1, xr = 2 * (right - mx) / W - 1;
  const double yt = 1 - 2 * (top + my) / H, yb = 1 - 2 * (bottom - my) / H;
  return {(xl + xr) / 2, (yt + yb) / 2, std::max((xr - xl) / 2, 0.1), std::max((yt - yb) / 2, 0.1)};
}

// Estimates distance and target from the spans of the points, then corrects both by projecting the
// points and measuring where they land. Returns nothing, with the camera untouched, when the model
// has no bounds.
std::optional<ArmCameraFraming> frameArmCameraToModel(PerspectiveCamera& camera, SceneNode& root,
                                                      std::optional<QSizeF> size, QMarginsF insets,
                                                      OrbitControls* orbit,
                                                      const std::function<bool(const SceneNode&)>& excluded) {
  root.updateMatrixWorld(true);
  std::vector<Vector3> points;
  Box3 box;
  collectPhysicalMeshCorners(root, excluded, points, box);
  if (points.empty() || box.isEmpty()) {
    box = worldBoundingBox(root);
    if (box.isEmpty()) return std::nullopt;
    const auto corners = box.corners();
    points.assign(corners.begin(), corners.end());
  }
  // A size that is absent or no more than 50 px falls back per axis, so the fit also works before
  // the first layout.
  const double W = size && size->width() > 50 ? size->width() : 1376;
  const double H = size && size->height() > 50 ? size->height() : 768;
  const FramingArea area = framingArea(W, H, insets);

  const double e = 10 * std::numbers::pi / 180, a = 24 * std::numbers::pi / 180;
  // d points from the target to the camera, 10° up and 24° round from −Z. R and U are the camera's
  // right and up, perpendicular to it, so offsets on screen can be written as moves along R and U.
  const Vector3 d(float(-std::sin(a) * std::cos(e)), float(std::sin(e)), float(-std::cos(a) * std::cos(e)));
  const Vector3 R(float(-std::cos(a)), 0, float(std::sin(a)));
  const Vector3 U(float(std::sin(a) * std::sin(e)), float(std::cos(e)), float(std::cos(a) * std::sin(e)));
  const Vector3 F = -d;
  // Half the field of view: dividing by 360 both halves the angle and turns degrees into radians.
  // At 38° t is tan 19°, about 0.344.
  const double t = std::tan(double(camera.fov) * std::numbers::pi / 360), tx = double(camera.aspect) * t;

  const Vector3 C = box.center();
  auto extent = [&](Vector3 axis) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (Vector3 p : points) {
      const double v = (p - C).dot(axis);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    return hi - lo;
  };
  const double spanX = std::max(extent(R), 0.15), spanY = std::max(extent(U), 0.15);
  const double depth = std::max(extent(F), 0.1);
  // The distance at which the span that needs more room fills its area, plus half the depth
  // because nearer parts look larger.
  double D = std::max(std::max((spanX / 2) / std::max(area.hx * tx, 1e-4), (spanY / 2) / std::max(area.hy * t, 1e-4)) +
                          depth / 2,
                      0.45);
  // The target moves against the area's offset: with the free area left of the centre the camera
  // aims further right, and the arm appears on the left.
  Vector3 T = C - R * float(area.cx * D * tx) - U * float(area.cy * D * t);

  auto place = [&] {
    camera.near = float(std::max(D / 100, 0.01));
    camera.far = float(std::max(20 * D, 100.0));
    camera.position = T + d * float(D);
    camera.lookAt(T);
    camera.updateMatrixWorld(true);
    camera.updateProjectionMatrix();
  };
  for (int pass = 0; pass < 6; ++pass) {
    place();
    double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin;
    for (Vector3 p : points) {
      const Vector3 ndc = camera.project(p);
      xmin = std::min(xmin, double(ndc.x));
      xmax = std::max(xmax, double(ndc.x));
      ymin = std::min(ymin, double(ndc.y));
      ymax = std::max(ymax, double(ndc.y));
    }
    // Q is the size on screen over the size wanted: 1.2 means 20 % too large, and D grows by that
    // factor. Each pass limits the factor to 0.75..1.45, so one poor estimate cannot throw the
    // camera far off.
    const double Q = std::max(std::max((xmax - xmin) / 2, 1e-4) / area.hx, std::max((ymax - ymin) / 2, 1e-4) / area.hy);
    const double ox = (xmin + xmax) / 2 - area.cx, oy = (ymin + ymax) / 2 - area.cy;
    T += R * float(ox * D * tx) + U * float(oy * D * t);
    if (std::abs(Q - 1) < 0.01 && std::abs(ox) < 0.005 && std::abs(oy) < 0.005) break;
    D = std::max(D * std::clamp(Q, 0.75, 1.45), 0.45);
  }
  // The loop changes T, and mostly D, after its last place(), so the camera has to be set once
  // more.
  place();
  if (orbit) {
    orbit->target = T;
    orbit->update();
  }
  return ArmCameraFraming{T, D, box, QSizeF(W, H)};
}

// ---- the view state's studio ----

void Arm3DViewState::_installStudioEnvironment(SceneViewer& viewer, const LumaverilThemeTokens& tokens) {
  SceneRenderer* renderer = viewer.renderer();
  if (!renderer) return;
  if (!_environmentGenerator || _environmentRenderer != renderer) {
    if (_environmentGenerator) _environmentGenerator->dispose();
    _environmentGenerator = std::make_unique<EnvironmentMapGenerator>(*renderer);
    _environmentRenderer = renderer;
  }
  if (viewer.texture()) viewer.gpu().activateTexture(*viewer.texture());
  // Rendered before the old target is disposed: if this throws, the scene keeps its present
  // environment.
  auto target = renderStudioEnvironment(*_environmentGenerator);
  if (_environmentTarget) _environmentTarget->dispose();
  _environmentTarget = std::move(target);
  if (viewer.scene()) {
    viewer.scene()->environment = _environmentTarget->texture;
    viewer.scene()->environmentIntensity = studioLightSet(tokens.isDark()).environmentIntensity;
  }
}

void Arm3DViewState::_addStudioLights(SceneViewer& viewer, const LumaverilThemeTokens& tokens) {
  const bool dark = tokens.isDark();
  _darkStudio = dark;
  const StudioLightSet& set = studioLightSet(dark);
  _ambientLight = std::make_shared<AmbientLight>(Color::fromHex(0xF8F9FB), set.ambient);
  _hemisphereLight = std::make_shared<HemisphereLight>(Color::fromHex(0xFFFFFF), Color::fromHex(0x787973), set.hemisphere);
  _keyLight = std::make_shared<DirectionalLight>(Color::fromHex(0xFFFCF8), set.key);
  _keyLight->position = {-2.2f, 3.2f, -1.8f};
  _fillLight = std::make_shared<DirectionalLight>(Color::fromHex(0xF2F6FF), set.fill);
  _fillLight->position = {2, 2.2f, 1.8f};
  _rimLight = std::make_shared<DirectionalLight>(Color::fromHex(0xF5F7FA), set.rim);
  _rimLight->position = {1.8f, 1.2f, -2.4f};
  _ambientLight->name = QStringLiteral("studio.ambient");
  _hemisphereLight->name = QStringLiteral("studio.hemisphere");
  _keyLight->name = QStringLiteral("studio.key");
  _fillLight->name = QStringLiteral("studio.fill");
  _rimLight->name = QStringLiteral("studio.rim");
  if (auto scene = viewer.scene()) {
    scene->add(_ambientLight);
    scene->add(_hemisphereLight);
    scene->add(_keyLight);
    scene->add(_fillLight);
    scene->add(_rimLight);
  }
}

void Arm3DViewState::buildDiscs(const LumaverilThemeTokens& tokens) {
  const bool dark = tokens.isDark();
  _floorGlow = buildStudioFloorGlowDisc(dark, _floorGlowTexture);
  _contactShadow = buildContactShadowDisc(dark, _contactShadowTexture);
  // As children of the model root the discs turn with the mount. They are added after the first
  // framing, and _isFramingExcluded keeps them out of later ones.
  _modelRoot->add(_floorGlow);
  _modelRoot->add(_contactShadow);
}

void Arm3DViewState::applyStudioLightSet(bool dark) {
  const StudioLightSet& set = studioLightSet(dark);
  if (_viewer && _viewer->scene() && _viewer->scene()->environment) _viewer->scene()->environmentIntensity = set.environmentIntensity;
  if (_viewer && _viewer->renderer()) _viewer->renderer()->toneMappingExposure = set.exposure;
  if (_ambientLight) _ambientLight->intensity = set.ambient;
  if (_hemisphereLight) _hemisphereLight->intensity = set.hemisphere;
  if (_keyLight) _keyLight->intensity = set.key;
  if (_fillLight) _fillLight->intensity = set.fill;
  if (_rimLight) _rimLight->intensity = set.rim;
  setOpacity(_contactShadow, set.contactShadowOpacity);
  setOpacity(_floorGlow, set.floorGlowOpacity);
  if (_floorGlow) _floorGlow->visible = set.floorGlowVisible;
}

void Arm3DViewState::_syncSceneTheme(const LumaverilThemeTokens& tokens) {
  if (!_viewer) return;
  if (_sceneBackground != tokens.sceneBackgroundRgb) {
    if (_viewer->scene()) _viewer->scene()->background = Color::fromHex(std::uint32_t(tokens.sceneBackgroundRgb));
    if (_viewer->renderer()) _viewer->renderer()->setClearColor(Color::fromHex(std::uint32_t(tokens.sceneBackgroundRgb)));
    _sceneBackground = tokens.sceneBackgroundRgb;
    _invalidateScene();
  }
  if (_darkStudio.has_value() && *_darkStudio != tokens.isDark()) {
    _darkStudio = tokens.isDark();
    _invalidateScene();
    applyStudioLightSet(tokens.isDark());
  }
  if (_haloColor != tokens.sceneAccentRgb) {
    const Color colour = Color::fromHex(std::uint32_t(tokens.sceneAccentRgb));
    for (const auto& [joint, halos] : _jointHalos) {
      for (const auto& halo : halos) {
        if (auto* unlit = dynamic_cast<UnlitMaterial*>(halo->material.get())) unlit->color = colour;
      }
    }
    _haloColor = tokens.sceneAccentRgb;
    _invalidateScene();
  }
}

void Arm3DViewState::_updateCameraAspectIfNeeded() {
  if (!_viewer || !_viewer->camera()) return;
  QWidget* display = _viewer->display();
  if (!display) return;
  const QSizeF size = display->size();
  if (!(size.width() > 50 && size.height() > 50)) return;
  const double ratio = size.width() / size.height();
  if (ratio < 0.3 || ratio > 5) return;
  PerspectiveCamera& camera = *_viewer->camera();
  // Compared as float, the type the camera is given; the double ratio would often differ from the
  // stored value and cause a redraw each time.
  if (camera.aspect == float(ratio)) return;
  camera.aspect = float(ratio);
  camera.updateProjectionMatrix();
  _invalidateScene();
}

bool Arm3DViewState::_isFramingExcluded(const SceneNode& node) const {
  if (_contactShadow && &node == _contactShadow.get()) return true;
  if (_floorGlow && &node == _floorGlow.get()) return true;
  for (const auto& weak : framingExcludedNodes) {
    if (auto excluded = weak.lock(); excluded && excluded.get() == &node) return true;
  }
  return isHaloMesh(node);
}

std::optional<Vector3> Arm3DViewState::_frameCameraToModel(PerspectiveCamera& camera, SceneNode& root,
                                                           std::optional<QSizeF> size, OrbitControls* orbit) {
  const auto framing = frameArmCameraToModel(camera, root, size, params().overlayInsets, orbit,
                                             [this](const SceneNode& node) { return _isFramingExcluded(node); });
  if (!framing) {
    _log3d(QStringLiteral("model bounds empty, keep default camera"));
    return std::nullopt;
  }
  _lastFramedSize = framing->viewport;
  _log3d(QStringLiteral("model bounds min=(%1) max=(%2) size=(%3) fitDistance=%4")
             .arg(vector3Text(framing->bounds.min), vector3Text(framing->bounds.max), vector3Text(framing->bounds.size()),
                  fixed3(framing->distance)));
  return framing->target;
}

void Arm3DViewState::_installOrbitControls(SceneViewer& viewer, std::optional<Vector3> target) {
  _orbitControls = std::make_shared<OrbitControls>(viewer.camera(), viewer.display());
  _orbitControls->enableDamping = true;
  _orbitControls->dampingFactor = 0.05f;
  QPointer<Arm3DViewState> self(this);
  // An event after the view is gone finds the pointer null. The end of a drag marks the view as
  // framed by the user, and each event wakes the renderer.
  _orbitEvents = _orbitControls->events().listen([self](OrbitControlsEvent event) {
    if (!self) return;
    if (event == OrbitControlsEvent::start) {
      self->_orbitInteracting = true;
    } else if (event == OrbitControlsEvent::end) {
      self->_orbitInteracting = false;
      self->_userFramed = true;
    }
    self->_wakeRenderer();
  });
  // Without a framed model the orbit turns about a point 0.3 above the origin.
  _orbitControls->target = target.value_or(Vector3(0, 0.3f, 0));
  _orbitControls->update();
  _log3d(QStringLiteral("orbit target=(%1)").arg(vector3Text(_orbitControls->target)));
}

void Arm3DViewState::_disposeStudioResources(SceneViewer* viewer) {
  // Detached only while the scene still shows this target, so an environment set by others stays,
  // and before the disposal, so the scene is not left with a disposed texture.
  if (viewer && viewer->scene() && _environmentTarget && viewer->scene()->environment == _environmentTarget->texture) {
    viewer->scene()->environment = nullptr;
  }
  if (_environmentTarget) _environmentTarget->dispose();
  _environmentTarget.reset();
  disposeMesh(_contactShadow);
  disposeMesh(_floorGlow);
  _contactShadow.reset();
  _floorGlow.reset();
  if (_contactShadowTexture) _contactShadowTexture->dispose();
  if (_floorGlowTexture) _floorGlowTexture->dispose();
  _contactShadowTexture.reset();
  _floorGlowTexture.reset();
  _keyLight.reset();
  _fillLight.reset();
  _rimLight.reset();
  _hemisphereLight.reset();
  _ambientLight.reset();
  _darkStudio.reset();
}

void Arm3DViewState::_disposeStudioEnvironmentGenerator() {
  // Moved out first, so the members are already empty while dispose runs.
  auto generator = std::move(_environmentGenerator);
  _environmentRenderer = nullptr;
  if (generator) generator->dispose();
}

}  // namespace core
