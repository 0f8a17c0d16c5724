#include "core/utils/ply_point_cloud_loader.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/utils/index_subset.h"
#include "platform/async/run_in_background.h"
#include "platform/scene/color.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/text/errors.h"
#include "tessel_angle/native_array/native_array.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace core {

using platform::FormatException;
using platform::scene::Box3;
using platform::scene::Sphere;
using platform::scene::Vector3;

PlyUnsupportedError::PlyUnsupportedError(const QString& message) : std::runtime_error(message.toStdString()) {}

namespace {

[[noreturn]] void formatError(const char* message) { throw FormatException(QString::fromUtf8(message)); }
[[noreturn]] void stateError(const char* message) { throw StateError(QString::fromUtf8(message)); }

// One end_header candidate: where it starts and how many bytes it takes with its line end.
struct Marker {
  std::int64_t at = -1;
  std::int64_t length = 0;
};

// The first "end_header" + `lineEnd` that is a whole line: at the start of the file or right
// after a line end. The same bytes inside a comment or any other line do not end the header.
Marker findEndHeaderLine(const QByteArray& bytes, const QByteArray& lineEnd) {
  const QByteArray pattern = QByteArrayLiteral("end_header") + lineEnd;
  for (std::int64_t at = PlyPointCloudLoader::indexOf(bytes, pattern); at >= 0;
       at = PlyPointCloudLoader::indexOf(bytes, pattern, at + 1)) {
    if (at == 0 || bytes[qsizetype(at - 1)] == '\n' || bytes[qsizetype(at - 1)] == '\r') {
      return {at, pattern.size()};
    }
  }
  return {};
}

QStringList headerLines(const QString& text) {
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c != u'\n' && c != u'\r') continue;
    lines.append(text.mid(start, i - start));
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.append(text.mid(start));
  return lines;
}

// Reads a little-endian value at an arbitrary (unaligned) address.
template <typename T>
T readLittleEndian(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    auto* raw = reinterpret_cast<unsigned char*>(&value);
    std::reverse(raw, raw + sizeof(T));
  }
  return value;
}

// How a vertex property is read: a coordinate (4 or 8 bytes of float), a colour byte, or skipped.
struct Field {
  enum class Kind { none, float32, float64, byte };
  Kind kind = Kind::none;
  int offset = 0;  // within the record
};

Field::Kind coordinateKind(const QString& type) {
  if (type == u"float" || type == u"float32") return Field::Kind::float32;
  if (type == u"double" || type == u"float64") return Field::Kind::float64;
  return Field::Kind::none;
}

inline double readCoordinate(const char* record, const Field& field) {
  return field.kind == Field::Kind::float32 ? double(readLittleEndian<float>(record + field.offset))
                                            : readLittleEndian<double>(record + field.offset);
}

}  // namespace

int PlyPointCloudLoader::propertyByteSize(const QString& type) {
  if (type == u"double" || type == u"float64") return 8;
  if (type == u"float" || type == u"float32") return 4;
  if (type == u"uchar" || type == u"uint8" || type == u"char" || type == u"int8") return 1;
  if (type == u"short" || type == u"int16" || type == u"ushort" || type == u"uint16") return 2;
  if (type == u"int" || type == u"int32" || type == u"uint" || type == u"uint32") return 4;
  throw PlyUnsupportedError(QStringLiteral("暂不支持的 PLY 属性类型: ") + type);
}

std::int64_t PlyPointCloudLoader::indexOf(const QByteArray& data, const QByteArray& pattern, std::int64_t from) {
  const std::int64_t n = data.size();
  const std::int64_t m = pattern.size();
  if (m == 0 || m > n) return -1;
  const std::int64_t last = std::min(n - m, kMaxHeaderBytes - m);
  for (std::int64_t at = std::max<std::int64_t>(from, 0); at <= last; ++at) {
    const void* hit = std::memchr(data.constData() + at, pattern[0], std::size_t(last - at + 1));
    if (!hit) return -1;
    at = static_cast<const char*>(hit) - data.constData();
    if (std::memcmp(data.constData() + at, pattern.constData(), std::size_t(m)) == 0) return at;
  }
  return -1;
}

