/*
 * Builds the tuning form once in the constructor and afterwards changes only the error box and the
 * two action buttons, through refresh(). An edit travels from a number field's textEdited handler
 * to fieldEdited(), which notes whether the text could be read and, if so, writes the value into
 * inputs_.document. It then hands the new document to onChanged, or calls refresh() itself when no
 * such callback is set. The document and the unreadable_ map together decide which messages appear
 * and whether saving is possible. The serial, the positions text and the number fields' contents
 * come from the inputs given at construction.
 */
#include "core/widgets/device/motor_tuning_admin_section.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_number_field.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <utility>

namespace {

constexpr int kFieldWidth = 118;
constexpr int kFieldGap = 8;

// The field's edit: outlined in the danger colour while its text does not read as a number.
class NumberEdit : public LumaverilNumberField {
 public:
  using LumaverilNumberField::LumaverilNumberField;
  void setInvalid(bool invalid) {
    // An unchanged state returns early, so typing on within the same state costs no extra property
    // change or repaint.
    if (invalid_ == invalid) return;
    invalid_ = invalid;
    setProperty("lumaverilInvalid", invalid);
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The base class paints first so that the outline lands on top of the normal field.
    LumaverilNumberField::paintEvent(event);
    if (!invalid_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(lvTokens(this).danger, 1.5));
    painter.setBrush(Qt::NoBrush);
    // The inset of 0.75 is half the 1.5 pen width, which keeps the whole stroke inside the widget
    // instead of having its outer half clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
  }

