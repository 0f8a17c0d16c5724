/*
 * Checks how PLY bytes become a point geometry with positions, optional colours, a box and a
 * sphere. File-based cases write their bytes to a temporary directory first, and many of them go
 * through load(), which turns a thrown error into an Outcome so that failures and successes can be
 * compared as plain values. Other cases call parseBytes, parseHeader or indexOf on bytes in
 * memory. The point (1, 2, 3) recurs as a body and has to come back as (1, 3, −2). Tables of file
 * contents give each row its own file name, so no row reads what another wrote.
 */
#include "core/utils/ply_point_cloud_loader.h"

#include "core/communication/io_errors.h"
#include "platform/scene/color.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "support/ply_writer.h"
#include "tessel_angle/native_array/native_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

using namespace core;
using testing_support::PlyBody;
using testing_support::plyCloud;
using testing_support::plyHeader;
using testing_support::PlyPoint;

namespace {

// The error types a load may end in, with none for success. It is the first enumerator and the
// default in Outcome, so a load that throws nothing needs no assignment.
enum class Kind { none, format, unsupported, state, fileSystem };

// What one load gave. On success the message stays empty and cloud is filled; on failure the
// message is the error's text and cloud stays default-made, so a test has to check kind before it
// uses cloud.geometry.
struct Outcome {
  Kind kind = Kind::none;
  QString message;
  LoadedPlyPointCloud cloud;
};

// Loads through the worker, as the view does, and sorts the failure into its kind.
Outcome load(const QString& path) {
  Outcome out;
  try {
    // The wait is bounded at 60 seconds. An exception skips the assignment, so out.cloud is never
    // half filled. Types other than the four caught below leave this function and fail the test
    // that called it.
    out.cloud = testing_support::runTask(PlyPointCloudLoader().fromFile(path), std::chrono::seconds(60));
  } catch (const platform::FormatException& e) {
    // what() returns bytes, read here as UTF-8 because the expected messages are Chinese text. The
    // state and file-system errors below carry a QString already and need no decoding.
    out = {Kind::format, QString::fromUtf8(e.what()), {}};
  } catch (const PlyUnsupportedError& e) {
    out = {Kind::unsupported, QString::fromUtf8(e.what()), {}};
  } catch (const StateError& e) {
    out = {Kind::state, e.message(), {}};
  } catch (const FileSystemException& e) {
    out = {Kind::fileSystem, e.message(), {}};
  }
  return out;
}

// Gives a readable word for failure output. Both sides of a comparison should come from this
// function: EXPECT_EQ on two const char* compares addresses, and these agree because a kind maps
// to one literal here and no two kinds share a text.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::none: return "none";
    case Kind::format: return "format";
    case Kind::unsupported: return "unsupported";
    case Kind::state: return "state";
    case Kind::fileSystem: return "file system";
  }
  // Reached only by a value that is none of the enumerators. With no default label in the switch,
  // a compiler can still warn when a new kind is added without a name.
  return "?";
}

// Header lines for a vertex element holding just x, y and z. Lines appended by a caller continue
// that element until another element line follows, so xyz() plus "property float x" declares a
// second x. With the default float type a record is 12 bytes, with double 24.
QStringList xyz(int count = 1, const char* type = "float") {
  return {QStringLiteral("format binary_little_endian 1.0"), QStringLiteral("element vertex %1").arg(count),
          QStringLiteral("property %1 x").arg(type), QStringLiteral("property %1 y").arg(type),
          QStringLiteral("property %1 z").arg(type)};
}

// The 12-byte record that matches xyz(): three floats 1, 2, 3. It suits any header whose vertex
// begins with these three floats, and further channel bytes can be appended after it.
QByteArray onePoint() { return PlyBody().f32(1).f32(2).f32(3).bytes(); }

class PlyPointCloudLoaderTest : public testing_support::TempDirTest {};

