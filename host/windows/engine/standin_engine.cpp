// A stand-in for the UI toolkit's desktop engine library, written for the host's tests: it does
// what the host relies on and records it. Behaviour is chosen through the environment, read when
// an engine is made:
//   TESSEL_STANDIN_RECORD      file that receives one line per recorded event (UTF-8, appended)
//   TESSEL_STANDIN_DPI         the DPI answered for every monitor (default 96)
//   TESSEL_STANDIN_NO_VIEW     "1": the view controller gets no view
//   TESSEL_STANDIN_CONSUME     a message number that the engine handles itself (result 0)
//   TESSEL_STANDIN_CLOSE_AFTER_FRAME  "1": after the first frame, WM_CLOSE to the top-level window
//   TESSEL_STANDIN_PRINT       a line the engine prints on standard output, standard error and
//                              the console

#define TESSEL_DESKTOP_BUILDING
#include "standin_record.h"
#include "tessel_desktop.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kViewClass[] = L"TESSEL_STANDIN_VIEW";
constexpr wchar_t kHolderClass[] = L"TESSEL_STANDIN_HOLDER";
// Private messages in the WM_APP range, which the system does not use itself. Both are posted, so
// they take effect only once the thread's messages are pumped.
constexpr UINT kFrameMessage = WM_APP + 1;
constexpr UINT kLoopMessage = WM_APP + 2;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  // The first call only measures, the second fills. With an explicit length no terminator is
  // counted: "é" is one UTF-16 unit and gives size 2.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Environment(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  // A value that does not fit makes the call return the size it needs, 1024 or more, so an
  // overlong variable reads as unset.
  return length > 0 && length < 1024 ? std::wstring(buffer, length) : std::wstring();
}

