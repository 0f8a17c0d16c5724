#pragma once

// The body of the administrator's motor tuning dialog: the serial line, the validation box, the
// initial-pose box and six joint boxes of ten number fields each, with the save button.
//
// The section is driven by its inputs (`MotorTuningAdminSectionInputs`): the dialog hands it a
// new set after every change (a rebuild); the number fields keep the text the user typed. A
// field whose text does not read as a number is marked invalid and keeps the document's value
// unchanged; its message (axis key + " " + field + " must be a number") blocks saving until it
// reads, so that the value saved is always the value shown.

#include "core/models/motor_tuning_document.h"

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <optional>

class LumaverilDialogButton;
class LumaverilInsetBox;
class LumaverilParagraph;

struct MotorTuningAdminSectionInputs {
  QString serial;
  core::MotorTuningDocument document;
  std::function<void(core::MotorTuningDocument)> onChanged;
  std::function<void()> onSave;
  bool saving = false;
  // The arm's joint positions 1 to 6 when the dialog opened, if known.
  std::optional<std::array<double, 6>> initialPositions;
  // Present only when initial positions were given.
  std::function<void(std::array<double, 6>)> onRecordInitialPose;
  bool initialPoseSaving = false;
};

// One parameter: its JSON key above a 118-wide field. The field starts with the value's shortest
// round-trip text (an integral value keeps ".0") or empty when absent.
class MotorTuningNumberField : public QWidget {
  Q_OBJECT

 public:
  // `onChanged` hears each edit: the value (none for empty text) and whether the text reads.
  MotorTuningNumberField(const QString& fieldKey, std::optional<double> value,
                         std::function<void(std::optional<double> value, bool readable)> onChanged,
                         QWidget* parent = nullptr);

  QLineEdit* edit() const { return edit_; }
  bool isInvalid() const { return invalid_; }

  // The text a value starts as.
  static QString textFor(std::optional<double> value);

 private:
  QLineEdit* edit_;
  bool invalid_ = false;
};

class MotorTuningAdminSection : public QWidget {
  Q_OBJECT

 public:
  using Inputs = MotorTuningAdminSectionInputs;

  explicit MotorTuningAdminSection(Inputs inputs, QWidget* parent = nullptr);

  // Rebuilds with new inputs (validation box, buttons and labels follow them).
  void setInputs(Inputs inputs);
  const Inputs& inputs() const { return inputs_; }

  // The messages that block saving, axis by axis in joint order: the fields whose text does not
  // read as a number, then the axis's own validation.
  QStringList validationMessages() const;

  // "J1 0.000  J2 ..." of six positions.
  static QString positionsText(const std::array<double, 6>& positions);

 private:
  void refresh();
  void fieldEdited(const QString& axisKey, const QString& fieldKey, std::optional<double> value, bool readable);

  Inputs inputs_;
  // Fields whose text does not read as a number, by axis key and field key.
  std::map<QString, std::map<QString, bool>> unreadable_;
  LumaverilInsetBox* errorBox_ = nullptr;
  LumaverilParagraph* errorText_ = nullptr;
  LumaverilParagraph* positions_ = nullptr;
  LumaverilDialogButton* recordButton_ = nullptr;
  LumaverilDialogButton* saveButton_ = nullptr;
};
