#pragma once

// A grasp-sized scene as the workstation service writes it, for the point-cloud view's demo and
// tests (robot base frame, metres, Z up): a table top 0.3 × 0.4 m at x 0.35..0.65, y −0.2..0.2,
// z 0, in warm greys that vary across it, and on it a red block 0.06 × 0.05 × 0.05 m around
// (0.5, 0.05). Written as binary little-endian PLY (float x, y, z; optionally byte red, green,
// blue), the form the view reads.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace point_cloud_demo {

struct CloudPoint {
  float x = 0, y = 0, z = 0;
  std::uint8_t red = 255, green = 255, blue = 255;
};

// `count` points on a block's five visible faces (no bottom) standing on z = 0, in one colour.
inline std::vector<CloudPoint> blockPoints(int count, float cx, float cy, float sx, float sy, float sz, std::uint8_t r,
                                           std::uint8_t g, std::uint8_t b, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<CloudPoint> points;
  points.reserve(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    const float u = unit(random), v = unit(random);
    switch (i % 5) {
      case 0: points.push_back({cx + (u - 0.5f) * sx, cy + (v - 0.5f) * sy, sz, r, g, b}); break;
      case 1: points.push_back({cx - sx / 2, cy + (u - 0.5f) * sy, v * sz, r, g, b}); break;
      case 2: points.push_back({cx + sx / 2, cy + (u - 0.5f) * sy, v * sz, r, g, b}); break;
      case 3: points.push_back({cx + (u - 0.5f) * sx, cy - sy / 2, v * sz, r, g, b}); break;
      default: points.push_back({cx + (u - 0.5f) * sx, cy + sy / 2, v * sz, r, g, b}); break;
    }
  }
  return points;
}

// The block's points (also the cluster).
inline std::vector<CloudPoint> graspBlockPoints(int count = 3'000) {
  return blockPoints(count, 0.5f, 0.05f, 0.06f, 0.05f, 0.05f, 200, 60, 50, 3);
}

// The table top and the block.
inline std::vector<CloudPoint> graspScenePoints() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<CloudPoint> points;
  for (int i = 0; i < 24'000; ++i) {
    const float u = unit(random), v = unit(random);
    const auto shade = std::uint8_t(110 + 60 * u);
    points.push_back({0.35f + 0.3f * u, -0.2f + 0.4f * v, 0.0f, shade, std::uint8_t(shade - 12), std::uint8_t(shade - 30)});
  }
  for (const CloudPoint& p : graspBlockPoints(4'000)) points.push_back(p);
  return points;
}

// `count` points of the table top and three blocks on it (red, green, blue), listed in turn:
// table, block, block, block, table, ... (a scan that lists its objects point by point).
inline std::vector<CloudPoint> interleavedScenePoints(int count) {
  const int each = (count + 3) / 4;
  std::vector<CloudPoint> table;
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0, 1);
  table.reserve(std::size_t(each));
  for (int i = 0; i < each; ++i) {
    const float u = unit(random), v = unit(random);
    const auto shade = std::uint8_t(110 + 60 * u);
    table.push_back({0.35f + 0.3f * u, -0.2f + 0.4f * v, 0.0f, shade, std::uint8_t(shade - 12), std::uint8_t(shade - 30)});
  }
  const std::vector<CloudPoint> blocks[3] = {blockPoints(each, 0.42f, -0.1f, 0.06f, 0.05f, 0.05f, 200, 60, 50, 3),
                                             blockPoints(each, 0.5f, 0.05f, 0.05f, 0.06f, 0.07f, 60, 170, 80, 4),
                                             blockPoints(each, 0.58f, -0.02f, 0.05f, 0.05f, 0.04f, 60, 110, 210, 5)};
  std::vector<CloudPoint> points;
  points.reserve(std::size_t(count));
  for (int i = 0; int(points.size()) < count; ++i) {
    const std::size_t k = std::size_t(i / 4);
    points.push_back(i % 4 == 0 ? table[k] : blocks[i % 4 - 1][k]);
  }
  return points;
}

// The fit of the block: at its top centre, turned 30° about the base's z axis (rows).
inline std::vector<std::vector<double>> graspBlockFitMatrix() {
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  return {{c, -s, 0, 0.5}, {s, c, 0, 0.05}, {0, 0, 1, 0.05}, {0, 0, 0, 1}};
}

inline QByteArray cloudPly(const std::vector<CloudPoint>& points, bool colors = true) {
  QByteArray out = "ply\nformat binary_little_endian 1.0\nelement vertex " + QByteArray::number(qsizetype(points.size())) +
                   "\nproperty float x\nproperty float y\nproperty float z\n";
  if (colors) out += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  out += "end_header\n";
  for (const CloudPoint& p : points) {
    out.append(reinterpret_cast<const char*>(&p.x), 4);
    out.append(reinterpret_cast<const char*>(&p.y), 4);
    out.append(reinterpret_cast<const char*>(&p.z), 4);
    if (colors) {
      out.append(char(p.red));
      out.append(char(p.green));
      out.append(char(p.blue));
    }
  }
  return out;
}

inline bool writeCloudPly(const QString& path, const std::vector<CloudPoint>& points, bool colors = true) {
  const QByteArray bytes = cloudPly(points, colors);
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace point_cloud_demo
