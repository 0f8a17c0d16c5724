#ifndef TESSEL_DESKTOP_H_
#define TESSEL_DESKTOP_H_

// The UI toolkit's desktop engine library for Windows, as the host calls it: an engine made from
// a project, a view controller that owns the engine and a child view, top-level message
// offering, fonts, the next-frame callback, plugin registrars, monitor DPI and the output
// streams.

#include <windows.h>

#include <stdbool.h>

#ifdef TESSEL_DESKTOP_BUILDING
#define TESSEL_DESKTOP_EXPORT __declspec(dllexport)
#else
#define TESSEL_DESKTOP_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TesselDesktopEngine* TesselDesktopEngineRef;
typedef struct TesselDesktopViewController* TesselDesktopViewControllerRef;
typedef struct TesselDesktopView* TesselDesktopViewRef;
typedef struct TesselDesktopPluginRegistrar* TesselDesktopPluginRegistrarRef;

// What an engine is made from. Paths may be relative to the executable's folder.
typedef struct {
  const wchar_t* assets_path;
  const wchar_t* icu_data_path;
  const wchar_t* application_library_path;
  // Entry of the application library; null or empty: its default entry.
  const char* entry_point;
  int entry_point_argc;
  const char** entry_point_argv;
} TesselDesktopEngineProperties;

typedef void (*TesselDesktopFrameCallback)(void* user_data);

// Makes an engine: loads the application library and starts its entry with the arguments.
// Null on failure.
TESSEL_DESKTOP_EXPORT TesselDesktopEngineRef TesselDesktopEngineCreate(const TesselDesktopEngineProperties* properties);
// Stops and releases an engine that no view controller owns.
TESSEL_DESKTOP_EXPORT bool TesselDesktopEngineDestroy(TesselDesktopEngineRef engine);
TESSEL_DESKTOP_EXPORT void TesselDesktopEngineReloadSystemFonts(TesselDesktopEngineRef engine);
// `callback` runs once, on the window thread, after the next frame has been drawn.
TESSEL_DESKTOP_EXPORT void TesselDesktopEngineSetNextFrameCallback(TesselDesktopEngineRef engine,
                                                                   TesselDesktopFrameCallback callback, void* user_data);
TESSEL_DESKTOP_EXPORT TesselDesktopPluginRegistrarRef TesselDesktopEngineGetPluginRegistrar(TesselDesktopEngineRef engine,
                                                                                            const char* plugin_name);

// Makes a view controller of the given size that takes ownership of `engine` (also on
// failure). Its engine or view may be null when the engine could not run.
TESSEL_DESKTOP_EXPORT TesselDesktopViewControllerRef TesselDesktopViewControllerCreate(int width, int height,
                                                                                      TesselDesktopEngineRef engine);
// Releases the controller, its view and its engine.
TESSEL_DESKTOP_EXPORT void TesselDesktopViewControllerDestroy(TesselDesktopViewControllerRef controller);
TESSEL_DESKTOP_EXPORT TesselDesktopEngineRef TesselDesktopViewControllerGetEngine(TesselDesktopViewControllerRef controller);
TESSEL_DESKTOP_EXPORT TesselDesktopViewRef TesselDesktopViewControllerGetView(TesselDesktopViewControllerRef controller);
TESSEL_DESKTOP_EXPORT void TesselDesktopViewControllerForceRedraw(TesselDesktopViewControllerRef controller);
// Offers a top-level window message to the engine and its plugins; true (with `result` set)
// when one of them handled it.
TESSEL_DESKTOP_EXPORT bool TesselDesktopViewControllerHandleTopLevelWindowProc(TesselDesktopViewControllerRef controller,
                                                                               HWND hwnd, UINT message, WPARAM wparam,
                                                                               LPARAM lparam, LRESULT* result);
TESSEL_DESKTOP_EXPORT HWND TesselDesktopViewGetHWND(TesselDesktopViewRef view);

TESSEL_DESKTOP_EXPORT UINT TesselDesktopGetDpiForMonitor(HMONITOR monitor);
// After the host has pointed the C streams at a console: the engine's output follows them.
TESSEL_DESKTOP_EXPORT void TesselDesktopResyncOutputStreams(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TESSEL_DESKTOP_H_
