/*
 * Starts the default EGL display and draws one throwaway frame, so that the driver's start-up cost
 * is paid on a pool thread. startDefaultDisplay first awaits the host's display settings, then
 * moves to the pool, initialises the display and hands it to drawFirstFrame. There a config, a
 * context and an offscreen framebuffer are made, used once and released, while the display itself
 * stays initialised. A failed EGL step throws, and the exception leaves through the awaited task.
 */
#include "tessel_angle/desktop/lib_egl/display_start.h"

#include "platform/async/run_in_background.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "tessel_angle/desktop/bindings/egl_bindings.h"
#include "tessel_angle/desktop/bindings/gles_bindings.h"
#include "tessel_angle/desktop/lib_egl/egl.h"

#include <QString>

#include <array>
#include <stdexcept>
#include <string>

namespace tessel_angle {

namespace first_frame {

constexpr EGLint kEglRenderableType = 0x3040;
constexpr EGLint kEglOpenGlEs3Bit = 0x40;
constexpr EGLint kEglSurfaceType = 0x3033;
constexpr EGLint kEglPbufferBit = 0x0001;
constexpr EGLint kEglContextClientVersion = 0x3098;
constexpr GLenum kFramebuffer = 0x8D40;
constexpr GLenum kRenderbuffer = 0x8D41;
constexpr GLenum kColorAttachment0 = 0x8CE0;
constexpr GLenum kRgba8 = 0x8058;
constexpr GLenum kVertexShader = 0x8B31;
constexpr GLenum kFragmentShader = 0x8B30;
constexpr GLenum kTriangles = 0x0004;
// Sizes both the renderbuffer and the viewport, so the two have to agree.
constexpr int kSide = 16;

// Derives positions from gl_VertexID, so no vertex buffer is needed: vertices 0, 1 and 2 land at
// (-1, -1), (1, -1) and (-1, 1).
const char* const kVertexSource =
    "#version 300 es\n"
    "void main() { gl_Position = vec4(float(gl_VertexID % 2) * 2.0 - 1.0, float(gl_VertexID / 2) * 2.0 - 1.0, 0.0, 1.0); }\n";
const char* const kFragmentSource =
    "#version 300 es\n"
    "precision mediump float;\n"
    "out vec4 colour;\n"
    "void main() { colour = vec4(1.0); }\n";

// Has to run before any other EGL call on this thread, since eglGetError reports the most recent
// call and resets the code.
std::string eglFailure(const char* step, LibEGL& egl) {
  return std::string(step) + " failed with EGL error 0x" + QString::number(egl.eglGetError(), 16).toStdString();
}

// One small frame on a context of this thread's own: the driver's first frame in a process
// readies its shader compiler, a cost that every context after it is spared.
void drawFirstFrame(LibEGL& egl, EGLHandle display) {
  const std::array<EGLint, 5> attributes{kEglRenderableType, kEglOpenGlEs3Bit, kEglSurfaceType, kEglPbufferBit, kEglNone};
  EGLHandle config = nullptr;
  EGLint count = 0;
  // EGL can succeed and still match nothing, so the count is tested as well as the result.
  if (egl.eglChooseConfig(display, attributes.data(), &config, 1, &count) == 0 || count < 1) {
    throw std::runtime_error(eglFailure("eglChooseConfig", egl));
  }
  const std::array<EGLint, 3> version{kEglContextClientVersion, 3, kEglNone};
  EGLHandle context = egl.eglCreateContext(display, config, nullptr, version.data());
  if (context == nullptr) throw std::runtime_error(eglFailure("eglCreateContext", egl));
  // Not left current on the pool thread, and gone afterwards, whatever a step throws.
  struct Release {
    LibEGL& egl;
    EGLHandle display, context;
    ~Release() {
      // Unbinding comes first: EGL puts off destroying a context for as long as it is current on a
      // thread.
      egl.eglMakeCurrent(display, nullptr, nullptr, nullptr);
      egl.eglDestroyContext(display, context);
    }
  } release{egl, display, context};
  // No surface is bound, so the frame needs the framebuffer object made below as its target.
  if (egl.eglMakeCurrent(display, nullptr, nullptr, context) == 0) throw std::runtime_error(eglFailure("eglMakeCurrent", egl));
  {
    const std::shared_ptr<LibOpenGLES> opened = LibOpenGLES::open();
    LibOpenGLES& gl = *opened;
    GLuint colour = 0, framebuffer = 0;
    gl.glGenRenderbuffers(1, &colour);
    gl.glBindRenderbuffer(kRenderbuffer, colour);
    gl.glRenderbufferStorage(kRenderbuffer, kRgba8, kSide, kSide);
    gl.glGenFramebuffers(1, &framebuffer);
    gl.glBindFramebuffer(kFramebuffer, framebuffer);
    gl.glFramebufferRenderbuffer(kFramebuffer, kColorAttachment0, kRenderbuffer, colour);
    gl.glViewport(0, 0, kSide, kSide);
    const GLuint program = gl.glCreateProgram();
    for (const auto& [type, source] : {std::pair{kVertexShader, kVertexSource}, std::pair{kFragmentShader, kFragmentSource}}) {
      const GLuint shader = gl.glCreateShader(type);
      // Null lengths tell GL that the source ends at its null character.
      gl.glShaderSource(shader, 1, &source, nullptr);
      gl.glCompileShader(shader);
      gl.glAttachShader(program, shader);
      // Only marks the shader for deletion; it lives on while attached to the program.
      gl.glDeleteShader(shader);
    }
    gl.glLinkProgram(program);
    gl.glUseProgram(program);
    gl.glDrawArrays(kTriangles, 0, 3);
    // Waits for the driver to complete the frame, so its cost falls here and not on a later
    // context.
    gl.glFinish();
    gl.glUseProgram(0);
    gl.glDeleteProgram(program);
    gl.glBindFramebuffer(kFramebuffer, 0);
    gl.glDeleteFramebuffers(1, &framebuffer);
    gl.glDeleteRenderbuffers(1, &colour);
  }
}

}  // namespace first_frame

QCoro::Task<void> startDefaultDisplay(std::shared_ptr<platform::MethodChannel> channel) {
  // The parameter is held by value in the coroutine, which keeps the channel alive across the
  // await.
  if (!channel) channel = platform::TesselAngleBridge::instance();
  co_await channel->invokeMethod(QStringLiteral("initOpenGL"));
  // Bindings of its own, opened and used on the pool thread only: the shared ones belong to
  // the UI thread's GPU contexts.
  co_await platform::runInBackground([] {
    const std::shared_ptr<LibEGL> egl = LibEGL::open();
    const EGLHandle display = egl->eglGetDisplay(nullptr);
    if (display == nullptr) throw std::runtime_error("eglGetDisplay found no default display");
    // EGL accepts null for the version numbers when the caller does not want them.
    if (egl->eglInitialize(display, nullptr, nullptr) == 0) throw std::runtime_error(first_frame::eglFailure("eglInitialize", *egl));
    first_frame::drawFirstFrame(*egl, display);
  });
}

}  // namespace tessel_angle
