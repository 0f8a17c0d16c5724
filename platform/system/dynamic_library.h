#pragma once

// The platform's dynamic loader: open a shared library by file name through the system's
// search (no directory), look symbols up by name. A library is never closed: dropping the last
// reference drops only the handle object.

#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// A library could not be opened. The text names the file and carries the loader's reason.
class LibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A symbol is missing from an open library. The text names the symbol.
class SymbolLookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a binding finds its entry points: a real library, or a table that tests inject.
class SymbolSource {
 public:
  virtual ~SymbolSource() = default;
  // The address of `name`; throws SymbolLookupError when there is none.
  virtual void* symbol(const char* name) = 0;
};

class DynamicLibrary final : public SymbolSource {
 public:
  // Opens `fileName` (for example "libEGL.so.1"); throws LibraryLoadError.
  static std::shared_ptr<DynamicLibrary> open(const std::string& fileName);

  void* symbol(const char* name) override;
  const std::string& fileName() const noexcept { return fileName_; }

 private:
  DynamicLibrary(void* handle, std::string fileName) : handle_(handle), fileName_(std::move(fileName)) {}
  void* handle_;
  std::string fileName_;
};

// The platform's file name for a library's base name: the prefix ("lib" here) is added unless the
// name begins with it, the suffix (".so") unless the name already has an extension.
std::string sharedLibraryFileName(const std::string& baseName);

}  // namespace platform
