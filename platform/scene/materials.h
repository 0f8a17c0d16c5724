#pragma once

// Materials: physically based (metal/roughness), unlit, lines with per-vertex colours, points,
// and a
// group that gives each geometry group its own member. Colours are linear (see Color).

#include "platform/scene/color.h"
#include "platform/scene/gpu_resource.h"

#include <QString>

#include <memory>
#include <vector>

namespace platform::scene {

class Texture;

enum class MaterialKind { pbr, unlit, line, group, points };
// Which faces are drawn: front (counter-clockwise), back, or both.
enum class Side { front, back, both };

class Material : public GpuResource {
 public:
  explicit Material(MaterialKind kind) : kind_(kind) {}
  MaterialKind kind() const noexcept { return kind_; }

  QString name;
  Side side = Side::front;
  // Transparent materials are drawn after opaque ones, back to front, blended with `opacity`.
  bool transparent = false;
  float opacity = 1;
  bool depthTest = true;
  bool depthWrite = true;
  bool visible = true;
  // Multiply the colour by the geometry's "color" attribute.
  bool vertexColors = false;
  // Whether tone mapping applies when drawing to the output.
  bool toneMapped = true;

  // Every texture slot of the material (empty slots included), for release and binding.
  virtual std::vector<std::shared_ptr<Texture>*> textureSlots() { return {}; }
  void clearTextures() {
    for (auto* slot : textureSlots()) slot->reset();
  }

 private:
  MaterialKind kind_;
};

class PbrMaterial : public Material {
 public:
  PbrMaterial() : Material(MaterialKind::pbr) {}
  Color color{1, 1, 1};
  float roughness = 1;
  float metalness = 0;
  Color emissive{0, 0, 0};
  float emissiveIntensity = 1;
  std::shared_ptr<Texture> map;
  // A prefiltered cube map; none: the scene's environment.
  std::shared_ptr<Texture> envMap;
  float envMapIntensity = 1;
  std::vector<std::shared_ptr<Texture>*> textureSlots() override { return {&map, &envMap}; }
};

// Colour (times the texture) without lighting; components may exceed 1.
class UnlitMaterial : public Material {
 public:
  UnlitMaterial() : Material(MaterialKind::unlit) {}
  explicit UnlitMaterial(Color c) : UnlitMaterial() { color = c; }
  Color color{1, 1, 1};
  std::shared_ptr<Texture> map;
  std::vector<std::shared_ptr<Texture>*> textureSlots() override { return {&map}; }
};

// Lines of a colour (times per-vertex colours); the width is in pixels and limited to 1–2 by
// the renderer (GL ES lines; no ribbons).
class LineMaterial : public Material {
 public:
  LineMaterial() : Material(MaterialKind::line) {}
  Color color{1, 1, 1};
  float linewidth = 1;
};

// Square point sprites of a colour (times per-vertex colours with `vertexColors`). With
// `sizeAttenuation` the size is in scene units (a point 0.005 wide is 5 mm across at any
// distance); without it, in logical pixels.
class PointsMaterial : public Material {
 public:
  PointsMaterial() : Material(MaterialKind::points) {}
  Color color{1, 1, 1};
  float size = 1;
  bool sizeAttenuation = true;
};

// One member per geometry group (the group's material index).
class MaterialGroup : public Material {
 public:
  MaterialGroup() : Material(MaterialKind::group) {}
  explicit MaterialGroup(std::vector<std::shared_ptr<Material>> members) : MaterialGroup() {
    this->members = std::move(members);
  }
  std::vector<std::shared_ptr<Material>> members;
};

}  // namespace platform::scene
