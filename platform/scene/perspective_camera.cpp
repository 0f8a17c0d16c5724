/*
 * Derives the projection from the lens fields and the optional window and caches its inverse; the
 * world inverse is refreshed through the world matrix hook. project() and unproject() only read
 * these cached matrices.
 */
#include "platform/scene/perspective_camera.h"

#include <cmath>

namespace platform::scene {

PerspectiveCamera::PerspectiveCamera(float fov, float aspect, float near, float far)
    : SceneNode(NodeKind::camera), fov(fov), aspect(aspect), near(near), far(far) {
  updateProjectionMatrix();
}

void PerspectiveCamera::setViewOffset(float fullWidth, float fullHeight, float x, float y, float width,
                                      float height) {
  aspect = fullWidth / fullHeight;
  view_ = ViewOffset{fullWidth, fullHeight, x, y, width, height};
  updateProjectionMatrix();
}

void PerspectiveCamera::clearViewOffset() {
  view_.reset();
  updateProjectionMatrix();
}

void PerspectiveCamera::updateProjectionMatrix() {
  float top = near * std::tan(degToRad(0.5f * fov)) / zoom;
  float height = 2 * top;
  float width = aspect * height;
  float left = -0.5f * width;
  if (view_) {
    // A window 100 wide at offset 100 in a full width of 200 moves left from -width / 2 to 0 and
    // halves the width, showing the right half. The offsets need the full extents, so they precede
    // the scaling; offsetY counts down from the top.
    left += view_->offsetX * width / view_->fullWidth;
    top -= view_->offsetY * height / view_->fullHeight;
    width *= view_->width / view_->fullWidth;
    height *= view_->height / view_->fullHeight;
  }
  projection_ = Matrix4::perspective(left, left + width, top, top - height, near, far);
  projectionInverse_ = projection_.inverse();
}

void PerspectiveCamera::onWorldMatrixChanged() { worldInverse_ = matrixWorld.inverse(); }

Vector3 PerspectiveCamera::project(Vector3 world) const {
  return world.applyMatrix4(worldInverse_).applyMatrix4(projection_);
}

Vector3 PerspectiveCamera::unproject(Vector3 ndc) const {
  return ndc.applyMatrix4(projectionInverse_).applyMatrix4(matrixWorld);
}

}  // namespace platform::scene
