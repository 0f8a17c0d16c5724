#include "console.h"

#include <windows.h>

#include <io.h>

#include <cstdio>
#include <iostream>

#include "tessel_desktop.h"

namespace runner {
namespace {

// Reopens `stream` on the console; when that fails, its descriptor becomes a duplicate of
// standard output's.
void ReopenOnConsole(FILE* stream, int descriptor) {
  FILE* reopened = nullptr;
  if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0) _dup2(_fileno(stdout), descriptor);
}

}  // namespace

void AttachOrCreateConsole() {
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!::IsDebuggerPresent()) return;
    if (!::AllocConsole()) return;
  }
  ReopenOnConsole(stdout, 1);
  ReopenOnConsole(stderr, 2);
  std::ios::sync_with_stdio();
  TesselDesktopResyncOutputStreams();
}

}  // namespace runner