// Opens, appends and closes for each line, so a line is in the file as soon as this returns. The
// sharing flags let another handle have the file open for writing meanwhile. With no path set, or
// a file that cannot be opened, the event is dropped silently.
void Record(const std::string& line) {
  const std::wstring path = Environment(L"TESSEL_STANDIN_RECORD");
  if (path.empty()) return;
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

struct TesselDesktopPluginRegistrar {
  std::string name;
};

// Owns its holder window and its registrars, and releases both in TesselDesktopEngineDestroy. The
// behaviour flags are set once, at creation.
struct TesselDesktopEngine {
  TesselDesktopFrameCallback frame_callback = nullptr;
  void* frame_user_data = nullptr;
  bool first_frame_drawn = false;
  bool close_after_frame = false;
  // 0 means that no message is consumed.
  UINT consumed = 0;
  bool no_view = false;
  HWND holder = nullptr;  // never shown: owns the view until the host adopts it, and hears the loop
  std::vector<TesselDesktopPluginRegistrar*> registrars;
};

struct TesselDesktopView {
  HWND hwnd = nullptr;
};

// Owns both the view and the engine; `view` stays null when no view was made, which callers have
// to check for.
struct TesselDesktopViewController {
  TesselDesktopEngine* engine = nullptr;
  TesselDesktopView* view = nullptr;
};

namespace {

// Runs for kFrameMessage only. Each call clears the view, but the recording, the callback and the
// optional close happen with the first frame alone.
void DrawFrame(HWND view) {
  auto* engine = reinterpret_cast<TesselDesktopEngine*>(GetWindowLongPtrW(view, GWLP_USERDATA));
  if (engine == nullptr) return;
  // The frame itself: a clear of the view's client area.
  HDC dc = GetDC(view);
  RECT area;
  GetClientRect(view, &area);
  FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  ReleaseDC(view, dc);
  if (engine->first_frame_drawn) return;
  engine->first_frame_drawn = true;
  // Once the host has adopted the view, this is the host's top-level window; before that, it is
  // the holder. Its visibility is recorded before and after the callback, which shows whether the
  // callback made the window visible.
  HWND root = GetAncestor(view, GA_ROOT);
  Record(std::string("frame visible=") + (IsWindowVisible(root) ? "1" : "0"));
  if (engine->frame_callback != nullptr) {
    TesselDesktopFrameCallback callback = engine->frame_callback;
    // Cleared before the call, so the callback runs once and may itself register another without
    // having it wiped afterwards.
    engine->frame_callback = nullptr;
    callback(engine->frame_user_data);
    Record(std::string("shown visible=") + (IsWindowVisible(root) ? "1" : "0"));
  }
  // Posted rather than sent: the window handles the close after this frame has returned, not in
  // the middle of it.
  if (engine->close_after_frame) PostMessageW(root, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK ViewProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kFrameMessage) {
    DrawFrame(hwnd);
    return 0;
  }
  // BeginPaint and EndPaint validate the window; without them Windows would keep generating
  // WM_PAINT. Nothing is drawn here, so an ordinary repaint does not count as a frame.
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    BeginPaint(hwnd, &paint);
    EndPaint(hwnd, &paint);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK HolderProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kLoopMessage) {
    Record("loop");
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void RegisterClasses() {
  // A class name can be registered only once per module, while several engines may be created in
  // one process.
  static bool registered = false;
  if (registered) return;
  registered = true;
  WNDCLASSW view{};
  view.lpfnWndProc = ViewProc;
  view.hInstance = GetModuleHandleW(nullptr);
  view.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  view.lpszClassName = kViewClass;
  RegisterClassW(&view);
  WNDCLASSW holder{};
  holder.lpfnWndProc = HolderProc;
  holder.hInstance = GetModuleHandleW(nullptr);
  holder.lpszClassName = kHolderClass;
  RegisterClassW(&holder);
}

}  // namespace

extern "C" {

void TesselStandinRecord(const char* line) { Record(line != nullptr ? line : ""); }

const char* TesselStandinRegistrarName(TesselDesktopPluginRegistrarRef registrar) {
  return registrar != nullptr ? registrar->name.c_str() : "(null)";
}

// Reads the settings, makes the holder window, then records the project line, the argument count
// and one line per argument, in that order. Null properties give null and record nothing.
TesselDesktopEngineRef TesselDesktopEngineCreate(const TesselDesktopEngineProperties* properties) {
  if (properties == nullptr) return nullptr;
  RegisterClasses();
  auto* engine = new TesselDesktopEngine();
  engine->no_view = Environment(L"TESSEL_STANDIN_NO_VIEW") == L"1";
  engine->close_after_frame = Environment(L"TESSEL_STANDIN_CLOSE_AFTER_FRAME") == L"1";
  const std::wstring consumed = Environment(L"TESSEL_STANDIN_CONSUME");
  // Base 0 accepts decimal and hexadecimal: "16" and "0x10" both select message 16, WM_CLOSE.
  engine->consumed = consumed.empty() ? 0 : static_cast<UINT>(std::wcstoul(consumed.c_str(), nullptr, 0));
  engine->holder = CreateWindowExW(0, kHolderClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
  const auto text = [](const wchar_t* path) { return path != nullptr ? Utf8(path) : std::string("(null)"); };
  Record("project assets=" + text(properties->assets_path) + " icu=" + text(properties->icu_data_path) +
         " library=" + text(properties->application_library_path) + " entry=" +
         (properties->entry_point != nullptr ? properties->entry_point : ""));
  Record("args " + std::to_string(properties->entry_point_argc));
  for (int i = 0; i < properties->entry_point_argc; ++i) Record("arg " + TesselStandinHex(properties->entry_point_argv[i]));
  const std::wstring print = Environment(L"TESSEL_STANDIN_PRINT");
  // Each route adds its own suffix, so the output shows which of them arrived. The flushes push
  // the text out at once even where the stream is buffered, as with a pipe.
  if (!print.empty()) {
    std::printf("%s (output)\n", Utf8(print).c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s (errors)\n", Utf8(print).c_str());
    std::fflush(stderr);
    // And straight to the process's console, when it has one (Wine's C runtime cannot reopen its
    // streams on a console that a graphical process attached to, so only this line shows there).
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
      const std::wstring line = print + L" (console)\r\n";
      DWORD written = 0;
      WriteConsoleW(console, line.c_str(), static_cast<DWORD>(line.size()), &written, nullptr);
      CloseHandle(console);
    }
  }
  // Heard only when the host runs its message loop.
  PostMessageW(engine->holder, kLoopMessage, 0, 0);
  return engine;
}

// Registrars handed out earlier become invalid here. Once a controller holds the engine, the
// controller's destruction calls this, so the engine must not be destroyed separately.
bool TesselDesktopEngineDestroy(TesselDesktopEngineRef engine) {
  if (engine == nullptr) return false;
  for (TesselDesktopPluginRegistrar* registrar : engine->registrars) delete registrar;
  if (engine->holder != nullptr) DestroyWindow(engine->holder);
  delete engine;
  Record("engine released");
  return true;
}

void TesselDesktopEngineReloadSystemFonts(TesselDesktopEngineRef) { Record("fonts reloaded"); }

void TesselDesktopEngineSetNextFrameCallback(TesselDesktopEngineRef engine, TesselDesktopFrameCallback callback,
                                             void* user_data) {
  // There is one slot: a later call replaces the earlier callback. It has to be set before the
  // first frame is drawn, and `user_data` must stay valid until then.
  engine->frame_callback = callback;
  engine->frame_user_data = user_data;
}

TesselDesktopPluginRegistrarRef TesselDesktopEngineGetPluginRegistrar(TesselDesktopEngineRef engine, const char* name) {
  // Every call makes a new registrar, even for a name used before; the engine keeps it and deletes
  // it.
  auto* registrar = new TesselDesktopPluginRegistrar{name != nullptr ? name : ""};
  engine->registrars.push_back(registrar);
  return registrar;
}

// Returns a controller even when there is no engine or no view could be made, so success shows
// only through TesselDesktopViewControllerGetView. The controller takes over the engine.
TesselDesktopViewControllerRef TesselDesktopViewControllerCreate(int width, int height, TesselDesktopEngineRef engine) {
  auto* controller = new TesselDesktopViewController();
  controller->engine = engine;
  Record("view controller " + std::to_string(width) + "x" + std::to_string(height));
  if (engine == nullptr || engine->no_view) return controller;
  HWND hwnd = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, engine->holder, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) return controller;
  // Links the window to its engine for DrawFrame, which does nothing while this value is still
  // null.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(engine));
  controller->view = new TesselDesktopView{hwnd};
  return controller;
}

void TesselDesktopViewControllerDestroy(TesselDesktopViewControllerRef controller) {
  if (controller == nullptr) return;
  if (controller->view != nullptr) {
    // Destroying a parent window destroys its children, so the view's window may already be gone
    // if the host's window went first.
    if (IsWindow(controller->view->hwnd)) DestroyWindow(controller->view->hwnd);
    delete controller->view;
  }
  Record("view controller released");
  // Comes after the view's window is destroyed, because that window holds a pointer to the engine.
  // The record therefore shows the controller's release before the engine's.
  TesselDesktopEngineDestroy(controller->engine);
  delete controller;
}

TesselDesktopEngineRef TesselDesktopViewControllerGetEngine(TesselDesktopViewControllerRef controller) {
  return controller->engine;
}

TesselDesktopViewRef TesselDesktopViewControllerGetView(TesselDesktopViewControllerRef controller) {
  return controller->view;
}

void TesselDesktopViewControllerForceRedraw(TesselDesktopViewControllerRef controller) {
  // Only queues the frame and returns; drawing and the frame callback happen later, in the message
  // loop.
  if (controller->view != nullptr) PostMessageW(controller->view->hwnd, kFrameMessage, 0, 0);
}

bool TesselDesktopViewControllerHandleTopLevelWindowProc(TesselDesktopViewControllerRef controller, HWND, UINT message,
                                                         WPARAM, LPARAM, LRESULT* result) {
  // Returning false leaves `*result` untouched and the message to the host; true means that
  // `*result` is the answer. With 16 configured, WM_CLOSE is recorded as "consumed 16" and
  // answered with 0.
  if (controller->engine == nullptr || controller->engine->consumed == 0 || message != controller->engine->consumed) {
    return false;
  }
  Record("consumed " + std::to_string(message));
  *result = 0;
  return true;
}

HWND TesselDesktopViewGetHWND(TesselDesktopViewRef view) { return view->hwnd; }

UINT TesselDesktopGetDpiForMonitor(HMONITOR) {
  // Read at each call, not at engine creation, and the same for all monitors: "144" answers 144,
  // unset answers 96.
  const std::wstring dpi = Environment(L"TESSEL_STANDIN_DPI");
  return dpi.empty() ? 96 : static_cast<UINT>(std::wcstoul(dpi.c_str(), nullptr, 10));
}

// This library's C streams are its own: they follow the process's console the way the host's
// did, reopened on it.
void TesselDesktopResyncOutputStreams(void) {
  FILE* reopened = nullptr;
  if (GetConsoleWindow() != nullptr || GetStdHandle(STD_OUTPUT_HANDLE) != nullptr) {
    freopen_s(&reopened, "CONOUT$", "w", stdout);
    freopen_s(&reopened, "CONOUT$", "w", stderr);
  }
  // Recorded whether or not a stream was reopened, so the line marks the call and not its success.
  Record("streams resynchronised");
}

}  // extern "C"
