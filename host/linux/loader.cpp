#include "host/linux/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace host {

std::string executableFolder() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(length));
  const size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : buffer.substr(0, slash);
}

std::string applicationLibraryPath(const std::string& folder) {
  if (!folder.empty() && folder.back() == '/') return folder + "data/app.so";
  return folder + "/data/app.so";
}

bool isValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t more = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
      more = 1, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      more = 2, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      more = 3, code = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (size - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

std::vector<std::string> entryArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string text = argv[i] != nullptr ? std::string(argv[i]) : std::string();
    arguments.push_back(isValidUtf8(text) ? text : std::string());
  }
  return arguments;
}

int runApplicationLibrary(const std::string& path, const std::vector<std::string>& arguments, std::FILE* errors) {
  // RTLD_NOW: a library with an unresolved symbol is refused here, not halfway through a run.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(errors, "palomet: cannot load %s: %s\n", path.c_str(), reason != nullptr ? reason : "unknown error");
    return 1;
  }
  ::dlerror();
  auto entry = reinterpret_cast<ApplicationEntry>(::dlsym(library, kApplicationEntry));
  if (entry == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(errors, "palomet: %s has no entry %s: %s\n", path.c_str(), kApplicationEntry,
                 reason != nullptr ? reason : "symbol is null");
    ::dlclose(library);
    return 1;
  }
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  // The library stays loaded until the process ends: its static objects and the threads it
  // started may outlive the entry's return.
  return entry(static_cast<int>(arguments.size()), pointers.data());
}

}  // namespace host
