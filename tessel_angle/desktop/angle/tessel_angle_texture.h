#pragma once

// One texture that a GPU context shares with the UI: the UI's texture id and the render target
// the context built for it.

#include "tessel_angle/desktop/angle/angle_options.h"
#include "tessel_angle/desktop/bindings/egl_bindings.h"
#include "tessel_angle/desktop/bindings/gles_bindings.h"
#include "tessel_angle/desktop/wrapper/rendering_context.h"

#include <QImage>
#include <QRect>
#include <QVariantMap>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace tessel_angle {

class TesselAngle;

class TesselAngleTexture {
 public:
  TesselAngleTexture(TesselAngle* owner, std::int64_t textureId, AngleOptions options)
      : textureId(textureId), options(options), owner_(owner) {}

  std::int64_t textureId;
  GLuint rboId = 0;             // colour storage (framebuffer mode)
  EGLHandle surface = nullptr;  // pbuffer surface (surface mode)
  GLuint fboId = 0;             // framebuffer (framebuffer mode)
  GLuint depth = 0;             // depth-stencil renderbuffer (framebuffer mode)
  AngleOptions options;
  // The colour renderbuffer was made by the context itself (the plugin gave no storage).
  bool ownsColour = false;
  // Run on each frame read back in framebuffer mode (top row first) before it is published.
  std::function<void(QImage&)> frameFilter;
  // The frames drawn are opaque everywhere (alpha 1): published without an alpha channel,
  // which a widget paints as a plain copy.
  bool opaqueFrames = false;
  // Where the frame about to be published differs from the one published before it (pixels,
  // top-left origin); unset: anywhere. Whoever draws sets it before each update; the read-back
  // copies into a reused buffer only what changed since the frame that buffer holds, and the
  // views repaint only this part.
  std::optional<QRect> frameChange;
  // The read-back buffers, filled again once nobody else holds them, with the number of the
  // frame each holds; the changes of the last frames, newest last.
  struct ReadBackFrame {
    QImage image;
    std::uint64_t frame = 0;
  };
  std::vector<ReadBackFrame> readBackFrames;
  std::uint64_t framesReadBack = 0;
  std::deque<std::optional<QRect>> frameChanges;

  // {"textureId": textureId, "rbo": rboId}, for log lines.
  QVariantMap toMap() const;
  // A rendering context over the owner's GL binding, with the logical size of `options`.
  RenderingContext getContext() const;
  TesselAngle* tesselAngle() const noexcept { return owner_; }

 private:
  TesselAngle* owner_;
};

}  // namespace tessel_angle
