// The display start the application runs as it starts: in a process of its own (nothing else
// has started the display there), the default display is not started before and is after.

#include "platform/testing/test_support.h"
#include "tessel_angle/desktop/bindings/egl_bindings.h"
#include "tessel_angle/desktop/lib_egl/display_start.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tessel_angle {
namespace {

constexpr EGLint kNotInitialised = 0x3001;

// Whether the display answers a config query, which EGL refuses with EGL_NOT_INITIALIZED before
// the display has started; the EGL error otherwise.
EGLint configQueryError(LibEGL& egl, EGLHandle display) {
  const std::array<EGLint, 1> none{0x3038};
  EGLHandle config = nullptr;
  EGLint count = 0;
  return egl.eglChooseConfig(display, none.data(), &config, 1, &count) != 0 ? 0 : egl.eglGetError();
}

// Runs in the child process; its exit code says what failed.
void startTheDisplayInAFreshProcess() {
  // The display the application's views use (the start makes the same setting).
  qputenv("EGL_PLATFORM", "surfaceless");
  const auto egl = LibEGL::open();
  const EGLHandle display = egl->eglGetDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no default display\n");
    std::_Exit(2);
  }
  if (const EGLint before = configQueryError(*egl, display); before != kNotInitialised) {
    std::fprintf(stderr, "before the start the display answered with 0x%x\n", before);
    std::_Exit(3);
  }
  try {
    testing_support::runTask(startDefaultDisplay());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the start failed: %s\n", error.what());
    std::_Exit(4);
  }
  if (const EGLint after = configQueryError(*egl, display); after != 0) {
    std::fprintf(stderr, "after the start the display answered with 0x%x\n", after);
    std::_Exit(5);
  }
  std::_Exit(0);
}

TEST(DisplayStart, StartsTheDefaultDisplayForTheViewsThatComeLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the program run again
  EXPECT_EXIT(startTheDisplayInAFreshProcess(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessel_angle
