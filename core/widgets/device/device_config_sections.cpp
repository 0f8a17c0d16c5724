/*
 * Builds the widgets of a device settings form: a segmented control, a boxed drop-down, a switch
 * row and the sections for arm, gripper and custom end effector. A section keeps its Inputs, a set
 * of values plus callbacks. User edits leave through a callback, and the owner answers with
 * setInputs, which writes the values back into the widgets. That return path must not count as a
 * new edit, so the code listens to signals that user action alone raises (activated, clicked,
 * textEdited) or blocks a slider's signals while setting it.
 */
#include "core/widgets/device/device_config_sections.h"


#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_number_field.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"

#include <QComboBox>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpressionValidator>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

constexpr int kSegmentedHeight = 44;
constexpr double kBoxRadius = 10;

// One segment: only its label, drawn by the control's paint (over the sliding fill).
class SegmentButton : public QAbstractButton {
 public:
  // The key becomes the object name, and the button is a child of the control, which owns it. An
  // empty icon function is allowed and selects the label-only path in paintEvent.
  SegmentButton(const QString& key, const QString& label,
                std::function<void(QPainter&, const QRectF&, const QColor&)> icon, QWidget* parent)
      : QAbstractButton(parent), icon_(std::move(icon)) {
    setObjectName(key);
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  }
  // Drawn as the current one.
  void setSelected(bool on) {
    // Only stores the state and does not ask for a repaint; setCurrent calls update() on the
    // button afterwards.
    selected_ = on;
    setGuiDiagnosticsSelected(this, on);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const LumaverilThemeTokens& tokens = lvTokens(this);
    const QFont font = lumaverilFont(13.5, selected_ ? QFont::DemiBold : QFont::Medium);
    // Label colour and weight change at once on selection, while the fill behind them may still be
    // sliding from the old segment.
    const QColor color = selected_ ? tokens.onActionFill : tokens.textSecondary;
    painter.setFont(font);
    painter.setPen(color);
    if (!icon_) {
      painter.drawText(rect(), Qt::AlignCenter, text());
      return;
    }
    // The icon and the label centred together.
    constexpr double kIcon = 15;
    constexpr double kGap = 6;
    // Measured with the font that is painted, otherwise the pair would sit off centre. In a
    // segment 100 wide with a label of 40, left is (100 - 15 - 6 - 40) / 2 = 19.5; the label
    // starts at 40.5 and ends at 80.5, which leaves 19.5 on the right too.
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text());
    const double left = (width() - kIcon - kGap - textWidth) / 2;
    icon_(painter, QRectF(left, (height() - kIcon) / 2, kIcon, kIcon), color);
    // The icon function works on the same painter and may have changed its pen, so the label's
    // colour is set again.
    painter.setPen(color);
    // The extra unit of width is slack for rounding between the measured and the drawn text.
    painter.drawText(QRectF(left + kIcon + kGap, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  bool selected_ = false;
  std::function<void(QPainter&, const QRectF&, const QColor&)> icon_;
};

// The on/off switch of a switch row.
// Opacity of a disabled switch's track and knob.
constexpr double kDisabledSwitchOpacity = 0.4;

// The on/off state is QAbstractButton's own checked flag, so a click toggles it before clicked is
// emitted. Painting derives everything from isChecked() and isEnabled(), with no copy of the state
// kept here.
class SwitchButton : public QAbstractButton {
 public:
  explicit SwitchButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::switchControl);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // The paint geometry follows from this size: the track is 42 by 24 after the inset of 1, and
    // the knob is 24 - 6 = 18 across. Off, the knob starts at 1 + 3 = 4; on, at 43 - 3 - 18 = 22.
    setFixedSize(44, 26);
  }

 protected:
  void changeEvent(QEvent* event) override {
    QAbstractButton::changeEvent(event);
    // A switch that takes no press (its own, or its page's, inputs fenced) looks it.
    if (event->type() == QEvent::EnabledChange) {
      // Qt also sends EnabledChange when an ancestor is disabled or enabled, so the cursor follows
      // the whole page and is restored afterwards.
      setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
      update();
    }
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before the first shape, because opacity applies only to what is drawn after it.
    if (!isEnabled()) painter.setOpacity(kDisabledSwitchOpacity);
    const LumaverilThemeTokens& tokens = lvTokens(this);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(tokens.border, 1));
    painter.setBrush(isChecked() ? tokens.actionFill : tokens.inset);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = track.height() - 6;
    const double x = isChecked() ? track.right() - 3 - d : track.left() + 3;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? tokens.onActionFill : tokens.controlRaised);
    painter.drawEllipse(QRectF(x, track.top() + 3, d, d));
  }
};