PlyPointCloudLoader::ParsedHeader PlyPointCloudLoader::parseHeader(const QByteArray& bytes) {
  // 1. The end_header line; with both line ends present, the one that comes first.
  const Marker lf = findEndHeaderLine(bytes, QByteArrayLiteral("\n"));
  const Marker crlf = findEndHeaderLine(bytes, QByteArrayLiteral("\r\n"));
  Marker marker = lf;
  if (marker.at < 0 || (crlf.at >= 0 && crlf.at < marker.at)) marker = crlf;
  if (marker.at < 0) stateError("PLY header 不完整");
  ParsedHeader header;
  header.headerLength = marker.at + marker.length;
  if (header.headerLength > kMaxHeaderBytes) stateError("PLY header 不完整");

  // 2. Strict 7-bit ASCII.
  const char* raw = bytes.constData();
  for (std::int64_t i = 0; i < header.headerLength; ++i) {
    if (static_cast<unsigned char>(raw[i]) > 127) {
      throw FormatException(QStringLiteral("PLY header 含有非 ASCII 字节 (偏移 %1)").arg(i));
    }
  }
  const QStringList lines = headerLines(QString::fromLatin1(raw, qsizetype(header.headerLength)));

  // 3. The magic line.
  if (lines.isEmpty() || lines.first().trimmed() != u"ply") formatError("PLY header 缺少 ply 标识");

  // 4. Declarations.
  bool hasFormat = false;
  Element* current = nullptr;
  for (const QString& line : lines) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed == u"ply" || trimmed == u"end_header") continue;
    const QStringList tokens = trimmed.simplified().split(u' ');
    const QString& keyword = tokens.first();
    if (keyword == u"format") {
      if (tokens.size() != 3 || tokens[2] != u"1.0") formatError("PLY format 声明无效");
      header.format = tokens[1];
      hasFormat = true;
    } else if (keyword == u"element") {
      if (tokens.size() != 3) formatError("PLY element 声明无效");
      bool ok = false;
      const qlonglong count = tokens[2].toLongLong(&ok, 10);
      if (!ok || count < 0) formatError("PLY element 数量无效");
      if (tokens[1] == u"vertex" && (count == 0 || count > kMaxVertexCount)) {
        formatError("PLY vertex 数量超出允许范围");
      }
      header.elements.push_back(Element{tokens[1], count, {}});
      current = &header.elements.back();
    } else if (keyword == u"property") {
      if (!current) stateError("PLY property 出现在 element 之前");
      if (tokens.size() >= 2 && tokens[1] == u"list") {
        throw PlyUnsupportedError(QStringLiteral("当前点云视图不支持 list property"));
      }
      if (tokens.size() != 3) formatError("PLY property 声明无效");
      if (int(current->properties.size()) >= kMaxPropertiesPerElement) formatError("PLY property 数量超出允许范围");
      propertyByteSize(tokens[1]);
      current->properties.push_back(Property{tokens[2], tokens[1]});
    }
    // Comments, obj_info and unknown words are ignored.
  }

  // 5. What every cloud needs.
  if (!hasFormat) stateError("PLY header 缺少 format");
  const auto vertex = std::find_if(header.elements.begin(), header.elements.end(),
                                   [](const Element& e) { return e.name == u"vertex"; });
  if (vertex == header.elements.end()) stateError("PLY 缺少 vertex 元素");
  auto occurrences = [&](const char* name) {
    return std::count_if(vertex->properties.begin(), vertex->properties.end(),
                         [&](const Property& p) { return p.name == QLatin1String(name); });
  };
  if (occurrences("x") != 1 || occurrences("y") != 1 || occurrences("z") != 1) {
    formatError("PLY vertex 必须各包含一个 x/y/z 坐标");
  }
  header.hasColors = occurrences("red") > 0 && occurrences("green") > 0 && occurrences("blue") > 0;
  return header;
}

