/*
 * Turns typed numbers into a circular-arc or straight-line trajectory and hands it to a preview or
 * an execute callback. The text stays in the line edits until a button is pressed; then all of it
 * is copied into a map, the values the current mode needs are parsed, and the matching generator
 * runs. A failure stops there and is reported to the operator instead of reaching a callback. One
 * static field table ties this together: its keys name the line edits and the map entries, and its
 * labels name fields in errors. The constructor creates the edits before the rows that look them
 * up by key.
 */
#include "core/widgets/trajectory/trajectory_editor.h"

#include "core/communication/error_kind_text.h"
#include "core/communication/io_errors.h"
#include "core/providers/pose.h"
#include "core/services/app/app_log_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_number_field.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/trajectory/trajectory_glyphs.h"
#include "platform/providers/provider_scope.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace core {

using platform::ordered_json;

namespace {

const QString kValidationFamily = QStringLiteral("path.validation-notice");
// Decimals a field shows without focus: 0.1 mm, 0.1 mrad.
constexpr int kFieldDecimals = 4;
constexpr int kCrossFadeMs = 200;

// Indexed by the speed selector's segment, so the order must match the segments built in the
// constructor. The spellings must match trajectorySpeedPreset(), which turns an unknown word into
// the normal preset without an error.
const char* const kSpeedModes[] = {"safe", "normal", "sport"};

// Compares the characters, not the pointers, because the caller's literal and the table's are
// separate strings. The reference points into the static table and stays valid. An unknown key
// means a mistake in the code rather than in the operator's input, hence logic_error.
const TrajectoryEditorField& editorField(const char* key) {
  for (const TrajectoryEditorField& field : trajectoryEditorFields()) {
    if (std::strcmp(field.key, key) == 0) return field;
  }
  throw std::logic_error(std::string("no editor field ") + key);
}

// A key that is absent from the map is parsed as an empty text. The thrown error carries the table
// entry, which is how trajectoryEditorErrorText() can later name the field by its label. No range
// or finiteness is checked here; that is left to the caller and the generators.
double parseField(const std::map<QString, QString>& texts, const char* key) {
  const auto it = texts.find(QString::fromLatin1(key));
  const std::optional<double> value = platform::tryParseDouble(it == texts.end() ? QString() : it->second);
  if (!value) throw TrajectoryEditorFieldError(editorField(key));
  return *value;
}

// The generators' argument names in the operator's words.
QString generatorArgumentLabel(const QString& name) {
  static const std::pair<const char*, const char*> labels[] = {
      {"center.x", "圆心 X"},  {"center.y", "圆心 Y"},  {"center.z", "圆心 Z"},     {"radius", "半径"},
      {"normal", "法向量"},    {"normal.x", "法向量 X"}, {"normal.y", "法向量 Y"},   {"normal.z", "法向量 Z"},
      {"startAngle", "起始角度"}, {"endAngle", "结束角度"}, {"start.x", "起点 X"},    {"start.y", "起点 Y"},
      {"start.z", "起点 Z"},   {"end.x", "终点 X"},     {"end.y", "终点 Y"},       {"end.z", "终点 Z"},
  };
  // Exact names are tried before the looser test for a Q below, so a listed argument keeps its own
  // label.
  for (const auto& [argument, label] : labels) {
    if (name == QLatin1String(argument)) return QString::fromUtf8(label);
  }
  // The orientation's quaternion parts, the sample rate and the speed preset's limits.
  if (name.contains(QLatin1Char('Q'))) return QStringLiteral("固定姿态");
  // The empty result tells trajectoryEditorErrorText() that the argument matches no field the
  // operator can see, and it then describes the error without a subject.
  return QString();
}

// A caption above a field: the field's label, and its suffix at the caption's right end. The
// caption is the field's label for assistive tools and the UI snapshot too.
QWidget* labelledField(const QString& label, QLineEdit* edit, const QString& suffix) {
  if (edit->accessibleName().isEmpty()) edit->setAccessibleName(label);
  auto* box = new QWidget();
  box->setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(3);
  auto* caption = new QHBoxLayout();
  caption->setContentsMargins(0, 0, 0, 0);
  caption->setSpacing(4);
  caption->addWidget(new LumaverilLabel(label, lumaverilFont(11.5, QFont::Medium), LumaverilLabel::secondary()));
  caption->addStretch(1);
  if (!suffix.isEmpty()) caption->addWidget(new LumaverilLabel(suffix, lumaverilFont(11), LumaverilLabel::muted()));
  column->addLayout(caption);
  // The edit was created without a parent; adding it to this column makes the box its Qt parent,
  // and so its owner.
  column->addWidget(edit);
  return box;
}

// The tinted note of the circle group, with its information icon.
class TintedNote : public QWidget {
 public:
  explicit TintedNote(const QString& text) {
    auto* row = new QHBoxLayout(this);
    // The left margin of 30 keeps the text clear of the icon, which paintEvent() draws from x = 9
    // to x = 24. Change the two together.
    row->setContentsMargins(30, 8, 10, 8);
    auto* paragraph = new LumaverilParagraph(text, lumaverilFont(11.5), LumaverilLabel::secondary(), 1.4);
    row->addWidget(paragraph);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    p.setPen(Qt::NoPen);
    p.setBrush(t.infoSoft);
    p.drawRoundedRect(QRectF(rect()), t.radiusSmall, t.radiusSmall);
    paintTrajectoryGlyph(p, TrajectoryGlyph::info, QRectF(9, 9, 15, 15), t.info);
  }
};

}  // namespace

