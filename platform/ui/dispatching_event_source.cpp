#include "platform/ui/dispatching_event_source.h"

#include <dlfcn.h>

namespace platform {

namespace {

using CurrentSource = void* (*)();
using DestroySource = void (*)(void*);

struct GlibCalls {
  CurrentSource currentSource = nullptr;
  DestroySource destroySource = nullptr;
};

// GLib's two calls, from the copy the toolkit loaded (never loaded here).
GlibCalls glibCalls() {
  GlibCalls calls;
  void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (glib == nullptr) return calls;
  calls.currentSource = reinterpret_cast<CurrentSource>(::dlsym(glib, "g_main_current_source"));
  calls.destroySource = reinterpret_cast<DestroySource>(::dlsym(glib, "g_source_destroy"));
  // The library stays loaded by the toolkit; this handle only counts one more reference.
  ::dlclose(glib);
  return calls;
}

}  // namespace

bool removeDispatchingEventSource() {
  const GlibCalls glib = glibCalls();
  if (glib.currentSource == nullptr || glib.destroySource == nullptr) return false;
  void* source = glib.currentSource();
  if (source == nullptr) return false;
  glib.destroySource(source);
  return true;
}

}  // namespace platform
