/*
 * Copies and compares the session state of one arm. Full equality is the narrower comparison plus
 * the two values that move with each frame, so a field compared in `sameApartFromFrameClock`
 * counts in both.
 */
#include "core/models/arm_session_status.h"

namespace core {

ArmSessionStatus ArmSessionStatus::copyWith(const Changes& c) const {
  // Each dereference below strips only the outer optional; for `faultFlags` an inner none is
  // therefore assigned and clears the field.
  ArmSessionStatus s = *this;
  if (c.phase) s.phase = *c.phase;
  if (c.reason) s.reason = *c.reason;
  if (c.stateSeq) s.stateSeq = *c.stateSeq;
  if (c.lastOperationalAt) s.lastOperationalAt = *c.lastOperationalAt;
  if (c.faultFlags) s.faultFlags = *c.faultFlags;
  if (c.stopState) s.stopState = *c.stopState;
  if (c.motionReady) s.motionReady = *c.motionReady;
  if (c.invalidFeedbackJoints) s.invalidFeedbackJoints = *c.invalidFeedbackJoints;
  if (c.faultDiagnostic) s.faultDiagnostic = *c.faultDiagnostic;
  if (c.controllerDiagnostics) s.controllerDiagnostics = *c.controllerDiagnostics;
  return s;
}

bool ArmSessionStatus::operator==(const ArmSessionStatus& o) const {
  return stateSeq == o.stateSeq && lastOperationalAt == o.lastOperationalAt && sameApartFromFrameClock(o);
}

// A new field must be added here or to `operator==`, or a change in it goes unnoticed.
bool ArmSessionStatus::sameApartFromFrameClock(const ArmSessionStatus& o) const {
  return phase == o.phase && reason == o.reason && faultFlags == o.faultFlags && stopState == o.stopState &&
         motionReady == o.motionReady && invalidFeedbackJoints == o.invalidFeedbackJoints &&
         platform::jsonEquals(faultDiagnostic, o.faultDiagnostic) && controllerDiagnostics == o.controllerDiagnostics;
}

}  // namespace core
