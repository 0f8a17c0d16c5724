/*
 * Turns the process's own path and command line into one call of the application library's entry.
 * The folder of the running executable gives the library's path, and the argument filter gives
 * what the entry receives. The run step then compares the ELF headers with the file's size, loads
 * the library, looks up the entry and calls it, strictly in that order. A failure before the call
 * ends as one printed line and code 1; after it, the entry's own code is returned.
 */
#include "host/linux/loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace host {

std::string executableFolder() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and does not report a cut path, so a result that fills the whole
  // buffer counts as a failure.
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(length));
  const size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return {};
  // "/opt/p/palomet" gives "/opt/p"; for "/palomet" the slash is at 0 and cutting there would
  // leave nothing, so the root is returned.
  return slash == 0 ? std::string("/") : buffer.substr(0, slash);
}

std::string applicationLibraryPath(const std::string& folder) {
  // Only the root folder arrives with a trailing slash from executableFolder(); this keeps "/"
  // from becoming "//data/app.so".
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
    // Smallest code point that needs this many bytes. C0 AF decodes to 0x2F, below 0x80, so it is
    // refused as overlong.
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
    // The lead byte and its `more` followers must all fit; this keeps the loop below inside the
    // text.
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
    // A refused argument keeps its place as an empty string, so the positions of later ones do not
    // shift.
    arguments.push_back(isValidUtf8(text) ? text : std::string());
  }
  return arguments;
}

namespace {

// Reads exactly `size` bytes at `offset`.
bool readAt(int fd, std::uint64_t offset, void* into, std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    // pread may return fewer bytes than asked, hence the loop; 0 means the file ended early and
    // counts as failure.
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// "" when [offset, offset + count * each) lies within `fileSize`, else the reason naming `what`.
std::string beyondEnd(const char* what, std::uint64_t offset, std::uint64_t count, std::uint64_t each,
                      std::uint64_t fileSize) {
  std::uint64_t length = 0;
  std::uint64_t end = 0;
  // The end is computed only if the product fitted. Offset 64 with 13 entries of 56 bytes ends at
  // 792, so a 700-byte file is reported.
  const bool overflows = __builtin_mul_overflow(count, each, &length) || __builtin_add_overflow(offset, length, &end);
  if (!overflows && end <= fileSize) return {};
  return std::string("the file is cut short: its ") + what + " need " +
         (overflows ? std::string("more than 2^64") : std::to_string(end)) + " bytes, it has " +
         std::to_string(fileSize);
}

}  // namespace

std::string truncatedElfReason(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string reason;
  struct stat status {};
  Elf64_Ehdr header{};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && readAt(fd, 0, &header, sizeof header) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    reason = beyondEnd("program headers", header.e_phoff, header.e_phnum, header.e_phentsize, size);
    // Entries are stepped by the size the file declares, but read as Elf64_Phdr, so smaller
    // entries are not walked.
    if (reason.empty() && header.e_phentsize >= sizeof(Elf64_Phdr)) {
      for (std::uint16_t i = 0; i < header.e_phnum && reason.empty(); ++i) {
        Elf64_Phdr segment{};
        if (!readAt(fd, header.e_phoff + std::uint64_t(i) * header.e_phentsize, &segment, sizeof segment)) break;
        if (segment.p_type == PT_NULL) continue;
        // Compares p_filesz, not p_memsz: the part of a segment beyond its file size is
        // zero-filled memory and needs no bytes in the file.
        reason = beyondEnd("segments", segment.p_offset, 1, segment.p_filesz, size);
      }
    }
    // Offset 0 means the file has no section header table, which is valid.
    if (reason.empty() && header.e_shoff != 0) {
      reason = beyondEnd("section headers", header.e_shoff, header.e_shnum, header.e_shentsize, size);
    }
  }
  ::close(fd);
  return reason;
}

int runApplicationLibrary(const std::string& path, const std::vector<std::string>& arguments, std::FILE* errors) {
  // Must come before dlopen, which maps the segments the headers declare.
  if (const std::string reason = truncatedElfReason(path); !reason.empty()) {
    std::fprintf(errors, "palomet: cannot load %s: %s\n", path.c_str(), reason.c_str());
    return 1;
  }
  // RTLD_NOW: a library with an unresolved symbol is refused here, not halfway through a run.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(errors, "palomet: cannot load %s: %s\n", path.c_str(), reason != nullptr ? reason : "unknown error");
    return 1;
  }
  ::dlerror();
  // The error state was cleared just before, so a message found afterwards belongs to this lookup.
  auto entry = reinterpret_cast<ApplicationEntry>(::dlsym(library, kApplicationEntry));
  if (entry == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(errors, "palomet: %s has no entry %s: %s\n", path.c_str(), kApplicationEntry,
                 reason != nullptr ? reason : "symbol is null");
    ::dlclose(library);
    return 1;
  }
  // These pointers borrow from `arguments`, which must outlive the entry's call. Two arguments
  // give three pointers, the last null, and a count of 2.
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  // The library stays loaded until the process ends: its static objects and the threads it
  // started may outlive the entry's return.
  return entry(static_cast<int>(arguments.size()), pointers.data());
}

}  // namespace host
