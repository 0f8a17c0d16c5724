/*
 * Draws a scene into the six faces of a cube, reads the pixels back as floats and averages them on
 * the processor into one blurrier level per mip step. Control runs from fromScene, which collects
 * the faces, into prefilter, which can also be called alone with faces made elsewhere. The same
 * face table aims the cameras and gives texels their directions, so both must go on reading it for
 * a pixel to stand for the direction it was drawn in. The scratch target is kept between calls
 * until it is disposed.
 */
#include "platform/scene/environment_map_generator.h"

#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_renderer.h"
#include "platform/scene/texture.h"

#include <algorithm>
#include <cmath>

namespace platform::scene {

namespace {

// Per face: the view direction, and the directions in which the texel column (s) and row (t)
// grow, from GL's cube-map table.
struct FaceBasis {
  Vector3 forward, right, up;
};
// The index is the cube face drawn to as well as the slot in the face arrays, so the rows must
// stay in the order +x, −x, +y, −y, +z, −z.
constexpr FaceBasis kFaces[6] = {
    {{1, 0, 0}, {0, 0, -1}, {0, -1, 0}},  {{-1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
    {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}},    {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},
    {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}},   {{0, 0, -1}, {-1, 0, 0}, {0, -1, 0}},
};

// Signed solid angle of the rectangle between a face's centre and (x, y), the face being at
// distance 1. For (1, 1) it is atan(1 / √3) = π/6, and four such quarters make 2π/3, a sixth of
// the sphere.
float areaElement(float x, float y) { return std::atan2(x * y, std::sqrt(x * x + y * y + 1)); }

// Solid angle of a texel of a unit cube face.
float texelSolidAngle(int column, int row, int size) {
  const float inv = 1.0f / size;
  const float x0 = 2 * column * inv - 1, x1 = x0 + 2 * inv;
  const float y0 = 2 * row * inv - 1, y1 = y0 + 2 * inv;
  // The signed corner values combine so that only the rectangle between them remains. At size 1
  // the corners are ±1 and the four terms of π/6 add up to the whole face, 2π/3.
  return areaElement(x0, y0) - areaElement(x0, y1) - areaElement(x1, y0) + areaElement(x1, y1);
}

struct Texel {
  Vector3 direction;
  float solidAngle;
  float r, g, b;
};

// Every texel of six faces, with its direction and solid angle.
std::vector<Texel> texels(const std::array<std::vector<float>, 6>& faces, int size) {
  std::vector<Texel> out;
  out.reserve(std::size_t(size) * size * 6);
  for (int face = 0; face < 6; ++face) {
    for (int row = 0; row < size; ++row) {
      for (int column = 0; column < size; ++column) {
        // Four floats a texel, rows one after another; the fourth is left out of the sample.
        const std::size_t i = (std::size_t(row) * size + column) * 4;
        out.push_back({EnvironmentMapGenerator::texelDirection(face, column, row, size),
                       texelSolidAngle(column, row, size), faces[face][i], faces[face][i + 1], faces[face][i + 2]});
      }
    }
  }
  return out;
}

// Halves each face by averaging 2 × 2 texels.
std::array<std::vector<float>, 6> downsample(const std::array<std::vector<float>, 6>& faces, int size) {
  // Rounds down: an odd size of 9 gives 4, and the ninth row and column are not read.
  const int half = size / 2;
  std::array<std::vector<float>, 6> out;
  for (int face = 0; face < 6; ++face) {
    out[face].assign(std::size_t(half) * half * 4, 0.0f);
    for (int row = 0; row < half; ++row) {
      for (int column = 0; column < half; ++column) {
        for (int c = 0; c < 4; ++c) {
          float sum = 0;
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) sum += faces[face][((std::size_t(row * 2 + dy) * size) + column * 2 + dx) * 4 + c];
          }
          out[face][(std::size_t(row) * half + column) * 4 + c] = sum / 4;
        }
      }
    }
  }
  return out;
}

std::shared_ptr<tessel_angle::Float32Array> floatArray(const std::vector<float>& values) {
  auto array = std::make_shared<tessel_angle::Float32Array>(values.size());
  std::copy(values.begin(), values.end(), array->toTypedList().begin());
  return array;
}

}  // namespace

Vector3 EnvironmentMapGenerator::texelDirection(int face, int column, int row, int size) {
  // Takes the texel's centre in −1 to 1: at size 4, column 0 gives −0.75 and column 3 gives 0.75.
  const float sc = (2.0f * column + 1) / size - 1, tc = (2.0f * row + 1) / size - 1;
  const FaceBasis& f = kFaces[face];
  return (f.forward + f.right * sc + f.up * tc).normalized();
}

