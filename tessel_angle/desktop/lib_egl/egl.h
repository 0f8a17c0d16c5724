#pragma once

// The checked EGL operations the GPU context needs. Each builds the native memory EGL wants,
// calls EGL, reads the results back, frees its memory and turns a failed call into an
// EglException with the EGL error read right after it.
//
// The EGL library binding is process-wide and shared by every EGL object: loadEGL takes a
// reference (opening "libEGL" only when no binding exists), dispose gives it back, and the
// binding is dropped when the last user has disposed, so one GPU context's dispose never takes
// EGL away from another live one. Operations on an EGL object that holds no reference fail
// before EGL is reached.

#include "tessel_angle/desktop/bindings/egl_bindings.h"
#include "tessel_angle/desktop/lib_egl/egl_exception.h"
#include "tessel_angle/desktop/lib_egl/egl_types.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tessel_angle {

// An EGL operation was called on an object that has not loaded the library (or disposed it).
class EglNotLoadedError : public std::logic_error {
 public:
  EglNotLoadedError() : std::logic_error("EGL library is not loaded") {}
};

inline constexpr EGLint kEglTrue = 1;
inline constexpr EGLint kEglNone = 0x3038;
inline constexpr EGLint kEglTexture2D = 0x305F;
inline constexpr EGLint kEglTextureRgba = 0x305E;
inline constexpr EGLint kEglBindToTextureTargetAngle = 0x348D;
inline constexpr EGLenum kEglD3dTexture2dShareHandleAngle = 0x3200;

class EGL {
 public:
  EGL() = default;
  ~EGL();
  EGL(const EGL&) = delete;
  EGL& operator=(const EGL&) = delete;

  // Takes this object's reference to the shared binding (opening the library when there is
  // none yet); a second call on the same object does nothing. The loader's error propagates
  // and nothing is kept.
  void loadEGL();
  // Destroys this object's substitute surfaces and gives its reference back; the shared binding
  // goes with the last reference. Does nothing when nothing is held.
  void dispose();
  bool isLoaded() const noexcept { return lib_ != nullptr; }

  EGLHandle eglGetDisplay();
  EglInitializeResult eglInitialize(EGLHandle display);
  std::vector<EGLHandle> eglGetConfigs(EGLHandle display);
  std::vector<EGLHandle> eglChooseConfig(EGLHandle display, const EglConfigAttributes& attributes);
  EGLHandle eglCreateContext(EGLHandle display, EGLHandle config, EGLHandle shareContext = nullptr);
  // Draw or read handles 1 to 999 (a display that is not null) are first replaced by a 4 x 4
  // pbuffer of the display's first config: one per display, kept for later calls and destroyed
  // with the context (eglDestroyContext) or at dispose.
  void eglMakeCurrent(EGLHandle display, EGLHandle draw, EGLHandle read, EGLHandle context);
  EGLHandle eglCreatePbufferSurface(EGLHandle display, EGLHandle config, const EglSurfaceAttributeMap& attributes);
  EGLHandle eglCreatePbufferFromClientBuffer(EGLHandle display, EGLHandle buffer, EGLHandle config,
                                             const EGLint* attributeList);
  EGLint getTextureTarget(EGLHandle display, EGLHandle config);
  void eglSwapBuffers(EGLHandle display, EGLHandle surface);
  EGLBoolean eglDestroySurface(EGLHandle display, EGLHandle surface);
  void eglDestroyContext(EGLHandle display, EGLHandle context);
  EglError eglGetError();
  // The raw code of eglGetError, also one outside the table.
  EGLint eglGetErrorCode();

  // Substitute surfaces this object holds (tests).
  std::size_t substituteSurfaceCount() const noexcept { return substitutes_.size(); }

  // Where loadEGL gets the library from: by default the system's "libEGL" by name. Tests put a
  // table of their own in; returns the previous opener (an empty one restores the default).
  using LibraryOpener = std::function<std::shared_ptr<platform::SymbolSource>()>;
  static LibraryOpener setLibraryOpener(LibraryOpener opener);
  // Whether the process-wide binding exists, and how many objects hold it.
  static bool sharedBindingLoaded() noexcept;
  static int sharedBindingUsers() noexcept;

 private:
  LibEGL& lib() const;
  [[noreturn]] void fail(const QString& message) const;
  EGLHandle substituteSurface(EGLHandle display);
  void destroySubstitute(EGLHandle display) noexcept;

  std::shared_ptr<LibEGL> lib_;
  std::vector<std::pair<EGLHandle, EGLHandle>> substitutes_;  // display, pbuffer
};

}  // namespace tessel_angle
