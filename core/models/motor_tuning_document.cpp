/*
 * Reads, edits and writes the motor tuning of an arm's axes together with the base it is compared
 * with. MotorTuningDocument::fromJson fills both maps through readAxes, copyWithAxis derives
 * edited documents, and toOverrideJson compares tuning_ with the base axis by axis. The base map
 * sits behind a shared pointer to const, so copies share one map and cannot change it for each
 * other. Both constructors create that map, which is why the methods dereference the pointer
 * without a null check.
 */
#include "core/models/motor_tuning_document.h"

#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <utility>

namespace core {

namespace {

QString jsonKind(const platform::ordered_json& value) { return QString::fromLatin1(value.type_name()); }

// The loop follows kAxisKeys and not the JSON, so even null input yields an entry for each key.
// `what` serves the error text only, as in "Expected a map for tuning 0x02, got string".
MotorTuningDocument::Axes readAxes(const platform::ordered_json& json, const char* what) {
  if (!json.is_null() && !json.is_object()) {
    throw platform::TypeError(QStringLiteral("Expected a map for ") + QString::fromLatin1(what) +
                              QStringLiteral(", got ") + jsonKind(json));
  }
  MotorTuningDocument::Axes axes;
  for (const char* key : MotorTuningDocument::kAxisKeys) {
    const platform::ordered_json* value = json.is_object() ? platform::findKey(json, key) : nullptr;
    if (value == nullptr || value->is_null()) {
      axes[QString::fromLatin1(key)] = MotorAxisTuning();
    } else if (value->is_object()) {
      axes[QString::fromLatin1(key)] = MotorAxisTuning::fromJson(*value);
    } else {
      throw platform::TypeError(QStringLiteral("Expected a map for ") + QString::fromLatin1(what) + QLatin1Char(' ') +
                                QString::fromLatin1(key) + QStringLiteral(", got ") + jsonKind(*value));
    }
  }
  return axes;
}

}  // namespace

MotorTuningDocument::MotorTuningDocument() : baseTuning_(std::make_shared<const Axes>()) {}

MotorTuningDocument::MotorTuningDocument(Axes tuning, Axes baseTuning)
    : tuning_(std::move(tuning)), baseTuning_(std::make_shared<const Axes>(std::move(baseTuning))) {}

MotorTuningDocument MotorTuningDocument::fromJson(const platform::ordered_json& tuning,
                                                  const platform::ordered_json& baseTuning) {
  return MotorTuningDocument(readAxes(tuning, "tuning"), readAxes(baseTuning, "base_tuning"));
}

platform::ordered_json MotorTuningDocument::toJson() const {
  platform::ordered_json out = platform::ordered_json::object();
  for (const auto& [key, axis] : tuning_) out[key.toStdString()] = axis.toJson();
  return out;
}

platform::ordered_json MotorTuningDocument::toOverrideJson() const {
  platform::ordered_json out = platform::ordered_json::object();
  const MotorAxisTuning empty;
  for (const auto& [key, axis] : tuning_) {
    const auto base = baseTuning_->find(key);
    // An axis that the base lacks is compared with the empty axis, so its present values all count
    // as overrides. With pos_kp 10 and vel_kp 2 in the base, an axis with pos_kp 12 and vel_kp 2
    // gives only pos_kp 12.
    platform::ordered_json differences = axis.toJson(base != baseTuning_->end() ? &base->second : &empty);
    // An axis key is written only with at least one value under it.
    if (!differences.empty()) out[key.toStdString()] = std::move(differences);
  }
  return out;
}

QStringList MotorTuningDocument::validate() const {
  QStringList messages;
  for (const auto& [key, axis] : tuning_) messages << axis.validate(key);
  return messages;
}

MotorAxisTuning MotorTuningDocument::axis(const QString& axisKey) const {
  const auto found = tuning_.find(axisKey);
  return found != tuning_.end() ? found->second : MotorAxisTuning();
}

MotorTuningDocument MotorTuningDocument::copyWithAxis(const QString& axisKey, const MotorAxisTuning& axis) const {
  MotorTuningDocument copy = *this;
  // Replaces the axis or adds it, so a key outside kAxisKeys is stored too.
  copy.tuning_[axisKey] = axis;
  return copy;
}

bool MotorTuningDocument::operator==(const MotorTuningDocument& other) const {
  // The base maps are compared by content. Comparing the pointers would make two documents parsed
  // from the same JSON unequal.
  return tuning_ == other.tuning_ && *baseTuning_ == *other.baseTuning_;
}

}  // namespace core
