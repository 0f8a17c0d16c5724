/*
 * Creates the OpenGL ES bindings over a library opened by name, or over a symbol source the caller
 * supplies.
 */
#include "tessel_angle/desktop/bindings/gles_bindings.h"

namespace tessel_angle {

const char* const kGlesLibraryName = "libGLESv2.so.2";

// kEntryCount gives each table row its slot.
LibOpenGLES::LibOpenGLES(std::shared_ptr<platform::SymbolSource> library)
    : symbols_(std::move(library), kEntryCount) {}

std::shared_ptr<LibOpenGLES> LibOpenGLES::open(const std::string& fileName) {
  return std::make_shared<LibOpenGLES>(platform::DynamicLibrary::open(platform::sharedLibraryFileName(fileName)));
}

}  // namespace tessel_angle
