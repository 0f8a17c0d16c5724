#pragma once

// The confirmation texts the application sends with requests that make a controller write
// lasting settings ("save_motor_tuning", "save_initial_pose"). They are a setting, not a part of
// the code: a site whose controllers demand other texts sets them at start through one
// environment variable,
//
//   KESTRIX_GUI_WRITE_CONFIRMATIONS='{"save_motor_tuning": "...", "save_initial_pose": "..."}'
//
// (either key may be left out). Without it the defaults of controller_write_guards.h apply.

#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace core {

inline constexpr const char kWriteConfirmationsVariable[] = "KESTRIX_GUI_WRITE_CONFIRMATIONS";

struct ControllerWriteConfirmations {
  QString saveMotorTuning;
  QString saveInitialPose;

  // The built-in defaults.
  static ControllerWriteConfirmations defaults();
  bool operator==(const ControllerWriteConfirmations&) const = default;
};

// The texts in force for the process (the defaults until start-up or a test installs others).
const ControllerWriteConfirmations& controllerWriteConfirmations();
void setControllerWriteConfirmations(ControllerWriteConfirmations confirmations);

// The setting as the environment gives it: the defaults when the variable is unset or blank,
// with each key that is present replacing its default. A value that is no JSON object, a key
// whose value is not a non-empty text, or an unknown key fails with platform::FormatException
// naming the variable; nothing is installed then.
ControllerWriteConfirmations readControllerWriteConfirmations(const QProcessEnvironment& environment);

// Installs `confirmations` for its lifetime (nests; restores the texts in force before).
class ScopedControllerWriteConfirmations {
 public:
  explicit ScopedControllerWriteConfirmations(ControllerWriteConfirmations confirmations);
  ~ScopedControllerWriteConfirmations();
  ScopedControllerWriteConfirmations(const ScopedControllerWriteConfirmations&) = delete;
  ScopedControllerWriteConfirmations& operator=(const ScopedControllerWriteConfirmations&) = delete;

 private:
  ControllerWriteConfirmations previous_;
};

}  // namespace core
