#pragma once

// The studio around the 3D arm: the values of the dark and light lighting sets, the two soft
// discs under the arm, the procedural room the environment map is rendered from, and the camera
// framing that fits the arm's geometry into the part of the viewport the page's panels leave
// free. The view state (arm_3d_studio.cpp) applies them; these pieces are plain functions so
// that they can be checked on their own.

#include "platform/scene/bounds.h"
#include "platform/scene/scene_math.h"

#include <QMarginsF>
#include <QSizeF>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::scene {
class CubeRenderTarget;
class DataTexture;
class EnvironmentMapGenerator;
class Mesh;
class MeshGeometry;
class OrbitControls;
class PerspectiveCamera;
class SceneNode;
}  // namespace platform::scene

namespace core {

// The intensities, opacities and exposure of one theme's lighting.
struct StudioLightSet {
  float environmentIntensity;
  float exposure;
  float ambient, hemisphere, key, fill, rim;
  float contactShadowOpacity;
  float floorGlowOpacity;
  bool floorGlowVisible;
};
const StudioLightSet& studioLightSet(bool dark);

// 128 × 128 RGBA texels of the two discs (rows i, columns j): the contact shadow's colour
// (14, 16, 20) with alpha 255·clamp(0.65·e^(−11r²) + 0.35·(1 − r)^2.4, 0, 1), the floor glow's
// (56, 66, 76) with 255·(1 − r)^2.2, r the distance from the centre in units of 63.5 texels,
// clamped to 1.
std::vector<std::uint8_t> contactShadowTexels();
std::vector<std::uint8_t> floorGlowTexels();

// A size × size plane of texture coordinates 0..1 (as MeshGeometry::plane), cut to a polygon
// of 32 sides that holds every point where linear filtering of `texels` (128 × 128) reads any
// alpha: the corners and the faded rim it leaves out would blend nothing, and a software
// rasteriser shades about a third fewer fragments. The whole plane when no such polygon fits.
std::shared_ptr<platform::scene::MeshGeometry> studioDiscGeometry(const std::vector<std::uint8_t>& texels, float size);

// The discs: unlit transparent planes lying flat (−π/2 about X), without depth writing,
// textured with the texels above and cut as studioDiscGeometry does; `texture` receives the
// disc's texture.
std::shared_ptr<platform::scene::Mesh> buildContactShadowDisc(bool dark,
                                                              std::shared_ptr<platform::scene::DataTexture>& texture);
std::shared_ptr<platform::scene::Mesh> buildStudioFloorGlowDisc(bool dark,
                                                                std::shared_ptr<platform::scene::DataTexture>& texture);

// Renders the studio room (a grey box seen from inside and five bright panels) into a
// prefiltered environment map; the room's scene, meshes and materials are released before it
// returns, also when rendering fails.
std::shared_ptr<platform::scene::CubeRenderTarget> renderStudioEnvironment(
    platform::scene::EnvironmentMapGenerator& generator);

// The points the framing fits, in world space: a pre-order walk from the root that skips
// invisible nodes and nodes for which `excluded` holds (with their subtrees); each mesh gives
// every k-th vertex (k = max(1, n div 320)), or its bounding box's corners without vertices.
void collectPhysicalMeshCorners(platform::scene::SceneNode& root,
                                const std::function<bool(const platform::scene::SceneNode&)>& excluded,
                                std::vector<platform::scene::Vector3>& points, platform::scene::Box3& box);

struct ArmCameraFraming {
  platform::scene::Vector3 target;
  double distance = 0;
  platform::scene::Box3 bounds;  // of the sample points (or of the whole root)
  QSizeF viewport;               // the size framed (1376 × 768 stand in for sides of 50 or less)
};

// Places the camera (field of view and aspect as they are) 10° above and 24° beside the model so
// that its points fill the free area of the viewport (inset by the panels' insets, then by
// 1.2 %), refining the distance and target up to six times until the fit is within 1 % and the
// centre within 0.005; with orbit controls their target becomes the framing's and they are
// updated. None when the model has no measurable geometry (the camera is left as it was).
std::optional<ArmCameraFraming> frameArmCameraToModel(
    platform::scene::PerspectiveCamera& camera, platform::scene::SceneNode& root, std::optional<QSizeF> size,
    QMarginsF insets, platform::scene::OrbitControls* orbit,
    const std::function<bool(const platform::scene::SceneNode&)>& excluded);

// The free area of a viewport in normalised device coordinates: centre (cx, cy) and half sizes
// (hx, hy), after the insets (left and top at most 45 %, at least 100 px left between the
// sides) and the 1.2 % margin.
struct FramingArea {
  double cx, cy, hx, hy;
};
FramingArea framingArea(double width, double height, QMarginsF insets);

}  // namespace core
