/*
 * Turns raw paths into a comparable input, and loaded clouds into drawable points. Blank paths
 * drop out first, so inputs that differ only in surrounding spaces compare equal. After loading, a
 * slot picks its fixed style, and style and cloud together decide between one flat colour and the
 * file's own colours. The colour path may swap in a converted copy of the geometry; otherwise the
 * points share the cloud's. A load that failed ends in one line of operator text instead.
 */
#include "core/scene/point_cloud_scene_content.h"

#include "core/communication/error_kind_text.h"
#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"

#include "platform/scene/color.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"

#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace core {

namespace {

// A missing path and a blank one both give none; " a.ply " becomes "a.ply". The version is kept
// exactly as given.
std::optional<PointCloudSourceKey> sourceOf(const std::optional<QString>& path, const std::optional<QString>& version) {
  const QString trimmed = path.value_or(QString()).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return PointCloudSourceKey{trimmed, version};
}

// The cloud's geometry with its colours in linear light: a file's colours are sRGB bytes over
// 255 and the renderer takes vertex colours as linear (it encodes its output to sRGB), so as they
// stand a red (200, 60, 50) would show as salmon. Every other attribute is shared; alpha stays.
std::shared_ptr<platform::scene::MeshGeometry> withLinearColours(const platform::scene::MeshGeometry& source) {
  auto geometry = std::make_shared<platform::scene::MeshGeometry>();
  for (const auto& [name, attribute] : source.attributes()) {
    if (name != QLatin1String("color")) {
      geometry->setAttribute(name, attribute);
      continue;
    }
    // Byte colours by table (a cloud has millions of them), anything else exactly.
    static const std::array<float, 256> byteTable = [] {
      std::array<float, 256> table{};
      for (int b = 0; b < 256; ++b) table[std::size_t(b)] = platform::scene::Color::srgbToLinear(float(b) / 255.0f);
      return table;
    }();
    const auto toLinear = [](float value) {
      const float scaled = value * 255.0f;
      const float nearest = std::round(scaled);
      // A byte colour divided by 255 comes back within rounding of a whole number: 0.2 gives 51
      // and reads entry 51, while 0.5 gives 127.5 and is converted exactly. The range test comes
      // first because the result is used as an index.
      if (nearest >= 0.0f && nearest <= 255.0f && std::abs(scaled - nearest) < 1e-3f) return byteTable[std::size_t(nearest)];
      return platform::scene::Color::srgbToLinear(value);
    };
    const std::span<const float> values = attribute->values();
    std::vector<float> linear(values.begin(), values.end());
    // At least 1, so the modulo below never divides by zero.
    const std::size_t itemSize = std::size_t(std::max(attribute->itemSize, 1));
    for (std::size_t i = 0; i < linear.size(); ++i) {
      // With four values per item, indices 3, 7, 11 and so on are alpha and stay as they are.
      if (i % itemSize < 3) linear[i] = toLinear(linear[i]);
    }
    geometry->setAttribute(name, platform::scene::BufferAttribute::fromValues(linear, itemSize));
  }
  geometry->setIndex(source.index());
  geometry->groups = source.groups;
  // The positions are unchanged, so bounds already worked out for the source still hold.
  geometry->boundingBox = source.boundingBox;
  geometry->boundingSphere = source.boundingSphere;
  return geometry;
}

}  // namespace

std::optional<PointCloudSourceKey> PointCloudInput::source(PointCloudSource slot) const {
  switch (slot) {
    case PointCloudSource::scene: return scene;
    case PointCloudSource::cluster: return cluster;
    case PointCloudSource::alignedModel: return alignedModel;
  }
  // Reached only by a value outside the enumeration.
  return std::nullopt;
}

std::optional<PointCloudInput> pointCloudInput(const std::optional<QString>& scenePath,
                                               const std::optional<QString>& versionKey,
                                               const std::optional<QString>& clusterPath,
                                               const std::optional<QString>& alignedModelPath) {
  // One version key goes into all the sources, so a new version makes each of them differ even
  // when the paths stay the same. Without a scene the other two paths are ignored.
  auto scene = sourceOf(scenePath, versionKey);
  if (!scene) return std::nullopt;
  return PointCloudInput{*scene, sourceOf(clusterPath, versionKey), sourceOf(alignedModelPath, versionKey)};
}

QString pointCloudLoadFailureText(PointCloudSource slot, const QString& path, const std::exception_ptr& error) {
  const QString cloud = slot == PointCloudSource::scene     ? QStringLiteral("场景点云")
                        : slot == PointCloudSource::cluster ? QStringLiteral("选中聚类")
                                                            : QStringLiteral("工件模型");
  QString reason;
  // Rethrowing recovers the concrete type behind the exception_ptr. The general std::exception
  // handler must stay after the file ones, or it would take their errors. A null pointer throws
  // nothing and leaves the reason empty.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const FileFailureException& failure) {
    reason = describeError(failure, ErrorSubject::file(path));
  } catch (const FileSystemException& failure) {
    // Our own words ("点云文件不存在") with the whole path.
    reason = isOperatorText(failure.message()) ? failure.message() + QStringLiteral("（") + failure.path() + QStringLiteral("）")
                                               : describeError(failure, ErrorSubject::file(path));
  } catch (const std::exception& failure) {
    reason = describeError(failure, ErrorSubject::file(path));
  } catch (...) {
    reason = describeError(std::exception_ptr(), ErrorSubject::file(path));
  }
  // Only the file name goes here, so "/data/a.ply" reads “a.ply”; a whole path can appear only
  // through the reason.
  return QStringLiteral("点云加载失败: ") + cloud + QStringLiteral("“") + QFileInfo(path).fileName() +
         QStringLiteral("”：") + reason;
}

PointCloudStyle pointCloudStyle(PointCloudSource source) {
  // The two overlays write no depth and draw after the scene, the cluster last. Of the size
  // classes only 4.2 reaches the larger point size; 2.3 and 3.6 share the smaller one.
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
  std::shared_ptr<platform::scene::MeshGeometry> geometry = cloud.geometry;
  // Both conditions are needed: a scene file without colours falls back to the style's flat
  // colour.
  if (style.fileColors && cloud.hasColors) {
    material->vertexColors = true;
    material->color = platform::scene::Color(1, 1, 1);
    // Linear already when the loader was asked for it: nothing to copy.
    if (!cloud.linearColors && geometry && geometry->attribute(QStringLiteral("color")) != nullptr) {
      geometry = withLinearColours(*geometry);
    }
  } else {
    material->color = platform::scene::Color::fromHex(style.color);
  }
  // Only the scene's 1.0 stays opaque; 0.95 and 0.92 are blended.
  material->transparent = style.opacity < 0.999;
  material->opacity = float(style.opacity);
  material->depthWrite = style.depthWrite;
  auto points = std::make_shared<platform::scene::Points>(geometry, material);
  points->frustumCulled = false;
  points->renderOrder = style.renderOrder;
  return points;
}

}  // namespace core
