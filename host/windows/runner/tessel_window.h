#ifndef RUNNER_TESSEL_WINDOW_H_
#define RUNNER_TESSEL_WINDOW_H_

// The window that hosts the engine's view: it makes the engine and its view controller when it
// is created, registers the plugins, shows itself on the engine's first frame and offers every
// top-level message to the engine first.

#include <memory>

#include "engine_project.h"
#include "tessel_desktop.h"
#include "win32_window.h"

namespace runner {

class TesselWindow : public Win32Window {
 public:
  explicit TesselWindow(const EngineProject& project);
  ~TesselWindow() override;

 protected:
  bool OnCreate() override;
  void OnDestroy() override;
  LRESULT MessageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;

 private:
  struct ControllerRelease {
    void operator()(TesselDesktopViewControllerRef controller) const { TesselDesktopViewControllerDestroy(controller); }
  };
  using ViewController = std::unique_ptr<TesselDesktopViewController, ControllerRelease>;

  EngineProject project_;
  ViewController view_controller_;
};

}  // namespace runner

#endif  // RUNNER_TESSEL_WINDOW_H_
