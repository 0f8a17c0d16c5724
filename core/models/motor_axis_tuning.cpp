/*
 * Keeps the optional tuning values of one motor axis in an array parallel to kFieldKeys, so slot i
 * of values_ belongs to key i. Reading, writing and validation walk the two together, while access
 * by name goes through motorTuningFieldIndex. An empty slot means "not given" and is distinct from
 * 0. Reading accepts numbers of any size; validate has to be called separately and returns
 * messages without throwing.
 */
#include "core/models/motor_axis_tuning.h"

#include "platform/text/json.h"

#include <cmath>

namespace core {

namespace {

// These are positions in kFieldKeys and must match its order. Reordering the keys without updating
// them would apply the checks in validate to the wrong fields.
constexpr int kJointMin = 0;
constexpr int kJointMax = 1;
constexpr int kFirstGain = 2;
constexpr int kFeedForwardKp = 8;
constexpr int kFeedForwardKd = 9;

constexpr double kMaxFeedForwardKp = 500.0;
constexpr double kMaxFeedForwardKd = 5.0;

QString fieldName(int index) { return QString::fromLatin1(MotorAxisTuning::kFieldKeys[static_cast<std::size_t>(index)]); }

}  // namespace

// An unknown key gives -1, which callers must test before casting to size_t, where it would become
// a huge index.
int motorTuningFieldIndex(const QString& fieldKey) {
  for (std::size_t i = 0; i < MotorAxisTuning::kFieldKeys.size(); ++i) {
    if (fieldKey == QLatin1String(MotorAxisTuning::kFieldKeys[i])) return static_cast<int>(i);
  }
  return -1;
}

MotorAxisTuning MotorAxisTuning::fromJson(const platform::ordered_json& json) {
  MotorAxisTuning axis;
  if (!json.is_object()) return axis;
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    const platform::ordered_json* value = platform::findKey(json, kFieldKeys[i]);
    // Only JSON numbers are taken; a numeric string leaves the slot empty.
    if (value != nullptr && value->is_number()) axis.values_[i] = value->get<double>();
  }
  return axis;
}

platform::ordered_json MotorAxisTuning::toJson(const MotorAxisTuning* baseline) const {
  platform::ordered_json out = platform::ordered_json::object();
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    const std::optional<double>& value = values_[i];
    // An empty field is left out even if the baseline has a value, so the output cannot express a
    // removal. With a baseline of 20, a 20 is omitted and a 25 is written.
    if (!value) continue;
    // Doubles compared for equality: NaN always differs, so it is sent (and refused by validate).
    if (baseline != nullptr && baseline->values_[i] && *baseline->values_[i] == *value) continue;
    // Stored as a JSON real, so that 20 is written "20.0".
    out[kFieldKeys[i]] = platform::ordered_json(static_cast<double>(*value));
  }
  return out;
}

QStringList MotorAxisTuning::validate(const QString& axisKey) const {
  QStringList messages;
  const QString prefix = axisKey + QLatin1Char(' ');
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    if (values_[i] && !std::isfinite(*values_[i])) {
      messages << prefix + fieldName(static_cast<int>(i)) + QStringLiteral(" must be finite");
    }
  }
  const std::optional<double>& low = values_[kJointMin];
  const std::optional<double>& high = values_[kJointMax];
  // A NaN limit makes the comparison false both ways: it is reported as not finite only.
  if (low && high && !std::isnan(*low) && !std::isnan(*high) && !(*low < *high)) {
    // Equal limits end up here too, since the test is a negated less-than.
    messages << prefix + QStringLiteral("joint_min must be less than joint_max");
  }
  // Covers the feed-forward gains as well, whose upper bounds follow. NaN passes this comparison,
  // while minus infinity is reported both here and as not finite.
  for (int i = kFirstGain; i < static_cast<int>(kFieldKeys.size()); ++i) {
    const std::optional<double>& gain = values_[static_cast<std::size_t>(i)];
    if (gain && *gain < 0.0) messages << prefix + fieldName(i) + QStringLiteral(" must be non-negative");
  }
  if (values_[kFeedForwardKp] && *values_[kFeedForwardKp] > kMaxFeedForwardKp) {
    messages << prefix + QStringLiteral("ff_kp must be at most 500");
  }
  if (values_[kFeedForwardKd] && *values_[kFeedForwardKd] > kMaxFeedForwardKd) {
    messages << prefix + QStringLiteral("ff_kd must be at most 5");
  }
  return messages;
}

std::optional<double> MotorAxisTuning::valueForField(const QString& fieldKey) const {
  const int index = motorTuningFieldIndex(fieldKey);
  // Callers cannot tell an unknown key from an empty field, as both give none.
  if (index < 0) return std::nullopt;
  return values_[static_cast<std::size_t>(index)];
}

MotorAxisTuning MotorAxisTuning::withField(const QString& fieldKey, std::optional<double> value) const {
  MotorAxisTuning copy = *this;
  const int index = motorTuningFieldIndex(fieldKey);
  // An unknown key yields an unchanged copy with no sign of failure; passing none as the value
  // clears the field.
  if (index >= 0) copy.values_[static_cast<std::size_t>(index)] = value;
  return copy;
}

bool MotorAxisTuning::isEmpty() const {
  for (const std::optional<double>& value : values_) {
    if (value) return false;
  }
  return true;
}

}  // namespace core