// A stroke in radians: without focus shown from its start to a tenth of a milliradian (the whole
// value in the tool tip); named by its caption (buildDeviceConfigField).
QLineEdit* signedDecimalField(const QString& key, const QString& text) {
  auto* field = new LumaverilNumberField(QString(), text, 4);
  field->setObjectName(key);
  field->setFont(lumaverilMonoStyle(QColor(), 13.5).font);
  // The pattern lets unfinished input such as an empty text, "-" or "-." stand, so that a number
  // can be typed character by character. It checks form only; readNumber decides whether the text
  // is a number, and the configuration's valid() judges the result.
  field->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]*\\.?[0-9]*")), field));
  return field;
}

double readNumber(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  return ok ? value : std::numeric_limits<double>::quiet_NaN();
}

// Makes a slider over whole numbers that moves by 1 for arrow and page steps alike. The range is
// set before the value, because QAbstractSlider bounds a value by the range in force at that
// moment.
LumaverilSlider* stepSlider(const QString& key, int minimum, int maximum, int value) {
  auto* slider = new LumaverilSlider();
  slider->setObjectName(key);
  slider->setRange(minimum, maximum);
  slider->setSingleStep(1);
  slider->setPageStep(1);
  slider->setValue(value);
  return slider;
}

}  // namespace

// ---- segmented control ----

LumaverilSegmentedControl::LumaverilSegmentedControl(const QString& key, std::vector<Segment> segments, int current,
                                                     std::function<void(int)> onSelect, QWidget* parent)
    : QWidget(parent), onSelect_(std::move(onSelect)), current_(current), fillAt_(current) {
  setObjectName(key);
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::segmentedButton);
  // The height is fixed and the width expands; the segments are not in a Qt layout but are placed
  // by layoutSegments on each resize.
  setFixedHeight(kSegmentedHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto* button = new SegmentButton(key + QLatin1Char('.') + segments[i].value, segments[i].label, segments[i].icon, this);
    setGuiDiagnosticsSegment(button, segments[i].value);
    // With current at -1 no index matches, so no segment starts out selected.
    button->setSelected(static_cast<int>(i) == current);
    const int index = static_cast<int>(i);
    connect(button, &QAbstractButton::clicked, this, [this, index] {
      // A click only reports the index and leaves current_ alone. The selection moves when the
      // owner accepts the choice and calls setCurrent.
      if (onSelect_) onSelect_(index);
    });
    buttons_.push_back(button);
  }
  slide_ = new QVariantAnimation(this);
  slide_->setDuration(200);
  slide_->setEasingCurve(QEasingCurve::OutCubic);
  // Each animation step moves the fill to a fractional index and repaints; the segment buttons
  // themselves do not move.
  connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    fillAt_ = value.toDouble();
    update();
  });
}

void LumaverilSegmentedControl::setCurrent(int index) {
  // Repeating the current index changes nothing, so a refresh with the same value during a slide
  // lets the slide run to its end.
  if (index == current_) return;
  // A change in mid-slide starts from where the fill is drawn: on the way from 0 to 1 at 0.6,
  // going back to 0 starts at 0.6 without a jump. With no segment current before, the start equals
  // the target, so the fill appears in place instead of sliding in from -1.
  const double from = current_ < 0 ? index : fillAt_;
  current_ = index;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    // The cast holds because the constructor is the only place that fills buttons_, and it adds
    // nothing but SegmentButton objects.
    static_cast<SegmentButton*>(buttons_[i])->setSelected(static_cast<int>(i) == index);
    buttons_[i]->update();
  }
  // Stopped before fillAt_ is written below; a slide still running would overwrite the new
  // position at its next step.
  slide_->stop();
  // A hidden control, or one with animations turned off, takes the final position directly.
  if (!LumaverilMotion::animationsEnabled() || !isVisible()) {
    fillAt_ = index;
    update();
    return;
  }
  slide_->setStartValue(from);
  // Converted to double so that both ends have the type of the start value, as QVariantAnimation
  // needs to interpolate between them.
  slide_->setEndValue(static_cast<double>(index));
  slide_->start();
}

