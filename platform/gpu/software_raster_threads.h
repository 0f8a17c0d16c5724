#pragma once

// How many raster threads Mesa's software renderer (llvmpipe) runs for this process. By default
// it starts one per processor, and each frame's tiles are spread over all of them: the threads
// that find no work spin and sleep again, so on a machine with many cores a frame costs far more
// processor time than its pixels need (a moving 3D view used 1.2–1.4 cores for 60 frames a
// second with eight threads, about a quarter less with two). The driver reads its count once,
// when the first EGL display is initialised, from LP_NUM_THREADS; the process sets that before
// it opens a display, unless the user has set it. Only llvmpipe reads the variable: a GPU's
// driver is not affected.

#include <optional>

namespace platform {

inline constexpr const char* kSoftwareRasterThreadsVariable = "LP_NUM_THREADS";

// The count for a machine with `cores` processors: two, and none of its own on a machine of
// one or two cores (the driver's own choice there is already that small). Empty: leave it to
// the driver.
std::optional<int> chooseSoftwareRasterThreads(int cores);

// Sets LP_NUM_THREADS to the chosen count for this machine when it is not set or empty (an
// explicit setting wins, whatever it says); call before the first EGL display is opened.
// Returns the count now in force when it is a number.
std::optional<int> settleSoftwareRasterThreads();

}  // namespace platform
