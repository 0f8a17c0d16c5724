#pragma once

// The scene renderer on the machine's EGL (Mesa's llvmpipe, surfaceless) through the GPU
// package: a GPU context with one texture, the renderer over its rendering context, frames read
// back top row first, and the goldens' folder.

#include "platform/scene/scene_renderer.h"
#include "platform/testing/test_support.h"
#include "tests/support/golden_image.h"
#include "tests/tessel_angle/gpu_support.h"

#include <QColor>
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace platform::scene::testing {

struct SceneTarget {
  tessel_angle::testing::GpuTarget gpu;
  std::unique_ptr<SceneRenderer> renderer;

  static SceneTarget make(int width, int height, bool antialias = true) {
    SceneTarget target;
    target.gpu = tessel_angle::testing::GpuTarget::make({width, height, 1.0, false});
    target.gpu.angle->activateTexture(*target.gpu.texture);
    target.renderer = std::make_unique<SceneRenderer>(target.gpu.texture->getContext(), SceneRenderer::Options{antialias});
    return target;
  }
  ~SceneTarget() {
    if (gpu.angle && !gpu.angle->closed()) {
      gpu.angle->activateTexture(*gpu.texture);
      if (renderer) renderer->release();
      gpu.angle->dispose();
    }
  }
  SceneTarget() = default;
  SceneTarget(SceneTarget&&) = default;

  // The output's pixels, top row first.
  QImage frame() {
    const int w = gpu.texture->options.pixelWidth(), h = gpu.texture->options.pixelHeight();
    tessel_angle::Uint8Array pixels(std::size_t(w) * h * 4);
    auto& gl = renderer->context();
    gl.pixelStorei(0x0D05, 1);
    gl.readPixels(0, 0, w, h, 0x1908, 0x1401, pixels);
    QImage image(reinterpret_cast<const uchar*>(pixels.data()), w, h, w * 4, QImage::Format_RGBA8888);
    return image.mirrored(false, true).convertToFormat(QImage::Format_RGB32);
  }
};

inline bool near(QColor a, QColor b, int tolerance) { return testing_support::coloursNear(a, b, tolerance); }

inline int luminance(QColor c) { return (c.red() * 2126 + c.green() * 7152 + c.blue() * 722) / 10000; }

// The spread of luminance in the 3 x 3 pixels around (x, y), which must lie inside the image: a
// large one marks an edge, where antialiasing of either path decides the pixel.
inline int localContrast(const QImage& image, int x, int y) {
  int lo = 255, hi = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int l = luminance(image.pixelColor(x + dx, y + dy));
      lo = std::min(lo, l);
      hi = std::max(hi, l);
    }
  }
  return hi - lo;
}

inline void expectMatchesGolden(const QImage& frame, const QString& name) {
  testing_support::expectMatchesGolden(frame, QStringLiteral(SCENE_GOLDEN_DIR), name);
}

}  // namespace platform::scene::testing
