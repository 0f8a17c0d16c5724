#include "platform/scene/edge_smoothing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The frame as it came, around the rectangle: the pass reads here and writes its blends only
// once every pixel is decided, so it never reads a pixel it wrote and copies nothing.
struct Source {
  const std::uint8_t* bits = nullptr;
  std::size_t stride = 0;
  int left = 0, top = 0, width = 0, height = 0;

  const std::uint8_t* pixel(int x, int y) const { return bits + std::size_t(y) * stride + std::size_t(x) * 4; }
  // Bilinear, clamped to the region.
  std::array<float, 3> sample(float x, float y) const {
    int x0, y0;
    float fx, fy;
    if (x >= float(left) && y >= float(top) && x < float(left + width - 2) && y < float(top + height - 2)) {
      // Inside: the clamps below would change nothing.
      x0 = int(x);
      y0 = int(y);
      fx = x - float(x0);
      fy = y - float(y0);
    } else {
      x = std::clamp(x, float(left), float(left + width - 1));
      y = std::clamp(y, float(top), float(top + height - 1));
      // The region is at least 3 × 3: a second column and row always exist.
      x0 = std::min(int(x), left + width - 2);
      y0 = std::min(int(y), top + height - 2);
      fx = x - float(x0);
      fy = y - float(y0);
    }
    const std::uint8_t* a = pixel(x0, y0);
    const std::uint8_t* c = a + stride;
    std::array<float, 3> out{};
    for (int i = 0; i < 3; ++i) {
      const float top = float(a[i]) + (float(a[i + 4]) - float(a[i])) * fx;
      const float bottom = float(c[i]) + (float(c[i + 4]) - float(c[i])) * fx;
      out[i] = top + (bottom - top) * fy;
    }
    return out;
  }
};

// A blended pixel waiting to be written.
struct Blend {
  std::uint8_t* at;
  std::uint8_t r, g, b;
};

}  // namespace

void smoothFrameEdges(QImage& frame, QRect rect) {
  if (frame.isNull() || frame.depth() != 32) return;
  rect = rect.intersected(frame.rect());
  if (rect.width() < 3 || rect.height() < 3) return;
  const LumaWeights weights = lumaWeights(frame.format());
  std::uint8_t* bits = frame.bits();  // detached once, here
  const QRect region = rect.adjusted(-kReach, -kReach, kReach, kReach).intersected(frame.rect());
  const Source source{bits, std::size_t(frame.bytesPerLine()), region.left(), region.top(), region.width(),
                      region.height()};

  // Pixels on the frame's own border have no full neighbourhood: they stay as they are.
  const QRect inner = rect.intersected(frame.rect().adjusted(1, 1, -1, -1));
  if (inner.isEmpty()) return;
  // The buffers are kept from frame to frame (per thread): a view smooths every frame at much
  // the same size.
  thread_local std::vector<std::uint8_t> lumaRows;
  thread_local std::vector<std::uint8_t> edge;
  thread_local std::vector<Blend> blends;
  // Three rows of lumas (the row above, this one, the one below), over the inner columns and one
  // beside them on each side, filled as the pass goes down.
  const int lumaLeft = inner.left() - 1, lumaWidth = inner.width() + 2;
  lumaRows.resize(std::size_t(lumaWidth) * 3);
  // Row y takes slot y mod 3 (the inner rectangle starts at row 1, so y is never negative).
  const auto slot = [&](int y) { return lumaRows.data() + std::size_t(y % 3) * lumaWidth; };
  const auto fillLumas = [&](int y) {
    // Whole pixel words, so that the loop runs several pixels per instruction: bytes 0, 1, 2
    // are the low bytes of the word on the little-endian machines this runs on.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "pixel words are read with byte 0 lowest");
    std::uint8_t* __restrict out = slot(y);
    const std::uint32_t* __restrict p = reinterpret_cast<const std::uint32_t*>(source.pixel(lumaLeft, y));
    const std::uint32_t w0 = std::uint32_t(weights.first), w1 = std::uint32_t(weights.second),
                        w2 = std::uint32_t(weights.third);
    for (int i = 0; i < lumaWidth; ++i) {
      const std::uint32_t word = p[i];
      out[i] = std::uint8_t((w0 * (word & 0xFF) + w1 * ((word >> 8) & 0xFF) + w2 * ((word >> 16) & 0xFF)) >> 8);
    }
  };
  const auto lumaRow = [&](int y) { return slot(y) - lumaLeft; };
  fillLumas(inner.top() - 1);
  fillLumas(inner.top());
  edge.resize(std::size_t(inner.width()));
  blends.clear();
  // Per row, first a plain pass over the lumas that marks the pixels with a contrast (it runs
  // many pixels per instruction; most of a frame has none), then the blending of those alone.
  for (int y = inner.top(); y <= inner.bottom(); ++y) {
    fillLumas(y + 1);
    const std::uint8_t* __restrict up = lumaRow(y - 1);
    const std::uint8_t* __restrict mid = lumaRow(y);
    const std::uint8_t* __restrict down = lumaRow(y + 1);
    const int first = inner.left(), count = inner.width();
    std::uint8_t* __restrict flags = edge.data();
    for (int i = 0; i < count; ++i) {
      const int x = first + i;
      const std::uint8_t m = mid[x], nw = up[x - 1], ne = up[x + 1], sw = down[x - 1], se = down[x + 1];
      const std::uint8_t lo = std::min(std::min(m, nw), std::min(std::min(ne, sw), se));
      const std::uint8_t hi = std::max(std::max(m, nw), std::max(std::max(ne, sw), se));
      const std::uint8_t threshold = std::max<std::uint8_t>(8, hi >> 3);
      flags[i] = std::uint8_t(hi - lo) >= threshold ? 1 : 0;
    }
    for (int i = 0; i < count; ++i) {
      // Eight flags at a time past the stretches without an edge.
      if ((i & 7) == 0 && i + 8 <= count) {
        std::uint64_t eight;
        std::memcpy(&eight, flags + i, 8);
        if (eight == 0) {
          i += 7;
          continue;
        }
      }
      if (!flags[i]) continue;  // no edge here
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
      for (int c = 0; c < 3; ++c) {
        a[c] = 0.5f * (near1[c] + near2[c]);
        b[c] = 0.5f * a[c] + 0.25f * (far1[c] + far2[c]);
      }
      const float lb = (float(weights.first) * b[0] + float(weights.second) * b[1] + float(weights.third) * b[2]) / 256.0f;
      const std::array<float, 3>& chosen = lb < float(lo) || lb > float(hi) ? a : b;
      // The blends of non-negative samples of bytes lie in 0..255: rounding is adding a half.
      const auto level = [](float v) { return std::uint8_t(std::min(v, 255.0f) + 0.5f); };
      blends.push_back({bits + std::size_t(y) * source.stride + std::size_t(x) * 4, level(chosen[0]), level(chosen[1]),
                        level(chosen[2])});
    }
  }
  for (const Blend& blend : blends) {
    blend.at[0] = blend.r;
    blend.at[1] = blend.g;
    blend.at[2] = blend.b;
  }
}

}  // namespace platform::scene
