#ifndef RUNNER_WIN32_WINDOW_H_
#define RUNNER_WIN32_WINDOW_H_

// A DPI-aware top-level window: created at a logical origin and size scaled to the density of
// the monitor it opens on, keeps its child content over the client area, follows density
// changes and the title-bar theme.

#include <windows.h>

#include <string>

namespace runner {

class Win32Window {
 public:
  struct Point {
    int x;
    int y;
  };
  struct Size {
    int width;
    int height;
  };

  Win32Window();
  virtual ~Win32Window();

  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the native window (hidden); true when it was created and the created hook succeeded.
  bool Create(const std::wstring& title, const Point& origin, const Size& size);
  // Shows the window (SW_SHOWNORMAL).
  bool Show();
  // Runs the destroyed hook, destroys the native window and, when no window object is left,
  // unregisters the window class.
  void Destroy();
  // Makes `content` a child over the whole client area and gives it the keyboard focus.
  void SetChildContent(HWND content);
  // When set, the end of the native window posts the quit message.
  void SetQuitOnClose(bool quit_on_close);

  HWND GetHandle() const { return window_handle_; }
  RECT GetClientArea() const;

  // The window procedure registered with the class.
  static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

  // Objects alive and whether the class is registered (process-wide, main thread only).
  static int LiveWindowCount();
  static bool ClassRegistered();

 protected:
  virtual LRESULT MessageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  virtual bool OnCreate();
  virtual void OnDestroy();

 private:
  bool quit_on_close_ = false;
  HWND window_handle_ = nullptr;
  HWND child_content_ = nullptr;
};

}  // namespace runner

#endif  // RUNNER_WIN32_WINDOW_H_