// The base text carries the stable key for the records, while the copied entry carries the label
// for the operator. The copy is three pointers to string literals, so it can outlive the parsing
// call.
TrajectoryEditorFieldError::TrajectoryEditorFieldError(const TrajectoryEditorField& field)
    : platform::NumberFormatException(std::string("Invalid double: ") + field.key), field_(field) {}

// Works from the most specific type to the most general: an unparsable field, then an argument a
// generator refused, then any other exception. The casts need the original object, so callers must
// catch by reference. For example, argument "normal" with the message "must not be zero" becomes
// “法向量”不能为零向量.
QString trajectoryEditorErrorText(const std::exception& error) {
  if (const auto* field = dynamic_cast<const TrajectoryEditorFieldError*>(&error)) {
    return describeError(error, ErrorSubject::field(QString::fromUtf8(field->field().label)));
  }
  if (const auto* argument = dynamic_cast<const ArgumentError*>(&error)) {
    // The point count is no field of the editor, so the message advises on what the operator can
    // change: the length of the path or the speed preset.
    if (argument->name() == QLatin1String("numPoints")) {
      return QStringLiteral("轨迹过长，采样点超过 ") + QString::number(kMaxTrajectoryPoints) +
             QStringLiteral(" 个，请缩短轨迹或提高速度档位");
    }
    const QString label = generatorArgumentLabel(argument->name());
    if (!label.isEmpty()) {
      const QString quoted = QStringLiteral("“") + label + QStringLiteral("”");
      // These comparisons depend on the exact English wording of the argument error. A reworded
      // message still gets the right field label, but falls through to the general description
      // below.
      if (argument->message() == QLatin1String("must be finite")) return quoted + QStringLiteral("必须为有限数值");
      if (argument->message() == QLatin1String("must be positive")) return quoted + QStringLiteral("必须大于 0");
      if (argument->message() == QLatin1String("must not be zero")) return quoted + QStringLiteral("不能为零向量");
      return describeError(error, ErrorSubject::field(label));
    }
  }
  return describeError(error);
}

QString trajectoryEditorModeName(TrajectoryEditorMode mode) {
  return mode == TrajectoryEditorMode::circle ? QStringLiteral("circle") : QStringLiteral("line");
}

