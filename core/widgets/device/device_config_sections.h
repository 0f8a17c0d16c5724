#pragma once

// The parts the device-configuration dialog is made of, usable on their own: the arm's model,
// slot and mount; the gripper's model and grip gain; a custom end effector's strength and
// stroke; and the two small controls they are built from (a segmented control and a
// drop-down). Each part shows its inputs and reports edits through its callbacks; the owner
// keeps the value and hands it back with setInputs.

#include "core/models/device_config.h"

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class LumaverilLabel;
class LumaverilParagraph;
class LumaverilSlider;
class LumaverilStatusPill;
class QComboBox;
class QLineEdit;
class QPainter;
class QVariantAnimation;

// A row of equal-width segments in a rounded, bordered box 44 high. The current segment is
// filled with the action colour (its label in the on-action colour, weight 600), the others are
// transparent (secondary colour, weight 500); the fill slides to a new current segment in
// 200 ms. A tap on any segment, the current one included, reports that segment's index.
// The control carries `key` (the group key); each segment the key `key` + "." + its value, and
// the UI snapshot reports each with its value and whether it is the current one.
class LumaverilSegmentedControl : public QWidget {
  Q_OBJECT

 public:
  struct Segment {
    QString value;  // the name of the segment's value
    QString label;
    // An icon drawn in the label's colour before the label; none: the label alone.
    std::function<void(QPainter&, const QRectF&, const QColor&)> icon;
  };
  LumaverilSegmentedControl(const QString& key, std::vector<Segment> segments, int current,
                            std::function<void(int)> onSelect, QWidget* parent = nullptr);

  int current() const { return current_; }
  void setCurrent(int index);
  // Where the fill is drawn now, as a fractional segment index.
  double fillPosition() const { return fillAt_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutSegments();
  std::vector<QAbstractButton*> buttons_;
  std::function<void(int)> onSelect_;
  int current_;
  double fillAt_;
  QVariantAnimation* slide_ = nullptr;
};

// Builds a segmented control keyed `key` over `values` (generic over the value type), each
// segment named by `nameOf` its value.
template <typename T>
LumaverilSegmentedControl* makeLumaverilSegmentedControl(const QString& key, T current, const std::vector<T>& values,
                                                         std::function<QString(T)> nameOf,
                                                         std::function<QString(T)> labelOf,
                                                         std::function<void(T)> onSelect) {
  std::vector<LumaverilSegmentedControl::Segment> segments;
  int index = -1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    segments.push_back({nameOf(values[i]), labelOf(values[i])});
    if (values[i] == current) index = static_cast<int>(i);
  }
  return new LumaverilSegmentedControl(key, std::move(segments), index, [values, onSelect](int chosen) {
    if (chosen >= 0 && chosen < static_cast<int>(values.size()) && onSelect) onSelect(values[static_cast<std::size_t>(chosen)]);
  });
}

// An expanded drop-down without underline in a rounded, bordered box. Each item carries its key
// (Qt::UserRole) and label; choosing an item reports its index; an empty choice is ignored.
class LumaverilDropdown : public QWidget {
  Q_OBJECT

 public:
  struct Item {
    QString key;
    QString label;
  };
  // `current` -1 shows `hint` (when given) until something is chosen.
  LumaverilDropdown(const QString& key, std::vector<Item> items, int current, std::function<void(int)> onChanged,
                    const QString& hint = {}, QWidget* parent = nullptr);

  QComboBox* comboBox() const { return combo_; }
  void setCurrent(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QComboBox* combo_;
  std::function<void(int)> onChanged_;
};

// Builds a drop-down over `values` (generic over the value type); none as current shows the hint.
template <typename T>
LumaverilDropdown* makeLumaverilDropdown(std::optional<T> current, const QString& key, const std::vector<T>& values,
                                         std::function<QString(T)> keyOf, std::function<QString(T)> labelOf,
                                         std::function<void(T)> onChanged, const QString& hint = {}) {
  std::vector<LumaverilDropdown::Item> items;
  int index = -1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    items.push_back({keyOf(values[i]), labelOf(values[i])});
    if (current && values[i] == *current) index = static_cast<int>(i);
  }
  return new LumaverilDropdown(
      key, std::move(items), index,
      [values, onChanged](int chosen) {
        if (chosen >= 0 && chosen < static_cast<int>(values.size()) && onChanged) {
          onChanged(values[static_cast<std::size_t>(chosen)]);
        }
      },
      hint);
}

// A caption over its control (13 pt, secondary colour).
QWidget* buildDeviceConfigField(const QString& caption, QWidget* control);

// "机械臂模型" (V3 / V4), "机械臂位置" (左臂 / 右臂) and "安装方式" (正装 / 侧装).
class ArmSlotMountConfigSection : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    core::ArmSlot slot = core::ArmSlot::left;
    std::function<void(core::ArmSlot)> onSlotChanged;
    core::MountMode mountMode = core::MountMode::upright;
    std::function<void(core::MountMode)> onMountModeChanged;
    core::ArmModel armModel = core::ArmModel::v4;
    std::function<void(core::ArmModel)> onArmModelChanged;
  };
  explicit ArmSlotMountConfigSection(Inputs inputs, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

 private:
  Inputs inputs_;
  LumaverilSegmentedControl* model_;
  LumaverilDropdown* slot_;
  LumaverilDropdown* mount_;
};

// "夹爪型号" (K5 / K5L, hint "选择夹爪型号") and the grip-gain card (slider 1..5).
class GripperDeviceConfigSection : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    std::optional<core::GripperModel> gripperModel;
    int gripGain = 4;
    std::function<void(core::GripperModel)> onModelChanged;
    std::function<void(int)> onGainChanged;
  };
  explicit GripperDeviceConfigSection(Inputs inputs, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

 private:
  Inputs inputs_;
  LumaverilDropdown* model_;
  LumaverilStatusPill* gainPill_;
  LumaverilSlider* gain_;
};

// Strength (slider 1..5) and stroke (two signed-decimal fields) of a custom end effector. The
// fields are filled once, from the first input, and are never refreshed from outside; every
// edit publishes a configuration with both fields read as numbers (not-a-number when a field
// does not read as one, which makes the configuration invalid).
class CustomEndEffectorConfigSection : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    core::CustomEndEffectorConfig config;
    std::function<void(core::CustomEndEffectorConfig)> onChanged;
  };
  explicit CustomEndEffectorConfigSection(Inputs inputs, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

  // The shortest decimal text that reads back as `value` ("0.01", "2.2", "-13").
  static QString shortestDecimal(double value);

 private:
  void publishStroke();
  Inputs inputs_;
  LumaverilLabel* strengthLabel_;
  LumaverilSlider* strength_;
  QLineEdit* strokeMin_;
  QLineEdit* strokeMax_;
  QWidget* invalid_;
};

// A switch row: title, subtitle (left out when empty) and an on/off switch on the right (the switch
// carries the key).
class DeviceConfigSwitchRow : public QWidget {
  Q_OBJECT

 public:
  DeviceConfigSwitchRow(const QString& key, const QString& title, const QString& subtitle, bool on,
                        std::function<void(bool)> onChanged, QWidget* parent = nullptr);
  void setOn(bool on);
  // A row made with a subtitle shows `subtitle` in its place.
  void setSubtitle(const QString& subtitle);
  QAbstractButton* switchButton() const { return switch_; }
  QString subtitle() const;

 private:
  QAbstractButton* switch_;
  LumaverilParagraph* subtitle_ = nullptr;
};
