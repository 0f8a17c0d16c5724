#ifndef TESSEL_STANDIN_RECORD_H_
#define TESSEL_STANDIN_RECORD_H_

// Test-only export of the stand-in engine: appends one line to the record that the tests read
// (the file named by TESSEL_STANDIN_RECORD). The stand-in plugins record their registration here.

#include "tessel_desktop.h"

#ifdef __cplusplus
extern "C" {
#endif

TESSEL_DESKTOP_EXPORT void TesselStandinRecord(const char* line);
// The plugin name the registrar was handed out for.
TESSEL_DESKTOP_EXPORT const char* TesselStandinRegistrarName(TesselDesktopPluginRegistrarRef registrar);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TESSEL_STANDIN_RECORD_H_
