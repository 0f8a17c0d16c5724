/*
 * Binds a C++ object to a native window and routes the window's messages to virtual methods.
 * Create passes the object to CreateWindowExW, WndProc stores it in the window's user data, and
 * later messages reach MessageHandler through it. Destruction can start from Destroy or from the
 * system's WM_DESTROY, and both paths meet in Destroy. The window class is shared by all objects,
 * and the live count decides when it is unregistered. The globals have no locking, so everything
 * here belongs on one thread.
 */
#include "win32_window.h"

#include "dpi_scale.h"
#include "resource.h"
#include "tessel_desktop.h"
#include "title_bar_theme.h"

namespace runner {
namespace {

constexpr wchar_t kWindowClassName[] = L"TESSEL_RUNNER_WIN32_WINDOW";
constexpr UINT kClassStyle = CS_HREDRAW | CS_VREDRAW;

// Counts objects, not native windows: an object whose window is closed still keeps the class
// registered.
int g_live_window_count = 0;
bool g_class_registered = false;

// Non-client areas (title bar, frame) scale with the density on Windows 10 before the
// per-monitor V2 awareness, where the function exists.
void EnableFullDpiSupportIfAvailable(HWND window) {
  HMODULE user32 = ::LoadLibraryA("User32.dll");
  if (user32 == nullptr) return;
  using EnableNonClientDpiScaling = BOOL(WINAPI*)(HWND);
  auto enable = reinterpret_cast<EnableNonClientDpiScaling>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable != nullptr) enable(window);
  ::FreeLibrary(user32);
}

void RegisterWindowClass() {
  if (g_class_registered) return;
  WNDCLASSW window_class{};
  window_class.style = kClassStyle;
  window_class.lpfnWndProc = Win32Window::WndProc;
  window_class.cbClsExtra = 0;
  window_class.cbWndExtra = 0;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hIcon = ::LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // Without a brush Windows does not erase the client area, which the child content covers.
  window_class.hbrBackground = nullptr;
  window_class.lpszMenuName = nullptr;
  window_class.lpszClassName = kWindowClassName;
  ::RegisterClassW(&window_class);
  g_class_registered = true;
}

void UnregisterWindowClass() {
  ::UnregisterClassW(kWindowClassName, nullptr);
  g_class_registered = false;
}

}  // namespace

Win32Window::Win32Window() { ++g_live_window_count; }

Win32Window::~Win32Window() {
  // Lowered before Destroy, which unregisters the class at zero; in the other order the class
  // would outlive the last object.
  --g_live_window_count;
  // In a base destructor the virtual OnDestroy resolves to this class, so a derived override does
  // not run from here.
  Destroy();
}

int Win32Window::LiveWindowCount() { return g_live_window_count; }
bool Win32Window::ClassRegistered() { return g_class_registered; }

bool Win32Window::Create(const std::wstring& title, const Point& origin, const Size& size) {
  // A repeated Create replaces the current window. This object is itself counted, so the class is
  // not unregistered.
  Destroy();
  RegisterWindowClass();

  const POINT target{origin.x, origin.y};
  HMONITOR monitor = ::MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
  const double scale = ScaleForDpi(TesselDesktopGetDpiForMonitor(monitor));

  // Without WS_VISIBLE the window starts hidden, until Show is called.
  HWND window = ::CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, Scale(origin.x, scale),
                                  Scale(origin.y, scale), Scale(size.width, scale), Scale(size.height, scale), nullptr,
                                  nullptr, ::GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;
  UpdateTitleBarTheme(window);
  return OnCreate();
}

// ShowWindow reports the previous visibility, so showing a hidden window returns false even when
// it works.
bool Win32Window::Show() { return ::ShowWindow(window_handle_, SW_SHOWNORMAL) != 0; }

LRESULT CALLBACK Win32Window::WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  // Messages that arrive before this one, such as WM_GETMINMAXINFO, find no object in the user
  // data and get default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    // The function only takes effect when called during WM_NCCREATE.
    EnableFullDpiSupportIfAvailable(window);
    static_cast<Win32Window*>(create->lpCreateParams)->window_handle_ = window;
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  if (auto* that = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA))) {
    return that->MessageHandler(window, message, wparam, lparam);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::MessageHandler(HWND, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      // Cleared first so that Destroy does not call DestroyWindow again on a window already being
      // destroyed. When Destroy itself started this, OnDestroy runs twice, so overrides must
      // tolerate a second call.
      window_handle_ = nullptr;
      Destroy();
      if (quit_on_close_) ::PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      // SetWindowPos takes a size, not a far corner: {30, 40, 1630, 940} becomes 1600 by 900 at
      // (30, 40).
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window_handle_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE: {
      const RECT area = GetClientArea();
      // Null until SetChildContent, which does its own first placement.
      if (child_content_ != nullptr) {
        ::MoveWindow(child_content_, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
      }
      return 0;
    }
    case WM_ACTIVATE:
      if (child_content_ != nullptr) ::SetFocus(child_content_);
      return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      UpdateTitleBarTheme(window_handle_);
      return 0;
  }
  return ::DefWindowProcW(window_handle_, message, wparam, lparam);
}

void Win32Window::Destroy() {
  OnDestroy();
  if (window_handle_ != nullptr) {
    ::DestroyWindow(window_handle_);
    window_handle_ = nullptr;
  }
  if (g_live_window_count == 0) UnregisterWindowClass();
}

void Win32Window::SetChildContent(HWND content) {
  // Reparenting comes before the move, because MoveWindow places a child relative to its parent's
  // client area.
  child_content_ = content;
  ::SetParent(content, window_handle_);
  const RECT area = GetClientArea();
  ::MoveWindow(content, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
  ::SetFocus(child_content_);
}

RECT Win32Window::GetClientArea() const {
  RECT area{};
  ::GetClientRect(window_handle_, &area);
  return area;
}

void Win32Window::SetQuitOnClose(bool quit_on_close) { quit_on_close_ = quit_on_close; }

bool Win32Window::OnCreate() { return true; }

void Win32Window::OnDestroy() {}

}  // namespace runner