// Each row is a whole file with the exact message and error type it must produce. Most rows break
// a single rule and keep the rest of the header plausible, so that the check under test is the one
// that answers.
TEST_F(PlyPointCloudLoaderTest, ErrorTableOfWrittenFiles) {
  const QByteArray body = onePoint();
  QByteArray sixtyFive;
  // Builds the lines p0 to p64, all uchar, for the row whose property count has to be refused.
  for (int i = 0; i < 65; ++i) sixtyFive += QStringLiteral("property uchar p%1\n").arg(i).toLatin1();
  // Some rows sit right at an edge. In "marker past 64 KiB" the text before end_header is 12 +
  // 65,530 + 1 = 65,543 bytes, so the marker starts beyond 65,536. "short block" declares two
  // 12-byte records but supplies 12 + 11 = 23 bytes. In "extent beyond binary32" x runs from
  // −3.4e38 to 3.4e38, a width of 6.8e38, about twice the largest float.
  struct Case {
    const char* name;
    QByteArray bytes;
    Kind kind;
    QString message;
  } cases[] = {
      {"empty", "", Kind::format, "PLY 点云文件为空"},
      {"not ply", "hello world\n", Kind::state, "PLY header 不完整"},
      {"marker past 64 KiB", "ply\ncomment " + QByteArray(65'530, 'a') + "\nend_header\n", Kind::state,
       "PLY header 不完整"},
      {"no magic", "plx\nformat binary_little_endian 1.0\nend_header\n", Kind::format, "PLY header 缺少 ply 标识"},
      {"format tokens", plyHeader({"format binary_little_endian"}), Kind::format, "PLY format 声明无效"},
      {"format 1.1", plyHeader({"format binary_little_endian 1.1"}), Kind::format, "PLY format 声明无效"},
      {"element tokens", plyHeader({"format binary_little_endian 1.0", "element vertex"}), Kind::format,
       "PLY element 声明无效"},
      {"element count text", plyHeader({"format binary_little_endian 1.0", "element vertex many"}), Kind::format,
       "PLY element 数量无效"},
      {"element count negative", plyHeader({"format binary_little_endian 1.0", "element face -1"}), Kind::format,
       "PLY element 数量无效"},
      {"no vertices", plyHeader({"format binary_little_endian 1.0", "element vertex 0"}), Kind::format,
       "PLY vertex 数量超出允许范围"},
      {"too many vertices", plyHeader({"format binary_little_endian 1.0", "element vertex 5000001"}), Kind::format,
       "PLY vertex 数量超出允许范围"},
      {"property first", plyHeader({"format binary_little_endian 1.0", "property float x"}), Kind::state,
       "PLY property 出现在 element 之前"},
      {"list in faces", plyHeader(xyz() + QStringList{"element face 0", "property list uchar int vertex_indices"}) + body,
       Kind::unsupported, "当前点云视图不支持 list property"},
      {"property tokens", plyHeader({"format binary_little_endian 1.0", "element vertex 1", "property float"}),
       Kind::format, "PLY property 声明无效"},
      {"65 properties", "ply\nformat binary_little_endian 1.0\nelement vertex 1\n" + sixtyFive + "end_header\n",
       Kind::format, "PLY property 数量超出允许范围"},
      {"unknown type", plyHeader({"format binary_little_endian 1.0", "element vertex 1", "property half x"}),
       Kind::unsupported, "暂不支持的 PLY 属性类型: half"},
      {"no format", plyHeader({"element vertex 1", "property float x", "property float y", "property float z"}),
       Kind::state, "PLY header 缺少 format"},
      {"no vertex element", plyHeader({"format binary_little_endian 1.0", "element face 0"}), Kind::state,
       "PLY 缺少 vertex 元素"},
      {"no z", plyHeader({"format binary_little_endian 1.0", "element vertex 1", "property float x", "property float y"}),
       Kind::format, "PLY vertex 必须各包含一个 x/y/z 坐标"},
      {"two x", plyHeader(xyz() + QStringList{"property float x"}) + body + body, Kind::format,
       "PLY vertex 必须各包含一个 x/y/z 坐标"},
      {"ascii", plyHeader({"format ascii 1.0", "element vertex 1", "property float x", "property float y",
                           "property float z"}) + "1 2 3\n",
       Kind::unsupported, "仅支持 binary_little_endian PLY 点云"},
      {"big endian", plyHeader({"format binary_big_endian 1.0", "element vertex 1", "property float x",
                                "property float y", "property float z"}) + PlyBody(true).f32(1).f32(2).f32(3).bytes(),
       Kind::unsupported, "仅支持 binary_little_endian PLY 点云"},
      {"vertex not first",
       plyHeader({"format binary_little_endian 1.0", "element face 0", "property int a", "element vertex 1",
                  "property float x", "property float y", "property float z"}) + body,
       Kind::format, "PLY vertex 必须是第一个数据元素"},
      {"short block", plyHeader(xyz(2)) + body + body.left(11), Kind::format, "PLY vertex 数据长度不足"},
      {"x as int", plyHeader({"format binary_little_endian 1.0", "element vertex 1", "property int x",
                              "property float y", "property float z"}) + body,
       Kind::format, "PLY vertex 缺少 x/y/z 坐标"},
      {"infinite y", plyHeader(xyz()) + PlyBody().f32(1).f32(std::numeric_limits<float>::infinity()).f32(3).bytes(),
       Kind::format, "PLY vertex 坐标必须是有限数值"},
      {"nan z", plyHeader(xyz(1, "double")) + PlyBody().f64(1).f64(2).f64(std::nan("")).bytes(), Kind::format,
       "PLY vertex 坐标必须是有限数值"},
      {"double beyond binary32", plyHeader(xyz(1, "double")) + PlyBody().f64(1e300).f64(2).f64(3).bytes(),
       Kind::format, "PLY vertex 坐标必须是有限数值"},
      // Each point finite, but the cloud's extent is beyond binary32: nothing could frame it.
      {"extent beyond binary32", plyHeader(xyz(2)) + PlyBody().f32(-3.4e38f).f32(0).f32(0).f32(3.4e38f).f32(0).f32(0).bytes(),
       Kind::format, "PLY 点云坐标范围过大，无法显示"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString file = path(QStringLiteral("case%1.ply").arg(n++));
    // Stops the whole test when the file can't be written, since the load would then report a
    // file-system error that says nothing about the row.
    ASSERT_TRUE(testing_support::writeFileBytes(file, c.bytes)) << c.name;
    const Outcome got = load(file);
    // Message and type are compared separately, and neither check ends the loop, so one run shows
    // every row that fails and in which respect.
    EXPECT_EQ(got.message, c.message) << c.name;
    EXPECT_EQ(kindName(got.kind), kindName(c.kind)) << c.name;
  }
}

// The loader must not turn a missing file into one of its own format errors. Only the type is
// compared, not the text.
TEST_F(PlyPointCloudLoaderTest, MissingFilePassesThroughAsFileSystemError) {
  const Outcome got = load(path(QStringLiteral("absent.ply")));
  EXPECT_EQ(kindName(got.kind), kindName(Kind::fileSystem));
}

// Both file sizes are taken from kMaxFileBytes, so the test pins the comparison itself: a size
// equal to the limit loads, and one byte more is refused.
TEST_F(PlyPointCloudLoaderTest, SizeLimitIsExactlyTwoHundredFiftySixMebibytes) {
  // A valid cloud padded with trailing zero bytes (sparse) to the limit, and one byte more.
  const QByteArray head = plyCloud({{1, 2, 3}}, false);
  const QString atLimit = path(QStringLiteral("limit.ply"));
  const QString pastLimit = path(QStringLiteral("past.ply"));
  // Only head holds a point; the rest is padding. The load therefore also depends on bytes after
  // the declared vertex data being ignored.
  ASSERT_TRUE(testing_support::writeSparseFile(atLimit, head, PlyPointCloudLoader::kMaxFileBytes));
  ASSERT_TRUE(testing_support::writeSparseFile(pastLimit, head, PlyPointCloudLoader::kMaxFileBytes + 1));
  const Outcome ok = load(atLimit);
  ASSERT_EQ(kindName(ok.kind), kindName(Kind::none)) << ok.message.toStdString();
  // One point, as the header declares: the padding has not been read as further vertices.
  EXPECT_EQ(ok.cloud.geometry->attribute(QStringLiteral("position"))->count(), 1);
  const Outcome tooLarge = load(pastLimit);
  EXPECT_EQ(tooLarge.message, QStringLiteral("PLY 点云文件过大"));
  EXPECT_EQ(kindName(tooLarge.kind), kindName(Kind::format));
}

// Three points are written as x, y, z, red, green, blue and read back. The values are chosen so
// that a swapped axis, a missing sign or a wrong colour scale shows up in at least one
// expectation.
TEST_F(PlyPointCloudLoaderTest, PointsTurnIntoTheDisplayFrameWithColoursBoundsAndSphere) {
  const QString file = path(QStringLiteral("scene.ply"));
  ASSERT_TRUE(testing_support::writeFileBytes(
      file, plyCloud({{1, 2, 3, 255, 0, 51}, {-1, 0, 1, 0, 128, 255}, {0.5f, -2, 0, 10, 20, 30}})));
  const Outcome got = load(file);
  ASSERT_EQ(kindName(got.kind), kindName(Kind::none)) << got.message.toStdString();
  const auto& geometry = *got.cloud.geometry;
  EXPECT_TRUE(got.cloud.hasColors);
  const auto* position = geometry.attribute(QStringLiteral("position"));
  // A null attribute would crash the lines that follow, so this check ends the test instead of
  // merely noting a failure. The count is asserted for the same reason, before points 0 to 2 are
  // read.
  ASSERT_NE(position, nullptr);
  ASSERT_EQ(position->itemSize, 3);
  ASSERT_EQ(position->count(), 3);
  // (x, y, z) -> (x, z, −y)
  EXPECT_EQ(position->vector3(0), (platform::scene::Vector3{1, 3, -2}));
  // Here the file's y is 0, and negating it may give −0, which compares equal to 0 in floating
  // point.
  EXPECT_EQ(position->vector3(1), (platform::scene::Vector3{-1, 1, 0}));
  EXPECT_EQ(position->vector3(2), (platform::scene::Vector3{0.5f, 0, 2}));
  const auto* color = geometry.attribute(QStringLiteral("color"));
  ASSERT_NE(color, nullptr);
  // Colour bytes are scaled by 255: 255 gives 1, 0 gives 0 and 51 gives 0.2.
  EXPECT_FLOAT_EQ(color->get(0, 0), 1.0f);
  EXPECT_FLOAT_EQ(color->get(0, 1), 0.0f);
  EXPECT_FLOAT_EQ(color->get(0, 2), 0.2f);
  EXPECT_FLOAT_EQ(color->get(1, 1), float(128 / 255.0));
  // Box and sphere come with the geometry, computed by the worker.
  ASSERT_TRUE(geometry.boundingBox && geometry.boundingSphere);
  // The box is in display axes. Its y range 0..3 comes from the file's z, and its z range −2..2
  // from the file's y with the sign turned, so y = 2 gives the minimum and y = −2 the maximum.
  EXPECT_EQ(*geometry.boundingBox, platform::scene::Box3({-1, 0, -2}, {1, 3, 2}));
  // The sphere is centred on the box, not on the mean of the points: the mean x would be 0.5 / 3,
  // about 0.17, while the box's middle is 0.
  EXPECT_EQ(geometry.boundingSphere->center, (platform::scene::Vector3{0, 1.5f, 0}));
  // Farthest from (0, 1.5, 0): (1, 3, −2) at √(1 + 2.25 + 4).
  EXPECT_FLOAT_EQ(geometry.boundingSphere->radius, float(std::sqrt(7.25)));
}

// Colours need red, green and blue together. A uchar channel is scaled by 255, while a float
// channel reads as 1 whatever its value, so the second row mixes 0, 1 and 51 / 255 = 0.2.
TEST_F(PlyPointCloudLoaderTest, ColourChannelsByTypeAndPresence) {
  // The extra property lines follow x, y, z in the header, and colourBytes holds one record's
  // worth of them in the same order. The expected red, green and blue go unread when hasColors is
  // false.
  struct Case {
    const char* name;
    QStringList colourLines;
    QByteArray colourBytes;
    bool hasColors;
    float red, green, blue;
  } cases[] = {
      {"float channels are white", {"property float red", "property float green", "property float blue"},
       PlyBody().f32(0.1f).f32(0.2f).f32(0.3f).bytes(), true, 1, 1, 1},
      {"a float channel among bytes", {"property uchar red", "property float green", "property uchar blue"},
       PlyBody().u8(0).f32(0.2f).u8(51).bytes(), true, 0, 1, 0.2f},
      {"alpha is skipped", {"property uchar red", "property uchar green", "property uchar blue", "property uchar alpha"},
       PlyBody().u8(255).u8(0).u8(0).u8(7).bytes(), true, 1, 0, 0},
      {"no blue, no colours", {"property uchar red", "property uchar green"}, PlyBody().u8(1).u8(2).bytes(), false, 0,
       0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString file = path(QStringLiteral("colour%1.ply").arg(n++));
    // Two points, so that the second record starts where the first one's skipped bytes end.
    ASSERT_TRUE(testing_support::writeFileBytes(
        file, plyHeader(xyz(2) + c.colourLines) + onePoint() + c.colourBytes + onePoint() + c.colourBytes));
    const Outcome got = load(file);
    ASSERT_EQ(kindName(got.kind), kindName(Kind::none)) << c.name << ": " << got.message.toStdString();
    EXPECT_EQ(got.cloud.hasColors, c.hasColors) << c.name;
    const auto* color = got.cloud.geometry->attribute(QStringLiteral("color"));
    // Without colours the attribute is missing altogether, rather than present and filled with a
    // default.
    EXPECT_EQ(color != nullptr, c.hasColors) << c.name;
    // The second point proves the record length. With alpha a record is 12 + 4 = 16 bytes, so this
    // point starts at byte 16; leaving the alpha byte out of the length would shift every
    // coordinate after the first record.
    EXPECT_EQ(got.cloud.geometry->attribute(QStringLiteral("position"))->vector3(1),
              (platform::scene::Vector3{1, 3, -2}))
        << c.name;
    // The row without colours ends here, as there is no attribute to read from.
    if (!color) continue;
    for (int point = 0; point < 2; ++point) {
      EXPECT_FLOAT_EQ(color->get(point, 0), c.red) << c.name;
      EXPECT_FLOAT_EQ(color->get(point, 1), c.green) << c.name;
      EXPECT_FLOAT_EQ(color->get(point, 2), c.blue) << c.name;
    }
  }
}

// What the view asks of a load: at most a number of points, in file order, with the bounds and
// checks of all of them; colours in linear light.
TEST_F(PlyPointCloudLoaderTest, ASubsetOfThePointsAndLinearColoursOnRequest) {
  // Ten points along x (0..9), red byte = 20 × index; the farthest point from the box's centre
  // is the last one, which a subset may leave out.
  std::vector<PlyPoint> points;
  // x doubles as the point's index, which lets a kept point be traced back to its place in the
  // file. The largest red is 20 × 9 = 180, so the byte does not wrap.
  for (int i = 0; i < 10; ++i) points.push_back({float(i), 0, 0, std::uint8_t(20 * i), 0, 0});
  points.back().z = 4;  // up the display's y: only the last point reaches it
  const QString file = path(QStringLiteral("ten.ply"));
  ASSERT_TRUE(testing_support::writeFileBytes(file, plyCloud(points)));
  // kept is the exact number expected, not just an upper bound. A limit equal to the file's ten
  // points keeps them all, and so do the default options.
  struct Case {
    const char* name;
    PlyPointCloudLoader::Options options;
    int kept;
  } cases[] = {
      {"all", {}, 10},
      {"at most 3", {.maxPoints = 3}, 3},
      {"at most 5", {.maxPoints = 5}, 5},
      {"at most 10 or more: all", {.maxPoints = 10}, 10},
      {"at most 1", {.maxPoints = 1}, 1},
      {"linear colours", {.linearColors = true, .maxPoints = 3}, 3},
  };
  // Loaded with default options, this is the reference for the box and sphere that every subset
  // must reproduce.
  const LoadedPlyPointCloud whole =
      testing_support::runTask(PlyPointCloudLoader().fromFile(file), std::chrono::seconds(60));
  for (const Case& c : cases) {
    const LoadedPlyPointCloud got =
        testing_support::runTask(PlyPointCloudLoader().fromFile(file, c.options), std::chrono::seconds(60));
    // filePoints counts the file's vertices, so it stays 10 even when only one point is kept.
    EXPECT_EQ(got.filePoints, 10) << c.name;
    EXPECT_EQ(got.linearColors, c.options.linearColors) << c.name;
    const auto* position = got.geometry->attribute(QStringLiteral("position"));
    const auto* color = got.geometry->attribute(QStringLiteral("color"));
    ASSERT_EQ(position->count(), c.kept) << c.name;
    ASSERT_EQ(color->count(), c.kept) << c.name;
    // Each kept point is one of the file's, with its own colour, in the file's order.
    int previous = -1;
    for (int k = 0; k < c.kept; ++k) {
      // The turn into the display frame leaves x alone, and whole numbers this small are exact in
      // float, so the cast gives back the index.
      const int i = int(position->vector3(k).x);
      // Being strictly greater rules out a repeated point as well as a changed order.
      ASSERT_GT(i, previous) << c.name;
      ASSERT_LT(i, 10) << c.name;
      previous = i;
      EXPECT_EQ(position->vector3(k), (platform::scene::Vector3{float(i), i == 9 ? 4.0f : 0.0f, 0})) << c.name;
      const float byte = float(20 * i) / 255.0f;
      // The expected red follows from the index, so a colour taken from a neighbouring point would
      // fail. For point 5 the byte is 100: without the option 100 / 255, about 0.392, and with it
      // the linear value of that.
      const float red = c.options.linearColors ? platform::scene::Color::srgbToLinear(byte) : float((20 * i) / 255.0);
      EXPECT_FLOAT_EQ(color->get(k, 0), red) << c.name << " point " << i;
      EXPECT_FLOAT_EQ(color->get(k, 1), 0.0f) << c.name;
    }
    // The bounds are the whole file's, the last point included.
    EXPECT_EQ(*got.geometry->boundingBox, *whole.geometry->boundingBox) << c.name;
    EXPECT_EQ(*got.geometry->boundingSphere, *whole.geometry->boundingSphere) << c.name;
  }
  // Every point is checked, kept or not.
  points[7].x = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(testing_support::writeFileBytes(file, plyCloud(points)));
  // Calls the reader directly, without runTask, so the exception reaches EXPECT_THROW on this
  // thread.
  EXPECT_THROW(PlyPointCloudLoader::readAndParse(file, {.maxPoints = 3}), platform::FormatException);
}

// A scan lists its objects in any order: here a table and three boxes take turns point by point
// (table, box, box, box, ...), a million points kept to the view's 250,000. Every object keeps its
// quarter of the subset (every fourth point would keep the table alone), and the same file gives
// the same subset each time.
TEST_F(PlyPointCloudLoaderTest, ASubsetKeepsEveryObjectWhateverTheOrderOfThePoints) {
  constexpr int kPoints = 1'000'000;
  constexpr std::int64_t kLimit = 250'000;
  PlyBody body;
  for (int i = 0; i < kPoints; ++i) {
    // Object k (0 the table, 1..3 the boxes) lies at x = 10 k .. 10 k + 1.
    const int object = i % 4;
    // The fraction is always below 1, so an object's x never reaches the next multiple of ten. The
    // remainders by 997 and 13 spread the points inside an object without lining up with the cycle
    // of four.
    body.f32(float(10 * object) + float(i % 997) / 997.0f).f32(float(i % 13) * 0.01f).f32(0.5f);
  }
  const QByteArray bytes = plyHeader(xyz(kPoints)) + body.bytes();
  const PlyPointCloudLoader::Decoded first = PlyPointCloudLoader::parseBytes(bytes, {.maxPoints = kLimit});
  ASSERT_EQ(first.filePoints, kPoints);
  const float* xyzs = first.positions->toTypedList().data();
  // Positions lie flat, three floats to a point, so 250,000 points make 750,000 values.
  const std::size_t kept = first.positions->toTypedList().size() / 3;
  ASSERT_EQ(kept, std::size_t(kLimit));
  std::array<std::int64_t, 4> perObject{};
  // Dividing x by 10 and dropping the fraction gives the object back: 20.5 becomes 2.05, then 2.
  // The largest x is just under 31, so the index stays within the four counters.
  for (std::size_t k = 0; k < kept; ++k) ++perObject[std::size_t(xyzs[k * 3] / 10.0f)];
  const char* names[] = {"the table", "box 1", "box 2", "box 3"};
  // The tolerance applies to the share of the whole subset. A share from 0.23 to 0.27 passes,
  // which is 57,500 to 67,500 points around the even 62,500.
  for (std::size_t object = 0; object < 4; ++object) {
    // A quarter of the subset each, within 2 % of it (about 0.5 % is what chance gives).
    EXPECT_NEAR(double(perObject[object]) / double(kLimit), 0.25, 0.02) << names[object];
  }
  const PlyPointCloudLoader::Decoded again = PlyPointCloudLoader::parseBytes(bytes, {.maxPoints = kLimit});
  const auto a = first.positions->toTypedList();
  const auto b = again.positions->toTypedList();
  // The form of std::equal with four iterators compares the lengths too, so a shorter second
  // result can't pass as a matching prefix.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
}

TEST_F(PlyPointCloudLoaderTest, HeaderFormsThatRead) {
  const QByteArray body = onePoint();
  // Every row encodes the point (1, 2, 3), so one set of expectations serves them all. In the row
  // with skipped scalars the record is 27 bytes, with x at offset 2, y at 14 and z at 19; its
  // coordinates also mix double and float. The lone CR row still ends its marker line with a line
  // feed.
  struct Case {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"CR LF header", plyHeader(xyz(), "\r\n") + body},
      {"lone CR header", plyHeader(xyz(), "\r").replace("end_header\r", "end_header\n") + body},
      {"trailing face block", plyHeader(xyz() + QStringList{"element face 2", "property int a"}) + body +
                                  PlyBody().i32(7).i32(8).bytes() + "junk"},
      {"skipped scalars between coordinates",
       plyHeader({"format binary_little_endian 1.0", "element vertex 1", "property short s", "property double x",
                  "property uint u", "property float y", "property char c", "property float64 z"}) +
           PlyBody().u16(9).f64(1).i32(9).f32(2).u8(9).f64(3).bytes()},
      // A comment that carries the marker does not end the header; the real end_header line does.
      {"end_header inside a comment", plyHeader(QStringList{"comment written before end_header"} + xyz()) + body},
      {"end_header inside a comment, CR LF",
       plyHeader(QStringList{"comment see end_header"} + xyz(), "\r\n") + body},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString file = path(QStringLiteral("form%1.ply").arg(n++));
    ASSERT_TRUE(testing_support::writeFileBytes(file, c.bytes)) << c.name;
    const Outcome got = load(file);
    ASSERT_EQ(kindName(got.kind), kindName(Kind::none)) << c.name << ": " << got.message.toStdString();
    const auto* position = got.cloud.geometry->attribute(QStringLiteral("position"));
    ASSERT_EQ(position->count(), 1) << c.name;
    EXPECT_EQ(position->vector3(0), (platform::scene::Vector3{1, 3, -2})) << c.name;
    EXPECT_FALSE(got.cloud.hasColors) << c.name;
  }
}

// A single point is a valid cloud with no extent. The file's (0.25, −0.5, 2) becomes (0.25, 2,
// 0.5), which is then both the box's corners and the sphere's centre.
TEST_F(PlyPointCloudLoaderTest, SinglePointHasAZeroBoxAndRadius) {
  const QString file = path(QStringLiteral("one.ply"));
  ASSERT_TRUE(testing_support::writeFileBytes(file, plyCloud({{0.25f, -0.5f, 2}}, false)));
  const Outcome got = load(file);
  ASSERT_EQ(kindName(got.kind), kindName(Kind::none)) << got.message.toStdString();
  EXPECT_FALSE(got.cloud.hasColors);
  EXPECT_EQ(got.cloud.geometry->attribute(QStringLiteral("color")), nullptr);
  EXPECT_EQ(got.cloud.geometry->boundingBox->size(), (platform::scene::Vector3{0, 0, 0}));
  EXPECT_EQ(got.cloud.geometry->boundingSphere->center, (platform::scene::Vector3{0.25f, 2, 0.5f}));
  EXPECT_EQ(got.cloud.geometry->boundingSphere->radius, 0.0f);
}

// The counterpart of the refused extent: these coordinates are huge, but they lie only 4e37 apart,
// so the cloud has to load.
TEST_F(PlyPointCloudLoaderTest, PointsNearTheBinary32LimitHaveAFiniteSphere) {
  // Both points are finite binary32 values; their sum is not.
  const QString file = path(QStringLiteral("far.ply"));
  ASSERT_TRUE(testing_support::writeFileBytes(file, plyCloud({{3e38f, 0, 0}, {3.4e38f, 0, 0}}, false)));
  const Outcome got = load(file);
  ASSERT_EQ(kindName(got.kind), kindName(Kind::none)) << got.message.toStdString();
  const platform::scene::Sphere& sphere = *got.cloud.geometry->boundingSphere;
  // The expected centre is worked out in double, since 3e38 + 3.4e38 = 6.4e38 would be infinite in
  // float. Half of it, 3.2e38, fits again, and the radius is half the gap, 2e37.
  EXPECT_FLOAT_EQ(sphere.center.x, float((double(3e38f) + double(3.4e38f)) / 2));
  EXPECT_EQ(sphere.center.y, 0.0f);
  EXPECT_FLOAT_EQ(sphere.radius, float((double(3.4e38f) - double(3e38f)) / 2));
  EXPECT_FLOAT_EQ(got.cloud.geometry->boundingBox->center().x, sphere.center.x);
}

// Parses headers with no vertex data behind them, which shows that the header step checks the
// declared count but not whether the data is there. Five million vertices are allowed and one more
// is refused.
TEST(PlyHeaderTest, VertexCountBoundsAndFaceCountZero) {
  const auto header = [](int vertices) {
    return plyHeader({"format binary_little_endian 1.0", QStringLiteral("element vertex %1").arg(vertices),
                      "property float x", "property float y", "property float z", "element face 0", "property int a"});
  };
  const auto parsed = PlyPointCloudLoader::parseHeader(header(5'000'000));
  ASSERT_EQ(parsed.elements.size(), 2u);
  EXPECT_EQ(parsed.elements[0].count, 5'000'000);
  // Zero is accepted for an element other than vertex, while the error table expects a vertex
  // count of zero to be refused.
  EXPECT_EQ(parsed.elements[1].count, 0);
  // Nothing follows the header here, so its length must be that of the whole array. A length one
  // short would leave the final line break to be read as data.
  EXPECT_EQ(parsed.headerLength, header(5'000'000).size());
  EXPECT_THROW(PlyPointCloudLoader::parseHeader(header(5'000'001)), platform::FormatException);
}

TEST(PlyHeaderTest, IndexOfLooksOnlyAtTheFirstSixtyFourKibibytes) {
  QByteArray data(70'000, 'a');
  // The marker fills bytes 65,526 to 65,535, the last ones still searched, so a window one byte
  // shorter would miss it.
  data.replace(65'526, 10, "end_header");  // ends exactly at 65,536
  EXPECT_EQ(PlyPointCloudLoader::indexOf(data, "end_header"), 65'526);
  EXPECT_EQ(PlyPointCloudLoader::indexOf(data, "end_header\n"), -1);
  // An empty needle counts as not found, unlike in QByteArray::indexOf, which reports a match at
  // the start position.
  EXPECT_EQ(PlyPointCloudLoader::indexOf(data, ""), -1);
  EXPECT_EQ(PlyPointCloudLoader::indexOf("ab", "abc"), -1);
  // The third argument is where the search starts. "ab" occurs at 1 and 3; starting from 2 finds
  // the second, and the result counts from the beginning of the data, not from the start position.
  EXPECT_EQ(PlyPointCloudLoader::indexOf("xabab", "ab", 2), 3);
}

}  // namespace
