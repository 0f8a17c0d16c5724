// A stand-in native plugin: its registration function records its own name and the registrar's
// (the engine's record, TesselStandinRecord). Built once per plugin with PLUGIN_FUNCTION.

#include "plugins.h"
#include "standin_record.h"

#include <string>

#define PLUGIN_TEXT2(x) #x
#define PLUGIN_TEXT(x) PLUGIN_TEXT2(x)

extern "C" void PLUGIN_FUNCTION(TesselDesktopPluginRegistrarRef registrar) {
  const std::string line = std::string("plugin " PLUGIN_TEXT(PLUGIN_FUNCTION) " ") +
                           TesselStandinRegistrarName(registrar);
  TesselStandinRecord(line.c_str());
}
