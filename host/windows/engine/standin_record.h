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

#include <string>

// How the record writes bytes that may be anything (arguments): lowercase hex.
inline std::string TesselStandinHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
#endif

#endif  // TESSEL_STANDIN_RECORD_H_