PlyPointCloudLoader::Decoded PlyPointCloudLoader::parseBytes(const QByteArray& bytes, Options options) {
  if (std::int64_t(bytes.size()) > kMaxFileBytes) formatError("PLY 点云文件过大");
  const ParsedHeader header = parseHeader(bytes);
  if (header.format != u"binary_little_endian") {
    throw PlyUnsupportedError(QStringLiteral("仅支持 binary_little_endian PLY 点云"));
  }
  if (header.elements.front().name != u"vertex") formatError("PLY vertex 必须是第一个数据元素");
  const Element& vertex = header.elements.front();

  // The record layout, once: where x, y, z and the colour bytes sit. A property named like a
  // coordinate or a channel but of another type is skipped like any other.
  Field x, y, z;
  Field channels[3];  // red, green, blue
  int stride = 0;
  for (const Property& property : vertex.properties) {
    const int size = propertyByteSize(property.type);
    const Field::Kind coordinate = coordinateKind(property.type);
    const bool byte = property.type == u"uchar" || property.type == u"uint8";
    if (property.name == u"x") x = {coordinate, stride};
    if (property.name == u"y") y = {coordinate, stride};
    if (property.name == u"z") z = {coordinate, stride};
    if (property.name == u"red" && byte) channels[0] = {Field::Kind::byte, stride};
    if (property.name == u"green" && byte) channels[1] = {Field::Kind::byte, stride};
    if (property.name == u"blue" && byte) channels[2] = {Field::Kind::byte, stride};
    stride += size;
  }
  const std::int64_t count = vertex.count;
  const std::int64_t available = std::int64_t(bytes.size()) - header.headerLength;
  if (available < count * std::int64_t(stride)) formatError("PLY vertex 数据长度不足");
  // The coordinates' types are the same in every record: a non-float one fails at the first.
  if (x.kind == Field::Kind::none || y.kind == Field::Kind::none || z.kind == Field::Kind::none) {
    formatError("PLY vertex 缺少 x/y/z 坐标");
  }

  // The points kept (all of them without a limit): a subset chosen by the index alone, so that
  // the order in which the file lists its objects leaves each of them its share; the arrays are
  // allocated once.
  const IndexSubset subset(count, options.maxPoints > 0 ? options.maxPoints : count);
  const std::int64_t kept = subset.size();
  Decoded out;
  out.filePoints = count;
  out.linearColors = options.linearColors && header.hasColors;
  out.positions = std::make_shared<tessel_angle::Float32Array>(std::size_t(kept) * 3);
  float* positions = out.positions->toTypedList().data();
  float* colors = nullptr;
  if (header.hasColors) {
    out.colors = std::make_shared<tessel_angle::Float32Array>(std::size_t(kept) * 3);
    colors = out.colors->toTypedList().data();
  }
  // A colour byte's value: byte / 255, or its linear-light value.
  static const std::array<float, 256> kLinear = [] {
    std::array<float, 256> table{};
    for (int b = 0; b < 256; ++b) table[std::size_t(b)] = platform::scene::Color::srgbToLinear(float(b) / 255.0f);
    return table;
  }();
  std::array<float, 256> plain{};
  for (int b = 0; b < 256; ++b) plain[std::size_t(b)] = float(b / 255.0);
  const std::array<float, 256>& channelValue = out.linearColors ? kLinear : plain;

  constexpr float kInf = std::numeric_limits<float>::infinity();
  float minX = kInf, minY = kInf, minZ = kInf, maxX = -kInf, maxY = -kInf, maxZ = -kInf;
  const char* const block = bytes.constData() + header.headerLength;
  // Robot base (Z up) to display (Y up): (x, y, z) -> (x, z, −y), in binary32.
  const auto displayPoint = [&](const char* record) {
    return std::array<float, 3>{float(readCoordinate(record, x)), float(readCoordinate(record, z)),
                                float(-readCoordinate(record, y))};
  };
  const char* record = block;
  std::int64_t stored = 0;
  for (std::int64_t i = 0; i < count; ++i, record += stride) {
    const auto [px, py, pz] = displayPoint(record);
    // Checked as stored, so that a double beyond binary32 is refused like an infinity.
    if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(pz)) formatError("PLY vertex 坐标必须是有限数值");
    minX = std::min(minX, px);
    maxX = std::max(maxX, px);
    minY = std::min(minY, py);
    maxY = std::max(maxY, py);
    minZ = std::min(minZ, pz);
    maxZ = std::max(maxZ, pz);
    if (!subset.keeps(i)) continue;
    float* p = positions + stored * 3;
    p[0] = px;
    p[1] = py;
    p[2] = pz;
    if (colors) {
      float* c = colors + stored * 3;
      for (int k = 0; k < 3; ++k) {
        const unsigned char value = channels[k].kind == Field::Kind::byte
                                        ? static_cast<unsigned char>(record[channels[k].offset])
                                        : 255;
        c[k] = channelValue[value];
      }
    }
    ++stored;
  }

  out.box = Box3({minX, minY, minZ}, {maxX, maxY, maxZ});
  // The sphere in double precision: points near the binary32 limit have a finite centre there,
  // where a binary32 sum would overflow.
  // The radius is measured from the centre as stored, and rounded up, so that the sphere holds
  // every point (every point of the file, read again when only a subset was kept).
  const Vector3 centre = out.box.center();
  double largest = 0;
  const auto farthest = [&](float px, float py, float pz) {
    const double dx = double(px) - centre.x;
    const double dy = double(py) - centre.y;
    const double dz = double(pz) - centre.z;
    largest = std::max(largest, dx * dx + dy * dy + dz * dz);
  };
  if (subset.keepsAll()) {
    for (std::int64_t i = 0; i < count * 3; i += 3) farthest(positions[i], positions[i + 1], positions[i + 2]);
  } else {
    record = block;
    for (std::int64_t i = 0; i < count; ++i, record += stride) {
      const auto [px, py, pz] = displayPoint(record);
      farthest(px, py, pz);
    }
  }
  out.sphere = Sphere(centre, platform::scene::roundedUpRadius(std::sqrt(largest)));
  // A cloud whose extent is beyond binary32 cannot be framed or drawn. (Within it, the radius,
  // at most half the box's diagonal, is finite too.)
  const Vector3 extent = out.box.size();
  if (!std::isfinite(extent.x) || !std::isfinite(extent.y) || !std::isfinite(extent.z)) {
    formatError("PLY 点云坐标范围过大，无法显示");
  }
  return out;
}

