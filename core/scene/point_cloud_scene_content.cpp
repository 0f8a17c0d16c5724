#include "core/scene/point_cloud_scene_content.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"

namespace core {

namespace {

std::optional<PointCloudSourceKey> sourceOf(const std::optional<QString>& path, const std::optional<QString>& version) {
  const QString trimmed = path.value_or(QString()).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return PointCloudSourceKey{trimmed, version};
}

}  // namespace

std::optional<PointCloudSourceKey> PointCloudInput::source(PointCloudSource slot) const {
  switch (slot) {
    case PointCloudSource::scene: return scene;
    case PointCloudSource::cluster: return cluster;
    case PointCloudSource::alignedModel: return alignedModel;
  }
  return std::nullopt;
}

std::optional<PointCloudInput> pointCloudInput(const std::optional<QString>& scenePath,
                                               const std::optional<QString>& versionKey,
                                               const std::optional<QString>& clusterPath,
                                               const std::optional<QString>& alignedModelPath) {
  auto scene = sourceOf(scenePath, versionKey);
  if (!scene) return std::nullopt;
  return PointCloudInput{*scene, sourceOf(clusterPath, versionKey), sourceOf(alignedModelPath, versionKey)};
}

PointCloudStyle pointCloudStyle(PointCloudSource source) {
  switch (source) {
    case PointCloudSource::scene: return {0x7DD3FC, true, 2.3, 1.0, true, 1};
    case PointCloudSource::cluster: return {0xF59E0B, false, 4.2, 0.95, false, 3};
    case PointCloudSource::alignedModel: return {0x34D399, false, 3.6, 0.92, false, 2};
  }
  return {};
}

std::shared_ptr<platform::scene::Points> makePointCloudPoints(const LoadedPlyPointCloud& cloud,
                                                              const PointCloudStyle& style) {
  auto material = std::make_shared<platform::scene::PointsMaterial>();
  material->size = style.pointSize();
  material->sizeAttenuation = true;
  if (style.fileColors && cloud.hasColors) {
    material->vertexColors = true;
    material->color = platform::scene::Color(1, 1, 1);
  } else {
    material->color = platform::scene::Color::fromHex(style.color);
  }
  material->transparent = style.opacity < 0.999;
  material->opacity = float(style.opacity);
  material->depthWrite = style.depthWrite;
  auto points = std::make_shared<platform::scene::Points>(cloud.geometry, material);
  points->frustumCulled = false;
  points->renderOrder = style.renderOrder;
  return points;
}

}  // namespace core
