#pragma once

// The motor parameters of one joint as the controller keeps them: travel limits and the gains of
// the position loop, the velocity loop and the feed-forward term. Each is a double or absent
// (this set gives no value for it); units are the controller's.

#include "platform/text/json_fwd.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace core {

class MotorAxisTuning {
 public:
  // The ten fields' JSON keys in their fixed order.
  static constexpr std::array<const char*, 10> kFieldKeys = {"joint_min", "joint_max", "pos_kp", "pos_ki", "pos_kd",
                                                             "vel_kp",    "vel_ki",    "vel_kd", "ff_kp",  "ff_kd"};

  // The empty axis: every field absent.
  MotorAxisTuning() = default;

  // Each of the ten keys: a JSON number becomes its double, anything else (missing, null, text,
  // boolean) is absent. A value that is not an object gives the empty axis.
  static MotorAxisTuning fromJson(const platform::ordered_json& json);

  // The present fields in field order as JSON reals; with a baseline, only those that differ
  // from it (an absent baseline field differs from any present value).
  platform::ordered_json toJson(const MotorAxisTuning* baseline = nullptr) const;

  // The local rules, in order: non-finite values, limit order, negative gains, ff_kp above 500,
  // ff_kd above 5. Each message starts with `axisKey`.
  QStringList validate(const QString& axisKey) const;

  // By JSON key; any other key reads as absent / changes nothing.
  std::optional<double> valueForField(const QString& fieldKey) const;
  MotorAxisTuning withField(const QString& fieldKey, std::optional<double> value) const;

  bool isEmpty() const;
  bool operator==(const MotorAxisTuning&) const = default;

 private:
  std::array<std::optional<double>, kFieldKeys.size()> values_{};
};

// The index of a field's JSON key in kFieldKeys, or -1.
int motorTuningFieldIndex(const QString& fieldKey);

}  // namespace core
