/*
 * Shows the parameters of the selected block and turns edits into new blocks. setBlock either
 * refreshes the existing editors or rebuilds them for another block or type. An edit goes through
 * write, which changes a copy of the parameters and passes the resulting block to onUpdate; the
 * panel's own block changes only when the owner calls setBlock. Values are shown with signals
 * blocked, so showing one never counts as an edit. Listeners registered after each rebuild keep
 * the live arm readings and the list of saved trajectories current.
 */
#include "core/screens/blocks/block_properties_panel.h"

#include "core/providers/arm_state_providers.h"
#include "core/screens/blocks/block_programming_widgets.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/services/arm_command/active_control_session.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"

#include <QScrollArea>
#include "platform/async/uncaught_error.h"
#include "platform/providers/provider_reader.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core {

using platform::ordered_json;

namespace {

// Slider steps of the continuous editors: a thousandth of the unit, a hundredth for seconds.
constexpr double kFine = 1000.0;
constexpr double kSeconds = 100.0;

// Rounds and does not truncate: 0.29 * 100 comes out just below 29 in floating point and would
// otherwise become 28.
int stepOf(double value, double perUnit) { return static_cast<int>(std::lround(value * perUnit)); }

LumaverilLabel* smallLabel(const QString& text) {
  return new LumaverilLabel(text, lumaverilFont(12, QFont::Medium), LumaverilLabel::muted());
}

// Only the font of the style is used, so the colour passed to it does not matter.
LumaverilLabel* monoValue(const QString& text, const QString& key = QString()) {
  auto* label = new LumaverilLabel(text, lumaverilMonoStyle(QColor(), 13).font, LumaverilLabel::primary());
  if (!key.isEmpty()) label->setObjectName(key);
  return label;
}

LumaverilParagraph* note(const QString& text, const QString& key = QString()) {
  auto* paragraph = new LumaverilParagraph(text, lumaverilFont(12.5), LumaverilLabel::secondary(), 1.5);
  if (!key.isEmpty()) paragraph->setObjectName(key);
  return paragraph;
}

// The range is set before a caller connects a handler. setRange may move the value, such as from 0
// to 10 for the wait slider, and that must not count as an edit.
LumaverilSlider* makeSlider(const QString& key, int minimum, int maximum) {
  auto* slider = new LumaverilSlider();
  slider->setObjectName(key);
  slider->setOrientation(Qt::Horizontal);
  slider->setRange(minimum, maximum);
  return slider;
}

// Blocks valueChanged for the time of the call. Otherwise showing a block's value would write it
// back, rounded to the slider's step.
void setQuietly(QSlider* slider, int value) {
  const QSignalBlocker quiet(slider);
  slider->setValue(value);
}

// The number beside each widget is its stretch: 1 takes the remaining width, 0 keeps the widget at
// its own size.
QWidget* row(std::initializer_list<std::pair<QWidget*, int>> widgets, int spacing = 8) {
  auto* box = new QWidget();
  box->setProperty("lumaverilShadowPassThrough", true);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (const auto& [widget, stretch] : widgets) layout->addWidget(widget, stretch);
  return box;
}

void iconPainter(QPainter& p, const QRectF& box, const QColor& color, BlockIcon icon) { paintBlockIcon(p, icon, box, color); }

}  // namespace