// In each preset the second number is twice the first and the fourth twice the third. The first is
// the speed written on the selector's segment, so a change here needs the same change to the texts
// in the constructor.
VelocityConstraints trajectorySpeedPreset(const QString& speedMode) {
  if (speedMode == QLatin1String("safe")) return {0.1, 0.2, 0.5, 1.0};
  if (speedMode == QLatin1String("sport")) return {0.5, 1.0, 1.2, 2.4};
  return {0.3, 0.6, 0.8, 1.6};
}

// Built once, on the first call, and shared by the constructor, the parser and the errors. The
// size is part of the type: with fewer than 18 entries the rest would hold null keys, which the
// string comparison in editorField() cannot take. A new entry also needs a place in one of the
// field rows, since that is where its edit gets a parent. The defaults describe a three-quarter
// circle (4.712 rad is 270 degrees) and a line about 0.141 m long, from (0.3, 0, 0.2) to (0.4,
// 0.1, 0.2).
const std::array<TrajectoryEditorField, 18>& trajectoryEditorFields() {
  static const std::array<TrajectoryEditorField, 18> fields{{
      {"path.circle.center-x", "0.35", "圆心 X"},
      {"path.circle.center-y", "0", "圆心 Y"},
      {"path.circle.center-z", "0.25", "圆心 Z"},
      {"path.circle.radius", "0.04", "半径"},
      {"path.circle.normal-x", "0", "法向量 X"},
      {"path.circle.normal-y", "0", "法向量 Y"},
      {"path.circle.normal-z", "1", "法向量 Z"},
      {"path.circle.start-angle", "0", "起始角度"},
      {"path.circle.end-angle", "4.71238898038469", "结束角度"},
      {"path.line.start-x", "0.3", "起点 X"},
      {"path.line.start-y", "0", "起点 Y"},
      {"path.line.start-z", "0.2", "起点 Z"},
      {"path.line.end-x", "0.4", "终点 X"},
      {"path.line.end-y", "0.1", "终点 Y"},
      {"path.line.end-z", "0.2", "终点 Z"},
      {"path.orientation.roll", "0", "固定姿态 Roll"},
      {"path.orientation.pitch", "0", "固定姿态 Pitch"},
      {"path.orientation.yaw", "0", "固定姿态 Yaw"},
  }};
  return fields;
}

Trajectory generateEditorTrajectory(TrajectoryEditorMode mode, const QString& speedMode,
                                    const std::map<QString, QString>& texts) {
  const VelocityConstraints constraints = trajectorySpeedPreset(speedMode);
  const double roll = parseField(texts, "path.orientation.roll");
  const double pitch = parseField(texts, "path.orientation.pitch");
  const double yaw = parseField(texts, "path.orientation.yaw");
  // A text can parse and still give infinity or NaN, so this is tested before the angles enter the
  // quaternion, where the result could no longer be traced to the orientation. The position and
  // shape values get no such test here; the generators judge them.
  if (!std::isfinite(roll) || !std::isfinite(pitch) || !std::isfinite(yaw)) {
    throw platform::FormatException(QStringLiteral("固定姿态必须为有限弧度值"));
  }
  const QuaternionWXYZ q = eulerZYXToQuaternion(roll, pitch, yaw);
  // Only the chosen mode's fields are parsed, so an unreadable text left in the line group does
  // not block a circle, and the other way round. Parsing stops at the first bad field: with both
  // the centre Y and the radius unreadable, the operator is told about the centre Y.
  if (mode == TrajectoryEditorMode::circle) {
    CircleGeneratorConfig config;
    config.center.x = parseField(texts, "path.circle.center-x");
    config.center.y = parseField(texts, "path.circle.center-y");
    config.center.z = parseField(texts, "path.circle.center-z");
    config.radius = parseField(texts, "path.circle.radius");
    config.normal.x = parseField(texts, "path.circle.normal-x");
    config.normal.y = parseField(texts, "path.circle.normal-y");
    config.normal.z = parseField(texts, "path.circle.normal-z");
    config.startAngle = parseField(texts, "path.circle.start-angle");
    config.endAngle = parseField(texts, "path.circle.end-angle");
    // One quaternion serves the whole trajectory, which is what keeps the tool orientation fixed
    // along the path.
    config.qw = q.w;
    config.qx = q.x;
    config.qy = q.y;
    config.qz = q.z;
    return CircleGenerator(config).generate(constraints);
  }
  // Reached for the line mode only, as the circle branch has returned.
  LineGeneratorConfig config;
  config.start.x = parseField(texts, "path.line.start-x");
  config.start.y = parseField(texts, "path.line.start-y");
  config.start.z = parseField(texts, "path.line.start-z");
  config.end.x = parseField(texts, "path.line.end-x");
  config.end.y = parseField(texts, "path.line.end-y");
  config.end.z = parseField(texts, "path.line.end-z");
  config.qw = q.w;
  config.qx = q.x;
  config.qy = q.y;
  config.qz = q.z;
  return LineGenerator(config).generate(constraints);
}

