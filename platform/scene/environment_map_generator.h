#pragma once

// Makes an environment map for physically based materials from a scene: six 90° views around a
// point rendered into a small half-float cube target (RGBA8, so clamped to 1, on a driver that
// cannot draw into half floats), read back, and prefiltered on the CPU into
// mip levels of rising roughness (level l of n is roughness l / (n − 1); the last one is the
// cosine-weighted mean radiance that diffuse lighting reads). Shaders read it with textureLod.

#include "platform/scene/scene_math.h"

#include <array>
#include <memory>
#include <vector>

namespace platform::scene {

class CubeRenderTarget;
class CubeTexture;
class Scene;
class SceneRenderer;

class EnvironmentMapGenerator {
 public:
  static constexpr int kDefaultSize = 32;
  static constexpr int kDefaultLevels = 5;

  explicit EnvironmentMapGenerator(SceneRenderer& renderer, int size = kDefaultSize, int levels = kDefaultLevels);
  ~EnvironmentMapGenerator();
  EnvironmentMapGenerator(const EnvironmentMapGenerator&) = delete;
  EnvironmentMapGenerator& operator=(const EnvironmentMapGenerator&) = delete;

  SceneRenderer& renderer() const noexcept { return renderer_; }

  // The returned target's texture is the prefiltered map (a CubeTexture); dispose the target
  // when it is replaced. The renderer draws to its output again afterwards.
  std::shared_ptr<CubeRenderTarget> fromScene(Scene& scene, float near = 0.1f, float far = 100.0f,
                                              Vector3 position = {});
  // Frees the scratch cube target.
  void dispose();

  // The CPU part: six faces of size × size RGBA linear radiance in GL's cube orientation (+x, −x,
  // +y, −y, +z, −z; rows from t = 0) → the prefiltered map.
  static std::shared_ptr<CubeTexture> prefilter(const std::array<std::vector<float>, 6>& faces, int size, int levels);
  // The world direction of texel (column, row) of a face of `size` (GL's cube-map table).
  static Vector3 texelDirection(int face, int column, int row, int size);

 private:
  SceneRenderer& renderer_;
  int size_;
  int levels_;
  std::shared_ptr<CubeRenderTarget> scratch_;
};

}  // namespace platform::scene
