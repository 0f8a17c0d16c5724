// Replays saved inputs through the fuzz targets without a fuzzer runtime:
//   fuzz_replay <target> <file or folder>...
// Folders are read in name order; a missing folder counts as empty. Prints how many inputs ran.

#include "fuzz/fuzz_target.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fuzzing {
namespace {

// Built on the first call, because targets register during static initialisation, whose order
// across source files is unspecified; a plain global map might not exist yet.
std::map<std::string, TargetFunction>& targets() {
  static std::map<std::string, TargetFunction> instance;
  return instance;
}

}  // namespace

bool registerTarget(const char* name, TargetFunction function) {
  // A second registration under the same name replaces the first.
  targets()[name] = function;
  return true;
}

}  // namespace fuzzing

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // The name is tested with count because operator[] below would insert an unknown name with a
  // null function.
  if (argc < 2 || fuzzing::targets().count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\ntargets:", argv[0]);
    for (const auto& [name, function] : fuzzing::targets()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const fuzzing::TargetFunction target = fuzzing::targets()[argv[1]];
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path path(argv[i]);
    if (fs::is_directory(path)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
      }
      // Directory iteration has no specified order, so each folder is sorted on its own; the
      // arguments keep their command-line order.
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::exists(path)) {
      inputs.push_back(path);
    }
  }
  for (const fs::path& input : inputs) {
    std::ifstream stream(input, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // Printed before the call, so after an abort the last input named is the one that caused it.
    std::fprintf(stderr, "%s\n", input.string().c_str());
    target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], inputs.size());
  return 0;
}
