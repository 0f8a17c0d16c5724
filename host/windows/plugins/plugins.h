/*
 * Declares the plugin entry points through one macro, so that a single list serves both sides. The
 * host compiles it as imports, while a plugin build defines PLUGIN_FUNCTION and gets exports. C
 * linkage keeps the names free of C++ decoration.
 */
#ifndef HOST_PLUGINS_H_
#define HOST_PLUGINS_H_

// The eight native plugin libraries' registration functions, each in a library of its own.

#include "tessel_desktop.h"

#ifdef __cplusplus
extern "C" {
#endif

// The expansion already ends in a semicolon, so the uses below have none.
#define HOST_PLUGIN_REGISTRATION(function) __declspec(dllimport) void function(TesselDesktopPluginRegistrarRef registrar);
#ifdef PLUGIN_FUNCTION
#undef HOST_PLUGIN_REGISTRATION
// standin_plugin.cpp defines its function without an export attribute and takes it from this
// declaration.
#define HOST_PLUGIN_REGISTRATION(function) __declspec(dllexport) void function(TesselDesktopPluginRegistrarRef registrar);
#endif

HOST_PLUGIN_REGISTRATION(ServiceDiscoveryPluginRegisterWithRegistrar)
HOST_PLUGIN_REGISTRATION(TesselAnglePluginRegisterWithRegistrar)
HOST_PLUGIN_REGISTRATION(SecureStoragePluginRegisterWithRegistrar)
HOST_PLUGIN_REGISTRATION(PermissionsPluginRegisterWithRegistrar)
HOST_PLUGIN_REGISTRATION(ScreenInfoPluginRegisterWithRegistrar)
HOST_PLUGIN_REGISTRATION(BleCentralPluginRegisterWithRegistrar)
HOST_PLUGIN_REGISTRATION(UrlLauncherPluginRegisterWithRegistrar)
HOST_PLUGIN_REGISTRATION(WindowManagerPluginRegisterWithRegistrar)

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // HOST_PLUGINS_H_