 private:
  bool invalid_ = false;
};

// A map pin: the initial-pose button's icon.
void paintLocationIcon(QPainter& painter, const QRectF& box, const QColor& color) {
  // The shorter side sets the scale, so the pin keeps its proportions and stays centred in a box
  // that is not square.
  const double s = std::min(box.width(), box.height());
  const QPointF c = box.center();
  QPainterPath pin;
  const double r = s * 0.3;
  const QPointF head(c.x(), c.y() - s * 0.12);
  pin.moveTo(c.x(), c.y() + s * 0.45);
  // Qt measures angles counter-clockwise from three o'clock, so the arc runs from the lower right
  // over the top to the lower left and leaves a 60 degree gap at the bottom. arcTo joins the tip
  // to the arc's start with a line, and closeSubpath draws the other flank. With s = 20 the radius
  // is 6, the head sits 2.4 above the centre and the tip 9 below it.
  pin.arcTo(QRectF(head.x() - r, head.y() - r, 2 * r, 2 * r), -60, 300);
  pin.closeSubpath();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The stroke grows with the icon but never drops below 1.2: s = 20 gives 1.8, while s = 10 would
  // give 0.9 and is raised to 1.2.
  painter.setPen(QPen(color, std::max(1.2, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(pin);
  painter.drawEllipse(head, r * 0.38, r * 0.38);
  painter.restore();
}

// The label is created without a parent; it gets one from the layout it is added to, once that
// layout belongs to a widget.
QWidget* boxTitle(const QString& text, const QString& key) {
  auto* title = new LumaverilLabel(text, lumaverilFont(13, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  title->setObjectName(key);
  return title;
}

}  // namespace

// ---- number field ----

MotorTuningNumberField::MotorTuningNumberField(const QString& fieldKey, std::optional<double> value,
                                               std::function<void(std::optional<double>, bool)> onChanged,
                                               QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(new LumaverilLabel(fieldKey, lumaverilMonoStyle(QColor(), 11.5).font, LumaverilLabel::secondary()));
  auto* edit = new NumberEdit(fieldKey, textFor(value));
  edit->setFont(lumaverilMonoStyle(QColor(), 13).font);
  edit->setFixedHeight(32);
  // edit_ is a plain QLineEdit pointer, so the handler below captures the local variable to reach
  // setInvalid().
  edit_ = edit;
  column->addWidget(edit_);
  setFixedWidth(kFieldWidth);
  // textEdited: the user's own edits only, never the initial text.
  connect(edit_, &QLineEdit::textEdited, this, [this, edit, onChanged = std::move(onChanged)](const QString& text) {
    // Empty or blank text counts as readable and means "no value", which is different from text
    // that fails to parse. So " 1.5 " reports 1.5 and true, "" reports none and true, and "abc"
    // reports none and false.
    const QString trimmed = text.trimmed();
    std::optional<double> parsed;
    bool readable = true;
    if (!trimmed.isEmpty()) {
      parsed = platform::tryParseDouble(trimmed);
      readable = parsed.has_value();
    }
    // Both the flag and the outline are updated before the callback runs, so isInvalid() already
    // answers for the new text inside it.
    invalid_ = !readable;
    edit->setInvalid(invalid_);
    if (onChanged) onChanged(parsed, readable);
  });
}

QString MotorTuningNumberField::textFor(std::optional<double> value) {
  // An absent value becomes empty text, which the edit handler reads back as absent.
  return value ? platform::textForm(*value) : QString();
}

// ---- section ----

MotorTuningAdminSection::MotorTuningAdminSection(Inputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("admin.section"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  // 1. Serial and note.
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  auto* serial = new LumaverilLabel(inputs_.serial, lumaverilMonoStyle(QColor(), 14, lumaverilEmphasisWeight()).font,
                                    LumaverilLabel::primary());
  serial->setObjectName(QStringLiteral("admin.serial"));
  header->addWidget(serial);
  header->addWidget(new LumaverilLabel(QStringLiteral("保存后需要重启控制服务生效"), lumaverilFont(12.5),
                                       LumaverilLabel::muted()));
  header->addStretch(1);
  column->addLayout(header);

  // 2. Validation messages.
  errorText_ = new LumaverilParagraph(QString(), lumaverilFont(12.5), [](const LumaverilThemeTokens& t) { return t.danger; },
                                      1.45);
  errorText_->setObjectName(QStringLiteral("admin.errors.text"));
  LumaverilInsetBox::Options errorOptions;
  errorOptions.tone = LumaverilTone::danger;
  errorBox_ = new LumaverilInsetBox(errorText_, errorOptions);
  errorBox_->setObjectName(QStringLiteral("admin.errors"));
  column->addWidget(errorBox_);

  // 3. Initial pose.
  auto* pose = new QWidget();
  auto* poseRow = new QHBoxLayout(pose);
  poseRow->setContentsMargins(0, 0, 0, 0);
  poseRow->setSpacing(12);
  auto* poseText = new QVBoxLayout();
  poseText->setSpacing(6);
  poseText->addWidget(boxTitle(QStringLiteral("初始姿态标定"), QStringLiteral("admin.initial.title")));
  // The choice between the positions and the hint is made here once; refresh() does not touch this
  // paragraph.
  if (inputs_.initialPositions) {
    positions_ = new LumaverilParagraph(positionsText(*inputs_.initialPositions), lumaverilMonoStyle(QColor(), 12.5).font,
                                        LumaverilLabel::secondary(), 1.45);
  } else {
    positions_ = new LumaverilParagraph(QStringLiteral("需要连接当前机械臂并收到 J1-J6 反馈"), lumaverilFont(12.5),
                                        LumaverilLabel::muted(), 1.45);
  }
  positions_->setObjectName(QStringLiteral("admin.initial.positions"));
  poseText->addWidget(positions_);
  poseRow->addLayout(poseText, 1);
  LumaverilDialogButton::IconOptions recordOptions;
  recordOptions.compact = true;
  recordOptions.icon = paintLocationIcon;
  recordOptions.key = QStringLiteral("admin.initial");
  // Created with an empty handler; refresh() supplies the real one when recording is possible.
  recordButton_ = LumaverilDialogButton::outlined(QStringLiteral("记录当前姿态为初始姿态"), {}, recordOptions);
  poseRow->addWidget(recordButton_, 0, Qt::AlignVCenter);
  column->addWidget(new LumaverilInsetBox(pose));

  // 4. Six joints.
  for (int joint = 1; joint <= 6; ++joint) {
    // Joints are numbered from 1 for display and object names, while the key array starts at 0, so
    // joint 1 takes kAxisKeys[0].
    const QString axisKey = QString::fromLatin1(core::MotorTuningDocument::kAxisKeys[static_cast<std::size_t>(joint - 1)]);
    const core::MotorAxisTuning axis = inputs_.document.axis(axisKey);
    auto* box = new QWidget();
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    boxColumn->setSpacing(10);
    boxColumn->addWidget(
        boxTitle(QStringLiteral("J%1  %2").arg(joint).arg(axisKey), QStringLiteral("admin.axis.%1.title").arg(joint)));
    auto* fields = new QWidget();
    auto* flow = new LumaverilWrapLayout(fields, kFieldGap);
    for (const char* field : core::MotorAxisTuning::kFieldKeys) {
      const QString fieldKey = QString::fromLatin1(field);
      auto* input = new MotorTuningNumberField(
          fieldKey, axis.valueForField(fieldKey),
          [this, axisKey, fieldKey](std::optional<double> value, bool readable) {
            fieldEdited(axisKey, fieldKey, value, readable);
          });
      // The wrapper carries the suffix ".field" and the inner edit the bare name, so a lookup by
      // object name can tell the two apart.
      input->setObjectName(QStringLiteral("admin.parameter.%1-%2.field").arg(joint).arg(fieldKey));
      input->edit()->setObjectName(QStringLiteral("admin.parameter.%1-%2").arg(joint).arg(fieldKey));
      flow->addWidget(input);
    }
    boxColumn->addWidget(fields);
    auto* inset = new LumaverilInsetBox(box);
    inset->setObjectName(QStringLiteral("admin.axis.%1").arg(joint));
    column->addWidget(inset);
  }

  // 5. Save.
  auto* footer = new QHBoxLayout();
  footer->addStretch(1);
  LumaverilDialogButton::PrimaryOptions saveOptions;
  saveOptions.key = QStringLiteral("admin.save");
  saveButton_ = LumaverilDialogButton::primary(QStringLiteral("保存调参"), {}, saveOptions);
  footer->addWidget(saveButton_);
  column->addLayout(footer);

  // Must stay last: refresh() dereferences the error widgets and both buttons, which are null
  // until the steps above have created them.
  refresh();
}

void MotorTuningAdminSection::setInputs(Inputs inputs) {
  // unreadable_ is deliberately left alone, because the fields keep their typed text and an
  // unreadable one must go on blocking the save after new inputs arrive.
  inputs_ = std::move(inputs);
  refresh();
}

QStringList MotorTuningAdminSection::validationMessages() const {
  QStringList messages;
  for (const char* key : core::MotorTuningDocument::kAxisKeys) {
    const QString axisKey = QString::fromLatin1(key);
    const auto unreadable = unreadable_.find(axisKey);
    for (const char* field : core::MotorAxisTuning::kFieldKeys) {
      // Leaves only the field loop when this axis has no entries; the axis's own validation below
      // still runs.
      if (unreadable == unreadable_.end()) break;
      const auto entry = unreadable->second.find(QString::fromLatin1(field));
      // Entries remain in the map with the value false after a field has been corrected, so
      // finding one is not enough.
      if (entry != unreadable->second.end() && entry->second) {
        messages << axisKey + QLatin1Char(' ') + QString::fromLatin1(field) + QStringLiteral(" must be a number");
      }
    }
    // This checks the document's value, which for an unreadable field is still the last one that
    // could be read.
    messages << inputs_.document.axis(axisKey).validate(axisKey);
  }
  return messages;
}

QString MotorTuningAdminSection::positionsText(const std::array<double, 6>& positions) {
  QStringList entries;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Three fixed decimals per joint, so a first position of 0.5 gives "J1 0.500".
    entries << QStringLiteral("J%1 %2").arg(i + 1).arg(platform::toFixed(positions[i], 3));
  }
  return entries.join(QStringLiteral("  "));
}

void MotorTuningAdminSection::fieldEdited(const QString& axisKey, const QString& fieldKey, std::optional<double> value,
                                          bool readable) {
  // Recorded before either path below, since the validation that follows reads it; a readable edit
  // also clears an earlier failure here.
  unreadable_[axisKey][fieldKey] = !readable;
  if (!readable) {
    // The document keeps its value; the message blocks saving until the text reads.
    refresh();
    return;
  }
  const core::MotorTuningDocument next =
      inputs_.document.copyWithAxis(axisKey, inputs_.document.axis(axisKey).withField(fieldKey, value));
  // Stored before the callback, so inputs() already returns the edited document while onChanged
  // runs.
  inputs_.document = next;
  if (inputs_.onChanged) {
    inputs_.onChanged(next);  // the dialog rebuilds the section with it
  } else {
    refresh();
  }
}

void MotorTuningAdminSection::refresh() {
  // Computed once, so the error box and the save button's condition rest on the same list.
  const QStringList messages = validationMessages();
  errorText_->setText(messages.join(QLatin1Char('\n')));
  errorBox_->setVisible(!messages.isEmpty());

  recordButton_->setText(inputs_.initialPoseSaving ? QStringLiteral("记录中") : QStringLiteral("记录当前姿态为初始姿态"));
  // Recording needs a handler and known positions, and no recording in progress. Validation
  // messages and a running save play no part in it.
  if (!inputs_.initialPoseSaving && inputs_.onRecordInitialPose && inputs_.initialPositions) {
    // The button gets its own copy of the positions, so its handler does not depend on inputs_
    // staying unchanged.
    const std::array<double, 6> positions = *inputs_.initialPositions;
    recordButton_->setOnPressed([record = inputs_.onRecordInitialPose, positions] { record(positions); });
  } else {
    recordButton_->setOnPressed({});
  }

  saveButton_->setText(inputs_.saving ? QStringLiteral("保存中") : QStringLiteral("保存调参"));
  // A single message is enough to withhold the save handler, as is a save already in progress.
  if (!inputs_.saving && messages.isEmpty() && inputs_.onSave) {
    saveButton_->setOnPressed(inputs_.onSave);
  } else {
    saveButton_->setOnPressed({});
  }
  // Showing or hiding the error box and changing button texts alters the size the section needs,
  // so the surrounding layout is told to ask again.
  updateGeometry();
}