// ---- The editor ------------------------------------------------------------------------------

TrajectoryEditor::TrajectoryEditor(TrajectoryEditorMode initialMode, Callback onGenerate, Callback onPreview,
                                   QWidget* parent)
    : QWidget(parent), currentMode_(initialMode), onGenerate_(std::move(onGenerate)), onPreview_(std::move(onPreview)) {
  setObjectName(QStringLiteral("path.editor"));
  setProperty("lumaverilShadowPassThrough", true);
  for (const TrajectoryEditorField& f : trajectoryEditorFields()) {
    // A numeric keyboard with a sign and a decimal point; the text is not filtered. Without focus
    // a field shows its value from the start, to a tenth of a millimetre (or of a milliradian),
    // the whole of it in its tool tip; the generation reads the whole text.
    auto* edit = new LumaverilNumberField(QString(), QString::fromLatin1(f.defaultText), kFieldDecimals);
    // The table key doubles as the object name, so the same string finds the edit in fields_ and
    // in the widget tree.
    edit->setObjectName(QString::fromLatin1(f.key));
    edit->setFont(lumaverilMonoStyle(QColor(), 13).font);
    // A small minimum lets three fields share one row in a narrow panel.
    edit->setMinimumWidth(30);
    // The map does not own the edits. They have no parent until a row built further down takes
    // them in, so this loop has to run before any call of _fieldRow().
    fields_[edit->objectName()] = edit;
  }

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 12);
  column->setSpacing(9);
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("轨迹编辑器"), nullptr, true));

  // The callbacks below hold the editor through this guarded pointer, which becomes null when the
  // editor is destroyed, so a call that comes after that does nothing.
  QPointer<TrajectoryEditor> self(this);
  // The position of a segment is its meaning: 0 is the circle and 1 the line, here, in
  // _selectMode() and in the page order of groups_. All three must change together.
  modeControl_ = new LumaverilSegmentedControl(
      QStringLiteral("path.type"),
      {{QStringLiteral("circle"), QStringLiteral("圆形"),
        [](QPainter& p, const QRectF& box, const QColor& color) { paintTrajectoryGlyph(p, TrajectoryGlyph::circle, box, color); }},
       {QStringLiteral("line"), QStringLiteral("直线"),
        [](QPainter& p, const QRectF& box, const QColor& color) { paintTrajectoryGlyph(p, TrajectoryGlyph::ruler, box, color); }}},
      currentMode_ == TrajectoryEditorMode::circle ? 0 : 1, [self](int index) {
        if (self) self->_selectMode(index);
      });
  column->addWidget(modeControl_);

  auto* caption = new LumaverilParagraph(QStringLiteral("预览时间参数（执行限制以设备配置为准）"), lumaverilFont(11.5),
                                         LumaverilLabel::muted(), 1.4);
  column->addWidget(caption);
  // The initial index 1 is the normal preset and has to agree with the starting value of
  // speedMode_, because nothing calls _selectSpeed() during construction.
  speedControl_ = new LumaverilSegmentedControl(QStringLiteral("path.speed"),
                                                {{QStringLiteral("safe"), QStringLiteral("0.1 m/s")},
                                                 {QStringLiteral("normal"), QStringLiteral("0.3 m/s")},
                                                 {QStringLiteral("sport"), QStringLiteral("0.5 m/s")}},
                                                1, [self](int index) {
                                                  if (self) self->_selectSpeed(index);
                                                });
  column->addWidget(speedControl_);

  groups_ = new QStackedWidget();
  groups_->setProperty("lumaverilShadowPassThrough", true);
  groups_->addWidget(_buildCircleGroup());
  groups_->addWidget(_buildLineGroup());
  groups_->setCurrentIndex(currentMode_ == TrajectoryEditorMode::circle ? 0 : 1);
  // Needs both pages in the stack and the current one chosen, since it gives each page a size
  // policy by comparing its index with the current one.
  _sizeToCurrentGroup();
  column->addWidget(groups_);

  column->addWidget(new LumaverilSectionLabel(QStringLiteral("固定姿态（基坐标系，ZYX，rad）")));
  // The orientation row sits outside the stack because both modes use it, so it stays visible and
  // keeps its place in the column whichever group is shown.
  column->addWidget(_fieldRow({{QStringLiteral("Roll"), "path.orientation.roll"},
                               {QStringLiteral("Pitch"), "path.orientation.pitch"},
                               {QStringLiteral("Yaw"), "path.orientation.yaw"}},
                              QStringLiteral("rad")));

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  LumaverilDialogButton::IconOptions previewOptions;
  previewOptions.key = QStringLiteral("path.preview");
  previewOptions.compact = true;
  previewOptions.icon = [](QPainter& p, const QRectF& box, const QColor& color) {
    paintTrajectoryGlyph(p, TrajectoryGlyph::eye, box, color);
  };
  // Both buttons are added with stretch 1, so they share the width of the row equally.
  buttons->addWidget(LumaverilDialogButton::outlined(
                         QStringLiteral("预览轨迹"),
                         [self] {
                           if (self) self->_onPreview();
                         },
                         previewOptions),
                     1);
  LumaverilDialogButton::PrimaryOptions startOptions;
  startOptions.key = QStringLiteral("path.start");
  startOptions.compact = true;
  startOptions.icon = [](QPainter& p, const QRectF& box, const QColor& color) {
    paintTrajectoryGlyph(p, TrajectoryGlyph::play, box, color);
  };
  buttons->addWidget(LumaverilDialogButton::primary(
                         QStringLiteral("开始执行"),
                         [self] {
                           if (self) self->_onGenerate();
                         },
                         startOptions),
                     1);
  column->addLayout(buttons);
}