QSize LumaverilSegmentedControl::sizeHint() const {
  // Asks for 80 per segment but at least 160: one segment gives 160, three give 240. The minimum
  // below is 48 per segment, so 96 for two.
  return QSize(std::max<int>(160, static_cast<int>(buttons_.size()) * 80), kSegmentedHeight);
}

QSize LumaverilSegmentedControl::minimumSizeHint() const {
  return QSize(static_cast<int>(buttons_.size()) * 48, kSegmentedHeight);
}

void LumaverilSegmentedControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutSegments();
}

// Divides the inner width evenly, with the same inset of 3 and the same width formula as
// paintEvent; the two must stay alike or the fill would not line up with the labels. At a width of
// 206 with two segments, each is 100 wide and they start at 3 and 103. The early return keeps the
// division away from a count of zero.
void LumaverilSegmentedControl::layoutSegments() {
  if (buttons_.empty()) return;
  const QRectF inner = QRectF(rect()).adjusted(3, 3, -3, -3);
  const double w = inner.width() / static_cast<double>(buttons_.size());
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    buttons_[i]->setGeometry(QRectF(inner.left() + w * static_cast<double>(i), inner.top(), w, inner.height()).toRect());
  }
}

void LumaverilSegmentedControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const LumaverilThemeTokens& tokens = lvTokens(this);
  // The inset of half a unit centres the border, 1 wide, inside the widget's edge so that it is
  // not cut off.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(tokens.border, 1));
  painter.setBrush(tokens.inset);
  painter.drawRoundedRect(box, kBoxRadius, kBoxRadius);
  // Nothing is filled while no segment is current; the box stays empty behind the labels.
  if (current_ < 0 || buttons_.empty()) return;
  const QRectF inner = QRectF(rect()).adjusted(3, 3, -3, -3);
  const double w = inner.width() / static_cast<double>(buttons_.size());
  painter.setPen(Qt::NoPen);
  painter.setBrush(tokens.actionFill);
  // The left edge follows the fractional index: with segments 100 wide and fillAt_ at 0.5 it lies
  // at 3 + 50 = 53. The radius is smaller by the inset, 10 - 3 = 7, which keeps the corners
  // parallel to the box. Qt paints child widgets after their parent, so the labels end up on top.
  painter.drawRoundedRect(QRectF(inner.left() + w * fillAt_, inner.top(), w, inner.height()), kBoxRadius - 3,
                          kBoxRadius - 3);
}

// ---- drop-down ----

LumaverilDropdown::LumaverilDropdown(const QString& key, std::vector<Item> items, int current,
                                     std::function<void(int)> onChanged, const QString& hint, QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)) {
  auto* row = new QHBoxLayout(this);
  // The margins keep the combo box inside the rounded border that this widget's paintEvent draws;
  // the combo's own frame is turned off for the same reason.
  row->setContentsMargins(6, 3, 6, 3);
  combo_ = new LumaverilComboBox();
  combo_->setObjectName(key);
  combo_->setFrame(false);
  combo_->setFont(lumaverilFont(14));
  combo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  if (!hint.isEmpty()) combo_->setPlaceholderText(hint);
  for (const Item& item : items) combo_->addItem(item.label, item.key);
  // Set after the items, because an index needs its item to exist. It also clears any selection
  // QComboBox made while items were added: -1 leaves none.
  combo_->setCurrentIndex(current);
  // activated is emitted for a user's choice and not for setCurrentIndex, so setCurrent does not
  // call back. Choosing the item already shown is reported as well.
  connect(combo_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && onChanged_) onChanged_(index);
  });
  row->addWidget(combo_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LumaverilDropdown::setCurrent(int index) {
  // An index of -1 clears the selection, and the placeholder, if one was given, shows again.
  if (combo_->currentIndex() != index) combo_->setCurrentIndex(index);
}

void LumaverilDropdown::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const LumaverilThemeTokens& tokens = lvTokens(this);
  painter.setPen(QPen(tokens.border, 1));
  painter.setBrush(tokens.inset);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kBoxRadius, kBoxRadius);
}

