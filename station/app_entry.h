#pragma once

// Entry of the application library, called by the host (on Linux the loader `palomet`): builds
// the application on the given arguments (those after the program name, UTF-8) and runs its
// event loop until the window is closed. Returns the process exit code.
extern "C" __attribute__((visibility("default"))) int palometRunApplication(int argc, const char* const* argv);
