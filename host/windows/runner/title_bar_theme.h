#ifndef RUNNER_TITLE_BAR_THEME_H_
#define RUNNER_TITLE_BAR_THEME_H_

// The title bar follows the user's app theme ("AppsUseLightTheme" under HKEY_CURRENT_USER):
// dark when it is 0, light otherwise; left alone when the value cannot be read.

#include <windows.h>

namespace runner {

inline constexpr DWORD kImmersiveDarkModeAttribute = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

void UpdateTitleBarTheme(HWND window);

// How a window attribute is set (DwmSetWindowAttribute by default). Tests put a recorder here:
// Wine's desktop window manager does not draw the attribute, so it cannot be seen otherwise.
using WindowAttributeSetter = HRESULT(WINAPI*)(HWND window, DWORD attribute, LPCVOID value, DWORD size);
void SetWindowAttributeSetter(WindowAttributeSetter setter);

}  // namespace runner

#endif  // RUNNER_TITLE_BAR_THEME_H_