void TrajectoryEditor::paintEvent(QPaintEvent*) { paintTrajectoryCard(*this); }

// Returns null for an unknown key.
QLineEdit* TrajectoryEditor::field(const QString& key) const {
  const auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : it->second;
}

QWidget* TrajectoryEditor::_fieldRow(const std::vector<std::pair<QString, const char*>>& fields, const QString& suffix) {
  auto* row = new QWidget();
  row->setProperty("lumaverilShadowPassThrough", true);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  for (const auto& [label, key] : fields) {
    // Takes the edit from fields_ and moves it into its captioned box. The key must be in the
    // field table, as labelledField() uses the pointer without a null test. Stretch 1 gives the
    // fields of a row equal shares of its width.
    layout->addWidget(labelledField(label, field(QString::fromLatin1(key)), suffix), 1);
  }
  return row;
}

// Builds page 0 of the stack. The number fields already exist; this only places them under their
// headings, so the texts do not depend on which page is shown.
QWidget* TrajectoryEditor::_buildCircleGroup() {
  auto* group = new QWidget();
  group->setObjectName(QStringLiteral("circle"));
  group->setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new TintedNote(QStringLiteral("几何轨迹预览不代表可达；执行前由设备校验轨迹和限制")));
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("圆心 (m)")));
  column->addWidget(_fieldRow({{QStringLiteral("X"), "path.circle.center-x"},
                               {QStringLiteral("Y"), "path.circle.center-y"},
                               {QStringLiteral("Z"), "path.circle.center-z"}}));
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("半径 (m)")));
  column->addWidget(_fieldRow({{QStringLiteral("半径"), "path.circle.radius"}}, QStringLiteral("m")));
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("法向量 (圆平面方向)")));
  column->addWidget(_fieldRow({{QStringLiteral("X"), "path.circle.normal-x"},
                               {QStringLiteral("Y"), "path.circle.normal-y"},
                               {QStringLiteral("Z"), "path.circle.normal-z"}}));
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("角度范围 (rad)")));
  column->addWidget(_fieldRow({{QStringLiteral("起始"), "path.circle.start-angle"},
                               {QStringLiteral("结束"), "path.circle.end-angle"}}));
  return group;
}