PlyPointCloudLoader::Decoded PlyPointCloudLoader::readAndParse(const QString& path, Options options) {
  QByteArray bytes;
  try {
    bytes = readFileBytesWithLimit(path, kMaxFileBytes);
  } catch (const FileSizeLimitException&) {
    formatError("PLY 点云文件过大");
  }
  if (bytes.isEmpty()) formatError("PLY 点云文件为空");
  return parseBytes(bytes, options);
}

LoadedPlyPointCloud PlyPointCloudLoader::buildGeometry(Decoded decoded) {
  auto geometry = std::make_shared<platform::scene::MeshGeometry>();
  geometry->boundingBox = decoded.box;
  geometry->boundingSphere = decoded.sphere;
  geometry->setAttribute(QStringLiteral("position"),
                         std::make_shared<platform::scene::BufferAttribute>(std::move(decoded.positions), 3));
  const bool hasColors = decoded.colors != nullptr;
  if (hasColors) {
    geometry->setAttribute(QStringLiteral("color"),
                           std::make_shared<platform::scene::BufferAttribute>(std::move(decoded.colors), 3));
  }
  return {std::move(geometry), hasColors, decoded.linearColors, decoded.filePoints};
}

QCoro::Task<LoadedPlyPointCloud> PlyPointCloudLoader::fromFile(QString path, Options options) const {
  // The worker "PLY decode": the path in, the arrays and bounds out; nothing shared.
  Decoded decoded = co_await platform::runInBackground([path, options] { return readAndParse(path, options); });
  co_return buildGeometry(std::move(decoded));
}

}  // namespace core
