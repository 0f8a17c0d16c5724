#pragma once

// The clouds of the point-cloud view: which PLY files it shows for its inputs (the cloud input,
// compared source by source so that only what changed is loaded again), and how each of the
// three sources is drawn (colour, point size, opacity, depth writing, render order).

#include "core/utils/ply_point_cloud_loader.h"
#include "platform/scene/bounds.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

namespace platform::scene {
class Points;
}

namespace core {

enum class PointCloudSource { scene, cluster, alignedModel };

// One file of the view with the content generation it belongs to.
struct PointCloudSourceKey {
  QString path;  // trimmed
  std::optional<QString> versionKey;
  bool operator==(const PointCloudSourceKey&) const = default;
};

// What the view loads: none when the scene path is empty after trimming; otherwise the scene and,
// when their paths are not empty after trimming, the cluster and the aligned model.
struct PointCloudInput {
  PointCloudSourceKey scene;
  std::optional<PointCloudSourceKey> cluster;
  std::optional<PointCloudSourceKey> alignedModel;
  bool operator==(const PointCloudInput&) const = default;

  // The source in a slot (the scene's is always there).
  std::optional<PointCloudSourceKey> source(PointCloudSource slot) const;
};

std::optional<PointCloudInput> pointCloudInput(const std::optional<QString>& scenePath,
                                               const std::optional<QString>& versionKey,
                                               const std::optional<QString>& clusterPath,
                                               const std::optional<QString>& alignedModelPath);

// A cloud that could not be loaded: its slot, its source, and what the view shows for it.
struct PointCloudLoadFailure {
  PointCloudSource slot = PointCloudSource::scene;
  PointCloudSourceKey source;
  QString text;  // "点云加载失败: " and the reason
  bool operator==(const PointCloudLoadFailure&) const = default;
};

// What the operator reads when the cloud in `slot` from `path` could not be loaded:
// "点云加载失败: " + the cloud ("场景点云", "选中聚类", "工件模型") + its file name + "：" + why, in
// Chinese; a missing file says "点云文件不存在" with its whole path.
QString pointCloudLoadFailureText(PointCloudSource slot, const QString& path, const std::exception_ptr& error);

// How a source is drawn:
// | source        | colour   | file colours | size (m) | opacity | depth write | render order |
// | scene         | 0x7DD3FC | when present | 0.0045   | 1.0     | on          | 1            |
// | cluster       | 0xF59E0B | never        | 0.0065   | 0.95    | off         | 3            |
// | aligned model | 0x34D399 | never        | 0.0045   | 0.92    | off         | 2            |
struct PointCloudStyle {
  std::uint32_t color = 0;
  bool fileColors = false;
  double sizeClass = 0;  // 4 or more: 0.0065 m points, else 0.0045 m
  double opacity = 1;
  bool depthWrite = true;
  int renderOrder = 1;

  float pointSize() const { return sizeClass >= 4 ? 0.0065f : 0.0045f; }
};
PointCloudStyle pointCloudStyle(PointCloudSource source);

// The points of a loaded cloud in a style: size in metres with attenuation, file colours (white
// base, in linear light: a copy of the geometry with its colours converted unless the loader
// gave them linear) only where the style allows and the cloud has them, transparent exactly when
// the opacity is below 0.999, never frustum-culled.
std::shared_ptr<platform::scene::Points> makePointCloudPoints(const LoadedPlyPointCloud& cloud,
                                                              const PointCloudStyle& style);

}  // namespace core
