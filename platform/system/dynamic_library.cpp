#include "platform/system/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

std::shared_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& fileName) {
  dlerror();
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw LibraryLoadError("Failed to load dynamic library '" + fileName + "': " +
                           (reason != nullptr ? reason : "unknown reason"));
  }
  return std::shared_ptr<DynamicLibrary>(new DynamicLibrary(handle, fileName));
}

void* DynamicLibrary::symbol(const char* name) {
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    // A symbol may legitimately sit at address 0 only in exotic set-ups; treat it as missing.
    throw SymbolLookupError("Failed to lookup symbol '" + std::string(name) + "' in " + fileName_);
  }
  return address;
}

std::string sharedLibraryFileName(const std::string& baseName) {
  std::string name = baseName;
  if (name.rfind("lib", 0) != 0) name = "lib" + name;
  // An extension is a dot after the last path separator.
  const auto slash = name.find_last_of('/');
  const auto dot = name.find('.', slash == std::string::npos ? 0 : slash + 1);
  if (dot == std::string::npos) name += ".so";
  return name;
}

}  // namespace platform
