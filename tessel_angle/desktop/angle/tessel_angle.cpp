#include "tessel_angle/desktop/angle/tessel_angle.h"

#include "platform/async/detach.h"
#include "platform/async/run_in_background.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/text/text_form.h"
#include "tessel_angle/desktop/bindings/gl_names.h"
#include "tessel_angle/native_array/native_memory.h"
#include "tessel_angle/shared/console_logger/angle_console.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QImage>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tessel_angle {

namespace {

constexpr GLenum kFramebuffer = 0x8D40;
constexpr GLenum kRenderbuffer = 0x8D41;
constexpr GLenum kColorAttachment0 = 0x8CE0;
constexpr GLenum kDepthAttachment = 0x8D00;
constexpr GLenum kTexture2D = 0x0DE1;
constexpr GLenum kTexture0 = 0x84C0;
constexpr GLenum kDepth24Stencil8 = 0x88F0;
constexpr GLenum kRgba8 = 0x8058;
constexpr GLenum kFramebufferComplete = 0x8CD5;
constexpr GLenum kRgba = 0x1908;
constexpr GLenum kBgra = 0x80E1;
constexpr GLenum kExtensions = 0x1F03;
// Read-back buffers kept per texture: the one shown, the one published after it and one to fill.
constexpr std::size_t kReadBackFrames = 3;
constexpr GLenum kUnsignedByte = 0x1401;
constexpr GLenum kPackRowLength = 0x0D02;
constexpr GLenum kSyncGpuCommandsComplete = 0x9117;
constexpr GLenum kTimeoutExpired = 0x911B;
// A frame is looked for this often while the driver finishes it; after the limit the read-back
// waits for it where it stands.
constexpr std::chrono::milliseconds kFramePoll{1};
constexpr std::chrono::milliseconds kFrameWaitLimit{2000};
constexpr EGLint kEglWidth = 0x3057;
constexpr EGLint kEglHeight = 0x3056;
constexpr EGLint kEglTextureTarget = 0x3081;
constexpr EGLint kEglTextureFormat = 0x3080;
constexpr std::int64_t kEglOpenGlEs3Bit = 0x40;
constexpr std::int64_t kEglPbufferBit = 0x0001;

QString key(const char* text) { return QString::fromLatin1(text); }

// The type name of the exception being handled (call inside a catch block).
QString currentErrorTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return QStringLiteral("unknown");
  int status = 0;
  char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  QString name = QString::fromLatin1(status == 0 && readable != nullptr ? readable : type->name());
  std::free(readable);
  return name;
}

std::optional<std::int64_t> integerOf(const QVariantMap& map, const char* name) {
  const auto it = map.find(key(name));
  if (it == map.end()) return std::nullopt;
  return platform::channelInteger(*it);
}

// The plugin's colour storage in a framebuffer-mode result: "openglTexture", else "rbo", else 0.
GLuint colourName(const QVariantMap& result) {
  if (auto texture = integerOf(result, "openglTexture")) return static_cast<GLuint>(*texture);
  if (auto rbo = integerOf(result, "rbo")) return static_cast<GLuint>(*rbo);
  return 0;
}

}  // namespace

QVariantMap TesselAngleTexture::toMap() const {
  return {{QStringLiteral("textureId"), qint64(textureId)}, {QStringLiteral("rbo"), qint64(rboId)}};
}

RenderingContext TesselAngleTexture::getContext() const {
  return RenderingContext(owner_->rawOpenGl(), options.width, options.height);
}