QWidget* buildDeviceConfigField(const QString& caption, QWidget* control) {
  // Created without a parent; the layout it is added to takes it over. Adding the control to the
  // column in turn makes it a child of this field.
  auto* field = new QWidget();
  auto* column = new QVBoxLayout(field);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(new LumaverilLabel(caption, lumaverilFont(13, QFont::Medium), LumaverilLabel::secondary()));
  column->addWidget(control);
  // The caption names the control for assistive tools and the UI snapshot (a drop-down would
  // otherwise be named by the value it shows).
  QWidget* named = control;
  // The wrapper only draws the box, while the inner combo box takes the focus and carries the key,
  // so the name belongs there. A name that was set earlier is kept.
  if (auto* dropdown = qobject_cast<LumaverilDropdown*>(control)) named = dropdown->comboBox();
  if (named->accessibleName().isEmpty()) named->setAccessibleName(caption);
  return field;
}

// ---- arm model, slot and mount ----

ArmSlotMountConfigSection::ArmSlotMountConfigSection(Inputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  using core::ArmModel;
  using core::ArmSlot;
  using core::MountMode;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  // The callback looks up inputs_ when it runs, so a function handed over later by setInputs is
  // used without reconnecting. The drop-downs below work the same way. The order of the values
  // here fixes the indexes that setInputs uses.
  model_ = makeLumaverilSegmentedControl<ArmModel>(
      QStringLiteral("settings.arm-model"), inputs_.armModel, {ArmModel::v3, ArmModel::v4},
      [](ArmModel m) { return core::name(m); },
      [](ArmModel m) { return m == ArmModel::v3 ? QStringLiteral("V3") : QStringLiteral("V4"); },
      [this](ArmModel m) {
        if (inputs_.onArmModelChanged) inputs_.onArmModelChanged(m);
      });
  column->addWidget(buildDeviceConfigField(QStringLiteral("机械臂模型"), model_));
  slot_ = makeLumaverilDropdown<ArmSlot>(
      inputs_.slot, QStringLiteral("settings.slot"), {ArmSlot::left, ArmSlot::right},
      [](ArmSlot s) { return core::name(s); },
      [](ArmSlot s) { return s == ArmSlot::left ? QStringLiteral("左臂") : QStringLiteral("右臂"); },
      [this](ArmSlot s) {
        if (inputs_.onSlotChanged) inputs_.onSlotChanged(s);
      });
  column->addWidget(buildDeviceConfigField(QStringLiteral("机械臂位置"), slot_));
  mount_ = makeLumaverilDropdown<MountMode>(
      inputs_.mountMode, QStringLiteral("settings.mount"), {MountMode::upright, MountMode::side},
      [](MountMode m) { return core::name(m); },
      [](MountMode m) { return m == MountMode::upright ? QStringLiteral("正装") : QStringLiteral("侧装"); },
      [this](MountMode m) {
        if (inputs_.onMountModeChanged) inputs_.onMountModeChanged(m);
      });
  column->addWidget(buildDeviceConfigField(QStringLiteral("安装方式"), mount_));
}

void ArmSlotMountConfigSection::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  // Indexes 0 and 1 follow the value lists in the constructor, so a reordered or longer list needs
  // a matching change here. For example, ArmSlot::right gives 1, the second entry. None of these
  // calls reports an edit.
  model_->setCurrent(inputs_.armModel == core::ArmModel::v3 ? 0 : 1);
  slot_->setCurrent(inputs_.slot == core::ArmSlot::left ? 0 : 1);
  mount_->setCurrent(inputs_.mountMode == core::MountMode::upright ? 0 : 1);
}

// ---- gripper ----

