#pragma once

// The motor tuning of one arm as the controller reports it: the effective tuning and the base
// tuning it is derived from, each a map from axis key ("0x01" .. "0x06", joints J1 to J6) to
// MotorAxisTuning. Immutable: an edit gives a new document with the same base tuning. A save
// sends only the overrides, the values in which the effective tuning differs from the base.

#include "core/models/motor_axis_tuning.h"
#include "platform/text/json_fwd.h"

#include <QString>
#include <QStringList>

#include <array>
#include <map>
#include <memory>

namespace core {

class MotorTuningDocument {
 public:
  // The six axis keys in joint order.
  static constexpr std::array<const char*, 6> kAxisKeys = {"0x01", "0x02", "0x03", "0x04", "0x05", "0x06"};

  // Ordered by key, which is joint order for the six axis keys.
  using Axes = std::map<QString, MotorAxisTuning>;

  // No axes at all (a parsed document always has all six).
  MotorTuningDocument();
  MotorTuningDocument(Axes tuning, Axes baseTuning);

  // For each axis key in order: absent or null reads as the empty axis, an object through
  // MotorAxisTuning::fromJson, anything else fails with platform::TypeError. Extra keys are
  // ignored. The same for the base tuning. A `tuning` that is null reads as empty; any other
  // value that is no object fails with platform::TypeError.
  static MotorTuningDocument fromJson(const platform::ordered_json& tuning, const platform::ordered_json& baseTuning);

  // {axis key: the axis's present values} of the effective tuning, in axis order.
  platform::ordered_json toJson() const;
  // {axis key: the values that differ from the base axis} for the axes where anything differs.
  platform::ordered_json toOverrideJson() const;
  // The messages of every axis in axis order; empty when the document may be saved.
  QStringList validate() const;

  // The effective axis of `axisKey`, or the empty axis when the document lacks it.
  MotorAxisTuning axis(const QString& axisKey) const;
  const Axes& tuning() const { return tuning_; }
  const Axes& baseTuning() const { return *baseTuning_; }

  // A new document with that effective axis replaced; the base tuning is shared.
  MotorTuningDocument copyWithAxis(const QString& axisKey, const MotorAxisTuning& axis) const;

  bool operator==(const MotorTuningDocument& other) const;

 private:
  Axes tuning_;
  std::shared_ptr<const Axes> baseTuning_;
};

}  // namespace core