std::shared_ptr<CubeTexture> EnvironmentMapGenerator::prefilter(const std::array<std::vector<float>, 6>& faces,
                                                                int size, int levels) {
  // No more levels than the mip chain has: size 32 allows log2(32) + 1 = 6, size 1 allows a single
  // one. The inner max keeps the logarithm defined for a size of zero.
  levels = std::max(1, std::min(levels, int(std::log2(std::max(size, 1))) + 1));
  auto cube = std::make_shared<CubeTexture>(size, levels);
  // Level 0 is the unblurred input. Faces are stored level by level, so face f of level l sits at
  // l * 6 + f.
  for (int face = 0; face < 6; ++face) cube->faces[face] = floatArray(faces[face]);

  // Sources for the rough levels: the base, then halved copies (a wide lobe needs few texels).
  std::vector<std::array<std::vector<float>, 6>> pyramid{faces};
  std::vector<int> pyramidSize{size};
  // Every output texel visits all source texels, so the source is halved until its edge is 8 or
  // less: 32, 16, 8.
  while (pyramidSize.back() > 8) {
    pyramid.push_back(downsample(pyramid.back(), pyramidSize.back()));
    pyramidSize.push_back(pyramidSize.back() / 2);
  }

  for (int level = 1; level < levels; ++level) {
    // Five levels give 0.25, 0.5, 0.75 and 1 here. The divisor is at least 1, since this loop is
    // not entered with a single level.
    const float roughness = float(level) / float(levels - 1);
    const float alpha = roughness * roughness, a2 = alpha * alpha;
    // With size 32, levels 1, 2 and 3 read the 32, 16 and 8 wide sources, and level 4 reads the 8
    // wide one again.
    const std::size_t sourceIndex = std::min<std::size_t>(level - 1, pyramid.size() - 1);
    const std::vector<Texel> source = texels(pyramid[sourceIndex], pyramidSize[sourceIndex]);
    const int outSize = std::max(1, size >> level);
    for (int face = 0; face < 6; ++face) {
      std::vector<float> out(std::size_t(outSize) * outSize * 4, 0.0f);
      for (int row = 0; row < outSize; ++row) {
        for (int column = 0; column < outSize; ++column) {
          const Vector3 n = texelDirection(face, column, row, outSize);
          // Doubles, because thousands of small weights are added up: a 32 wide source has 6144
          // texels.
          double r = 0, g = 0, b = 0, total = 0;
          for (const Texel& t : source) {
            const float nDotL = n.dot(t.direction);
            if (nDotL <= 0) continue;
            // N = V: the half vector's cosine with N is sqrt((1 + N·L) / 2).
            const float nDotH2 = (1 + nDotL) / 2;
            // The GGX distribution without its factor 1/π, which the division by the total
            // cancels. At roughness 1 both a2 and d are 1, which leaves the plain cosine times the
            // solid angle.
            const float d = nDotH2 * (a2 - 1) + 1;
            const float weight = a2 / (d * d) * nDotL * t.solidAngle;
            r += weight * t.r;
            g += weight * t.g;
            b += weight * t.b;
            total += weight;
          }
          const std::size_t i = (std::size_t(row) * outSize + column) * 4;
          // With no weight at all the colour stays black instead of becoming 0 / 0.
          if (total > 0) {
            out[i] = float(r / total);
            out[i + 1] = float(g / total);
            out[i + 2] = float(b / total);
          }
          out[i + 3] = 1;
        }
      }
      cube->faces[std::size_t(level) * 6 + face] = floatArray(out);
    }
  }
  return cube;
}

EnvironmentMapGenerator::EnvironmentMapGenerator(SceneRenderer& renderer, int size, int levels)
    : renderer_(renderer), size_(std::max(1, size)), levels_(std::max(1, levels)) {}

EnvironmentMapGenerator::~EnvironmentMapGenerator() = default;

std::shared_ptr<CubeRenderTarget> EnvironmentMapGenerator::fromScene(Scene& scene, float near, float far,
                                                                     Vector3 position) {
  // Made at the first call and reused, as only its read-back pixels leave this method; after
  // dispose() the next call makes a new one.
  if (!scratch_) scratch_ = std::make_shared<CubeRenderTarget>(size_, TextureFormat::rgba16f);
  std::array<std::vector<float>, 6> faces;
  tessel_angle::Float32Array pixels(std::size_t(size_) * size_ * 4);
  struct Restore {
    SceneRenderer& renderer;
    // Runs on a throw from rendering or reading too, so the renderer is not left bound to the
    // scratch cube.
    ~Restore() { renderer.setRenderTarget(static_cast<RenderTarget*>(nullptr)); }
  } restore{renderer_};
  for (int face = 0; face < 6; ++face) {
    // A 90° view with aspect 1 covers one cube face exactly, so six of them meet without gap or
    // overlap.
    PerspectiveCamera camera(90, 1, near, far);
    camera.position = position;
    // The up vector is the direction in which texel rows grow. For +x, forward (1, 0, 0) × up (0,
    // −1, 0) = (0, 0, −1), the table's right vector, so columns agree as well.
    camera.up = kFaces[face].up;
    camera.lookAt(position + kFaces[face].forward);
    camera.updateMatrixWorld();
    renderer_.setRenderTarget(scratch_.get(), face);
    renderer_.render(scene, camera);
    renderer_.readCubeFacePixels(*scratch_, face, pixels);
    const auto values = pixels.toTypedList();
    // Copied out, because the next face overwrites the same pixel buffer.
    faces[face].assign(values.begin(), values.end());
  }
  auto result = std::make_shared<CubeRenderTarget>(size_, TextureFormat::rgba16f);
  result->texture = prefilter(faces, size_, levels_);
  return result;
}

void EnvironmentMapGenerator::dispose() {
  if (scratch_) scratch_->dispose();
  scratch_.reset();
}

}  // namespace platform::scene
