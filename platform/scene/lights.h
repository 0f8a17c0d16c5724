#pragma once

// Lights. Intensities are radiance scales (not multiplied by π): a directional light of
// intensity π lights a white Lambert surface facing it to full white before tone mapping.

#include "platform/scene/scene_node.h"

namespace platform::scene {

enum class LightKind { ambient, hemisphere, directional };

class Light : public SceneNode {
 public:
  LightKind lightKind() const noexcept { return lightKind_; }
  Color color{1, 1, 1};
  float intensity = 1;

 protected:
  Light(LightKind kind, Color color, float intensity)
      : SceneNode(NodeKind::light), color(color), intensity(intensity), lightKind_(kind) {}

 private:
  LightKind lightKind_;
};

// The same light from everywhere.
class AmbientLight : public Light {
 public:
  explicit AmbientLight(Color color = {1, 1, 1}, float intensity = 1) : Light(LightKind::ambient, color, intensity) {}
};

// Sky colour from the direction of the light's world position (straight up by default), ground
// colour from the opposite side, blended by the surface normal.
class HemisphereLight : public Light {
 public:
  HemisphereLight(Color sky = {1, 1, 1}, Color ground = {1, 1, 1}, float intensity = 1)
      : Light(LightKind::hemisphere, sky, intensity), groundColor(ground) {
    position = {0, 1, 0};
  }
  Color groundColor;
};

// Parallel light from the light's world position towards `target` (a world point).
class DirectionalLight : public Light {
 public:
  explicit DirectionalLight(Color color = {1, 1, 1}, float intensity = 1)
      : Light(LightKind::directional, color, intensity) {
    position = {0, 1, 0};
  }
  Vector3 target;
  // Unit vector from the surface towards the light, in world space.
  Vector3 directionToLight() { return (worldPosition() - target).normalized(); }
};

}  // namespace platform::scene
