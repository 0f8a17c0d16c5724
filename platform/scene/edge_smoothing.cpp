#include "platform/scene/edge_smoothing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::scene {

namespace {

// The furthest a sample reaches from its pixel: half of the longest blend direction.
constexpr int kReach = kEdgeSmoothingReach;

// Luma weights (of 256) of a pixel's first three bytes: red, green, blue in RGBA order; the
// reverse for 32-bit ARGB words stored little-endian (blue first).
struct LumaWeights {
  int first, second, third;
};

LumaWeights lumaWeights(QImage::Format format) {
  switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
      if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) return {29, 150, 77};
      return {77, 150, 29};  // a big-endian word starts with alpha: not reached on our targets
    default:
      return {77, 150, 29};
  }
}

inline int luma(const LumaWeights& w, const std::uint8_t* p) { return (w.first * p[0] + w.second * p[1] + w.third * p[2]) >> 8; }

// The source around the rectangle, copied so that the pass reads no pixel it wrote.
struct Source {
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint8_t> lumas;
  int left = 0, top = 0, width = 0, height = 0;

  const std::uint8_t* pixel(int x, int y) const { return &rgba[(std::size_t(y - top) * width + (x - left)) * 4]; }
  int lumaAt(int x, int y) const {
    x = std::clamp(x, left, left + width - 1);
    y = std::clamp(y, top, top + height - 1);
    return lumas[std::size_t(y - top) * width + (x - left)];
  }
  // Bilinear, clamped to the copy.
  std::array<float, 3> sample(float x, float y) const {
    if (x >= float(left) && y >= float(top) && x < float(left + width - 2) && y < float(top + height - 2)) {
      // Inside: the clamps below would change nothing.
      const int x0 = int(x), y0 = int(y);
      const float fx = x - float(x0), fy = y - float(y0);
      const std::uint8_t* a = pixel(x0, y0);
      const std::uint8_t* c = a + std::size_t(width) * 4;
      std::array<float, 3> out{};
      for (int i = 0; i < 3; ++i) {
        const float top = float(a[i]) + (float(a[i + 4]) - float(a[i])) * fx;
        const float bottom = float(c[i]) + (float(c[i + 4]) - float(c[i])) * fx;
        out[i] = top + (bottom - top) * fy;
      }
      return out;
    }
    x = std::clamp(x, float(left), float(left + width - 1));
    y = std::clamp(y, float(top), float(top + height - 1));
    // The copy is at least 3 × 3: a second column and row always exist.
    const int x0 = std::min(int(x), left + width - 2), y0 = std::min(int(y), top + height - 2);
    const int x1 = std::min(x0 + 1, left + width - 1), y1 = std::min(y0 + 1, top + height - 1);
    const float fx = x - float(x0), fy = y - float(y0);
    const std::uint8_t* a = pixel(x0, y0);
    const std::uint8_t* b = pixel(x1, y0);
    const std::uint8_t* c = pixel(x0, y1);
    const std::uint8_t* d = pixel(x1, y1);
    std::array<float, 3> out{};
    for (int i = 0; i < 3; ++i) {
      const float top = float(a[i]) + (float(b[i]) - float(a[i])) * fx;
      const float bottom = float(c[i]) + (float(d[i]) - float(c[i])) * fx;
      out[i] = top + (bottom - top) * fy;
    }
    return out;
  }
};

}  // namespace

