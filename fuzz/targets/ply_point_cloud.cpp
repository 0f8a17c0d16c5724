// A PLY point cloud of the workstation service as the point-cloud view loads it (the worker's
// part: header and vertex block of the whole file). It fails only with its three errors; what it
// reads holds three finite numbers per point (and three colours in 0..1 when there are colours),
// a finite box around every point and a finite sphere that holds them all.

#include "core/communication/io_errors.h"
#include "core/utils/ply_point_cloud_loader.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"
#include "tessel_angle/native_array/native_array.h"

#include <QByteArray>

#include <cmath>

PALOMET_FUZZ_TARGET(ply_point_cloud) {
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  core::PlyPointCloudLoader::Decoded decoded;
  try {
    decoded = core::PlyPointCloudLoader::parseBytes(bytes);
  } catch (const platform::FormatException&) {
    return 0;
  } catch (const core::PlyUnsupportedError&) {
    return 0;
  } catch (const core::StateError&) {
    return 0;
  }
  FUZZ_CHECK(decoded.positions != nullptr);
  const auto positions = decoded.positions->toTypedList();
  FUZZ_CHECK(positions.size() % 3 == 0 && !positions.empty());
  const std::size_t points = positions.size() / 3;
  if (decoded.colors) {
    const auto colors = decoded.colors->toTypedList();
    FUZZ_CHECK(colors.size() == positions.size());
    for (const float c : colors) FUZZ_CHECK(c >= 0.0f && c <= 1.0f);
  }
  const auto& box = decoded.box;
  const auto& sphere = decoded.sphere;
  const auto extent = box.size();
  FUZZ_CHECK(std::isfinite(extent.x) && std::isfinite(extent.y) && std::isfinite(extent.z));
  FUZZ_CHECK(std::isfinite(sphere.center.x) && std::isfinite(sphere.center.y) && std::isfinite(sphere.center.z));
  FUZZ_CHECK(std::isfinite(sphere.radius) && sphere.radius >= 0.0f);
  const double radius = double(sphere.radius);
  for (std::size_t i = 0; i < points; ++i) {
    const float x = positions[i * 3], y = positions[i * 3 + 1], z = positions[i * 3 + 2];
    FUZZ_CHECK(std::isfinite(x) && std::isfinite(y) && std::isfinite(z));
    FUZZ_CHECK(box.containsPoint({x, y, z}));
    const double dx = double(x) - sphere.center.x, dy = double(y) - sphere.center.y, dz = double(z) - sphere.center.z;
    // The radius is rounded to binary32 once: a point may lie that rounding beyond it.
    FUZZ_CHECK(std::sqrt(dx * dx + dy * dy + dz * dz) <= radius * (1 + 1e-6) + 1e-30);
  }
  return 0;
}
