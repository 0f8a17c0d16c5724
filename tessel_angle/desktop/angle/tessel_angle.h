#pragma once

// The GPU context of one 3D view. It asks the host's texture plugin (channel "tessel_angle")
// for a context to share and for textures the UI can show, makes its own OpenGL ES 3 context,
// builds a render target for each texture, makes it current before a frame and publishes the
// frame after it; it resizes and deletes textures and releases everything in dispose.
//
// On this platform the display is surfaceless and every texture is in framebuffer mode: the
// plugin names no colour storage, so the context makes an RGBA8 colour renderbuffer of its own
// with a depth-stencil renderbuffer, and publishing reads the finished frame back (top row
// first) and hands it over with "textureFrameAvailable". The frame is a 32-bit image in the
// layout the widgets paint (ARGB32 words where the driver reads BGRA, else RGBA8888 bytes):
// RGB32 / RGBX8888 when the texture's frames are opaque, premultiplied otherwise; it is one of
// a few buffers the texture fills again once nobody holds them.
//
// Several GPU contexts live in one process on one thread: every operation that touches GL makes
// its own EGL context current first (also after each wait for the plugin), and the process-wide
// EGL binding stays until the last context has disposed.

#include "platform/async/broadcast_stream.h"
#include "platform/gpu/method_channel.h"
#include "tessel_angle/desktop/angle/angle_options.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"
#include "tessel_angle/desktop/lib_egl/egl.h"
#include "tessel_angle/shared/diagnostics.h"

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tessel_angle {

class TesselAngle {
 public:
  // `channel` defaults to the process's in-process bridge.
  explicit TesselAngle(std::shared_ptr<platform::MethodChannel> channel = {});
  ~TesselAngle();
  TesselAngle(const TesselAngle&) = delete;
  TesselAngle& operator=(const TesselAngle&) = delete;

  // Display, config and context; does nothing when the display is already set.
  // Each call below that waits on the plugin touches nothing of this object afterwards when it was
  // destroyed meanwhile (its view gone): a texture being created is given back to the plugin and
  // the call fails; a resize, a publish or a release ends there; a failure of the plugin's call
  // still reaches the caller, unreported.
  QCoro::Task<void> init();
  QCoro::Task<std::shared_ptr<TesselAngleTexture>> createTexture(AngleOptions options);
  // Makes the texture's target current and bound for drawing.
  void activateTexture(TesselAngleTexture& texture);
  // Publishes the frame drawn since the last activation. The loop goes on while the driver
  // finishes the frame; a context disposed or a texture released or resized meanwhile publishes
  // nothing.
  QCoro::Task<void> updateTexture(std::shared_ptr<TesselAngleTexture> texture);
  QCoro::Task<void> resize(std::shared_ptr<TesselAngleTexture> texture, AngleOptions options);
  QCoro::Task<void> deleteTexture(std::shared_ptr<TesselAngleTexture> texture, bool full = true);
  // Releases the listed textures (their plugin calls complete later, unreported) and the context.
  // Runs every step whatever an earlier one throws: afterwards the context is closed and its use
  // of the EGL binding given back; then the first failure (if any) is thrown, once.
  void dispose(std::vector<std::shared_ptr<TesselAngleTexture>>& textures);
  void dispose();

  platform::BroadcastStream<TesselAngleDiagnostic>& diagnostics() noexcept { return diagnostics_; }

  // The GL binding, opened on first use and kept until dispose.
  std::shared_ptr<LibOpenGLES> rawOpenGl();
  bool closed() const noexcept { return closed_; }
  EGLHandle display() const noexcept { return display_; }
  EGLHandle eglContext() const noexcept { return context_; }
  EGLHandle eglConfig() const noexcept { return eglConfig_; }
  bool producerMode() const noexcept { return producerMode_; }
  bool useRenderbuffer() const noexcept { return useRenderbuffer_; }
  std::optional<GLuint> activeFramebuffer() const noexcept { return activeFramebuffer_; }

  // Whether this platform can take a surface-producer texture (a Direct3D share handle).
  static bool surfaceProducerSupported() noexcept;

 private:
  void makeCurrent(const TesselAngleTexture* texture);
  GLuint createFboTexture(GLuint colour, int w, int h);
  void initRenderbuffer(GLuint colour);
  void resizeDepthRenderbuffer(GLuint depth, int w, int h);
  void checkFramebuffer(const char* prefix);
  EGLHandle createSurfaceFromShareHandle(EGLHandle handle, int w, int h);
  void releaseLocal(TesselAngleTexture& texture, bool full);
  // Whether the context can read frames back as BGRA (asked once).
  bool readsBgra();
  // Hands the frame drawn into the texture to the driver and lets the loop go on until the
  // driver has finished it (a software rasteriser shades on threads of its own: 50-100 ms for a
  // large point cloud), so that the read-back only copies. False when the frame can no longer be
  // read: this context disposed or destroyed meanwhile (then nothing of it may be touched), or
  // the texture released or resized.
  QCoro::Task<bool> finishDrawing(std::shared_ptr<TesselAngleTexture> texture);
  // The texture's finished frame, top row first and through its frame filter, in one of its
  // reusable buffers.
  QImage readBack(TesselAngleTexture& texture);
  void emitDiagnostic(TesselAngleDiagnostic diagnostic);

  std::shared_ptr<platform::MethodChannel> channel_;
  platform::BroadcastStream<TesselAngleDiagnostic> diagnostics_;
  std::shared_ptr<LibOpenGLES> gl_;
  std::unique_ptr<EGL> egl_;
  EGLHandle display_ = nullptr;
  EGLHandle eglConfig_ = nullptr;
  EGLHandle context_ = nullptr;
  EGLHandle sharedContext_ = nullptr;
  std::optional<GLuint> activeFramebuffer_;
  bool producerMode_ = false;
  bool useRenderbuffer_ = true;
  bool closed_ = false;
  // Expires with this object: a set-up or a texture call waiting on the platform (or on the
  // driver) reads nothing of an object destroyed meanwhile.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<bool> readsBgra_;
  std::map<std::int64_t, QString> publishErrors_;
};

}  // namespace tessel_angle
