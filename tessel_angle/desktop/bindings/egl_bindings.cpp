/*
 * Loads the EGL library and wraps it in a shared binding whose symbol table has kEntryCount slots.
 */
#include "tessel_angle/desktop/bindings/egl_bindings.h"

namespace tessel_angle {

// Runtime packages install this versioned name; plain libEGL.so usually comes with development
// packages.
const char* const kEglLibraryName = "libEGL.so.1";

LibEGL::LibEGL(std::shared_ptr<platform::SymbolSource> library) : symbols_(std::move(library), kEntryCount) {}

std::shared_ptr<LibEGL> LibEGL::open(const std::string& fileName) {
  return std::make_shared<LibEGL>(platform::DynamicLibrary::open(platform::sharedLibraryFileName(fileName)));
}

}  // namespace tessel_angle