GripperDeviceConfigSection::GripperDeviceConfigSection(Inputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  using core::GripperModel;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // The model is optional: without one, no item matches, the index is -1 and the hint shows.
  model_ = makeLumaverilDropdown<GripperModel>(
      inputs_.gripperModel, QStringLiteral("settings.gripper-model"),
      {GripperModel::standardParallel, GripperModel::compactParallel}, [](GripperModel m) { return core::name(m); },
      [](GripperModel m) { return core::displayLabel(m); },
      [this](GripperModel m) {
        if (inputs_.onModelChanged) inputs_.onModelChanged(m);
      },
      QStringLiteral("选择夹爪型号"));
  column->addWidget(buildDeviceConfigField(QStringLiteral("夹爪型号"), model_));

  auto* card = new QWidget();
  card->setObjectName(QStringLiteral("settings.gripper-card"));
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(0, 4, 0, 0);
  cardColumn->setSpacing(6);
  auto* head = new QHBoxLayout();
  head->addWidget(new LumaverilLabel(QStringLiteral("夹取力度"), lumaverilFont(14, lumaverilEmphasisWeight()),
                                     LumaverilLabel::primary()));
  head->addStretch(1);
  // The text is empty only until setInputs runs at the end of the constructor; the slider's
  // starting value of 4 is replaced there too.
  gainPill_ = new LumaverilStatusPill(QString(), LumaverilStatusPillOptions{LumaverilTone::neutral, false, true});
  gainPill_->setObjectName(QStringLiteral("settings.gripper-parameter.value"));
  head->addWidget(gainPill_);
  cardColumn->addLayout(head);
  auto* help = new LumaverilParagraph(QStringLiteral("数值越大，夹取越有力；数值越小，会更柔和。"), lumaverilFont(12),
                                      LumaverilLabel::muted(), 1.4);
  cardColumn->addWidget(help);
  gain_ = stepSlider(QStringLiteral("settings.gripper-parameter"), 1, 5, 4);
  connect(gain_, &QSlider::valueChanged, this, [this](int value) {
    // Compared with the owner's value, which changes only through setInputs. A move to that same
    // value is no edit and is not reported.
    if (value != inputs_.gripGain && inputs_.onGainChanged) inputs_.onGainChanged(value);
  });
  cardColumn->addWidget(gain_);
  auto* ends = new QHBoxLayout();
  ends->addWidget(new LumaverilLabel(QStringLiteral("更柔和"), lumaverilFont(11.5), LumaverilLabel::muted()));
  ends->addStretch(1);
  ends->addWidget(new LumaverilLabel(QStringLiteral("更有力"), lumaverilFont(11.5), LumaverilLabel::muted()));
  cardColumn->addLayout(ends);
  column->addWidget(card);
  // Parameters are passed by value, so the function gets a copy and can move it back into inputs_.
  // This gives the first fill the same path as later refreshes.
  setInputs(inputs_);
}

void GripperDeviceConfigSection::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  model_->setCurrent(!inputs_.gripperModel ? -1 : (*inputs_.gripperModel == core::GripperModel::standardParallel ? 0 : 1));
  // The pill, the slider and the tool tip all show this normalized number, so they agree with each
  // other even when the input differs from it.
  const int shown = core::normalizeGripperFeedforwardKp(static_cast<double>(inputs_.gripGain));
  gainPill_->setLabel(QStringLiteral("力度 ") + QString::number(shown));
  // If normalizing changed the number, setValue would emit a value unequal to inputs_.gripGain and
  // the handler would report it as a user's edit. The blocker prevents that until the function
  // returns.
  const QSignalBlocker quiet(gain_);
  gain_->setValue(shown);
  gain_->setToolTip(QString::number(shown));
}

// ---- custom end effector ----

