#include "title_bar_theme.h"

#include <dwmapi.h>

namespace runner {
namespace {

constexpr wchar_t kThemeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

WindowAttributeSetter g_setter = &DwmSetWindowAttribute;

}  // namespace

void SetWindowAttributeSetter(WindowAttributeSetter setter) { g_setter = setter != nullptr ? setter : &DwmSetWindowAttribute; }

void UpdateTitleBarTheme(HWND window) {
  DWORD light = 0;
  DWORD size = sizeof(light);
  const LSTATUS read = ::RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr, &light, &size);
  if (read != ERROR_SUCCESS) return;
  // A light setting is written too, so that a dark title bar switches back.
  const BOOL dark = light == 0 ? TRUE : FALSE;
  g_setter(window, kImmersiveDarkModeAttribute, &dark, sizeof(dark));
}

}  // namespace runner
