#include "core/scene/point_cloud_scene_content.h"

#include "platform/scene/color.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"

#include <gtest/gtest.h>

using namespace core;

namespace {

TEST(PointCloudSceneContent, CloudInputFromTheViewsInputs) {
  const QString v = QStringLiteral("v1");
  // No scene path, or blanks only: nothing to show; a cluster alone shows nothing either.
  EXPECT_EQ(pointCloudInput(std::nullopt, v, QStringLiteral("c.ply"), std::nullopt), std::nullopt);
  EXPECT_EQ(pointCloudInput(QStringLiteral("  \t"), v, QStringLiteral("c.ply"), QStringLiteral("m.ply")),
            std::nullopt);

  const auto input = pointCloudInput(QStringLiteral(" /s.ply "), v, QStringLiteral(" "), QStringLiteral("/m.ply"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->scene, (PointCloudSourceKey{QStringLiteral("/s.ply"), v}));
  EXPECT_EQ(input->cluster, std::nullopt);
  EXPECT_EQ(input->source(PointCloudSource::alignedModel), (PointCloudSourceKey{QStringLiteral("/m.ply"), v}));

  // A new version key changes every source; a new cluster path only the cluster's.
  const auto base = pointCloudInput(QStringLiteral("/s.ply"), v, QStringLiteral("/c1.ply"), QStringLiteral("/m.ply"));
  const auto newVersion =
      pointCloudInput(QStringLiteral("/s.ply"), QStringLiteral("v2"), QStringLiteral("/c1.ply"), QStringLiteral("/m.ply"));
  const auto newCluster = pointCloudInput(QStringLiteral("/s.ply"), v, QStringLiteral("/c2.ply"), QStringLiteral("/m.ply"));
  for (auto slot : {PointCloudSource::scene, PointCloudSource::cluster, PointCloudSource::alignedModel}) {
    EXPECT_NE(base->source(slot), newVersion->source(slot));
    EXPECT_EQ(base->source(slot) == newCluster->source(slot), slot != PointCloudSource::cluster);
  }
  EXPECT_EQ(base, pointCloudInput(QStringLiteral("/s.ply "), v, QStringLiteral(" /c1.ply"), QStringLiteral("/m.ply")));
}

TEST(PointCloudSceneContent, StyleTable) {
  auto geometry = std::make_shared<platform::scene::MeshGeometry>();
  struct Case {
    PointCloudSource source;
    bool cloudHasColors;
    bool vertexColors;
    std::uint32_t color;  // 0xFFFFFF: white base for file colours
    float size;
    bool transparent;
    float opacity;
    bool depthWrite;
    int renderOrder;
  } cases[] = {
      {PointCloudSource::scene, true, true, 0xFFFFFF, 0.0045f, false, 1.0f, true, 1},
      {PointCloudSource::scene, false, false, 0x7DD3FC, 0.0045f, false, 1.0f, true, 1},
      {PointCloudSource::cluster, true, false, 0xF59E0B, 0.0065f, true, 0.95f, false, 3},
      {PointCloudSource::alignedModel, true, false, 0x34D399, 0.0045f, true, 0.92f, false, 2},
  };
  for (const Case& c : cases) {
    auto points = makePointCloudPoints({geometry, c.cloudHasColors}, pointCloudStyle(c.source));
    const auto& material = static_cast<const platform::scene::PointsMaterial&>(*points->material);
    const std::string name = std::to_string(int(c.source)) + (c.cloudHasColors ? " coloured" : " plain");
    EXPECT_EQ(material.vertexColors, c.vertexColors) << name;
    EXPECT_EQ(material.color, platform::scene::Color::fromHex(c.color)) << name;
    EXPECT_FLOAT_EQ(material.size, c.size) << name;
    EXPECT_TRUE(material.sizeAttenuation) << name;
    EXPECT_EQ(material.transparent, c.transparent) << name;
    EXPECT_FLOAT_EQ(material.opacity, c.opacity) << name;
    EXPECT_EQ(material.depthWrite, c.depthWrite) << name;
    EXPECT_EQ(points->renderOrder, c.renderOrder) << name;
    EXPECT_FALSE(points->frustumCulled) << name;
    EXPECT_EQ(points->geometry, geometry) << name;
  }
}

// A file's colours are sRGB bytes over 255; the renderer shades in linear light and encodes its
// output to sRGB, so the points carry them linearised (a red (200, 60, 50) shows as that red, not
// salmon). The file's geometry itself is left as it was and positions are shared.
TEST(PointCloudSceneContent, FileColoursReachTheRendererInLinearLight) {
  const std::vector<float> srgb = {200 / 255.0f, 60 / 255.0f, 50 / 255.0f, 1.0f,  //
                                   0.0f, 10 / 255.0f, 1.0f, 0.5f,                  // alpha kept
                                   0.5f, 0.25f, 0.333f, 1.0f};                     // not bytes
  auto geometry = std::make_shared<platform::scene::MeshGeometry>();
  geometry->setAttribute(QStringLiteral("position"), platform::scene::BufferAttribute::fromValues({0, 0, 1, 1, 0, 1, 0, 1, 1}, 3));
  geometry->setAttribute(QStringLiteral("color"), platform::scene::BufferAttribute::fromValues(srgb, 4));

  const auto points = makePointCloudPoints({geometry, true}, pointCloudStyle(PointCloudSource::scene));
  ASSERT_NE(points->geometry, geometry);
  EXPECT_EQ(points->geometry->attribute(QStringLiteral("position")), geometry->attribute(QStringLiteral("position")));
  const std::span<float> shown = points->geometry->attribute(QStringLiteral("color"))->values();
  const std::span<float> file = geometry->attribute(QStringLiteral("color"))->values();
  ASSERT_EQ(shown.size(), srgb.size());
  for (std::size_t i = 0; i < srgb.size(); ++i) {
    const float expected = i % 4 == 3 ? srgb[i] : platform::scene::Color::srgbToLinear(srgb[i]);
    EXPECT_NEAR(shown[i], expected, 1e-6f) << "component " << i;
    EXPECT_EQ(file[i], srgb[i]) << "the file's geometry changed at " << i;
  }
  // What the output encoding gives back is the file's byte.
  EXPECT_NEAR(platform::scene::Color::linearToSrgb(shown[0]) * 255.0f, 200.0f, 0.5f);

  // A style that does not use file colours keeps the cloud's geometry as it is.
  EXPECT_EQ(makePointCloudPoints({geometry, true}, pointCloudStyle(PointCloudSource::cluster))->geometry, geometry);
}

}  // namespace
