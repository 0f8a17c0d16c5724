/*
 * Derives the project's file paths from one folder and finds that folder from the location of the
 * running executable.
 */
#include "engine_project.h"

#include <windows.h>

namespace runner {

EngineProject::EngineProject(const std::wstring& folder)
    : assets_path_(folder + L"\\tessel_assets"),
      icu_data_path_(folder + L"\\icudtl.dat"),
      application_library_path_(folder + L"\\app.so") {}

std::wstring ProjectFolderBesideExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A path that does not fit returns the full buffer size, so only a smaller length is complete.
    // Otherwise the buffer doubles, from 260 to 520 and so on.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return {};
  return path.substr(0, separator) + L"\\data";
}

}  // namespace runner
