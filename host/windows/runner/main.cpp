// Entry of the Windows host `Lumaveril-Z8-Gui`: console, COM, the engine project beside the
// executable, the one window with the engine's view, and the message loop.

#include <windows.h>

#include <objbase.h>

#include "command_line.h"
#include "console.h"
#include "engine_project.h"
#include "tessel_window.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  runner::AttachOrCreateConsole();

  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  const std::wstring folder = runner::ProjectFolderBesideExecutable();
  if (folder.empty()) return 1;
  runner::EngineProject project(folder);
  project.set_entry_point_arguments(runner::GetCommandLineArguments());

  runner::TesselWindow window(project);
  if (!window.Create(L"palomet", {10, 10}, {1280, 720})) return EXIT_FAILURE;
  window.SetQuitOnClose(true);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  window.Destroy();
  ::CoUninitialize();
  return EXIT_SUCCESS;
}
