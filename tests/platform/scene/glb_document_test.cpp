/*
 * Checks the GLB reader from both sides: a file written by the glTF library must come back with
 * its values intact, and a table of malformed inputs must each be refused with a fitting message.
 * The malformed inputs are mostly built by wrapping small JSON texts and a 36-byte triangle into a
 * GLB, or by patching bytes of a valid one. A valid baseline is read first, so a later refusal can
 * be put down to the part that was changed.
 */
#include "platform/scene/glb_document.h"

#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/scene/glb_samples.h"

#include <gtest/gtest.h>

#include <QFile>

namespace platform::scene {
namespace {

using glb_samples::glb;
using glb_samples::writeArmGlb;

class GlbDocumentTest : public testing_support::TempDirTest {};

TEST_F(GlbDocumentTest, ReadsNamesTransformsMeshesMaterialsAndEveryScene) {
  // Written to a real file and read back from it.
  const QString file = path("arm.glb");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(writeArmGlb());
  // Closing flushes the buffered bytes, which must be on disk before the reader opens the file by
  // name.
  f.close();
  const GlbDocument doc = readGlbFile(file);

  ASSERT_EQ(doc.scenes.size(), 2u);
  EXPECT_EQ(doc.defaultScene, 0);
  EXPECT_EQ(doc.scenes[0].name, "arm");
  EXPECT_EQ(doc.scenes[0].nodes, std::vector<int>{0});
  EXPECT_EQ(doc.scenes[1].name, "extra");
  // Scenes hold indices into the document's node list, not nodes of their own; here index 3 leads
  // to "marker".
  EXPECT_EQ(doc.nodes[std::size_t(doc.scenes[1].nodes.at(0))].name, "marker");

  ASSERT_EQ(doc.nodes.size(), 4u);
  EXPECT_EQ(doc.nodes[0].name, "base");
  EXPECT_EQ(doc.nodes[0].translation, Eigen::Vector3f(0, 0.1f, 0));
  EXPECT_EQ(doc.nodes[0].children, std::vector<int>{1});
  const GlbNode& joint1 = doc.nodes[1];
  EXPECT_EQ(joint1.mesh, 0);
  // The comparison is approximate because the file stores the rounded value 0.7071 for a quarter
  // turn. It compares coefficients, so a negated quaternion would fail although it means the same
  // rotation.
  EXPECT_TRUE(joint1.rotation.isApprox(Eigen::Quaternionf(Eigen::AngleAxisf(float(M_PI / 2), Eigen::Vector3f::UnitY()))));
  EXPECT_EQ(joint1.scale, Eigen::Vector3f(2, 2, 2));
  EXPECT_FALSE(joint1.matrix.has_value());
  const GlbNode& link6 = doc.nodes[2];
  // The matrix is kept and also decomposed. glTF stores matrices by column, so the translation is
  // in elements 12 to 14: 0.25, 0.5, 0.75.
  ASSERT_TRUE(link6.matrix.has_value());
  EXPECT_EQ(link6.translation, Eigen::Vector3f(0.25f, 0.5f, 0.75f));
  EXPECT_EQ(link6.scale, Eigen::Vector3f(1, 1, 1));
  EXPECT_TRUE(link6.rotation.isApprox(Eigen::Quaternionf::Identity()));

  ASSERT_EQ(doc.meshes.size(), 2u);
  EXPECT_EQ(doc.meshes[0].name, "body");
  const GlbPrimitive& body = doc.meshes[0].primitives.at(0);
  EXPECT_EQ(body.positions, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // The file stores these as 16-bit values; the reader widens them to 32 bits and keeps their
  // order.
  EXPECT_EQ(body.indices, (std::vector<std::uint32_t>{0, 2, 1, 0, 1, 3, 1, 2, 3, 2, 0, 3}));
  // The reader reports only what the file contains. Normals that are absent stay absent here, and
  // the loader computes them later.
  EXPECT_TRUE(body.normals.empty());
  EXPECT_EQ(body.material, 0);
  const GlbPrimitive& plate = doc.meshes[1].primitives.at(0);
  // Four strip vertices without indices give two triangles, 0 1 2 and 1 2 3. The second has its
  // first two corners swapped to 2 1 3, otherwise it would face the other way.
  EXPECT_EQ(plate.indices, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3}));  // strip, winding kept
  // -1 marks a primitive that names no material, since 0 is a valid index.
  EXPECT_EQ(plate.material, -1);

