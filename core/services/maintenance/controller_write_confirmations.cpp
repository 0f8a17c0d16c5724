/*
 * Keeps the pair of confirmation texts in force for the process and builds such a pair from the
 * environment. Reading and installing are separate steps: readControllerWriteConfirmations only
 * returns a value, which takes effect once it is handed to setControllerWriteConfirmations or to a
 * scoped object. The getter, the setter and the scoped class work on the one object behind
 * current(), which has no lock of its own.
 */
#include "core/services/maintenance/controller_write_confirmations.h"

#include "core/services/maintenance/controller_write_guards.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <utility>

namespace core {

namespace {

// Built on first use, so a call made while other statics are still being initialised already finds
// the defaults.
ControllerWriteConfirmations& current() {
  static ControllerWriteConfirmations confirmations = ControllerWriteConfirmations::defaults();
  return confirmations;
}

[[noreturn]] void refuse(const QString& why) {
  throw platform::FormatException(QString::fromLatin1(kWriteConfirmationsVariable) + QStringLiteral(": ") + why);
}

}  // namespace

ControllerWriteConfirmations ControllerWriteConfirmations::defaults() {
  return {QString::fromLatin1(kSaveMotorTuningConfirmation), QString::fromLatin1(kSaveInitialPoseConfirmation)};
}

// The reference is to the live object: a later install changes what a holder reads through it, so
// copy the texts to keep them.
const ControllerWriteConfirmations& controllerWriteConfirmations() { return current(); }

void setControllerWriteConfirmations(ControllerWriteConfirmations confirmations) {
  current() = std::move(confirmations);
}

ControllerWriteConfirmations readControllerWriteConfirmations(const QProcessEnvironment& environment) {
  ControllerWriteConfirmations out = ControllerWriteConfirmations::defaults();
  const QString text = environment.value(QString::fromLatin1(kWriteConfirmationsVariable)).trimmed();
  if (text.isEmpty()) return out;
  const std::optional<platform::ordered_json> value = platform::tryDecodeJsonObject(text.toStdString(), 4);
  if (!value) refuse(QStringLiteral("expected a JSON object"));
  for (const auto& [key, entry] : value->items()) {
    // Pointing into `out` lets one check and one assignment serve both keys: {"save_motor_tuning":
    // "abc"} changes that text and leaves saveInitialPose at its default "save_initial_pose".
    QString* target = key == "save_motor_tuning"   ? &out.saveMotorTuning
                      : key == "save_initial_pose" ? &out.saveInitialPose
                                                   : nullptr;
    if (target == nullptr) refuse(QStringLiteral("unknown key ") + QString::fromStdString(key));
    if (!entry.is_string() || QString::fromStdString(entry.get<std::string>()).isEmpty()) {
      refuse(QString::fromStdString(key) + QStringLiteral(" must be a non-empty text"));
    }
    *target = QString::fromStdString(entry.get<std::string>());
  }
  return out;
}

// The exchange installs the new texts and keeps the old ones in one step. Nested scopes must end
// in reverse order, or an outer scope's texts come back after it has ended.
ScopedControllerWriteConfirmations::ScopedControllerWriteConfirmations(ControllerWriteConfirmations confirmations)
    : previous_(std::exchange(current(), std::move(confirmations))) {}

ScopedControllerWriteConfirmations::~ScopedControllerWriteConfirmations() { current() = std::move(previous_); }

}  // namespace core
