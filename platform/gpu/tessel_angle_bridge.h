#pragma once

// The host side of the GPU texture channel "tessel_angle", in process. On this platform the GPU
// context renders into colour storage of its own on a surfaceless EGL display, reads each
// finished frame back and hands it over with "textureFrameAvailable"; the bridge keeps a
// texture registry and passes each frame to the widget registered for its id.
//
// Methods and keys:
//   "initOpenGL"            -> {"context": 0}: no context to share (the display is made
//                              surfaceless: EGL_PLATFORM=surfaceless unless already set;
//                              the software renderer's thread count is settled too, see
//                              software_raster_threads.h)
//   "createTexture"         {"width", "height", "useSurfaceProducer"} -> {"textureId", "textureMode"}
//   "resizeTexture"         {"width", "height", "textureId"} -> {} (the context resizes its storage)
//   "textureFrameAvailable" {"textureId", "frame" (QImage, top row first)} -> null
//   "deleteTexture"         {"textureId"} -> null
// Replies arrive on a later turn of the event loop, like a host plugin's. Bad arguments and
// unknown ids are PlatformException errors.

#include "platform/gpu/method_channel.h"

#include <QImage>
#include <QPointer>

#include <map>
#include <memory>

namespace platform {

class TesselAngleTextureView;

class TesselAngleBridge final : public MethodChannel {
 public:
  static constexpr const char* kChannelName = "tessel_angle";

  // The process's bridge.
  static std::shared_ptr<TesselAngleBridge> instance();

  QString name() const override { return QString::fromLatin1(kChannelName); }
  QCoro::Task<QVariant> invokeMethod(QString method, QVariantMap arguments = {}) override;

  // Shows the frames of `textureId` in `view` (the latest frame at once when there is one).
  // A texture has at most one view; a later one replaces it.
  void attachView(std::int64_t textureId, TesselAngleTextureView* view);
  bool hasTexture(std::int64_t textureId) const { return textures_.count(textureId) != 0; }
  // The texture's last published frame; null when there is none or the id is unknown.
  QImage lastFrame(std::int64_t textureId) const;
  QSize textureSize(std::int64_t textureId) const;

 private:
  struct Texture {
    QSize size;
    QImage frame;
    QPointer<TesselAngleTextureView> view;
  };
  Texture& texture(const QVariantMap& arguments);
  QVariant handle(const QString& method, const QVariantMap& arguments);

  std::map<std::int64_t, Texture> textures_;
  std::int64_t nextId_ = 1;
};

}  // namespace platform
