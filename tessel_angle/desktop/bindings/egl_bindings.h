/*
 * Turns one table of EGL entry points into the members of LibEGL. The table is expanded twice,
 * once into forwarding functions and once into slot indexes, so a call runs from the member
 * function through LazySymbols to the address cached for its row. EGL's own results come back
 * unchanged: a failure shows as a zero or null return, and the caller reads eglGetError. The
 * functions share one slot cache that has no lock, so an object must not be used by two threads at
 * once.
 */
#pragma once

// The EGL library opened by file name at run time ("libEGL.so.1"); nothing links against it.
// One operation per entry point, named and typed like it; symbols are found on first use.
// Handles are opaque native pointers, the null pointer standing for EGL_DEFAULT_DISPLAY,
// EGL_NO_DISPLAY, EGL_NO_CONTEXT and EGL_NO_SURFACE.

#include "tessel_angle/desktop/bindings/lazy_symbols.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessel_angle {

using EGLint = std::int32_t;
using EGLBoolean = std::uint32_t;
using EGLenum = std::uint32_t;
using EGLHandle = void*;

// The default argument of open and openSystemLibrary in egl.cpp both read this constant, so one
// definition decides the file name for both.
extern const char* const kEglLibraryName;

// clang-format off
#define TESSEL_ANGLE_EGL_ENTRY_POINTS(X) \
  X(EGLHandle, eglGetDisplay, (EGLHandle displayId), (EGLHandle), (displayId)) \
  X(EGLBoolean, eglInitialize, (EGLHandle display, EGLint* major, EGLint* minor), (EGLHandle, EGLint*, EGLint*), (display, major, minor)) \
  X(EGLBoolean, eglGetConfigs, (EGLHandle display, EGLHandle* configs, EGLint configSize, EGLint* count), (EGLHandle, EGLHandle*, EGLint, EGLint*), (display, configs, configSize, count)) \
  X(EGLBoolean, eglChooseConfig, (EGLHandle display, const EGLint* attributes, EGLHandle* configs, EGLint configSize, EGLint* count), (EGLHandle, const EGLint*, EGLHandle*, EGLint, EGLint*), (display, attributes, configs, configSize, count)) \
  X(EGLBoolean, eglGetConfigAttrib, (EGLHandle display, EGLHandle config, EGLint attribute, EGLint* value), (EGLHandle, EGLHandle, EGLint, EGLint*), (display, config, attribute, value)) \
  X(EGLHandle, eglCreateContext, (EGLHandle display, EGLHandle config, EGLHandle shareContext, const EGLint* attributes), (EGLHandle, EGLHandle, EGLHandle, const EGLint*), (display, config, shareContext, attributes)) \
  X(EGLBoolean, eglDestroyContext, (EGLHandle display, EGLHandle context), (EGLHandle, EGLHandle), (display, context)) \
  X(EGLBoolean, eglMakeCurrent, (EGLHandle display, EGLHandle draw, EGLHandle read, EGLHandle context), (EGLHandle, EGLHandle, EGLHandle, EGLHandle), (display, draw, read, context)) \
  X(EGLHandle, eglCreatePbufferSurface, (EGLHandle display, EGLHandle config, const EGLint* attributes), (EGLHandle, EGLHandle, const EGLint*), (display, config, attributes)) \
  X(EGLHandle, eglCreatePbufferFromClientBuffer, (EGLHandle display, EGLenum bufferType, EGLHandle buffer, EGLHandle config, const EGLint* attributes), (EGLHandle, EGLenum, EGLHandle, EGLHandle, const EGLint*), (display, bufferType, buffer, config, attributes)) \
  X(EGLBoolean, eglDestroySurface, (EGLHandle display, EGLHandle surface), (EGLHandle, EGLHandle), (display, surface)) \
  X(EGLBoolean, eglSwapBuffers, (EGLHandle display, EGLHandle surface), (EGLHandle, EGLHandle), (display, surface)) \
  X(EGLint, eglGetError, (), (), ())
// clang-format on

class LibEGL {
 public:
  // Shares ownership of the source, which must be able to resolve names for as long as entry
  // points may still be called for the first time.
  explicit LibEGL(std::shared_ptr<platform::SymbolSource> library);
  static std::shared_ptr<LibEGL> open(const std::string& fileName = kEglLibraryName);

  // The eglGetError row, for example, becomes a function without parameters that calls
  // symbols_.get with k_eglGetError and the text "eglGetError", then calls the address it gets
  // back.
  TESSEL_ANGLE_EGL_ENTRY_POINTS(TESSEL_ANGLE_ENTRY_CALL)

  int symbolLookups() const noexcept { return symbols_.lookups(); }

 private:
  // Rows number themselves from 0 in table order: k_eglGetDisplay is 0, k_eglGetError is 12, and
  // kEntryCount, standing after the last row, is 13, the number of slots needed.
  enum Entry : std::size_t { TESSEL_ANGLE_EGL_ENTRY_POINTS(TESSEL_ANGLE_ENTRY_INDEX) kEntryCount };
  LazySymbols symbols_;
};

}  // namespace tessel_angle
