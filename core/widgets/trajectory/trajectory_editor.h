#pragma once

// The trajectory editor of the pose page: the operator describes a circular arc or a straight
// line with one fixed tool orientation, picks a speed preset, and either previews the generated
// trajectory or asks for it to be executed. The editor only builds the trajectory and hands it
// to one of its two callbacks; it knows nothing of the arm, so its buttons are always enabled.
//
//   auto* editor = new TrajectoryEditor(TrajectoryEditorMode::circle, onGenerate, onPreview);
//
// The eighteen fields keep the operator's text for the life of the editor (switching the mode
// keeps every value); they are read only when a button is pressed. A failed generation never
// leaves the editor: it ends as the danger toast "参数错误: …" (notice family
// "path.validation-notice") and the diagnostics record "trajectory_validation_rejected", and no
// callback is called.

#include "core/trajectory/cartesian_trajectory.h"
#include "core/trajectory/path_generators.h"
#include "platform/text/format_errors.h"

#include <QString>
#include <QWidget>

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class LumaverilSegmentedControl;
class QLineEdit;
class QStackedWidget;

namespace core {

enum class TrajectoryEditorMode { circle, line };

// "circle" or "line".
QString trajectoryEditorModeName(TrajectoryEditorMode mode);

// The preset of a speed mode: "safe" 0.1 m/s, "normal" 0.3 m/s, "sport" 0.5 m/s with their
// accelerations and angular limits; any other text is "normal".
VelocityConstraints trajectorySpeedPreset(const QString& speedMode);

// One text field of the editor: its component key, default text and the label that names it in
// an error ("圆心 X").
struct TrajectoryEditorField {
  const char* key;
  const char* defaultText;
  const char* label;
};
// The eighteen fields in the editor's order: circle centre, radius, normal, angles, line start
// and end, then the fixed orientation (Roll, Pitch, Yaw).
const std::array<TrajectoryEditorField, 18>& trajectoryEditorFields();

// A field whose text is no number. Text form: "Invalid double: <field key>".
class TrajectoryEditorFieldError : public platform::NumberFormatException {
 public:
  explicit TrajectoryEditorFieldError(const TrajectoryEditorField& field);
  const TrajectoryEditorField& field() const { return field_; }

 private:
  TrajectoryEditorField field_;
};

// Builds the trajectory from the fields' texts (keyed as above) as the editor's buttons do:
// orientation first (Roll, Pitch, Yaw; a value that is not finite fails with FormatException
// "固定姿态必须为有限弧度值"), then the mode's fields in their order. Raises
// TrajectoryEditorFieldError, that format error or the generator's ArgumentError.
Trajectory generateEditorTrajectory(TrajectoryEditorMode mode, const QString& speedMode,
                                    const std::map<QString, QString>& texts);

// What the operator reads after "参数错误: " for a failed generation: the field by its label and
// what is wrong with it ("“半径”必须大于 0"), never the generator's own words.
QString trajectoryEditorErrorText(const std::exception& error);

class TrajectoryEditor : public QWidget {
  Q_OBJECT

 public:
  using Callback = std::function<void(const Trajectory&)>;

  // `initialMode` is taken once; the page passes circle.
  TrajectoryEditor(TrajectoryEditorMode initialMode, Callback onGenerate, Callback onPreview, QWidget* parent = nullptr);

  TrajectoryEditorMode currentMode() const { return currentMode_; }
  const QString& speedMode() const { return speedMode_; }
  // The field with a key of trajectoryEditorFields().
  QLineEdit* field(const QString& key) const;

  // The mode and speed selectors (an index out of range is ignored, like an empty selection).
  void _selectMode(int index);
  void _selectSpeed(int index);
  // "预览轨迹" and "开始执行".
  void _onPreview();
  void _onGenerate();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The trajectory, or none after the failure has been shown and recorded.
  std::optional<Trajectory> _generateTrajectory();
  void _recordGenerated(const QString& action, const Trajectory& trajectory) const;
  QWidget* _buildCircleGroup();
  QWidget* _buildLineGroup();
  QWidget* _fieldRow(const std::vector<std::pair<QString, const char*>>& fields, const QString& suffix = QString());
  void _crossFadeTo(int index);
  // Only the group shown takes room in the stack.
  void _sizeToCurrentGroup();

  TrajectoryEditorMode currentMode_;
  QString speedMode_ = QStringLiteral("normal");
  Callback onGenerate_;
  Callback onPreview_;
  std::map<QString, QLineEdit*> fields_;
  LumaverilSegmentedControl* modeControl_ = nullptr;
  LumaverilSegmentedControl* speedControl_ = nullptr;
  QStackedWidget* groups_ = nullptr;
};

}  // namespace core
