#pragma once

// Entry of the application library: builds the application on the given arguments and runs
// its event loop until the window is closed. Returns the process exit code.
extern "C" __attribute__((visibility("default"))) int palometRunApplication(int argc, char** argv);
