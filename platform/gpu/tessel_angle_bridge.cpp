/*
 * Answers the texture channel's calls from a registry held in this process. invokeMethod waits for
 * a later turn, then handle() dispatches on the method's name, and errors reach the caller through
 * the awaited task. Each entry ties a size and the latest frame to a view, so a frame published
 * before attachView is still shown. createTexture has to come first, because the other texture
 * calls and attachView work only on registered ids.
 */
#include "platform/gpu/tessel_angle_bridge.h"

#include "platform/async/next_turn.h"
#include "platform/gpu/software_raster_threads.h"
#include "platform/gpu/tessel_angle_texture_view.h"

namespace platform {

namespace {
constexpr int kMaxTextureSide = 16384;

int pixelSide(const QVariantMap& arguments, const char* key) {
  const auto value = channelInteger(arguments.value(QLatin1String(key)));
  // Checked while still 64 bits wide, so the cast to int below cannot cut off a large value.
  if (!value || *value <= 0 || *value > kMaxTextureSide) {
    throw PlatformException(QStringLiteral("bad_arguments"),
                            QStringLiteral("\"%1\" must be an integer from 1 to %2").arg(QLatin1String(key)).arg(kMaxTextureSide));
  }
  return static_cast<int>(*value);
}
}  // namespace

std::shared_ptr<TesselAngleBridge> TesselAngleBridge::instance() {
  static auto bridge = std::make_shared<TesselAngleBridge>();
  return bridge;
}

QCoro::Task<QVariant> TesselAngleBridge::invokeMethod(QString method, QVariantMap arguments) {
  co_await nextTurn();
  co_return handle(method, arguments);
}

// The reference points into the map and holds until that entry is erased; inserting other textures
// does not move it.
TesselAngleBridge::Texture& TesselAngleBridge::texture(const QVariantMap& arguments) {
  const auto id = channelInteger(arguments.value(QStringLiteral("textureId")));
  if (!id) throw PlatformException(QStringLiteral("bad_arguments"), QStringLiteral("\"textureId\" must be an integer"));
  auto it = textures_.find(*id);
  if (it == textures_.end()) {
    throw PlatformException(QStringLiteral("unknown_texture"), QStringLiteral("no texture %1").arg(*id));
  }
  return it->second;
}

QVariant TesselAngleBridge::handle(const QString& method, const QVariantMap& arguments) {
  if (method == QLatin1String("initOpenGL")) {
    // The GPU context makes its own context on the default display; on a machine without a
    // window system that display must be Mesa's surfaceless one.
    if (qEnvironmentVariableIsEmpty("EGL_PLATFORM")) qputenv("EGL_PLATFORM", "surfaceless");
    // And the software renderer's thread count, which it reads when that display starts.
    settleSoftwareRasterThreads();
    return QVariantMap{{QStringLiteral("context"), qint64(0)}};
  }
  if (method == QLatin1String("createTexture")) {
    const int width = pixelSide(arguments, "width");
    const int height = pixelSide(arguments, "height");
    // Ids count up from 1 and are not reused, so a late call for a deleted texture fails instead
    // of reaching a newer one.
    const std::int64_t id = nextId_++;
    textures_[id] = Texture{QSize(width, height), {}, {}};
    return QVariantMap{{QStringLiteral("textureId"), qint64(id)}, {QStringLiteral("textureMode"), QStringLiteral("readback")}};
  }
  if (method == QLatin1String("resizeTexture")) {
    const int width = pixelSide(arguments, "width");
    const int height = pixelSide(arguments, "height");
    // Only the recorded size changes; the last frame keeps its old dimensions until another is
    // published.
    texture(arguments).size = QSize(width, height);
    return QVariantMap{};
  }
  if (method == QLatin1String("textureFrameAvailable")) {
    Texture& t = texture(arguments);
    const QVariant frame = arguments.value(QStringLiteral("frame"));
    // A message without an image keeps the previous frame, which is then shown again.
    if (frame.canConvert<QImage>()) t.frame = frame.value<QImage>();
    const QVariant change = arguments.value(QStringLiteral("frameChange"));
    if (t.view) t.view->showFrame(t.frame, change.canConvert<QRect>() ? std::optional<QRect>(change.toRect()) : std::nullopt);
    return {};
  }
  if (method == QLatin1String("deleteTexture")) {
    Texture& t = texture(arguments);
    // The null image turns the view black. This has to precede the erase, which destroys the entry
    // t refers to.
    if (t.view) t.view->showFrame(QImage());
    // texture() has already thrown for a missing or non-integer id, so the optional holds a value.
    textures_.erase(*channelInteger(arguments.value(QStringLiteral("textureId"))));
    return {};
  }
  throw MissingPluginException(method, name());
}

void TesselAngleBridge::attachView(std::int64_t textureId, TesselAngleTextureView* view) {
  auto it = textures_.find(textureId);
  // An unknown id is not remembered for later, so attaching before createTexture has no effect.
  if (it == textures_.end()) return;
  // Passing null detaches; the view attached before is not told and keeps its last picture.
  it->second.view = view;
  if (view != nullptr && !it->second.frame.isNull()) view->showFrame(it->second.frame);
}

QImage TesselAngleBridge::lastFrame(std::int64_t textureId) const {
  auto it = textures_.find(textureId);
  return it == textures_.end() ? QImage() : it->second.frame;
}

QSize TesselAngleBridge::textureSize(std::int64_t textureId) const {
  auto it = textures_.find(textureId);
  return it == textures_.end() ? QSize() : it->second.size;
}

}  // namespace platform