// The stored index is tried first; the name is used when the index is absent, not an integer or
// out of range. With three entries, an index of 5 falls back to the name, and if that is not found
// either, nothing is selected.
std::optional<int> _resolveSelectedTrajectoryIndex(const ordered_json& params,
                                                   const std::vector<JointTrajectoryEntry>& library) {
  const auto index = params.find("trajectoryIndex");
  if (index != params.end() && index->is_number_integer()) {
    const auto value = index->get<std::int64_t>();
    // Compared in 64 bits before the cast, so a large stored number cannot wrap into a valid int.
    if (value >= 0 && value < static_cast<std::int64_t>(library.size())) return static_cast<int>(value);
  }
  const QString name = blockTextParam(params, "trajectoryName", QString());
  if (!name.isEmpty()) {
    for (std::size_t i = 0; i < library.size(); ++i) {
      // With duplicate names the first entry wins.
      if (library[i].name == name) return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// ---- Small parts -------------------------------------------------------------------------------------

_PropertyItem::_PropertyItem(const QString& label, QWidget* child, QWidget* parent) : QWidget(parent) {
  setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(smallLabel(label));
  // The layout makes the child part of this widget, so callers pass editors without a parent.
  column->addWidget(child);
}

_PositionSlider::_PositionSlider(const QString& key, double value, double min, double max,
                                 std::function<void(double)> onChanged, QWidget* parent)
    : QWidget(parent), min_(min), max_(max) {
  setProperty("lumaverilShadowPassThrough", true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  // The slider counts in thousandths: a range of ±pi becomes -3142 to 3142.
  slider_ = makeSlider(key, stepOf(min, kFine), stepOf(max, kFine));
  text_ = monoValue(QString(), key + QStringLiteral(".value"));
  text_->setMinimumWidth(56);
  text_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(slider_, 1);
  layout->addWidget(text_);
  setValue(value);
  QObject::connect(slider_, &QSlider::valueChanged, this, [this, onChanged](int step) {
    // Rounding can put the end steps outside the range: 3142 / 1000 is 3.142, a little more than
    // pi. The clamp keeps the reported value within the limits.
    const double next = std::clamp(step / kFine, min_, max_);
    text_->setText(platform::toFixed(next, 3));
    if (onChanged) onChanged(next);
  });
}

// The slider stops at its ends but the text shows the value as given: 0.8 on a ±0.5 slider puts
// the thumb at the end and reads 0.800. The block itself is not changed by this.
void _PositionSlider::setValue(double value) {
  setQuietly(slider_, stepOf(value, kFine));
  text_->setText(platform::toFixed(value, 3));
}

_PoseAxis::_PoseAxis(const QString& label, const QString& value, QWidget* parent) : QWidget(parent) {
  setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(smallLabel(label));
  // The object name uses the label in lower case, so the axis X is found as "blocks.pose.live.x".
  value_ = monoValue(value + QStringLiteral(" m"), QStringLiteral("blocks.pose.live.") + label.toLower());
  column->addWidget(value_);
}

void _PoseAxis::setValue(const QString& value) { value_->setText(value + QStringLiteral(" m")); }

// ---- Panel -------------------------------------------------------------------------------------------

_BlockProperties::_BlockProperties(platform::ProviderContainer& container, QWidget* parent)
    : QWidget(parent), container_(container) {
  setObjectName(QStringLiteral("blocks.properties"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // No block is set yet, so this builds the placeholder.
  rebuild();
}

void _BlockProperties::setBlock(const std::optional<Block>& block) {
  // The same block with new values keeps its editors. A slider being dragged causes such an update
  // itself, and a rebuild would take it away from under the pointer.
  const bool same = block && block_ && block->id() == block_->id() && block->type() == block_->type();
  const bool bothEmpty = !block && !block_;
  // Stored before the branches below, since refreshValues and rebuild both read it.
  block_ = block;
  if (same) {
    refreshValues();
  } else if (!bothEmpty) {
    rebuild();
  }
}

// Edits work on a copy, so keys an editor does not touch are carried over unchanged. Without a
// block or a receiver the edit is dropped.
void _BlockProperties::write(const std::function<void(ordered_json&)>& edit) {
  if (!block_ || !onUpdate) return;
  ordered_json params = block_->params();
  edit(params);
  // Declared outside the try block so that onUpdate is called outside it too; an exception thrown
  // by the owner is then not mistaken for a refused value.
  std::optional<Block> next;
  try {
    next = block_->copyWith(params);
  } catch (const std::exception&) {
    // The model refused the value: nothing reaches the page, and the editor shows the block's
    // value again.
    platform::reportUncaughtError(QStringLiteral("block properties"), std::current_exception());
    refreshValues();
    return;
  }
  // block_ still holds the old values here. The gripper and wait texts, for example, change once
  // the owner passes the new block to setBlock.
  onUpdate(*next);
}

// All pointers into the old content are cleared before it goes. Only the editors of the current
// type are set again, and the others stay null.
void _BlockProperties::rebuild() {
  // The old subscriptions are dropped first, so no update arrives for widgets about to be deleted.
  live_.clear();
  jointLive_.clear();
  poseLive_.clear();
  linked_ = nullptr;
  jointBox_ = nullptr;
  jointTarget_ = nullptr;
  poseX_ = poseY_ = poseZ_ = nullptr;
  planning_ = nullptr;
  gripper_ = wait_ = nullptr;
  gripperText_ = waitText_ = nullptr;
  speed_ = trajectory_ = nullptr;
  trajectoryNote_ = nullptr;
  // Forgets the library seen by the previous editors; refreshLibrary then stores a new baseline
  // instead of asking for another rebuild.
  libraryShown_.reset();
  if (content_ != nullptr) {
    content_->setObjectName(QString());
    // Old and new content exist side by side until the event loop deletes the old, and a lookup by
    // name must find only the new.
    for (QWidget* child : content_->findChildren<QWidget*>()) child->setObjectName(QString());
    content_->hide();
    content_->deleteLater();  // a control of it may be running its own handler now
  }
  content_ = new QWidget(this);
  content_->setProperty("lumaverilShadowPassThrough", true);
  column_->addWidget(content_);
  auto* outer = new QVBoxLayout(content_);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(12);

  // This branch returns before listenLive, so an empty panel has no subscriptions.
  if (!block_) {
    outer->addStretch(1);
    auto* pencil = new BlockIconTile(BlockIcon::pencil, 48);
    outer->addWidget(pencil, 0, Qt::AlignHCenter);
    auto* hint = new LumaverilLabel(QStringLiteral("选择一个积木块\n编辑其属性"), lumaverilFont(13), LumaverilLabel::muted());
    hint->setObjectName(QStringLiteral("blocks.properties.empty"));
    hint->setAlignment(Qt::AlignCenter);
    outer->addWidget(hint);
    outer->addStretch(2);
    content_->show();
    return;
  }

  auto* header = new QHBoxLayout();
  header->addWidget(new LumaverilLabel(QStringLiteral("属性编辑"), lumaverilFont(15, QFont::DemiBold), LumaverilLabel::primary()), 1);
  auto* remove = new BlockIconButton(BlockIcon::trash, QStringLiteral("blocks.delete"), QStringLiteral("删除积木"), 32);
  remove->setDangerOnHover(true);
  QObject::connect(remove, &QAbstractButton::clicked, this, [this] {
    if (onDelete) onDelete();
  });
  header->addWidget(remove);
  outer->addLayout(header);
  auto* identity = new QHBoxLayout();
  identity->setSpacing(10);
  identity->addWidget(new BlockIconTile(blockTypeIcon(block_->type()), 36));
  auto* label = new LumaverilLabel(blockDisplayName(block_->type()), lumaverilFont(14, QFont::DemiBold), LumaverilLabel::primary());
  label->setObjectName(QStringLiteral("blocks.properties.label"));
  identity->addWidget(label, 1);
  outer->addLayout(identity);

  auto* editors = new QWidget();
  editors->setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(editors);
  column->setContentsMargins(0, 4, 6, 4);
  column->setSpacing(14);
  // Each case creates the editors that refreshValues fills for the same type. A new block type
  // needs a case in both places, and one in listenLive if it shows live data.
  switch (block_->type()) {
    case BlockType::moveJoint: column->addWidget(buildMoveJoint()); break;
    case BlockType::moveToPose: column->addWidget(buildMoveToPose()); break;
    case BlockType::gripper: {
      gripper_ = makeSlider(QStringLiteral("blocks.gripper.position"), 0, static_cast<int>(kFine));
      gripperText_ = monoValue(QString(), QStringLiteral("blocks.gripper.position.value"));
      // The handler only writes; the percentage beside the slider follows when the block comes
      // back. Step 250 is stored as 0.25.
      QObject::connect(gripper_, &QSlider::valueChanged, this, [this](int step) {
        write([step](ordered_json& params) { params["position"] = step / kFine; });
      });
      column->addWidget(new _PropertyItem(QStringLiteral("开合度"), row({{gripper_, 1}, {gripperText_, 0}})));
      break;
    }
    case BlockType::wait: {
      // The range is 10 to 1000 steps, so the slider cannot set a wait below 0.1 s. Step 150 is
      // stored as 1.5.
      wait_ = makeSlider(QStringLiteral("blocks.wait.seconds"), stepOf(0.1, kSeconds), stepOf(10.0, kSeconds));
      waitText_ = monoValue(QString(), QStringLiteral("blocks.wait.seconds.value"));
      QObject::connect(wait_, &QSlider::valueChanged, this, [this](int step) {
        write([step](ordered_json& params) { params["seconds"] = step / kSeconds; });
      });
      column->addWidget(new _PropertyItem(QStringLiteral("等待时间 (秒)"), row({{wait_, 1}, {waitText_, 0}})));
      break;
    }
    case BlockType::setSpeed: {
      speed_ = new LumaverilComboBox();
      speed_->setObjectName(QStringLiteral("blocks.speed.mode"));
      speed_->addItem(QStringLiteral("安全模式 (慢)"), QStringLiteral("safe"));
      speed_->addItem(QStringLiteral("普通模式"), QStringLiteral("normal"));
      speed_->addItem(QStringLiteral("运动模式 (快)"), QStringLiteral("sport"));
      // activated fires only for a choice made by the user, not when the code sets the index. The
      // stored mode is the item's data, so the labels can change without affecting programs.
      QObject::connect(speed_, &QComboBox::activated, this, [this](int index) {
        const QString mode = speed_->itemData(index).toString();
        write([mode](ordered_json& params) { params["mode"] = mode.toStdString(); });
      });
      column->addWidget(new _PropertyItem(QStringLiteral("速度模式"), speed_));
      break;
    }
    case BlockType::playTrajectory: column->addWidget(buildTrajectory()); break;
    case BlockType::zeroGravity:
    case BlockType::backToZero:
    case BlockType::backToInitial:
      column->addWidget(new _PropertyItem(QStringLiteral("说明"), note(QStringLiteral("此积木无需配置参数"))));
      break;
  }
  column->addStretch(1);
  // Only the editors scroll; the header with the delete button and the block's name stay in place.
  outer->addWidget(transparentScroll(QStringLiteral("blocks.properties-scroll"), editors), 1);
  content_->show();
  // The builders start with placeholder values, so the block's real ones are filled in here, once
  // all editors exist. Listening starts after that.
  refreshValues();
  listenLive();
}

QWidget* _BlockProperties::buildMoveJoint() {
  auto* box = new QWidget();
  box->setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  auto* liveGrid = new QWidget();
  auto* grid = new QGridLayout(liveGrid);
  grid->setContentsMargins(12, 10, 12, 10);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(8);
  // Labels are added in joint order because refreshLive finds joint n at position n - 1 and
  // expects all six.
  for (int joint = 1; joint <= 6; ++joint) {
    auto* cell = new QWidget();
    auto* cellColumn = new QVBoxLayout(cell);
    cellColumn->setContentsMargins(0, 0, 0, 0);
    cellColumn->setSpacing(2);
    cellColumn->addWidget(smallLabel(QStringLiteral("J") + QString::number(joint)));
    auto* value = monoValue(QStringLiteral("-- rad"), QStringLiteral("blocks.joint.live.") + QString::number(joint));
    cellColumn->addWidget(value);
    jointLive_.push_back(value);
    // Two rows of three: joint 3 goes to row 0, column 2, and joint 4 to row 1, column 0.
    grid->addWidget(cell, (joint - 1) / 3, (joint - 1) % 3);
  }
  column->addWidget(new _PropertyItem(QStringLiteral("当前关节角度"), new LumaverilInsetBox(liveGrid)));
  linked_ = note(QString(), QStringLiteral("blocks.joint.linked"));
  // Hidden until refreshValues finds targets for several joints in the block.
  linked_->setVisible(false);
  column->addWidget(linked_);
  LumaverilDialogButton::IconOptions recordAll;
  recordAll.key = QStringLiteral("blocks.joint.record-all");
  auto* recordAllButton = LumaverilDialogButton::outlined(QStringLiteral("记录联动姿态"), [this] {
    if (onRecordAllJoints) onRecordAllJoints();
  }, recordAll);
  recordAllButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  column->addWidget(recordAllButton);

  jointBox_ = new LumaverilComboBox();
  jointBox_->setObjectName(QStringLiteral("blocks.joint.id"));
  // The joint number is the item's data, so the first entry, at index 0, stands for joint 1.
  for (int joint = 1; joint <= 6; ++joint) jointBox_->addItem(QStringLiteral("J") + QString::number(joint), joint);
  QObject::connect(jointBox_, &QComboBox::activated, this, [this](int index) {
    const int joint = jointBox_->itemData(index).toInt();
    write([joint](ordered_json& params) {
      params["jointId"] = joint;
      // Choosing one joint ends the linked mode. If the key stayed, refreshValues would go on
      // showing the block as linked. The target slider removes it for the same reason.
      params.erase("allJoints");
    });
  });
  auto* record = new BlockIconButton(BlockIcon::target, QStringLiteral("blocks.joint.record"), QStringLiteral("记录当前角度"), 34);
  QObject::connect(record, &QAbstractButton::clicked, this, [this] {
    if (!block_ || !onRecordJointAngle) return;
    // The joint is read from the block at the time of the click, with 1 when none is stored.
    onRecordJointAngle(static_cast<int>(blockNumberParam(block_->params(), "jointId", 1)));
  });
  column->addWidget(new _PropertyItem(QStringLiteral("关节"), row({{jointBox_, 1}, {record, 0}})));
  jointTarget_ = new _PositionSlider(QStringLiteral("blocks.joint.target"), 0.0, -std::numbers::pi, std::numbers::pi,
                                     [this](double value) {
                                       write([value](ordered_json& params) {
                                         params["position"] = value;
                                         params.erase("allJoints");
                                       });
                                     });
  column->addWidget(new _PropertyItem(QStringLiteral("目标角度 (rad)"), jointTarget_));
  return box;
}

QWidget* _BlockProperties::buildMoveToPose() {
  auto* box = new QWidget();
  box->setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  auto* liveRow = new QWidget();
  auto* axes = new QHBoxLayout(liveRow);
  axes->setContentsMargins(12, 10, 12, 10);
  // The order must match the values array in refreshLive, which fills these by position.
  for (const QString& axis : {QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral("Z")}) {
    auto* shown = new _PoseAxis(axis, QStringLiteral("--"));
    poseLive_.push_back(shown);
    axes->addWidget(shown, 1);
  }
  column->addWidget(new _PropertyItem(QStringLiteral("当前末端位姿"), new LumaverilInsetBox(liveRow)));
  LumaverilDialogButton::PrimaryOptions record;
  record.key = QStringLiteral("blocks.pose.record");
  record.icon = [](QPainter& p, const QRectF& r, const QColor& c) { iconPainter(p, r, c, BlockIcon::target); };
  auto* recordButton = LumaverilDialogButton::primary(QStringLiteral("记录当前位姿"), [this] {
    if (onRecordCurrentPose) onRecordCurrentPose();
  }, record);
  recordButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  column->addWidget(recordButton);
  // The key is kept as a plain pointer in the slider's handler, so it must be a string literal,
  // which lives as long as the program. Each slider writes its own key and leaves the other axes
  // as they are.
  const auto axisSlider = [this](const char* key, const QString& name) {
    return new _PositionSlider(QStringLiteral("blocks.pose.") + name, 0.0, -0.5, 0.5, [this, key](double value) {
      write([key, value](ordered_json& params) { params[key] = value; });
    });
  };
  poseX_ = axisSlider("x", QStringLiteral("x"));
  poseY_ = axisSlider("y", QStringLiteral("y"));
  poseZ_ = axisSlider("z", QStringLiteral("z"));
  column->addWidget(new _PropertyItem(QStringLiteral("X (m)"), poseX_));
  column->addWidget(new _PropertyItem(QStringLiteral("Y (m)"), poseY_));
  column->addWidget(new _PropertyItem(QStringLiteral("Z (m)"), poseZ_));
  planning_ = new LumaverilSegmentedControl(
      QStringLiteral("blocks.pose.planning"),
      {{QStringLiteral("joint"), QStringLiteral("JOINT"), {}}, {QStringLiteral("cartesian"), QStringLiteral("CARTESIAN"), {}}},
      0, [this](int index) {
        // Index 1 is the second segment; anything else is stored as "joint". refreshValues uses
        // the same mapping in reverse.
        const std::string mode = index == 1 ? "cartesian" : "joint";
        write([mode](ordered_json& params) { params["planMode"] = mode; });
      });
  column->addWidget(new _PropertyItem(QStringLiteral("规划模式"), planning_));
  return box;
}

QWidget* _BlockProperties::buildTrajectory() {
  const std::vector<JointTrajectoryEntry> library = container_.read(savedTrajectoriesProvider);
  auto* box = new QWidget();
  box->setProperty("lumaverilShadowPassThrough", true);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  // Without entries no combo box is made: trajectory_ and trajectoryNote_ stay null, and
  // refreshLibrary stops before using them.
  if (library.empty()) {
    column->addWidget(new _PropertyItem(QStringLiteral("轨迹"), note(QStringLiteral("暂无已保存轨迹，请先在示教页录制。"))));
    LumaverilDialogButton::PrimaryOptions record;
    record.key = QStringLiteral("blocks.trajectory.record");
    record.icon = [](QPainter& p, const QRectF& r, const QColor& c) { iconPainter(p, r, c, BlockIcon::record); };
    auto* button = LumaverilDialogButton::primary(QStringLiteral("跳转去录制"), [this] {
      if (onOpenTrajectoryTeaching) onOpenTrajectoryTeaching();
    }, record);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(button);
    return box;
  }
  trajectory_ = new LumaverilComboBox();
  trajectory_->setObjectName(QStringLiteral("blocks.trajectory.select"));
  // Seen when the index is -1, which refreshLibrary sets when the block's trajectory cannot be
  // resolved.
  trajectory_->setPlaceholderText(QStringLiteral("请选择一条轨迹"));
  for (std::size_t i = 0; i < library.size(); ++i) {
    // An entry may have no point list at all; it counts as 0 points.
    const int points = library[i].points ? static_cast<int>(library[i].points->size()) : 0;
    trajectory_->addItem(library[i].name + QStringLiteral(" (") + QString::number(points) + QStringLiteral(" 点)"),
                         static_cast<int>(i));
  }
  QObject::connect(trajectory_, &QComboBox::activated, this, [this](int index) {
    // Read again because the library may have changed after the combo box was filled: the rebuild
    // that follows such a change is queued. The range check below covers a list that has become
    // shorter.
    const std::vector<JointTrajectoryEntry> now = container_.read(savedTrajectoriesProvider);
    const int chosen = trajectory_->itemData(index).toInt();
    if (chosen < 0 || chosen >= static_cast<int>(now.size())) return;
    const std::string name = now[static_cast<std::size_t>(chosen)].name.toStdString();
    write([chosen, name](ordered_json& params) {
      // Index and name are stored together, so _resolveSelectedTrajectoryIndex can fall back to
      // the name when the index no longer fits.
      params["trajectoryIndex"] = chosen;
      params["trajectoryName"] = name;
    });
  });
  column->addWidget(new _PropertyItem(QStringLiteral("选择轨迹"), trajectory_));
  trajectoryNote_ = note(QString(), QStringLiteral("blocks.trajectory.note"));
  column->addWidget(new _PropertyItem(QStringLiteral("说明"), trajectoryNote_));
  return box;
}

// Copies the block's values into the editors without causing edits. It runs after a rebuild, after
// an update of the same block and after a refused edit. Defaults for missing keys are only
// displayed, not written to the block.
void _BlockProperties::refreshValues() {
  if (!block_) return;
  const ordered_json& params = block_->params();
  switch (block_->type()) {
    case BlockType::moveJoint: {
      const auto all = params.find("allJoints");
      // An empty allJoints object counts as single-joint mode, the same as a missing key.
      const bool linked = all != params.end() && all->is_object() && !all->empty();
      if (linked_ != nullptr) {
        linked_->setVisible(linked);
        if (linked) {
          linked_->setText(QStringLiteral("将同步发送 ") + QString::number(all->size()) +
                           QStringLiteral(" 轴目标；修改单轴参数后切回单轴模式。"));
        }
      }
      if (jointBox_ != nullptr) {
        const QSignalBlocker quiet(jointBox_);
        // A joint number outside 1 to 6 is not found, which gives -1 and leaves the box without a
        // selection.
        jointBox_->setCurrentIndex(jointBox_->findData(static_cast<int>(blockNumberParam(params, "jointId", 1))));
      }
      if (jointTarget_ != nullptr) jointTarget_->setValue(blockNumberParam(params, "position", 0.0));
      break;
    }
    case BlockType::moveToPose:
      if (poseX_ != nullptr) poseX_->setValue(blockNumberParam(params, "x", 0.0));
      if (poseY_ != nullptr) poseY_->setValue(blockNumberParam(params, "y", 0.0));
      // The height defaults to 0.2, while x and y default to 0.
      if (poseZ_ != nullptr) poseZ_->setValue(blockNumberParam(params, "z", 0.2));
      if (planning_ != nullptr) planning_->setCurrent(blockTextParam(params, "planMode", QStringLiteral("joint")) == QStringLiteral("cartesian") ? 1 : 0);
      break;
    case BlockType::gripper: {
      // The gripper, wait and speed editors are used without a null check. That holds because
      // setBlock rebuilds whenever the type changes, so the editors match the block.
      const double position = blockNumberParam(params, "position", 0.5);
      setQuietly(gripper_, stepOf(position, kFine));
      gripperText_->setText(blockPercentText(position));
      break;
    }
    case BlockType::wait: {
      const double seconds = blockNumberParam(params, "seconds", 1.0);
      // A wait of 2.5 s becomes step 250 and reads "2.5s".
      setQuietly(wait_, stepOf(seconds, kSeconds));
      waitText_->setText(platform::toFixed(seconds, 1) + QStringLiteral("s"));
      break;
    }
    case BlockType::setSpeed: {
      const QSignalBlocker quiet(speed_);
      speed_->setCurrentIndex(speed_->findData(blockTextParam(params, "mode", QStringLiteral("normal"))));
      break;
    }
    case BlockType::playTrajectory:
      refreshLibrary();
      break;
    case BlockType::zeroGravity:
    case BlockType::backToZero:
    case BlockType::backToInitial:
      break;
  }
  // Types without live fields return from it at once.
  refreshLive();
}

void _BlockProperties::refreshLibrary() {
  if (!block_ || block_->type() != BlockType::playTrajectory) return;
  const std::vector<JointTrajectoryEntry> library = container_.read(savedTrajectoriesProvider);
  // The library changed shape (emptied, filled, entries added or removed): new editors.
  QString shown;
  for (const JointTrajectoryEntry& entry : library) {
    // Name and point count are what the combo box shows, so a change in either, or in the order,
    // makes the text differ. An entry "a" with 10 points adds "a", a tab, "10" and a line break.
    shown += entry.name + QLatin1Char('\t') + QString::number(entry.points ? entry.points->size() : 0) + QLatin1Char('\n');
  }
  // The first call after a rebuild has nothing to compare with and just stores the text.
  if (libraryShown_ && shown != *libraryShown_) {
    // Later: this may run inside a listener of the library that the rebuild replaces.
    libraryShown_.reset();
    // Tied to this widget, so the queued call is dropped if the panel is destroyed first. With the
    // baseline reset, a repeated notice of the same library before it runs does not queue a second
    // rebuild.
    QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    return;
  }
  libraryShown_ = shown;
  if (trajectory_ == nullptr) return;
  const std::optional<int> selected = _resolveSelectedTrajectoryIndex(block_->params(), library);
  {
    const QSignalBlocker quiet(trajectory_);
    // The combo box was filled in library order, so the library index is also the row.
    trajectory_->setCurrentIndex(selected ? *selected : -1);
  }
  trajectoryNote_->setText(selected ? QStringLiteral("运行时按保存的轨迹点依次回放。") : QStringLiteral("请先选择一条示教轨迹。"));
}

void _BlockProperties::listenLive() {
  live_.clear();
  if (!block_) return;
  // The values passed by the providers are ignored; each change makes the refresh read everything
  // again.
  const auto refresh = [this](const auto&) { refreshLive(); };
  const auto library = [this](const auto&) { refreshLibrary(); };
  switch (block_->type()) {
    case BlockType::moveJoint:
      // Joint states are watched by arm id and by slot, so a change in either one refreshes the
      // fields.
      live_.push_back(container_.listen(jointStatesByArmIdProvider, refresh));
      live_.push_back(container_.listen(jointStatesBySlotProvider, refresh));
      break;
    case BlockType::moveToPose:
      live_.push_back(container_.listen(endEffectorPoseByArmIdProvider, refresh));
      live_.push_back(container_.listen(endEffectorPoseBySlotProvider, refresh));
      break;
    case BlockType::playTrajectory:
      live_.push_back(container_.listen(savedTrajectoriesProvider, library));
      // Saved trajectories do not depend on the connected arm, so the two listeners below are not
      // needed.
      return;
    default:
      return;
  }
  // Another connection or coordinator may mean another session, so the fields are read again even
  // when no new reading arrives.
  live_.push_back(container_.listen(activeArmConnectionProvider, refresh));
  live_.push_back(container_.listen(activeArmCommandCoordinatorProvider, refresh));
}

void _BlockProperties::refreshLive() {
  // refreshValues calls this for each block type, so types without live fields leave before a
  // session is captured.
  if (jointLive_.empty() && poseLive_.empty()) return;
  const platform::ProviderReader read = platform::ProviderReader::reading(container_);
  // Captured anew on each call and not stored, so the readings belong to the arm that is active
  // now. Without a session every field shows "--".
  const std::optional<ActiveControlSession> session = ActiveControlSession::capture(read);
  if (!jointLive_.empty()) {
    const JointStates states = session ? session->jointStates(read) : JointStates{};
    for (int joint = 1; joint <= 6; ++joint) {
      // A joint missing from the readings shows "--" while the others keep their numbers.
      const auto it = states.find(joint);
      const QString text = (it != states.end() ? platform::toFixed(it->second.position, 3) : QStringLiteral("--")) +
                           QStringLiteral(" rad");
      LumaverilLabel* label = jointLive_[static_cast<std::size_t>(joint - 1)];
      // Readings can arrive often, and an equal text at three decimals needs no work on the label.
      if (label->text() != text) label->setText(text);
    }
  }
  if (!poseLive_.empty()) {
    const std::optional<Pose> pose = session ? session->pose(read) : std::nullopt;
    // The zeros only fill the array when there is no pose; the loop then shows "--" and never a
    // false 0.000.
    const double values[3] = {pose ? pose->x : 0.0, pose ? pose->y : 0.0, pose ? pose->z : 0.0};
    for (int axis = 0; axis < 3; ++axis) {
      poseLive_[static_cast<std::size_t>(axis)]->setValue(pose ? platform::toFixed(values[axis], 3) : QStringLiteral("--"));
    }
  }
}

}  // namespace core