QWidget* TrajectoryEditor::_buildLineGroup() {
  auto* group = new QWidget();
  group->setObjectName(QStringLiteral("line"));
  group->setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("起点 (m)")));
  column->addWidget(_fieldRow({{QStringLiteral("X"), "path.line.start-x"},
                               {QStringLiteral("Y"), "path.line.start-y"},
                               {QStringLiteral("Z"), "path.line.start-z"}}));
  column->addWidget(new LumaverilSectionLabel(QStringLiteral("终点 (m)")));
  column->addWidget(_fieldRow({{QStringLiteral("X"), "path.line.end-x"},
                               {QStringLiteral("Y"), "path.line.end-y"},
                               {QStringLiteral("Z"), "path.line.end-z"}}));
  // Takes up any spare height, so the rows stay together at the top instead of spreading apart.
  column->addStretch(1);
  return group;
}

void TrajectoryEditor::_selectMode(int index) {
  if (index < 0 || index > 1) return;
  // The mode is set before the page changes, so a button pressed during the fade already generates
  // the newly chosen shape. The selector is then brought into line, which matters when this is
  // called directly rather than by a click.
  currentMode_ = index == 0 ? TrajectoryEditorMode::circle : TrajectoryEditorMode::line;
  modeControl_->setCurrent(index);
  _crossFadeTo(index);
}

void TrajectoryEditor::_selectSpeed(int index) {
  if (index < 0 || index > 2) return;
  // Only the word is stored. The new preset takes effect at the next press of a button; a
  // trajectory already handed out is not recomputed.
  speedMode_ = QString::fromLatin1(kSpeedModes[index]);
  speedControl_->setCurrent(index);
}

void TrajectoryEditor::_sizeToCurrentGroup() {
  // The stack asks for the room of the group shown only: the line's fields leave no gap where the
  // circle's taller group would be.
  for (int i = 0; i < groups_->count(); ++i) {
    // A stacked widget asks for the largest size among its pages, but leaves out the height of a
    // page whose vertical policy is Ignored. Each change of page must therefore set both policies
    // again.
    const QSizePolicy::Policy vertical = i == groups_->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored;
    groups_->widget(i)->setSizePolicy(QSizePolicy::Preferred, vertical);
  }
  // Makes the surrounding column ask the stack for its size again.
  groups_->updateGeometry();
}

void TrajectoryEditor::_crossFadeTo(int index) {
  // Choosing the mode already shown must not start the fade again.
  if (groups_->currentIndex() == index) return;
  groups_->setCurrentIndex(index);
  _sizeToCurrentGroup();
  QWidget* shown = groups_->currentWidget();
  // The page is already switched and sized here, so without animations the change is simply
  // immediate.
  if (!LumaverilMotion::animationsEnabled()) return;
  // The incoming group fades in over the space the stack keeps for both.
  auto* effect = new QGraphicsOpacityEffect(shown);
  // Set before the effect is attached, so the page is not painted once at full opacity before the
  // fade begins.
  effect->setOpacity(0.0);
  // The widget owns its effect and deletes the previous one. If the operator switches away and
  // back during a fade, the old effect goes, and its animation with it as its child, so the old
  // fade cannot end by removing the new effect.
  shown->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", effect);
  fade->setDuration(kCrossFadeMs);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  QPointer<QWidget> target(shown);
  connect(fade, &QPropertyAnimation::finished, shown, [target] {
    // Once the page is opaque the effect has no visible use, and keeping it would send each
    // repaint through an offscreen image. Removing it deletes the animation too.
    if (target) target->setGraphicsEffect(nullptr);
  });
  fade->start();
}

