#pragma once

// A perspective camera looking down its −Z axis: vertical field of view in degrees, aspect,
// near and far planes, zoom, and an optional view window (a sub-rectangle of a larger
// picture, for tiling or shifting the image). The projection is 16 floats, column-major, clip
// z from −1 to 1. Call updateProjectionMatrix() after changing any of them.

#include "platform/scene/scene_node.h"

#include <optional>

namespace platform::scene {

class PerspectiveCamera : public SceneNode {
 public:
  PerspectiveCamera(float fov = 50, float aspect = 1, float near = 0.1f, float far = 2000);

  float fov;
  float aspect;
  float near;
  float far;
  float zoom = 1;

  struct ViewOffset {
    float fullWidth, fullHeight, offsetX, offsetY, width, height;
    bool operator==(const ViewOffset&) const = default;
  };
  const std::optional<ViewOffset>& view() const noexcept { return view_; }
  // Shows the window (x, y, width, height) of a fullWidth × fullHeight picture; also sets the
  // aspect to fullWidth / fullHeight and updates the projection.
  void setViewOffset(float fullWidth, float fullHeight, float x, float y, float width, float height);
  void clearViewOffset();

  void updateProjectionMatrix();
  const Matrix4& projectionMatrix() const noexcept { return projection_; }
  const Matrix4& projectionMatrixInverse() const noexcept { return projectionInverse_; }
  // The inverse of the world matrix, kept in step with it.
  const Matrix4& matrixWorldInverse() const noexcept { return worldInverse_; }

  // World point → normalised device coordinates (x, y, z in −1..1 inside the view volume),
  // with the current matrices (update them first).
  Vector3 project(Vector3 world) const;
  Vector3 unproject(Vector3 ndc) const;

 protected:
  void onWorldMatrixChanged() override;

 private:
  std::optional<ViewOffset> view_;
  Matrix4 projection_;
  Matrix4 projectionInverse_;
  Matrix4 worldInverse_;
};

}  // namespace platform::scene
