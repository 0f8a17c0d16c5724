/*
 * Ties the engine's lifetime to that of the native window. Win32Window::Create calls OnCreate,
 * which builds the engine from project_ and embeds its view, and the window stays hidden until the
 * frame callback arrives. view_controller_ decides the message path: while it is set the engine is
 * asked first, and once OnDestroy has cleared it messages go straight to the base class.
 */
#include "tessel_window.h"

#include <string>
#include <vector>

#include "plugin_registrant.h"

namespace runner {
namespace {

// The next-frame callback: holds only the window and shows it.
void ShowOnFirstFrame(void* window) { static_cast<TesselWindow*>(window)->Show(); }

}  // namespace

TesselWindow::TesselWindow(const EngineProject& project) : project_(project) {}

TesselWindow::~TesselWindow() = default;

bool TesselWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;

  const RECT frame = GetClientArea();
  std::vector<const char*> arguments;
  // These pointers borrow the strings held by project_, so project_ must not change while the
  // engine is being created.
  for (const std::string& argument : project_.entry_point_arguments()) arguments.push_back(argument.c_str());
  TesselDesktopEngineProperties properties{};
  properties.assets_path = project_.assets_path().c_str();
  properties.icu_data_path = project_.icu_data_path().c_str();
  properties.application_library_path = project_.application_library_path().c_str();
  properties.entry_point = project_.entry_point().empty() ? nullptr : project_.entry_point().c_str();
  properties.entry_point_argc = static_cast<int>(arguments.size());
  properties.entry_point_argv = arguments.empty() ? nullptr : arguments.data();
  // The controller owns the engine, also when it could not make a view.
  view_controller_.reset(
      TesselDesktopViewControllerCreate(frame.right - frame.left, frame.bottom - frame.top, TesselDesktopEngineCreate(&properties)));
  if (!view_controller_) return false;
  TesselDesktopEngineRef engine = TesselDesktopViewControllerGetEngine(view_controller_.get());
  TesselDesktopViewRef view = TesselDesktopViewControllerGetView(view_controller_.get());
  // On this failure the controller stays in view_controller_ and is released by OnDestroy or with
  // the window object.
  if (engine == nullptr || view == nullptr) return false;

  RegisterPlugins(engine);
  SetChildContent(TesselDesktopViewGetHWND(view));
  // Registered before the redraw is forced, so that a frame follows even if the engine has already
  // drawn one. Without it the window could stay hidden.
  TesselDesktopEngineSetNextFrameCallback(engine, &ShowOnFirstFrame, this);
  TesselDesktopViewControllerForceRedraw(view_controller_.get());
  return true;
}

void TesselWindow::OnDestroy() {
  // The assignment empties the pointer before the controller is destroyed, so messages sent during
  // that destruction skip the engine. A repeated call finds nothing to release.
  if (view_controller_) view_controller_ = nullptr;
  Win32Window::OnDestroy();
}

LRESULT TesselWindow::MessageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  // The engine and its plugins see every top-level message before the host.
  if (view_controller_) {
    LRESULT result = 0;
    if (TesselDesktopViewControllerHandleTopLevelWindowProc(view_controller_.get(), window, message, wparam, lparam,
                                                            &result)) {
      return result;
    }
  }
  if (message == WM_FONTCHANGE && view_controller_) {
    TesselDesktopEngineReloadSystemFonts(TesselDesktopViewControllerGetEngine(view_controller_.get()));
  }
  return Win32Window::MessageHandler(window, message, wparam, lparam);
}

}  // namespace runner
