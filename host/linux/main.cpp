// The Linux loader `palomet`: loads the application library `data/app.so` from its own
// executable's folder and runs it with the command line's arguments. It links no part of the
// application.

#include "host/linux/loader.h"

#include <cstdio>

int main(int argc, char** argv) {
  const std::string folder = host::executableFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "palomet: cannot load data/app.so: the program's own folder is unknown (/proc/self/exe)\n");
    return 1;
  }
  return host::runApplicationLibrary(host::applicationLibraryPath(folder), host::entryArguments(argc, argv), stderr);
}