bool TesselAngle::surfaceProducerSupported() noexcept {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

TesselAngle::TesselAngle(std::shared_ptr<platform::MethodChannel> channel)
    : channel_(channel ? std::move(channel) : platform::TesselAngleBridge::instance()) {}

TesselAngle::~TesselAngle() {
  if (closed_) return;
  try {
    dispose();
  } catch (...) {
    // A context that cannot be destroyed any more is left to the driver.
  }
}

std::shared_ptr<LibOpenGLES> TesselAngle::rawOpenGl() {
  if (!gl_) gl_ = LibOpenGLES::open();
  return gl_;
}

void TesselAngle::emitDiagnostic(TesselAngleDiagnostic diagnostic) {
  if (diagnostics_.isClosed()) return;
  diagnostics_.add(diagnostic);
}

void TesselAngle::makeCurrent(const TesselAngleTexture* texture) {
  if (context_ == nullptr || !egl_) throw std::logic_error("GPU context is not initialised");
  EGLHandle surface = producerMode_ && texture != nullptr ? texture->surface : nullptr;
  egl_->eglMakeCurrent(display_, surface, surface, context_);
}

QCoro::Task<void> TesselAngle::init() {
  if (display_ != nullptr) co_return;
  const std::weak_ptr<bool> alive = alive_;
  const QVariant result = co_await channel_->invokeMethod(QStringLiteral("initOpenGL"));
  if (alive.expired() || display_ != nullptr) co_return;  // destroyed, or another init finished meanwhile
  if (!egl_) egl_ = std::make_unique<EGL>();
  egl_->loadEGL();

  if (!result.isValid() || result.isNull()) {
    throw EglException(QStringLiteral("Plugin.initOpenGL didn't return anything. Something is really wrong!"),
                       egl_->eglGetErrorCode());
  }
  const QVariantMap map = result.toMap();
  auto shared = integerOf(map, "context");
  if (!shared) shared = integerOf(map, "openGLContext");
  if (!shared) {
    throw EglException(QStringLiteral("Plugin.initOpenGL didn't return a Context. Something is really wrong!"),
                       egl_->eglGetErrorCode());
  }
  sharedContext_ = reinterpret_cast<EGLHandle>(static_cast<std::intptr_t>(*shared));

  const EGLHandle display = egl_->eglGetDisplay();
  {
    // Starting the display loads and starts the driver: for a software one 100–350 ms, the
    // longest wait of the first 3D view of a process. EGL may be called from any thread, so a
    // pool thread does it while the loop goes on; its binding is its own reference, given back
    // here.
    auto starter = std::make_shared<EGL>();
    starter->loadEGL();
    std::exception_ptr failure;
    try {
      co_await platform::runInBackground([starter, display] { starter->eglInitialize(display); });
    } catch (...) {
      failure = std::current_exception();
    }
    starter->dispose();
    if (alive.expired() || display_ != nullptr) co_return;  // destroyed, or another init finished meanwhile
    display_ = display;
    if (failure) std::rethrow_exception(failure);
  }

  EglConfigAttributes attributes;
  if (auto configId = integerOf(map, "eglConfigId")) {
    attributes = {{EglConfigAttribute::configId, *configId}};
  } else {
    attributes = {{EglConfigAttribute::renderableType, kEglOpenGlEs3Bit},
                  {EglConfigAttribute::redSize, 8},
                  {EglConfigAttribute::greenSize, 8},
                  {EglConfigAttribute::blueSize, 8},
                  {EglConfigAttribute::alphaSize, 8},
                  {EglConfigAttribute::depthSize, 24},
                  {EglConfigAttribute::samples, 4},
                  {EglConfigAttribute::stencilSize, 8}};
    // A surfaceless display has no window configs, and eglChooseConfig asks for window ones
    // unless told otherwise.
    if (!surfaceProducerSupported()) attributes.emplace_back(EglConfigAttribute::surfaceType, kEglPbufferBit);
  }
  const auto configs = egl_->eglChooseConfig(display_, attributes);
  if (configs.empty()) {
    throw std::out_of_range(("No EGL config matches " + toString(attributes)).toStdString());
  }
  eglConfig_ = configs.front();
  context_ = egl_->eglCreateContext(display_, eglConfig_, sharedContext_);
  egl_->eglMakeCurrent(display_, nullptr, nullptr, context_);
}

QCoro::Task<std::shared_ptr<TesselAngleTexture>> TesselAngle::createTexture(AngleOptions options) {
  const int w = options.pixelWidth();
  const int h = options.pixelHeight();
  const bool surfaceMode = options.useSurfaceProducer && surfaceProducerSupported();
  // What the rest needs if this object is destroyed during the call (its owner gone).
  const std::weak_ptr<bool> alive = alive_;
  const std::shared_ptr<platform::MethodChannel> channel = channel_;
  QVariant reply;
  try {
    reply = co_await channel->invokeMethod(
        QStringLiteral("createTexture"),
        {{QStringLiteral("width"), w}, {QStringLiteral("height"), h}, {QStringLiteral("useSurfaceProducer"), surfaceMode}});
  } catch (...) {
    if (alive.expired()) throw;  // nothing of it to report to
    emitDiagnostic({TesselAngleDiagnosticLevel::error, QStringLiteral("create_texture"),
                    QStringLiteral("原生 3D 纹理创建失败"), std::nullopt,
                    {{"width", w}, {"height", h}, {"error", platform::errorText(std::current_exception()).toStdString()}}});
    throw;
  }
  const QVariantMap result = reply.toMap();
  const auto textureId = integerOf(result, "textureId");
  if (!textureId) throw std::runtime_error("createTexture returned no integer \"textureId\"");
  if (alive.expired() || closed_) {
    // Destroyed or disposed while the plugin was creating it: give the plugin's texture back.
    platform::detach(channel->invokeMethod(QStringLiteral("deleteTexture"), {{QStringLiteral("textureId"), qint64(*textureId)}}),
                     QStringLiteral("tessel_angle.deleteTexture"));
    throw std::logic_error(alive.expired() ? "GPU context was destroyed while a texture was being created"
                                           : "GPU context was disposed while a texture was being created");
  }

  TesselAngleDiagnostic created{TesselAngleDiagnosticLevel::info, QStringLiteral("create_texture"),
                                QStringLiteral("原生 3D 纹理已创建"), *textureId, {{"width", w}, {"height", h}}};
  if (result.contains(QStringLiteral("textureMode"))) {
    created.details["texture_mode"] = platform::textForm(result.value(QStringLiteral("textureMode")).toString()).toStdString();
  }
  emitDiagnostic(std::move(created));

  auto texture = std::make_shared<TesselAngleTexture>(this, *textureId, options);
  makeCurrent(nullptr);
  auto& gl = *rawOpenGl();

  if (surfaceMode) {
    producerMode_ = true;
    const auto pointer = integerOf(result, "surfacePointer");
    if (pointer && *pointer != 0) {
      texture->surface = createSurfaceFromShareHandle(reinterpret_cast<EGLHandle>(static_cast<std::intptr_t>(*pointer)), w, h);
    }
    gl.glViewport(0, 0, w, h);
    co_return texture;
  }

  const GLuint framebuffer = generateName(gl, &LibOpenGLES::glGenFramebuffers);
  gl.glBindFramebuffer(kFramebuffer, framebuffer);
  GLuint colour = colourName(result);
  if (integerOf(result, "openglTexture")) useRenderbuffer_ = false;
  if (colour == 0) {
    // No storage from the plugin: an RGBA8 colour renderbuffer of our own.
    colour = generateName(gl, &LibOpenGLES::glGenRenderbuffers);
    gl.glBindRenderbuffer(kRenderbuffer, colour);
    gl.glRenderbufferStorage(kRenderbuffer, kRgba8, w, h);
    gl.glBindRenderbuffer(kRenderbuffer, 0);
    texture->ownsColour = true;
  }
  texture->depth = createFboTexture(colour, w, h);
  texture->rboId = colour;
  texture->fboId = framebuffer;
  gl.glViewport(0, 0, w, h);
  activeFramebuffer_ = framebuffer;
  gl.glBindFramebuffer(kFramebuffer, 0);
  co_return texture;
}

GLuint TesselAngle::createFboTexture(GLuint colour, int w, int h) {
  auto& gl = *rawOpenGl();
  gl.glGetError();  // a stale error is not ours
  gl.glActiveTexture(kTexture0);
  initRenderbuffer(colour);
  checkFramebuffer("Framebuffer (color) check failed: ");
  gl.glViewport(0, 0, w, h);
  const GLuint depth = generateName(gl, &LibOpenGLES::glGenRenderbuffers);
  gl.glBindRenderbuffer(kRenderbuffer, depth);
  gl.glRenderbufferStorage(kRenderbuffer, kDepth24Stencil8, w, h);
  gl.glFramebufferRenderbuffer(kFramebuffer, kDepthAttachment, kRenderbuffer, depth);
  gl.glBindRenderbuffer(kRenderbuffer, 0);
  checkFramebuffer("Framebuffer (depth) check failed: ");
  return depth;
}

void TesselAngle::initRenderbuffer(GLuint colour) {
  auto& gl = *rawOpenGl();
  if (useRenderbuffer_) {
    gl.glBindRenderbuffer(kRenderbuffer, colour);
    gl.glFramebufferRenderbuffer(kFramebuffer, kColorAttachment0, kRenderbuffer, colour);
  } else {
    gl.glBindTexture(kTexture2D, colour);
    gl.glFramebufferTexture2D(kFramebuffer, kColorAttachment0, kTexture2D, colour, 0);
  }
  gl.glBindRenderbuffer(kRenderbuffer, 0);
}

void TesselAngle::resizeDepthRenderbuffer(GLuint depth, int w, int h) {
  auto& gl = *rawOpenGl();
  gl.glBindRenderbuffer(kRenderbuffer, depth);
  gl.glRenderbufferStorage(kRenderbuffer, kDepth24Stencil8, w, h);
  gl.glBindRenderbuffer(kRenderbuffer, 0);
}

void TesselAngle::checkFramebuffer(const char* prefix) {
  const GLenum status = rawOpenGl()->glCheckFramebufferStatus(kFramebuffer);
  if (status != kFramebufferComplete) angleConsole().error(QString::fromLatin1(prefix) + QString::number(status));
}

EGLHandle TesselAngle::createSurfaceFromShareHandle(EGLHandle handle, int w, int h) {
  const EGLint target = egl_->getTextureTarget(display_, eglConfig_);
  NativeBlock<EGLint> list(20);
  list[0] = kEglWidth;
  list[1] = w;
  list[2] = kEglHeight;
  list[3] = h;
  list[4] = kEglTextureTarget;
  list[5] = target;
  list[6] = kEglTextureFormat;
  list[7] = kEglTextureRgba;
  list[8] = kEglNone;
  EGLHandle surface = nullptr;
  try {
    surface = egl_->eglCreatePbufferFromClientBuffer(display_, handle, eglConfig_, list.get());
  } catch (const std::exception& error) {
    angleConsole().error(QStringLiteral("Failed to create EGL surface from D3DSurface: ") + platform::errorText(error));
    return nullptr;
  }
  try {
    egl_->eglMakeCurrent(display_, surface, surface, context_);
  } catch (const std::exception& error) {
    angleConsole().error(QStringLiteral("Failed to make EGL surface current: ") + platform::errorText(error));
    egl_->eglDestroySurface(display_, surface);  // not handed out, so not kept either
    return nullptr;
  }
  return surface;
}

void TesselAngle::activateTexture(TesselAngleTexture& texture) {
  if (closed_) return;
  makeCurrent(&texture);
  auto& gl = *rawOpenGl();
  gl.glViewport(0, 0, texture.options.pixelWidth(), texture.options.pixelHeight());
  gl.glBindFramebuffer(kFramebuffer, texture.fboId);
  if (producerMode_ && texture.surface != nullptr) return;  // made current with its surface above
  if (useRenderbuffer_) {
    gl.glFramebufferRenderbuffer(kFramebuffer, kColorAttachment0, kRenderbuffer, texture.rboId);
  } else {
    gl.glFramebufferTexture2D(kFramebuffer, kColorAttachment0, kTexture2D, texture.rboId, 0);
  }
  activeFramebuffer_ = texture.fboId;
}

bool TesselAngle::readsBgra() {
  if (!readsBgra_) {
    // Both Mesa and ANGLE name it; without it only RGBA can be asked for.
    const auto* extensions = reinterpret_cast<const char*>(rawOpenGl()->glGetString(kExtensions));
    readsBgra_ = extensions != nullptr && std::strstr(extensions, "GL_EXT_read_format_bgra") != nullptr;
  }
  return *readsBgra_;
}

QImage TesselAngle::readBack(TesselAngleTexture& texture) {
  const int w = texture.options.pixelWidth();
  const int h = texture.options.pixelHeight();
  // BGRA bytes are the 32-bit ARGB words the widgets paint. An opaque frame is painted as a
  // plain copy (RGB32); one with transparent parts is taken as premultiplied, as blending over
  // a transparent clear leaves it.
  const bool bgra = readsBgra();
  const QImage::Format format = bgra ? (texture.opaqueFrames ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied)
                                     : (texture.opaqueFrames ? QImage::Format_RGBX8888 : QImage::Format_RGBA8888_Premultiplied);
  // A buffer that nobody holds any more (the widget keeps the frame it shows, the bridge the
  // last one) is filled again: no fresh image, no fresh pages, per frame.
  auto& pool = texture.readBackFrames;
  std::erase_if(pool, [&](const TesselAngleTexture::ReadBackFrame& held) {
    return held.image.size() != QSize(w, h) || held.image.format() != format;
  });
  const std::uint64_t number = ++texture.framesReadBack;
  texture.frameChanges.push_back(texture.frameChange);
  while (texture.frameChanges.size() > kReadBackFrames + 1) texture.frameChanges.pop_front();
  auto free = std::find_if(pool.begin(), pool.end(), [](const auto& held) { return held.image.isDetached(); });
  if (free == pool.end()) {
    if (pool.size() >= kReadBackFrames) pool.erase(pool.begin());  // its holders keep it
    pool.push_back({QImage(w, h, format), 0});
    free = pool.end() - 1;
  }
  // A buffer that holds an earlier frame needs only what the frames since then changed.
  const QRect all(0, 0, w, h);
  QRect copy = all;
  const std::uint64_t behind = number - free->frame;
  if (free->frame != 0 && behind <= texture.frameChanges.size()) {
    QRect changed;
    bool anywhere = false;
    for (std::uint64_t k = 0; k < behind && !anywhere; ++k) {
      const std::optional<QRect>& change = texture.frameChanges[texture.frameChanges.size() - 1 - k];
      if (change) {
        changed |= *change;
      } else {
        anywhere = true;
      }
    }
    if (!anywhere) copy = changed & all;
  }
  free->frame = number;
  QImage& frame = free->image;
  uchar* bits = frame.bits();  // held by the pool alone: no copy
  if (!copy.isEmpty()) {
    // GL's rows run bottom-up, the image's top-down: the rows land in the rectangle bottom
    // first and are flipped there, in place.
    const std::size_t stride = std::size_t(frame.bytesPerLine());
    uchar* origin = bits + std::size_t(copy.top()) * stride + std::size_t(copy.left()) * 4;
    gl_->glPixelStorei(kPackRowLength, int(stride / 4));
    gl_->glReadPixels(copy.left(), h - 1 - copy.bottom(), copy.width(), copy.height(), bgra ? kBgra : kRgba,
                      kUnsignedByte, origin);
    gl_->glPixelStorei(kPackRowLength, 0);
    const std::size_t bytes = std::size_t(copy.width()) * 4;
    std::vector<uchar> row(bytes);
    for (std::size_t top = 0, bottom = std::size_t(copy.height()) - 1; top < bottom; ++top, --bottom) {
      std::memcpy(row.data(), origin + top * stride, bytes);
      std::memcpy(origin + top * stride, origin + bottom * stride, bytes);
      std::memcpy(origin + bottom * stride, row.data(), bytes);
    }
  }
  // Filtered while the pool is its only holder, so that writing to it copies nothing.
  if (texture.frameFilter) texture.frameFilter(frame);
  // Moved to the end: the next frame looks at the buffers published before it first.
  std::rotate(free, free + 1, pool.end());
  return pool.back().image;
}

QCoro::Task<bool> TesselAngle::finishDrawing(std::shared_ptr<TesselAngleTexture> texture) {
  const std::shared_ptr<LibOpenGLES> gl = rawOpenGl();
  const GLsync fence = gl->glFenceSync(kSyncGpuCommandsComplete, 0);
  gl->glFlush();
  if (fence == nullptr) co_return true;  // the read-back waits for the frame instead
  const std::weak_ptr<bool> alive = alive_;
  const GLuint framebuffer = texture->fboId;
  const int width = texture->options.pixelWidth(), height = texture->options.pixelHeight();
  QElapsedTimer waited;
  waited.start();
  while (gl->glClientWaitSync(fence, 0, 0) == kTimeoutExpired && waited.elapsed() < kFrameWaitLimit.count()) {
    co_await QCoro::sleepFor(kFramePoll);
    if (alive.expired() || closed_) co_return false;  // the fence went with the context
    makeCurrent(texture.get());                       // another view may have made its own current
  }
  gl->glDeleteSync(fence);
  // Released or resized meanwhile: the frame drawn is not there to read any more.
  co_return texture->fboId == framebuffer && texture->options.pixelWidth() == width &&
      texture->options.pixelHeight() == height;
}

QCoro::Task<void> TesselAngle::updateTexture(std::shared_ptr<TesselAngleTexture> texture) {
  if (closed_) co_return;
  makeCurrent(texture.get());
  QVariantMap arguments{{QStringLiteral("textureId"), qint64(texture->textureId)}};
  if (producerMode_ && texture->surface != nullptr) {
    egl_->eglSwapBuffers(display_, texture->surface);
    rawOpenGl()->glFinish();
  } else {
    if (texture->fboId != 0 && !co_await finishDrawing(texture)) co_return;
    auto& gl = *rawOpenGl();
    if (texture->fboId != 0) {
      // The frame is read back while its framebuffer is still bound.
      gl.glBindFramebuffer(kFramebuffer, texture->fboId);
      arguments.insert(QStringLiteral("frame"), readBack(*texture));
      if (texture->frameChange) arguments.insert(QStringLiteral("frameChange"), *texture->frameChange);
      texture->frameChange.reset();  // said again with the next frame, or anywhere
    }
    gl.glBindFramebuffer(kFramebuffer, 0);
    gl.glFinish();
  }
  const std::weak_ptr<bool> alive = alive_;
  try {
    co_await channel_->invokeMethod(QStringLiteral("textureFrameAvailable"), arguments);
  } catch (...) {
    if (alive.expired()) throw;  // destroyed during the call: nothing of it is touched
    const QString type = currentErrorTypeName();
    auto it = publishErrors_.find(texture->textureId);
    if (it == publishErrors_.end() || it->second != type) {
      publishErrors_[texture->textureId] = type;
      emitDiagnostic({TesselAngleDiagnosticLevel::error, QStringLiteral("publish_frame"),
                      QStringLiteral("原生 3D 帧发布通道异常"), texture->textureId,
                      {{"error", platform::errorText(std::current_exception()).toStdString()}}});
    }
    throw;
  }
}

QCoro::Task<void> TesselAngle::resize(std::shared_ptr<TesselAngleTexture> texture, AngleOptions options) {
  if (closed_) co_return;
  const int w = options.pixelWidth();
  const int h = options.pixelHeight();
  co_await deleteTexture(texture, false);
  const std::weak_ptr<bool> alive = alive_;
  QVariant reply;
  try {
    reply = co_await channel_->invokeMethod(
        QStringLiteral("resizeTexture"),
        {{QStringLiteral("width"), w}, {QStringLiteral("height"), h}, {QStringLiteral("textureId"), qint64(texture->textureId)}});
  } catch (...) {
    if (alive.expired()) throw;  // destroyed during the call: nothing of it is touched
    emitDiagnostic({TesselAngleDiagnosticLevel::error, QStringLiteral("resize_texture"),
                    QStringLiteral("原生 3D 纹理尺寸更新失败"), texture->textureId,
                    {{"width", w}, {"height", h}, {"error", platform::errorText(std::current_exception()).toStdString()}}});
    throw;
  }
  if (alive.expired()) co_return;  // destroyed while the plugin resized: as disposed
  emitDiagnostic({TesselAngleDiagnosticLevel::info, QStringLiteral("resize_texture"), QStringLiteral("原生 3D 纹理尺寸已更新"),
                  texture->textureId, {{"width", w}, {"height", h}}});
  if (closed_) co_return;  // disposed while the plugin resized

  makeCurrent(nullptr);
  const QVariantMap result = reply.toMap();
  if (producerMode_) {
    const auto pointer = integerOf(result, "surfacePointer");
    if (!pointer) throw std::runtime_error("resizeTexture returned no integer \"surfacePointer\"");
    texture->surface = createSurfaceFromShareHandle(reinterpret_cast<EGLHandle>(static_cast<std::intptr_t>(*pointer)), w, h);
    egl_->eglMakeCurrent(display_, texture->surface, texture->surface, context_);
  } else if (reply.isValid() && !reply.isNull()) {
    auto& gl = *rawOpenGl();
    GLuint colour = colourName(result);
    if (colour == 0 && texture->ownsColour) {
      // Our own colour storage takes the new size; the framebuffer keeps it attached.
      colour = texture->rboId;
      gl.glBindRenderbuffer(kRenderbuffer, colour);
      gl.glRenderbufferStorage(kRenderbuffer, kRgba8, w, h);
      gl.glBindRenderbuffer(kRenderbuffer, 0);
    } else {
      if (texture->ownsColour && colour != texture->rboId) {
        deleteName(gl, &LibOpenGLES::glDeleteRenderbuffers, texture->rboId);
        texture->ownsColour = false;
      }
      initRenderbuffer(colour);
    }
    resizeDepthRenderbuffer(texture->depth, w, h);
    texture->rboId = colour;
    egl_->eglMakeCurrent(display_, nullptr, nullptr, context_);
    gl.glViewport(0, 0, w, h);
  }
  texture->options = options;
}

void TesselAngle::releaseLocal(TesselAngleTexture& texture, bool full) {
  if (context_ == nullptr || !egl_) return;  // never initialised: nothing local to release
  if (producerMode_ && texture.surface != nullptr) {
    egl_->eglMakeCurrent(display_, texture.surface, texture.surface, context_);
    egl_->eglDestroySurface(display_, texture.surface);
    texture.surface = nullptr;
  }
  if (!full || texture.fboId == 0) return;
  texture.readBackFrames.clear();
  texture.frameChanges.clear();
  makeCurrent(nullptr);
  auto& gl = *rawOpenGl();
  gl.glBindFramebuffer(kFramebuffer, texture.fboId);
  if (useRenderbuffer_) {
    gl.glFramebufferRenderbuffer(kFramebuffer, kColorAttachment0, kRenderbuffer, 0);
  } else {
    gl.glFramebufferTexture2D(kFramebuffer, kColorAttachment0, kTexture2D, 0, 0);
  }
  gl.glBindFramebuffer(kFramebuffer, 0);
  deleteName(gl, &LibOpenGLES::glDeleteFramebuffers, texture.fboId);
  if (activeFramebuffer_ == texture.fboId) activeFramebuffer_.reset();
  deleteName(gl, &LibOpenGLES::glDeleteRenderbuffers, texture.depth);
  if (texture.ownsColour) deleteName(gl, &LibOpenGLES::glDeleteRenderbuffers, texture.rboId);
  texture.fboId = 0;
  texture.depth = 0;
  texture.rboId = 0;
  texture.ownsColour = false;
}

QCoro::Task<void> TesselAngle::deleteTexture(std::shared_ptr<TesselAngleTexture> texture, bool full) {
  releaseLocal(*texture, full);
  if (!full) co_return;
  const std::weak_ptr<bool> alive = alive_;
  co_await channel_->invokeMethod(QStringLiteral("deleteTexture"), {{QStringLiteral("textureId"), qint64(texture->textureId)}});
  if (alive.expired()) co_return;  // destroyed during the call: the plugin's texture went all the same
  publishErrors_.erase(texture->textureId);
  emitDiagnostic({TesselAngleDiagnosticLevel::info, QStringLiteral("delete_texture"), QStringLiteral("原生 3D 纹理已释放"),
                  texture->textureId, nlohmann::ordered_json::object()});
}

void TesselAngle::dispose() {
  std::vector<std::shared_ptr<TesselAngleTexture>> none;
  dispose(none);
}

void TesselAngle::dispose(std::vector<std::shared_ptr<TesselAngleTexture>>& textures) {
  if (closed_) return;
  // Closed first, and every step below runs whatever an earlier one threw: a context that
  // failed half-way would otherwise stay open and keep its use of the process-wide EGL binding.
  // The first failure is reported once, after the last step.
  closed_ = true;
  std::exception_ptr firstFailure;
  const auto step = [&firstFailure](const auto& release) {
    try {
      release();
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  };
  for (auto& texture : textures) {
    if (!texture) continue;
    step([&] { releaseLocal(*texture, true); });
    // The plugin's release completes later; this context is closed by then, so nothing of it is
    // reported and nothing of this object is touched.
    step([&] {
      platform::detach(channel_->invokeMethod(QStringLiteral("deleteTexture"),
                                              {{QStringLiteral("textureId"), qint64(texture->textureId)}}),
                       QStringLiteral("tessel_angle.deleteTexture"));
    });
  }
  textures.clear();
  if (context_ != nullptr) {
    // Not left current on this thread: a current context would only be destroyed once released.
    step([&] { egl_->eglMakeCurrent(display_, nullptr, nullptr, nullptr); });
    step([&] { egl_->eglDestroyContext(display_, context_); });
    context_ = nullptr;  // a context that could not be destroyed is left to the driver
  }
  gl_.reset();
  if (egl_) step([&] { egl_->dispose(); });
  diagnostics_.close();
  if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace tessel_angle
