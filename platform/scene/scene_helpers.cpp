/*
 * Builds the vertex and colour lists of a ground grid and an axes marker and wraps them as line
 * nodes. Both go through one helper, which needs a colour triple for each vertex and two vertices
 * for each segment.
 */
#include "platform/scene/scene_helpers.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"

#include <algorithm>
#include <vector>

namespace platform::scene {

namespace {

std::shared_ptr<Line> coloredSegments(const std::vector<float>& positions, const std::vector<float>& colors) {
  auto geometry = std::make_shared<MeshGeometry>();
  geometry->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues(positions, 3));
  geometry->setAttribute(QStringLiteral("color"), BufferAttribute::fromValues(colors, 3));
  // Bounds are ready before the node is handed out, so a first pick need not compute them.
  geometry->computeBoundingBox();
  geometry->computeBoundingSphere();
  auto material = std::make_shared<LineMaterial>();
  material->vertexColors = true;
  return std::make_shared<Line>(geometry, material, Line::Mode::segments);
}

void pushColor(std::vector<float>& out, Color c, int times) {
  for (int i = 0; i < times; ++i) out.insert(out.end(), {c.r, c.g, c.b});
}

}  // namespace

std::shared_ptr<Line> makeGridLines(float size, int divisions, Color centerColor, Color lineColor) {
  // Keeps the division below from dividing by zero.
  divisions = std::max(1, divisions);
  const float step = size / float(divisions);
  const float half = size / 2;
  std::vector<float> positions, colors;
  // Two lines a step, two vertices a line, three floats a vertex: 12.
  positions.reserve(std::size_t(divisions + 1) * 12);
  colors.reserve(std::size_t(divisions + 1) * 12);
  for (int i = 0; i <= divisions; ++i) {
    const float k = -half + float(i) * step;
    // One line along z at x = k, one along x at z = k.
    positions.insert(positions.end(), {k, 0, -half, k, 0, half, -half, 0, k, half, 0, k});
    // Size 10 with 4 divisions puts lines at −5, −2.5, 0, 2.5 and 5, and i = 2 gets the centre
    // colour. An odd count has no middle line, so it never matches.
    pushColor(colors, 2 * i == divisions ? centerColor : lineColor, 4);
  }
  auto grid = coloredSegments(positions, colors);
  grid->name = QStringLiteral("grid");
  return grid;
}

std::shared_ptr<Line> makeAxesMarker(float length) {
  auto axes = coloredSegments({0, 0, 0, length, 0, 0, 0, 0, 0, 0, length, 0, 0, 0, 0, 0, 0, length},
                              {1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1});
  axes->name = QStringLiteral("axes");
  return axes;
}

}  // namespace platform::scene
