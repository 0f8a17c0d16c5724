/*
 * Turns the joint feedback on screen into one string, and remembers that string so an unchanged
 * frame costs no formatting. Both the formatter and the memo take the reported joints in the map's
 * order, then joints 1 to 6 filtered by the display choice. The memo calls the formatter on a
 * mismatch, so anything added to the text must also enter the memo's comparison, or a stale string
 * is returned.
 */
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

const QString& JointFeedbackSignatureMemo::signature(const JointStates& states) {
  // What the signature is made of, read in place (no text).
  bool same = formatted_ && reported_.size() == states.size();
  if (same) {
    // The equal sizes checked above keep r within reported_ while both sequences advance together.
    auto r = reported_.begin();
    for (const auto& [joint, state] : states) {
      if (r->joint != joint || r->enable != state.enable) {
        same = false;
        break;
      }
      ++r;
    }
  }
  // Filled even when the ids already differ, because the swap below makes it the next shown_.
  scratch_.clear();
  for (int joint = 1; joint <= 6; ++joint) {
    if (!showAllAxes_ && focusedJoint_ != joint) continue;
    const auto it = states.find(joint);
    scratch_.push_back(Input{joint, false, it != states.end() ? it->second.velocity : 0.0,
                             it != states.end() ? it->second.torque : 0.0});
  }
  if (same && scratch_ == shown_) return signature_;
  reported_.clear();
  for (const auto& [joint, state] : states) reported_.push_back(Input{joint, state.enable, 0.0, 0.0});
  std::swap(shown_, scratch_);
  signature_ = jointFeedbackDisplaySignature(states, showAllAxes_, focusedJoint_);
  formatted_ = true;
  ++formats_;
  return signature_;
}

}  // namespace core