QString CustomEndEffectorConfigSection::shortestDecimal(double value) {
  // QString::number does not depend on the system language, so the decimal sign is the dot that
  // the stroke fields' validator accepts.
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

CustomEndEffectorConfigSection::CustomEndEffectorConfigSection(Inputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  strengthLabel_ = new LumaverilLabel(QString(), lumaverilFont(13.5, QFont::Medium), LumaverilLabel::primary());
  strengthLabel_->setObjectName(QStringLiteral("settings.custom.strength.label"));
  column->addWidget(strengthLabel_);
  strength_ = stepSlider(QStringLiteral("settings.custom.strength"), 1, 5, 4);
  connect(strength_, &QSlider::valueChanged, this, [this](int value) {
    if (value == inputs_.config.strength || !inputs_.onChanged) return;
    // Starts from the owner's whole configuration and replaces one member, so the stroke goes
    // along as last handed in and not as the fields read now.
    core::CustomEndEffectorConfig next = inputs_.config;
    next.strength = value;
    inputs_.onChanged(next);
  });
  column->addWidget(strength_);
  // The caption above it ("力度 4") names the slider.
  strengthLabel_->setBuddy(strength_);
  column->addWidget(new LumaverilLabel(QStringLiteral("行程"), lumaverilFont(13, QFont::Medium), LumaverilLabel::secondary()));
  auto* strokes = new QHBoxLayout();
  strokes->setSpacing(10);
  // The two fields get their text here and setInputs leaves them alone. Rewriting them after each
  // edit would disturb typing, for instance by turning a half-typed "1." into "1".
  strokeMin_ = signedDecimalField(QStringLiteral("settings.custom.stroke-min"), shortestDecimal(inputs_.config.strokeMin));
  strokeMax_ = signedDecimalField(QStringLiteral("settings.custom.stroke-max"), shortestDecimal(inputs_.config.strokeMax));
  strokes->addWidget(buildDeviceConfigField(QStringLiteral("最小角度（rad）"), strokeMin_), 1);
  strokes->addWidget(buildDeviceConfigField(QStringLiteral("最大角度（rad）"), strokeMax_), 1);
  column->addLayout(strokes);
  // textEdited is raised by typing and not by setText. An edit in either field publishes both
  // limits together.
  connect(strokeMin_, &QLineEdit::textEdited, this, [this] { publishStroke(); });
  connect(strokeMax_, &QLineEdit::textEdited, this, [this] { publishStroke(); });
  invalid_ = new LumaverilParagraph(QStringLiteral("请输入有效行程：最小值小于最大值，范围 −12.5～12.5 rad"),
                                    lumaverilFont(12.5), [](const LumaverilThemeTokens& t) { return t.danger; }, 1.4);
  invalid_->setObjectName(QStringLiteral("settings.custom.invalid"));
  column->addWidget(invalid_);
  setInputs(inputs_);
}

void CustomEndEffectorConfigSection::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  strengthLabel_->setText(QStringLiteral("力度 ") + QString::number(inputs_.config.strength));
  // The slider holds 1 to 5, so an input of 7 would be bounded to 5, differ from the configuration
  // and come back as an edit if signals were not blocked.
  const QSignalBlocker quiet(strength_);
  strength_->setValue(inputs_.config.strength);
  // The message follows the configuration handed in, so it appears or goes once the owner returns
  // an edited one.
  invalid_->setVisible(!inputs_.config.valid());
}

void CustomEndEffectorConfigSection::publishStroke() {
  if (!inputs_.onChanged) return;
  core::CustomEndEffectorConfig next = inputs_.config;
  // An unreadable limit is published as not-a-number and not held back, so the owner learns that
  // the configuration is invalid at present. Strength is carried over unchanged.
  next.strokeMin = readNumber(strokeMin_->text());
  next.strokeMax = readNumber(strokeMax_->text());
  inputs_.onChanged(next);
}

// ---- switch row ----

DeviceConfigSwitchRow::DeviceConfigSwitchRow(const QString& key, const QString& title, const QString& subtitle, bool on,
                                             std::function<void(bool)> onChanged, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(new LumaverilLabel(title, lumaverilFont(14, lumaverilEmphasisWeight()), LumaverilLabel::primary()));
  // Without a subtitle no paragraph is made and subtitle_ stays null; setSubtitle then has no
  // effect and subtitle() returns an empty string.
  if (!subtitle.isEmpty()) {
    subtitle_ = new LumaverilParagraph(subtitle, lumaverilFont(12), LumaverilLabel::muted(), 1.4);
    texts->addWidget(subtitle_);
  }
  row->addLayout(texts, 1);
  switch_ = new SwitchButton();
  switch_->setObjectName(key);
  // The row's title names the switch (it shows no text of its own).
  switch_->setAccessibleName(title);
  switch_->setChecked(on);
  // By the time clicked arrives the switch has already toggled, and checked is its new state; an
  // owner that refuses the change calls setOn to put it back. The callback is moved into the
  // connection, so it stays the same for the life of the row.
  connect(switch_, &QAbstractButton::clicked, this, [onChanged = std::move(onChanged)](bool checked) {
    if (onChanged) onChanged(checked);
  });
  row->addWidget(switch_, 0, Qt::AlignVCenter);
}

void DeviceConfigSwitchRow::setSubtitle(const QString& subtitle) {
  if (subtitle_ && subtitle_->text() != subtitle) subtitle_->setText(subtitle);
}

QString DeviceConfigSwitchRow::subtitle() const { return subtitle_ ? subtitle_->text() : QString(); }

void DeviceConfigSwitchRow::setOn(bool on) {
  // setChecked does not emit clicked but does emit toggled; the blocker silences that as well for
  // code that listens through switchButton().
  const QSignalBlocker quiet(switch_);
  switch_->setChecked(on);
}