// The one path from the fields to a trajectory, shared by both buttons. An empty result means the
// failure has already been reported, so callers just return.
std::optional<Trajectory> TrajectoryEditor::_generateTrajectory() {
  std::map<QString, QString> texts;
  // Copies the text of every field, those of the hidden group included; generateEditorTrajectory()
  // picks what the mode needs.
  for (const auto& [key, edit] : fields_) texts[key] = edit->text();
  try {
    return generateEditorTrajectory(currentMode_, speedMode_, texts);
  } catch (const std::exception& error) {
    // The generator's own words go to the record; the operator reads the field and the fault.
    const QString text = platform::errorText(error);
    // There is no trajectory to take the type from after a failure, so the record names the
    // editor's mode.
    const QString type = trajectoryEditorModeName(currentMode_);
    GuiDiagnostics::recordCurrent(QStringLiteral("trajectory_validation_rejected"), [&] {
      return ordered_json{{"type", type.toStdString()}, {"error", text.toStdString()}};
    });
    const QString message = QStringLiteral("参数错误: ") + trajectoryEditorErrorText(error);
    // The log entry is written only where a root container exists. The diagnostics record and the
    // toast do not depend on it.
    if (platform::hasRootContainer()) {
      platform::rootContainer().read(appLogServiceProvider)->warning(QStringLiteral("trajectory"), message,
                                                                    {{QStringLiteral("error"), text.toStdString()}});
    }
    LumaverilToastOptions options;
    options.tone = LumaverilTone::danger;
    showDiagnosticSnackBar(this, kValidationFamily, message, lumaverilToastNoticeBuilder(this, message, options));
    return std::nullopt;
  }
}

// Keeps the point count and the two end points instead of the whole list, which keeps the record
// short for a long trajectory. The trajectory must hold at least one point, because front() and
// back() are undefined on an empty list.
void TrajectoryEditor::_recordGenerated(const QString& action, const Trajectory& trajectory) const {
  const QString speed = speedMode_;
  GuiDiagnostics::recordCurrent(QStringLiteral("trajectory_generated"), [&] {
    return ordered_json{{"action", action.toStdString()},
                        {"type", trajectoryTypeName(trajectory.type).toStdString()},
                        {"speed_mode", speed.toStdString()},
                        {"point_count", trajectory.points.size()},
                        {"total_duration_s", trajectory.totalDuration()},
                        {"first", trajectory.points.front().toJson()},
                        {"last", trajectory.points.back().toJson()},
                        {"rendered_3d_preview", false}};
  });
}

void TrajectoryEditor::_onPreview() {
  const std::optional<Trajectory> trajectory = _generateTrajectory();
  if (!trajectory) return;
  _recordGenerated(QStringLiteral("preview"), *trajectory);
  // Calling an empty std::function throws, so an editor built without this callback still
  // generates and records but hands nothing on.
  if (onPreview_) onPreview_(*trajectory);
}

// Takes the same steps as the preview, with another action word and callback. The trajectory is
// generated afresh from the current texts, so edits made since the last preview count. An
// exception from the callback is not turned into a toast, as only the generation is guarded.
void TrajectoryEditor::_onGenerate() {
  const std::optional<Trajectory> trajectory = _generateTrajectory();
  if (!trajectory) return;
  _recordGenerated(QStringLiteral("execute"), *trajectory);
  if (onGenerate_) onGenerate_(*trajectory);
}

}  // namespace core
