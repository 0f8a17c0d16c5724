#pragma once

// The Linux loader's parts, apart from main() so that the tests call them directly. The loader
// plays the desktop host's part for the application library on Linux: it finds `data/app.so`
// beside its own executable (never in the working directory), loads it and calls its entry.

#include <cstdio>
#include <string>
#include <vector>

namespace host {

// Name of the application library's one C entry: int (int argc, const char* const* argv), with
// the arguments after the program name.
inline constexpr const char* kApplicationEntry = "palometRunApplication";
using ApplicationEntry = int (*)(int argc, const char* const* argv);

// The folder of the running executable (from /proc/self/exe, links resolved), without a
// trailing slash; empty when it cannot be read.
std::string executableFolder();

// The application library's path for an executable in `folder`.
std::string applicationLibraryPath(const std::string& folder);

// The arguments the entry receives: every element after the program name, as it is when it is
// valid UTF-8, else empty.
std::vector<std::string> entryArguments(int argc, const char* const* argv);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const std::string& text);

// Why the ELF file at `path` cannot be mapped whole: its program headers, a segment or its
// section headers reach past the end of the file (an interrupted copy). Empty when everything
// they name is there, and for what is no 64-bit ELF file or cannot be read (the dynamic loader
// names those). Mapping a cut file would end the process with SIGBUS on the first page past
// its end, before the loader could say anything.
std::string truncatedElfReason(const std::string& path);

// Loads the library at `path` and runs its entry with `arguments`. Returns the entry's code;
// when the library cannot be loaded or has no entry, writes one line naming the path and the
// reason to `errors` and returns 1.
int runApplicationLibrary(const std::string& path, const std::vector<std::string>& arguments, std::FILE* errors);

}  // namespace host
