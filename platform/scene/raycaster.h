#pragma once

// Picks meshes and lines along a ray. Hits come nearest first; invisible nodes are tested too
// (callers filter), so a hidden highlight copy of a mesh still reports its hit. World matrices
// are used as they stand: update them before a pick.

#include "platform/scene/bounds.h"

#include <limits>
#include <optional>
#include <vector>

namespace platform::scene {

class PerspectiveCamera;
class SceneNode;

struct Intersection {
  float distance = 0;       // along the world ray
  Vector3 point;            // world
  SceneNode* object = nullptr;
  int faceIndex = -1;       // triangle number of a mesh, segment start vertex of a line
  Vector3 faceNormal;       // the triangle's normal in the mesh's own space
  std::optional<Vector2> uv;
};

class Raycaster {
 public:
  Raycaster() = default;
  Raycaster(Vector3 origin, Vector3 direction, float near = 0, float far = std::numeric_limits<float>::infinity())
      : near(near), far(far) {
    set(origin, direction);
  }

  Ray ray;
  float near = 0;
  float far = std::numeric_limits<float>::infinity();
  // How far from a line (world units) a ray may pass and still hit it.
  float lineThreshold = 1;

  void set(Vector3 origin, Vector3 direction) { ray = {origin, direction.normalized()}; }
  // The ray from the camera through normalised device coordinates (x right, y up, −1..1).
  void setFromCamera(Vector2 ndc, const PerspectiveCamera& camera);

  std::vector<Intersection> intersectObject(SceneNode& node, bool recursive = true) const;
  std::vector<Intersection> intersectObjects(const std::vector<SceneNode*>& nodes, bool recursive = true) const;

 private:
  void collect(SceneNode& node, bool recursive, std::vector<Intersection>& hits) const;
};

}  // namespace platform::scene
