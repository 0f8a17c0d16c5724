#include "core/utils/joint_feedback_display.h"

#include "platform/text/numbers.h"

namespace core {

QString jointFeedbackDisplaySignature(const JointStates& states, bool showAllAxes, std::optional<int> focusedJoint) {
  QString out = QString::number(states.size()) + QLatin1Char(':');
  for (const auto& [joint, state] : states) {
    out += QString::number(joint) + QLatin1Char(':') + (state.enable ? QStringLiteral("true") : QStringLiteral("false")) +
           QLatin1Char(';');
  }
  const int torqueDigits = showAllAxes ? 1 : 2;
  for (int joint = 1; joint <= 6; ++joint) {
    if (!showAllAxes && focusedJoint != joint) continue;
    const auto it = states.find(joint);
    const double velocity = it != states.end() ? it->second.velocity : 0.0;
    const double torque = it != states.end() ? it->second.torque : 0.0;
    out += QString::number(joint) + QLatin1Char(':') + platform::toFixed(velocity, 1) + QLatin1Char(':') +
           platform::toFixed(torque, torqueDigits) + QLatin1Char(';');
  }
  return out;
}

}  // namespace core
