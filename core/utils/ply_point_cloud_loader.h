#pragma once

// Reads the binary little-endian PLY point clouds of the workstation service (scene, cluster,
// fitted model) into point geometries of the 3D scene graph.
//
// The file is read and decoded on a background worker in one pass over one buffer: every vertex
// is taken from the robot base frame (Z up) into the display frame (Y up) as (x, z, −y), colour
// bytes become 0..1 floats, and the bounding box and sphere are computed there, so that the UI
// loop never walks the points. Only a small subset of PLY is accepted: binary little-endian,
// scalar properties only, the vertex element first, at most 5,000,000 vertices and 256 MiB.
// Everything else is refused with one of three kinds of error, each with a Chinese message that
// the point-cloud view shows after "点云加载失败: ":
// - platform::FormatException: the file is malformed or out of limits;
// - PlyUnsupportedError: valid PLY outside the accepted subset (list properties, ascii data);
// - core::StateError: a structural part of the header is missing.
// A failure to read the file (missing, not a regular file, no access) passes through as it is.

#include "platform/scene/bounds.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tessel_angle {
class Float32Array;
}

namespace platform::scene {
class MeshGeometry;
}

namespace core {

// Valid PLY that this loader does not read. Its text form is the message itself.
class PlyUnsupportedError : public std::runtime_error {
 public:
  explicit PlyUnsupportedError(const QString& message);
};

// A loaded cloud: the geometry ("position", and "color" when the file has colours) with its
// bounding box and sphere set. The caller owns it and disposes it with the points that show it.
struct LoadedPlyPointCloud {
  std::shared_ptr<platform::scene::MeshGeometry> geometry;
  bool hasColors = false;
  // The colours are in linear light already (PlyPointCloudLoader::Options::linearColors).
  bool linearColors = false;
  // Points in the file; the geometry holds fewer when the load kept a subset (maxPoints).
  std::int64_t filePoints = 0;
};

// What a caller may ask of a load besides the file.
struct PlyLoadOptions {
  // Colours in linear light (the sRGB bytes decoded), as a renderer that shades in linear light
  // takes them, instead of byte / 255. Done on the worker, so that the caller copies nothing.
  bool linearColors = false;
  // At most this many points are kept (exactly this many of a larger cloud), in file order,
  // chosen by their index through a fixed pseudo-random permutation (IndexSubset), so that
  // every object of the cloud keeps its share whatever order the file lists the points in; 0
  // keeps all. Every point is still checked, and the bounds are those of all points.
  std::int64_t maxPoints = 0;
};

class PlyPointCloudLoader {
 public:
  // Largest file read, in bytes (256 MiB).
  static constexpr std::int64_t kMaxFileBytes = 268'435'456;
  // The end_header line must end within this many bytes from the start of the file.
  static constexpr std::int64_t kMaxHeaderBytes = 65'536;
  static constexpr std::int64_t kMaxVertexCount = 5'000'000;
  static constexpr int kMaxPropertiesPerElement = 64;

  using Options = PlyLoadOptions;

  // What the worker hands back: three floats per point in display-frame metres, colours (three
  // floats per point in 0..1) or none, and the bounds of the positions.
  struct Decoded {
    std::shared_ptr<tessel_angle::Float32Array> positions;
    std::shared_ptr<tessel_angle::Float32Array> colors;
    platform::scene::Box3 box;
    platform::scene::Sphere sphere;
    bool linearColors = false;
    std::int64_t filePoints = 0;  // vertices in the file (positions may hold a subset)
  };

  struct Property {
    QString name;
    QString type;  // the scalar type keyword as written
  };
  struct Element {
    QString name;
    std::int64_t count = 0;
    std::vector<Property> properties;
  };
  struct ParsedHeader {
    QString format;                 // as declared ("binary_little_endian", ...)
    std::int64_t headerLength = 0;  // bytes through the end of the end_header line
    std::vector<Element> elements;  // in file order
    bool hasColors = false;         // the vertex element has "red", "green" and "blue"
  };

  // Reads and decodes `path` on a worker ("PLY decode"), then builds the geometry on the
  // calling loop. The worker's errors reach the caller unchanged.
  QCoro::Task<LoadedPlyPointCloud> fromFile(QString path, Options options = {}) const;

  // The worker's part: the whole file with the 256 MiB limit, decoded. Blocking, any thread.
  static Decoded readAndParse(const QString& path, Options options = {});
  // Header and vertex block of a whole file's bytes.
  static Decoded parseBytes(const QByteArray& bytes, Options options = {});
  static ParsedHeader parseHeader(const QByteArray& bytes);
  // Bytes of a scalar type keyword; an unknown keyword is a PlyUnsupportedError.
  static int propertyByteSize(const QString& type);
  // The first position at or after `from` where `pattern` starts, looking only at starts that
  // leave the pattern inside both the data and the first 65,536 bytes; −1 when there is none
  // (an empty pattern, one longer than the data).
  static std::int64_t indexOf(const QByteArray& data, const QByteArray& pattern, std::int64_t from = 0);
  // The geometry of a worker's result (UI loop): its bounds are the worker's, not recomputed.
  static LoadedPlyPointCloud buildGeometry(Decoded decoded);
};

}  // namespace core
