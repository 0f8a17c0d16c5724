/*
 * Turns a diagnostic level into its qualified text name; a value outside the three enumerators
 * falls out of the switch and gives a null QString.
 */
#include "tessel_angle/shared/diagnostics.h"

namespace tessel_angle {

QString toString(TesselAngleDiagnosticLevel level) {
  switch (level) {
    case TesselAngleDiagnosticLevel::info:
      return QStringLiteral("TesselAngleDiagnosticLevel.info");
    case TesselAngleDiagnosticLevel::warning:
      return QStringLiteral("TesselAngleDiagnosticLevel.warning");
    case TesselAngleDiagnosticLevel::error:
      return QStringLiteral("TesselAngleDiagnosticLevel.error");
  }
  return {};
}

}  // namespace tessel_angle