void smoothFrameEdges(QImage& frame, QRect rect) {
  if (frame.isNull() || frame.depth() != 32) return;
  rect = rect.intersected(frame.rect());
  if (rect.width() < 3 || rect.height() < 3) return;
  const LumaWeights weights = lumaWeights(frame.format());
  // The copy's buffers are kept from frame to frame (per thread): a view smooths every frame at
  // much the same size, and fresh buffers of a megabyte or two cost more in allocation, zeroing
  // and page faults than the pass itself.
  thread_local Source source;
  const QRect copied = rect.adjusted(-kReach, -kReach, kReach, kReach).intersected(frame.rect());
  source.left = copied.left();
  source.top = copied.top();
  source.width = copied.width();
  source.height = copied.height();
  source.rgba.resize(std::size_t(source.width) * source.height * 4);
  source.lumas.resize(std::size_t(source.width) * source.height);
  for (int y = 0; y < source.height; ++y) {
    const std::uint8_t* line = frame.constScanLine(source.top + y) + std::size_t(source.left) * 4;
    std::uint8_t* out = &source.rgba[std::size_t(y) * source.width * 4];
    std::copy(line, line + std::size_t(source.width) * 4, out);
    std::uint8_t* lumaLine = &source.lumas[std::size_t(y) * source.width];
    for (int x = 0; x < source.width; ++x) lumaLine[x] = std::uint8_t(luma(weights, out + std::size_t(x) * 4));
  }

  // Pixels on the frame's own border have no full neighbourhood: they stay as they are.
  const QRect inner = rect.intersected(frame.rect().adjusted(1, 1, -1, -1));
  // Per row, first a plain pass over the lumas that marks the pixels with a contrast (it runs
  // many pixels per instruction; most of a frame has none), then the blending of those alone.
  std::vector<std::uint8_t> edge(std::size_t(std::max(0, inner.width())));
  for (int y = inner.top(); y <= inner.bottom(); ++y) {
    std::uint8_t* line = frame.scanLine(y);
    const std::uint8_t* up = source.lumas.data() + std::ptrdiff_t(y - 1 - source.top) * source.width - source.left;
    const std::uint8_t* mid = up + source.width;
    const std::uint8_t* down = mid + source.width;
    const int first = inner.left(), count = inner.width();
    bool anyEdge = false;
    for (int i = 0; i < count; ++i) {
      const int x = first + i;
      const std::uint8_t m = mid[x], nw = up[x - 1], ne = up[x + 1], sw = down[x - 1], se = down[x + 1];
      const std::uint8_t lo = std::min(std::min(m, nw), std::min(std::min(ne, sw), se));
      const std::uint8_t hi = std::max(std::max(m, nw), std::max(std::max(ne, sw), se));
      const std::uint8_t threshold = std::max<std::uint8_t>(8, hi >> 3);
      edge[std::size_t(i)] = std::uint8_t(hi - lo) >= threshold ? 1 : 0;
    }
    for (int i = 0; i < count; ++i) anyEdge |= edge[std::size_t(i)] != 0;
    if (!anyEdge) continue;
    for (int i = 0; i < count; ++i) {
      if (!edge[std::size_t(i)]) continue;  // no edge here
      const int x = first + i;
      const int m = mid[x];
      const int nw = up[x - 1], ne = up[x + 1], sw = down[x - 1], se = down[x + 1];
      const int lo = std::min(std::min(m, nw), std::min(std::min(ne, sw), se));
      const int hi = std::max(std::max(m, nw), std::max(std::max(ne, sw), se));
      // Across the steepest change: the direction the edge runs along.
      float dx = -float((nw + ne) - (sw + se));
      float dy = float((nw + sw) - (ne + se));
      const float reduce = std::max(float(nw + ne + sw + se) * (0.25f / 8.0f), 255.0f / 128.0f);
      const float scale = 1.0f / (std::min(std::abs(dx), std::abs(dy)) + reduce);
      dx = std::clamp(dx * scale, -8.0f, 8.0f);
      dy = std::clamp(dy * scale, -8.0f, 8.0f);
      const float fx = float(x), fy = float(y);
      const auto near1 = source.sample(fx - dx / 6, fy - dy / 6);
      const auto near2 = source.sample(fx + dx / 6, fy + dy / 6);
      const auto far1 = source.sample(fx - dx / 2, fy - dy / 2);
      const auto far2 = source.sample(fx + dx / 2, fy + dy / 2);
      std::array<float, 3> a{}, b{};
      for (int i = 0; i < 3; ++i) {
        a[i] = 0.5f * (near1[i] + near2[i]);
        b[i] = 0.5f * a[i] + 0.25f * (far1[i] + far2[i]);
      }
      const float lb = (float(weights.first) * b[0] + float(weights.second) * b[1] + float(weights.third) * b[2]) / 256.0f;
      const std::array<float, 3>& chosen = lb < float(lo) || lb > float(hi) ? a : b;
      std::uint8_t* p = line + std::size_t(x) * 4;
      for (int i = 0; i < 3; ++i) p[i] = std::uint8_t(std::clamp(std::lround(chosen[i]), 0L, 255L));
    }
  }
}

}  // namespace platform::scene
