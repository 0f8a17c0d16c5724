/*
 * Asks the engine for a registrar under each plugin's name and hands it straight to that plugin's
 * registration function. TesselWindow::OnCreate calls this once it has a non-null engine and
 * before it requests the first-frame callback.
 */
#include "plugin_registrant.h"

#include "plugins.h"

namespace runner {

void RegisterPlugins(TesselDesktopEngineRef engine) {
  // All the functions share one signature, so the compiler does not notice a name paired with the
  // wrong function.
  ServiceDiscoveryPluginRegisterWithRegistrar(TesselDesktopEngineGetPluginRegistrar(engine, "ServiceDiscoveryPlugin"));
  TesselAnglePluginRegisterWithRegistrar(TesselDesktopEngineGetPluginRegistrar(engine, "TesselAnglePlugin"));
  SecureStoragePluginRegisterWithRegistrar(TesselDesktopEngineGetPluginRegistrar(engine, "SecureStoragePlugin"));
  PermissionsPluginRegisterWithRegistrar(TesselDesktopEngineGetPluginRegistrar(engine, "PermissionsPlugin"));
  ScreenInfoPluginRegisterWithRegistrar(TesselDesktopEngineGetPluginRegistrar(engine, "ScreenInfoPlugin"));
  BleCentralPluginRegisterWithRegistrar(TesselDesktopEngineGetPluginRegistrar(engine, "BleCentralPlugin"));
  UrlLauncherPluginRegisterWithRegistrar(TesselDesktopEngineGetPluginRegistrar(engine, "UrlLauncherPlugin"));
  WindowManagerPluginRegisterWithRegistrar(TesselDesktopEngineGetPluginRegistrar(engine, "WindowManagerPlugin"));
}

}  // namespace runner