  ASSERT_EQ(doc.materials.size(), 1u);
  const GlbMaterial& steel = doc.materials[0];
  EXPECT_EQ(steel.name, "steel");
  EXPECT_EQ(steel.baseColor, Eigen::Vector4f(0.5f, 0.25f, 0.125f, 1));
  EXPECT_FLOAT_EQ(steel.metallic, 0.75f);
  EXPECT_FLOAT_EQ(steel.roughness, 0.3f);
  EXPECT_EQ(steel.emissive, Eigen::Vector3f(0.1f, 0.2f, 0.3f));
  EXPECT_EQ(steel.alphaMode, GlbAlphaMode::blend);
  EXPECT_TRUE(steel.doubleSided);
}

TEST_F(GlbDocumentTest, RefusesBrokenFilesWithAMessageNamingTheFault) {
  const std::string asset = R"("asset":{"version":"2.0"})";
  QByteArray tri;  // three positions
  // Nine floats of 4 bytes make 36 bytes, the length that the buffer and its view declare below.
  for (float f : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) tri.append(reinterpret_cast<const char*>(&f), 4);
  const std::string triBuffer = R"("buffers":[{"byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}])";
  // Wraps one accessor and one primitive in an otherwise valid document, so a case can spoil a
  // single part.
  auto mesh = [&](const std::string& accessor, const std::string& primitive) {
    return "{" + asset + "," + triBuffer + R"(,"accessors":[)" + accessor + R"(],"meshes":[{"primitives":[)" + primitive + "]}]}";
  };
  const std::string goodAccessor = R"({"bufferView":0,"componentType":5126,"type":"VEC3","count":3})";
  // This must read without error, or the refusals built from the same pieces would prove nothing.
  const QByteArray good = glb(mesh(goodAccessor, R"({"attributes":{"POSITION":0}})"), tri);
  ASSERT_EQ(readGlb(good).meshes.at(0).primitives.at(0).positions.size(), 9u);
  // A strip of two vertices makes no triangle: an empty primitive, not two loose vertices.
  const GlbPrimitive two = readGlb(glb(mesh(R"({"bufferView":0,"componentType":5126,"type":"VEC3","count":2})",
                                            R"({"attributes":{"POSITION":0},"mode":5})"),
                                       tri)).meshes.at(0).primitives.at(0);
  EXPECT_TRUE(two.positions.empty() && two.indices.empty());
  // Deep but allowed, with brackets inside a string that do not count.
  EXPECT_NO_THROW(readGlb(glb("{" + asset + R"(,"extras":{"a":")" + std::string(100, '[') + R"(\"","b":)" +
                              std::string(60, '[') + std::string(60, ']') + "}}")));

  struct Case {
    const char* name;
    QByteArray bytes;
    // A fragment that must occur somewhere in the error text, not the whole message.
    const char* expected;
  };
  // Sizes are chosen to miss narrowly: four positions need 48 bytes of a 36-byte view, and three
  // positions at offset 4 end at byte 40. The index bytes are 0, 1 and 7, with a fourth as
  // padding. The patched copies rely on the header layout: version at byte 4, total length at 8,
  // first chunk length at 12 and its type at 16. The 65 brackets plus the outer object exceed the
  // 64 levels allowed, while the accepted document above reaches 62.
  const std::vector<Case> cases = {
      {"not a GLB", QByteArray("{\"asset\":{}}"), "not a binary glTF file"},
      {"cut short", good.left(good.size() - 20), ""},
      {"accessor past its view", glb(mesh(R"({"bufferView":0,"componentType":5126,"type":"VEC3","count":4})", R"({"attributes":{"POSITION":0}})"), tri),
       "reads past its buffer view"},
      {"offset past its view", glb(mesh(R"({"bufferView":0,"byteOffset":4,"componentType":5126,"type":"VEC3","count":3})", R"({"attributes":{"POSITION":0}})"), tri),
       "reads past its buffer view"},
      {"index past the vertices",
       glb("{" + asset + R"(,"buffers":[{"byteLength":40}],"bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":4}],)" +
               R"("accessors":[)" + goodAccessor + R"(,{"bufferView":1,"componentType":5121,"type":"SCALAR","count":3}],)" +
               R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}]})",
           tri + QByteArray("\x00\x01\x07\x00", 4)),
       "index 7 is past the last vertex (3)"},
      {"integer positions", glb(mesh(R"({"bufferView":0,"componentType":5125,"type":"VEC3","count":3})", R"({"attributes":{"POSITION":0}})"), tri),
       "component type 5125"},
      {"lines", glb(mesh(goodAccessor, R"({"attributes":{"POSITION":0},"mode":1})"), tri), "primitive mode 1 is not supported"},
      {"missing material", glb(mesh(goodAccessor, R"({"attributes":{"POSITION":0},"material":2})"), tri), "material 2 does not exist"},
      {"child out of range", glb("{" + asset + R"(,"nodes":[{"children":[5]}]})"), "child 5 does not exist"},
      {"node with two parents", glb("{" + asset + R"(,"nodes":[{"children":[2]},{"children":[2]},{}]})"), "node 2 has more than one parent"},
      {"cycle", glb("{" + asset + R"(,"nodes":[{"children":[1]},{"children":[0]}]})"), "is its own ancestor"},
      {"scene root out of range", glb("{" + asset + R"(,"nodes":[{}],"scenes":[{"nodes":[3]}]})"), "scene 0: node 3 does not exist"},
      {"version 1", [&] { QByteArray b = good; b[4] = 1; return b; }(), "GLB version 1 is not supported"},
      {"length beyond the file", [&] { QByteArray b = good; b[8] = char(b[8] + 4); return b; }(), "is not the file's"},
      {"chunk past the end", [&] { QByteArray b = good; b[12] = char(0x7f); return b; }(), "a chunk runs past the end"},
      {"binary chunk first", [&] { QByteArray b = good; b[16] = 'B'; b[17] = 'I'; b[18] = 'N'; b[19] = 0; return b; }(),
       "the first chunk is not JSON"},
      {"nested too deep", glb("{" + asset + R"(,"extras":)" + std::string(65, '[') + std::string(65, ']') + "}"),
       "JSON nested deeper than 64 levels"},
      {"external buffer", glb("{" + asset + R"(,"buffers":[{"uri":"/etc/hostname","byteLength":4}]})"), "not read"},
  };
  for (const Case& c : cases) {
    try {
      readGlb(c.bytes);
      // A non-fatal failure lets the remaining cases run, and the case name tells which input was
      // wrongly accepted.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const FormatException& e) {
      // Only FormatException is caught, so another exception type leaves the loop and fails the
      // test.
      EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("GLB: ")) << c.name << ": " << e.what();
      EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::fromUtf8(c.expected))) << c.name << ": " << e.what();
    }
  }
  // A file that cannot be opened is reported with the same exception type as a malformed one, so
  // callers need a single handler.
  EXPECT_THROW(readGlbFile(path("missing.glb")), FormatException);
}

}  // namespace
}  // namespace platform::scene
