#pragma once

// Writes the PLY files that the point-cloud tests read: a header from its declaration lines
// (any line end), a body of little- or big-endian scalars or ascii text, faces with or without
// list properties, and sparse files of an exact size.
//
//   PlyBody body;
//   body.f32(1).f32(2).f32(3).u8(255).u8(0).u8(0);
//   writePly(path("a.ply"), plyHeader({"format binary_little_endian 1.0", "element vertex 1",
//                                      "property float x", ...}), body);

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace testing_support {

// "ply", the lines, "end_header", each ended by `lineEnd`.
inline QByteArray plyHeader(const QStringList& lines, const QByteArray& lineEnd = "\n") {
  QByteArray out = "ply" + lineEnd;
  for (const QString& line : lines) out += line.toLatin1() + lineEnd;
  return out + "end_header" + lineEnd;
}

// Scalars in file order.
class PlyBody {
 public:
  explicit PlyBody(bool bigEndian = false) : bigEndian_(bigEndian) {}
  PlyBody& f32(float v) { return put(v); }
  PlyBody& f64(double v) { return put(v); }
  PlyBody& u8(std::uint8_t v) { return put(v); }
  PlyBody& i32(std::int32_t v) { return put(v); }
  PlyBody& u16(std::uint16_t v) { return put(v); }
  PlyBody& raw(const QByteArray& bytes) {
    bytes_ += bytes;
    return *this;
  }
  const QByteArray& bytes() const { return bytes_; }

 private:
  template <typename T>
  PlyBody& put(T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    const bool swap = bigEndian_ == (std::endian::native == std::endian::little);
    if (swap) std::reverse(raw, raw + sizeof(T));
    bytes_.append(raw, sizeof(T));
    return *this;
  }
  bool bigEndian_;
  QByteArray bytes_;
};

inline bool writeFileBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline bool writePly(const QString& path, const QByteArray& header, const PlyBody& body = PlyBody()) {
  return writeFileBytes(path, header + body.bytes());
}

// `head` followed by zero bytes up to exactly `size` bytes, without writing them (a sparse file).
inline bool writeSparseFile(const QString& path, const QByteArray& head, qint64 size) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(head) != head.size()) return false;
  return file.resize(size);
}

struct PlyPoint {
  float x = 0, y = 0, z = 0;
  std::uint8_t red = 255, green = 255, blue = 255;
};

// The workstation's usual cloud: float x, y, z and, with `colors`, byte red, green, blue.
inline QByteArray plyCloud(const std::vector<PlyPoint>& points, bool colors = true) {
  QStringList lines{QStringLiteral("format binary_little_endian 1.0"),
                    QStringLiteral("element vertex %1").arg(points.size()), QStringLiteral("property float x"),
                    QStringLiteral("property float y"), QStringLiteral("property float z")};
  if (colors) {
    lines << QStringLiteral("property uchar red") << QStringLiteral("property uchar green")
          << QStringLiteral("property uchar blue");
  }
  PlyBody body;
  for (const PlyPoint& p : points) {
    body.f32(p.x).f32(p.y).f32(p.z);
    if (colors) body.u8(p.red).u8(p.green).u8(p.blue);
  }
  return plyHeader(lines) + body.bytes();
}

}  // namespace testing_support
