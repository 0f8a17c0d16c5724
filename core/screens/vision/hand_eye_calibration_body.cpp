// The hand-eye page's bodies: its header, the two bodies without a visit (no arm, the end camera
// configured away) and the full body's cards (status, picture and workflow, samples and
// result), built once per body and brought up to date by refreshFull().

#include "core/screens/vision/hand_eye_calibration_screen.h"

#include "core/screens/vision/hand_eye_calibration_parts.h"
#include "core/screens/vision/hand_eye_preview_viewport.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSignalBlocker>

#include <cmath>

namespace core {

namespace {
using Phase = CalibrationUiPhase;
}  // namespace

// Builds lasting widgets once and then redraws what changes. buildFull() keeps member pointers to
// the buttons, drop-downs and slider and leaves empty containers such as runtimeDynamic_ and
// resultDynamic_; refreshFull() takes one copy of the controller's state and derives the
// containers' contents, the selections and the button actions from it, so it needs buildFull() to
// have run. Presses reach the controller through weak pointers, and the steps that take time are
// detached. The header has two forms: with showExit the back button shares the exit button's
// action, otherwise it pops the current route.
QWidget* HandEyeCalibrationScreen::buildHeader(bool showExit) {
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("handeye.header"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  // The handlers and the icon painter hold the page through a QPointer, which turns null when the
  // page is destroyed, so a late call does nothing.
  QPointer<HandEyeCalibrationScreen> self(this);
  std::function<void()> back;
  if (showExit) {
    back = [self] {
      if (self) platform::detach(self->_handleExitCalibration(), QStringLiteral("hand-eye exit"));
    };
  } else {
    back = [self] {
      // Asks first whether there is a route to pop, so on the bottom page the button has no
      // effect.
      if (self && PageNavigator::canPopRoute(self)) PageNavigator::maybePopRoute(self);
    };
  }
  LumaverilDialogButton::IconOptions backOptions;
  backOptions.key = QStringLiteral("handeye.back");
  backOptions.icon = hand_eye::iconPainter(hand_eye::Icon::back);
  backOptions.compact = true;
  backButton_ = LumaverilDialogButton::accentText(QString(), back, backOptions);
  // The button has an icon and no text, so the tooltip is its only wording.
  backButton_->setToolTip(QStringLiteral("返回"));
  row->addWidget(backButton_);
  auto* title = new LumaverilLabel(QStringLiteral("手眼标定"), lumaverilFont(20, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("handeye.title"));
  row->addWidget(title);
  row->addStretch(1);
  if (showExit) {
    LumaverilDialogButton::IconOptions exitOptions;
    exitOptions.key = QStringLiteral("handeye.exit");
    // Runs at paint time and reads exiting_ then, which is why refreshFull() has to call update()
    // on the button when the flag may have changed. A colour with alpha below 255 is used as it
    // comes, so a faded button keeps its faded look; an opaque one is replaced by the theme's
    // danger colour.
    exitOptions.icon = [self](QPainter& p, const QRectF& box, const QColor& color) {
      const QColor danger = self ? lvTokens(self).danger : color;
      if (self && self->exiting_) {
        hand_eye::paintBusy(p, box, color);
      } else {
        hand_eye::paintIcon(p, hand_eye::Icon::clear, box, color.alpha() < 255 ? color : danger);
      }
    };
    exitButton_ = LumaverilDialogButton::accentText(QStringLiteral("退出标定"), back, exitOptions);
    row->addWidget(exitButton_);
  }
  return header;
}

// A fixed message without controls. The stretches of 1 above and 2 below put it about a third of
// the way down instead of in the middle. The widget has no parent yet; the caller has to place it.
QWidget* HandEyeCalibrationScreen::buildDisconnected() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("handeye.disconnected"));
  auto* column = new QVBoxLayout(page);
  column->addStretch(1);
  auto* mark = new hand_eye::IconMark(hand_eye::Icon::cameraOff, 44, LumaverilLabel::muted());
  column->addWidget(mark, 0, Qt::AlignHCenter);
  auto* label = new LumaverilLabel(QStringLiteral("请先连接机械臂后再进入手眼标定"), lumaverilFont(15), LumaverilLabel::secondary());
  label->setObjectName(QStringLiteral("handeye.disconnected.text"));
  label->setAlignment(Qt::AlignHCenter);
  column->addWidget(label, 0, Qt::AlignHCenter);
  column->addStretch(2);
  return page;
}

// Needs target_ to be set, because the serial number is read from it without a check. The text is
// fixed at build time, so a different target needs a newly built body.
QWidget* HandEyeCalibrationScreen::buildCameraDisabled() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("handeye.camera-disabled"));
  auto* outer = new QVBoxLayout(page);
  outer->addStretch(1);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(new LumaverilLabel(QStringLiteral("当前设备未连接相机"), hand_eye::titleFont(), LumaverilLabel::primary()));
  column->addWidget(hand_eye::text(QStringLiteral("当前设备：") + target_->serial, 13, LumaverilLabel::secondary(),
                         QStringLiteral("handeye.camera-disabled.device")));
  column->addWidget(hand_eye::text(QStringLiteral("设备配置：末端相机已设为未连接"), 13, LumaverilLabel::secondary(),
                         QStringLiteral("handeye.camera-disabled.config")));
  column->addWidget(hand_eye::box(QStringLiteral("请在连接页「设备配置」中将末端相机设为「自动检测」或「已连接」。"), LumaverilTone::neutral,
                        QStringLiteral("handeye.camera-disabled.hint")));
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(22, 20, 22, 20);
  auto* card = new LumaverilGlassSurface(content, options);
  card->setFixedWidth(520);
  outer->addWidget(card, 0, Qt::AlignHCenter);
  outer->addStretch(2);
  return page;
}

// Creates the parts that must survive a refresh, such as an open drop-down or a slider being
// dragged, and leaves a container wherever the content depends on the state. Most buttons start
// without an action and get one from refreshFull(); the refresh and restart buttons keep the one
// given here. The result is also stored in scroll_.
QWidget* HandEyeCalibrationScreen::buildFull() {
  QPointer<HandEyeCalibrationScreen> self(this);
  const std::weak_ptr<HandEyeCalibrationController> weak = controller_;
  // Turns a step on the controller into a press handler. The controller is locked at the press,
  // not now, so the widgets do not keep it alive, and a press after it has gone is ignored. The
  // task that the step returns is detached because a button cannot wait for it.
  const auto call = [weak](auto step) {
    return [weak, step] {
      if (const auto controller = weak.lock()) platform::detach(step(*controller), QStringLiteral("hand-eye step"));
    };
  };

  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("handeye.list"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 0, 0, 20);
  list->setSpacing(14);
  scroll_->setWidget(content);

  // 1. Runtime section.
  auto* runtime = new QWidget;
  auto* runtimeColumn = new QVBoxLayout(runtime);
  runtimeColumn->setContentsMargins(0, 0, 0, 0);
  runtimeColumn->setSpacing(10);
  // Stays empty here. Its content is replaced on each refresh, so it is kept apart from the
  // refresh button, which remains the same widget.
  runtimeDynamic_ = new QWidget;
  runtimeColumn->addWidget(runtimeDynamic_);
  auto* refreshRow = new QHBoxLayout;
  refreshRow->setSpacing(10);
  LumaverilDialogButton::IconOptions refreshOptions;
  refreshOptions.key = QStringLiteral("handeye.refresh");
  refreshOptions.icon = hand_eye::iconPainter(hand_eye::Icon::refresh);
  // This handler is final: refreshFull() never withdraws it, so a new check can be requested in
  // any phase, including after an error.
  refreshRow->addWidget(LumaverilDialogButton::outlined(QStringLiteral("重新检查"), call([](HandEyeCalibrationController& c) {
                                                          return c.refresh();
                                                        }),
                                                        refreshOptions));
  refreshRow->addWidget(hand_eye::text(QStringLiteral("停止当前标定并返回"), 12, LumaverilLabel::muted()));
  refreshRow->addStretch(1);
  runtimeColumn->addLayout(refreshRow);
  list->addWidget(hand_eye::section(QStringLiteral("handeye.runtime"), hand_eye::Icon::gauge, QStringLiteral("标定状态"), runtime));

  // 2. Preview workspace and workflow.
  auto* preview = new QWidget;
  auto* previewColumn = new QVBoxLayout(preview);
  previewColumn->setContentsMargins(0, 0, 0, 0);
  previewColumn->setSpacing(10);
  viewport_ = new HandEyePreviewViewport;
  previewColumn->addWidget(viewport_);
  auto* brightnessRow = new QHBoxLayout;
  brightnessRow->setSpacing(10);
  brightnessRow->addWidget(new LumaverilLabel(QStringLiteral("显示亮度"), lumaverilFont(13), LumaverilLabel::secondary()));
  brightnessSlider_ = new LumaverilSlider;
  brightnessSlider_->setObjectName(QStringLiteral("handeye.brightness"));
  brightnessSlider_->setOrientation(Qt::Horizontal);
  brightnessSlider_->setRange(0, 9);  // 0.55 .. 1.0 in steps of 0.05
  brightnessSlider_->setPageStep(1);
  // Maps the integer step back to a brightness: step 3 gives 0.55 + 0.15 = 0.70 and step 9 gives
  // 1.0. The base and the step width must match the inverse formula in refreshFull(), or the
  // handle would jump after being moved.
  connect(brightnessSlider_, &QSlider::valueChanged, this, [self](int step) {
    if (self) self->setPreviewBrightness(0.55 + 0.05 * step);
  });
  brightnessRow->addWidget(brightnessSlider_, 1);
  brightnessValue_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 13).font, LumaverilLabel::primary());
  brightnessValue_->setObjectName(QStringLiteral("handeye.brightness.value"));
  brightnessRow->addWidget(brightnessValue_);
  LumaverilDialogButton::IconOptions resetOptions;
  resetOptions.key = QStringLiteral("handeye.brightness.reset");
  resetOptions.compact = true;
  // Created without an action; refreshFull() adds one while the brightness differs from 1.0.
  brightnessReset_ = LumaverilDialogButton::accentText(QStringLiteral("恢复默认亮度"), nullptr, resetOptions);
  brightnessRow->addWidget(brightnessReset_);
  previewColumn->addLayout(brightnessRow);
  previewColumn->addWidget(hand_eye::text(QStringLiteral("仅调节界面预览亮度，不影响相机曝光与标定结果。"), 12, LumaverilLabel::muted()));
  metricsDynamic_ = new QWidget;
  previewColumn->addWidget(metricsDynamic_);
  auto* previewCard = hand_eye::section(QStringLiteral("handeye.preview-section"), hand_eye::Icon::iris, QStringLiteral("末端画面"), preview);

  auto* workflow = new QWidget;
  auto* workflowColumn = new QVBoxLayout(workflow);
  workflowColumn->setContentsMargins(0, 0, 0, 0);
  workflowColumn->setSpacing(10);
  workflowDynamic_ = new QWidget;
  workflowColumn->addWidget(workflowDynamic_);
  // Adds one captioned row and stores the new box in the member passed as `field`. The helper
  // captures by reference and is used only while buildFull() runs; the connected handler copies
  // what it needs because it lives on.
  const auto dropDown = [&](const QString& key, const QString& label, LumaverilComboBox*& field,
                            std::function<void(HandEyeCalibrationController&, const QString&)> choose) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* name = new LumaverilLabel(label, lumaverilFont(13), LumaverilLabel::secondary());
    name->setMinimumWidth(64);
    row->addWidget(name);
    field = new LumaverilComboBox;
    field->setObjectName(key);
    // Named by its caption also while it holds no choice.
    field->setAccessibleName(label);
    LumaverilComboBox* box = field;
    // QComboBox sends activated() for a choice by the user and not for setCurrentIndex(), so the
    // selections written by refreshFull() do not come back to the controller as new choices.
    connect(field, QOverload<int>::of(&QComboBox::activated), this, [weak, box, choose](int index) {
      const auto controller = weak.lock();
      if (!controller || index < 0) return;
      // Hands on the id stored as item data, not the visible label, so labels can be reworded or
      // repeat without changing what is selected.
      choose(*controller, box->itemData(index).toString());
    });
    row->addWidget(field, 1);
    workflowColumn->addLayout(row);
  };
  // The three choices are plain calls that return nothing to wait for, so they do not go through
  // the detaching helper.
  dropDown(QStringLiteral("handeye.camera"), QStringLiteral("相机"), cameraBox_,
           [](HandEyeCalibrationController& c, const QString& id) { c.selectCamera(id); });
  dropDown(QStringLiteral("handeye.profile"), QStringLiteral("相机参数"), profileBox_,
           [](HandEyeCalibrationController& c, const QString& id) { c.selectProfile(id); });
  dropDown(QStringLiteral("handeye.board"), QStringLiteral("标定板"), boardBox_,
           [](HandEyeCalibrationController& c, const QString& id) { c.selectBoard(id); });
  auto* workflowButtons = new QHBoxLayout;
  workflowButtons->setSpacing(10);
  LumaverilDialogButton::PrimaryOptions startOptions;
  startOptions.key = QStringLiteral("handeye.start");
  // The condition looks at the controller's live phase whenever it is asked, and is false once the
  // controller has gone. The same pattern serves the solve, apply and rollback buttons, each with
  // its own phase.
  startOptions.icon = hand_eye::busyOr(hand_eye::Icon::play, [weak] {
    const auto c = weak.lock();
    return c && c->state().phase == Phase::startingSession;
  });
  startButton_ = LumaverilDialogButton::primary(QStringLiteral("开始标定"), nullptr, startOptions);
  LumaverilDialogButton::IconOptions restartOptions;
  restartOptions.key = QStringLiteral("handeye.restart");
  restartOptions.icon = hand_eye::iconPainter(hand_eye::Icon::refresh);
  // The action is set once; refreshFull() decides whether the button is visible at all.
  restartButton_ = LumaverilDialogButton::outlined(
      QStringLiteral("重新标定"), call([](HandEyeCalibrationController& c) { return c.restartCalibration(); }), restartOptions);
  workflowButtons->addWidget(startButton_);
  workflowButtons->addWidget(restartButton_);
  workflowButtons->addStretch(1);
  workflowColumn->addLayout(workflowButtons);
  auto* workflowCard = hand_eye::section(QStringLiteral("handeye.workflow"), hand_eye::Icon::flow, QStringLiteral("标定流程"), workflow);

  auto* workspace = new QWidget;
  // Kept as a QBoxLayout in a member because its direction can be switched later, which a
  // QVBoxLayout in a local variable would not offer as plainly. It starts stacked.
  workspaceRow_ = new QBoxLayout(QBoxLayout::TopToBottom, workspace);
  workspaceRow_->setContentsMargins(0, 0, 0, 0);
  workspaceRow_->setSpacing(14);
  // Side by side, the stretches 11 and 9 share the width as 55 and 45 percent.
  workspaceRow_->addWidget(previewCard, 11);
  workspaceRow_->addWidget(workflowCard, 9);
  list->addWidget(workspace);

  // 3. Sampling and result.
  auto* sampling = new QWidget;
  resultRow_ = new QBoxLayout(QBoxLayout::TopToBottom, sampling);
  resultRow_->setContentsMargins(0, 0, 0, 0);
  resultRow_->setSpacing(16);
  auto* samplePane = new QWidget;
  auto* sampleColumn = new QVBoxLayout(samplePane);
  sampleColumn->setContentsMargins(0, 0, 0, 0);
  sampleColumn->setSpacing(10);
  sampleColumn->addWidget(new LumaverilLabel(QStringLiteral("采样记录"), lumaverilFont(14, lumaverilEmphasisWeight()),
                                             LumaverilLabel::primary()));
  samplesDynamic_ = new QWidget;
  sampleColumn->addWidget(samplesDynamic_);
  auto* resultButtons = new QWidget;
  // A wrapping layout lets the three buttons move to a further line when the pane is narrow,
  // instead of forcing it wider.
  auto* resultWrap = new LumaverilWrapLayout(resultButtons, 8);
  LumaverilDialogButton::PrimaryOptions solveOptions;
  solveOptions.key = QStringLiteral("handeye.solve");
  solveOptions.icon = hand_eye::busyOr(hand_eye::Icon::calculator, [weak] {
    const auto c = weak.lock();
    return c && c->state().phase == Phase::solving;
  });
  solveButton_ = LumaverilDialogButton::primary(QStringLiteral("计算结果"), nullptr, solveOptions);
  LumaverilDialogButton::IconOptions applyOptions;
  applyOptions.key = QStringLiteral("handeye.apply");
  applyOptions.icon = hand_eye::busyOr(hand_eye::Icon::verified, [weak] {
    const auto c = weak.lock();
    return c && c->state().phase == Phase::applyInProgress;
  });
  applyButton_ = LumaverilDialogButton::outlined(QStringLiteral("应用结果"), nullptr, applyOptions);
  LumaverilDialogButton::IconOptions rollbackOptions;
  rollbackOptions.key = QStringLiteral("handeye.rollback");
  rollbackOptions.icon = hand_eye::busyOr(hand_eye::Icon::history, [weak] {
    const auto c = weak.lock();
    return c && c->state().phase == Phase::rollbackInProgress;
  });
  rollbackButton_ = LumaverilDialogButton::outlined(QStringLiteral("恢复上一次"), nullptr, rollbackOptions);
  resultWrap->addWidget(solveButton_);
  resultWrap->addWidget(applyButton_);
  resultWrap->addWidget(rollbackButton_);
  sampleColumn->addWidget(resultButtons);
  // Takes up the spare height, so the shorter of the two panes keeps its content at the top.
  sampleColumn->addStretch(1);
  auto* resultPane = new QWidget;
  auto* resultColumn = new QVBoxLayout(resultPane);
  resultColumn->setContentsMargins(0, 0, 0, 0);
  resultColumn->setSpacing(10);
  resultColumn->addWidget(new LumaverilLabel(QStringLiteral("标定结果"), lumaverilFont(14, lumaverilEmphasisWeight()),
                                             LumaverilLabel::primary()));
  resultDynamic_ = new QWidget;
  resultColumn->addWidget(resultDynamic_);
  resultColumn->addStretch(1);
  // Equal stretches give both panes half the width once the row is laid out side by side.
  resultRow_->addWidget(samplePane, 1);
  resultRow_->addWidget(resultPane, 1);
  list->addWidget(hand_eye::section(QStringLiteral("handeye.results"), hand_eye::Icon::list, QStringLiteral("采样与结果"), sampling));
  list->addStretch(1);
  return scroll_;
}

// Brings the full body's texts, chips and controls up to date with the view state.
void HandEyeCalibrationScreen::refreshFull() {
  // Both the body on screen and the one the state calls for must be the full one. Between a change
  // of state and the switch of bodies they can differ, and then the member pointers used below do
  // not belong to what should be shown. The container test covers a call before buildFull().
  if (shownBody_ != Body::full || body() != Body::full || !controller_ || runtimeDynamic_ == nullptr) return;
  // A copy, so the whole refresh works on one consistent state even if a call made along the way
  // changes the controller.
  const HandEyeCalibrationViewState s = controller_->state();
  const std::weak_ptr<HandEyeCalibrationController> weak = controller_;
  // Same idea as in buildFull(), but with std::function as its result type, which matches the
  // empty function used below to withdraw an action.
  const auto call = [weak](auto step) -> std::function<void()> {
    return [weak, step] {
      if (const auto controller = weak.lock()) platform::detach(step(*controller), QStringLiteral("hand-eye step"));
    };
  };
  // Without a session both counts read 0, so the texts below need no case of their own for it.
  const std::int64_t accepted = s.session ? s.session->acceptedSamples : 0;
  const std::int64_t rejected = s.session ? s.session->rejectedSamples : 0;
  const QString name = displayName();
  const QString phaseLabel = _phaseLabel(s.phase, s.runtimeStatus);
  const Phase phase = s.phase;
  // One flag governs the drop-downs, the numbered instructions and the hint about absent choices,
  // so these change together.
  const bool prepared = hand_eye::isPrepared(phase);

  // Header.
  if (exitButton_ != nullptr) {
    QPointer<HandEyeCalibrationScreen> self(this);
    const std::function<void()> exit = [self] {
      if (self) platform::detach(self->_handleExitCalibration(), QStringLiteral("hand-eye exit"));
    };
    // While an exit is under way both buttons lose their action, so it cannot be started twice.
    // They get it back on a later refresh if exiting_ has been cleared, for example when the page
    // stays open.
    exitButton_->setOnPressed(exiting_ ? std::function<void()>() : exit);
    backButton_->setOnPressed(exiting_ ? std::function<void()>() : exit);
    // The busy mark depends on exiting_, which the button does not know, so it is repainted
    // explicitly.
    exitButton_->update();
  }

  // Runtime section.
  hand_eye::refill(runtimeDynamic_, [&](QVBoxLayout* layout) {
    // The colour function takes the phase by value because the chip can call it while painting,
    // long after this function and its locals have ended. The session chip shows the sum of both
    // counts: 5 accepted and 2 rejected read as 7 samples.
    layout->addWidget(hand_eye::wrapRow({
        new hand_eye::StatusChip(QStringLiteral("handeye.phase"), phaseLabel, [phase](const LumaverilThemeTokens& t) { return _phaseColor(phase, t); }),
        hand_eye::text(QStringLiteral("设备：") + name, 13, LumaverilLabel::secondary(), QStringLiteral("handeye.device")),
        s.session ? new hand_eye::StatusChip(QStringLiteral("handeye.session"), QStringLiteral("已采样 %1").arg(accepted + rejected),
                                   [](const LumaverilThemeTokens& t) { return t.info; })
                  : new hand_eye::StatusChip(QStringLiteral("handeye.session"), QStringLiteral("会话未开始"),
                                   [](const LumaverilThemeTokens& t) { return t.textMuted; }),
        s.result ? new hand_eye::StatusChip(QStringLiteral("handeye.result-chip"), QStringLiteral("结果已生成"),
                                  [](const LumaverilThemeTokens& t) { return t.success; })
                 : new hand_eye::StatusChip(QStringLiteral("handeye.result-chip"), QStringLiteral("结果未生成"),
                                  [](const LumaverilThemeTokens& t) { return t.textMuted; }),
    }));
    // When the display name is the serial number itself, the serial chip is left out by passing a
    // null entry, so the same text does not appear twice.
    layout->addWidget(hand_eye::wrapRow({
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.device"), QStringLiteral("当前设备"), name, false),
        name != target_->serial ? new hand_eye::MetricChip(QStringLiteral("handeye.metric.serial"), QStringLiteral("序列号"), target_->serial, true)
                                : nullptr,
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.phase"), QStringLiteral("当前状态"), phaseLabel, false),
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.accepted"), QStringLiteral("已采纳"), QString::number(accepted), true),
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.rejected"), QStringLiteral("已拒绝"), QString::number(rejected), true),
    }));
    // The two messages are independent: both can be shown, feedback first, and an absent one takes
    // no space.
    if (s.feedbackMessage) layout->addWidget(hand_eye::box(*s.feedbackMessage, LumaverilTone::neutral, QStringLiteral("handeye.feedback")));
    if (s.errorMessage) layout->addWidget(hand_eye::box(*s.errorMessage, LumaverilTone::danger, QStringLiteral("handeye.error")));
  });

  // Picture.
  refreshPicture();
  // Inverse of the slider's formula. Rounding is needed because the division is not exact: for
  // 0.70 it can come out just below 3, and cutting off the fraction would put the handle on step
  // 2.
  const int step = static_cast<int>(std::lround((previewBrightness_ - 0.55) / 0.05));
  if (brightnessSlider_->value() != step) {
    // Without the blocker, setValue() would send valueChanged and lead back into
    // setPreviewBrightness() from inside a refresh.
    const QSignalBlocker quiet(brightnessSlider_);
    brightnessSlider_->setValue(step);
  }
  const QString percent = QString::number(std::lround(previewBrightness_ * 100)) + QStringLiteral("%");
  brightnessValue_->setText(percent);
  brightnessSlider_->setToolTip(percent);
  QPointer<HandEyeCalibrationScreen> self(this);
  // The tolerance of 0.001 absorbs rounding in the stored brightness, while the nearest step,
  // 0.95, is 0.05 away and does get the action. At full brightness there is nothing to reset, so
  // the function is empty.
  brightnessReset_->setOnPressed(std::abs(previewBrightness_ - 1.0) >= 0.001 ? std::function<void()>([self] {
    if (self) self->setPreviewBrightness(1.0);
  })
                                                                              : std::function<void()>());
  hand_eye::refill(metricsDynamic_, [&](QVBoxLayout* layout) {
    const std::optional<CalibrationPreviewMetrics>& m = s.metrics;
    // A message that comes with the metrics is more specific than the phase, so it wins; the
    // general hint covers both absent metrics and metrics without a message.
    const QString hint = m && m->message ? *m->message : _phaseHint(phase);
    layout->addWidget(new LumaverilLabel(QStringLiteral("画面提示"), lumaverilFont(13), LumaverilLabel::secondary()));
    layout->addWidget(hand_eye::box(hint, LumaverilTone::neutral, QStringLiteral("handeye.preview-hint")));
    // A value that was not measured shows as "--", which keeps it distinct from a measured 0.
    const auto number = [](const std::optional<std::int64_t>& v) { return v ? QString::number(*v) : QStringLiteral("--"); };
    // Every value has a fallback for absent metrics, so the row keeps the same six chips and does
    // not jump as readings come and go. For the board, an unknown detection reads the same as a
    // negative one. The camera mode comes from the page's own member and not from the controller's
    // state.
    layout->addWidget(hand_eye::wrapRow({
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.sharpness"), QStringLiteral("清晰度"), hand_eye::optionalFixed(m ? m->sharpness : std::nullopt, 1), true),
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.exposure"), QStringLiteral("画面亮度"), hand_eye::optionalFixed(m ? m->exposureScore : std::nullopt, 1), true),
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.corners"), QStringLiteral("识别点"), number(m ? m->detectedCorners : std::nullopt), true),
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.pose"), QStringLiteral("姿态同步"),
                       m && m->poseFreshnessMs ? QString::number(*m->poseFreshnessMs) + QStringLiteral(" ms") : QStringLiteral("--"), true),
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.board"), QStringLiteral("标定板"),
                       m && m->boardDetected == true ? QStringLiteral("已识别") : QStringLiteral("未识别"), false),
        new hand_eye::MetricChip(QStringLiteral("handeye.metric.mode"), QStringLiteral("相机模式"), hand_eye::modeText(cameraMode_), false),
    }));
  });

  // Workflow.
  const std::vector<CalibrationProfile> visible = s.visibleProfiles();
  hand_eye::refill(workflowDynamic_, [&](QVBoxLayout* layout) {
    // What to do next in the phase (a visit that "刷新" took up again may already be sampling);
    // a visit that cannot go on says so here too, not that it is still being prepared.
    QString steps = QStringLiteral("正在准备标定环境，完成后即可开始采样。");
    // The phases with a text of their own are tested before `prepared`, so a phase that also
    // counts as prepared still gets its own wording. A phase that matches no branch keeps the text
    // about preparation.
    if (phase == Phase::sessionActive) {
      steps = QStringLiteral("标定进行中：按画面提示移动机械臂采样，已采纳样本后点击「计算结果」。");
    } else if (phase == Phase::solving) {
      steps = QStringLiteral("正在计算标定结果，请稍候。");
    } else if (phase == Phase::resultReady) {
      steps = QStringLiteral("标定结果已生成：确认误差后点击「应用结果」保存。");
    } else if (phase == Phase::applyInProgress) {
      steps = QStringLiteral("正在保存标定结果，请稍候。");
    } else if (phase == Phase::rollbackInProgress) {
      steps = QStringLiteral("正在恢复上一次的标定结果，请稍候。");
    } else if (prepared) {
      steps = QStringLiteral("1. 选择相机、参数与标定板\n2. 点击「开始标定」\n3. 按画面提示采样并计算");
    } else if (phase == Phase::runtimeUnavailable) {
      steps = QStringLiteral("标定服务或设备连接暂不可用，原因见上方提示；恢复后点击「刷新」重试。");
    } else if (phase == Phase::error) {
      steps = QStringLiteral("标定已中断，原因见上方提示；确认后点击「刷新」继续，或退出标定。");
    }
    layout->addWidget(hand_eye::box(steps, LumaverilTone::neutral, QStringLiteral("handeye.steps")));
    layout->addWidget(hand_eye::wrapRow({
        new hand_eye::MetricChip(QStringLiteral("handeye.workflow.session"), QStringLiteral("会话"),
                       s.session ? QStringLiteral("进行中") : QStringLiteral("未开始"), false),
        new hand_eye::MetricChip(QStringLiteral("handeye.workflow.accepted"), QStringLiteral("已采纳"), QString::number(accepted), true),
        new hand_eye::MetricChip(QStringLiteral("handeye.workflow.rejected"), QStringLiteral("已拒绝"), QString::number(rejected), true),
        new hand_eye::MetricChip(QStringLiteral("handeye.workflow.result"), QStringLiteral("结果"),
                       s.result ? QStringLiteral("已生成") : QStringLiteral("未生成"), false),
    }));
    // Names one gap at a time, in the order in which the operator chooses: with a camera but
    // neither profiles nor boards, only the profiles are mentioned. Before the page is prepared,
    // empty lists are no finding yet, so nothing is said.
    if (prepared) {
      std::optional<QString> missing;
      if (s.cameras.empty()) {
        missing = QStringLiteral("当前没有可用相机，请检查后重试。");
      } else if (visible.empty()) {
        missing = QStringLiteral("当前没有可用的相机参数，请稍后重试。");
      } else if (s.boards.empty()) {
        missing = QStringLiteral("当前没有可用的标定板设置，请稍后重试。");
      }
      if (missing) layout->addWidget(hand_eye::box(*missing, LumaverilTone::warning, QStringLiteral("handeye.config-hint")));
    }
  });
  // Brings one drop-down in line with its (label, id) pairs and the selected id, touching as
  // little as possible.
  const auto fillBox = [&](LumaverilComboBox* field, const std::vector<std::pair<QString, QString>>& items,
                           const std::optional<QString>& selected) {
    // Unchanged items stay as they are (an open list is not disturbed).
    bool same = field->count() == static_cast<int>(items.size());
    // Label and id must both match, so a renamed entry also counts as a change. Different lengths
    // make `same` false from the start, which keeps the index within `items`.
    for (int i = 0; same && i < field->count(); ++i) {
      same = field->itemText(i) == items[static_cast<std::size_t>(i)].first &&
             field->itemData(i).toString() == items[static_cast<std::size_t>(i)].second;
    }
    const QSignalBlocker quiet(field);
    // Set before the early return below, because the phase can change while the items stay the
    // same.
    field->setEnabled(prepared && !items.empty());
    if (same) {
      // findData() returns -1 for an id that is not in the list, which leaves the box without a
      // choice, the same as when nothing is selected.
      const int current = selected ? field->findData(*selected) : -1;
      if (field->currentIndex() != current) field->setCurrentIndex(current);
      return;
    }
    field->clear();
    int current = -1;
    for (const auto& [label, id] : items) {
      // The count before the insertion is the index the new item will get: with two items present,
      // a match here gives 2.
      if (selected && id == *selected) current = field->count();
      field->addItem(label, id);
    }
    // Needed even when nothing is selected. QComboBox picks the first item by itself when it is
    // added to an empty box, and setting -1 undoes that, so the box does not show a choice the
    // controller has not made.
    field->setCurrentIndex(current);
    field->setEnabled(prepared && !items.empty());
  };
  std::vector<std::pair<QString, QString>> cameraItems, profileItems, boardItems;
  for (const CalibrationCameraInfo& camera : s.cameras) cameraItems.emplace_back(camera.displayName, camera.cameraId);
  // The position goes into the label, so it is counted over the visible profiles and shifts when
  // that list changes; the id beside it does not depend on it.
  for (std::size_t i = 0; i < visible.size(); ++i) profileItems.emplace_back(_formatProfileLabel(static_cast<int>(i), visible[i]), visible[i].profileId);
  for (std::size_t i = 0; i < s.boards.size(); ++i) boardItems.emplace_back(_formatBoardLabel(static_cast<int>(i), s.boards[i]), s.boards[i].boardId);
  fillBox(cameraBox_, cameraItems, s.selectedCameraId);
  fillBox(profileBox_, profileItems, s.selectedProfileId);
  fillBox(boardBox_, boardItems, s.selectedBoardId);
  // Starting needs the ready phase and all three choices. With a camera and a board but no
  // profile, the button has no action.
  const bool canStart = phase == Phase::runtimeReady && s.selectedCameraId && s.selectedProfileId && s.selectedBoardId;
  startButton_->setOnPressed(canStart ? call([](HandEyeCalibrationController& c) { return c.startSession(); }) : std::function<void()>());
  // Hidden altogether instead of merely inactive when a restart does not apply, so the row
  // normally offers the start button alone.
  restartButton_->setVisible(s.canRestartCalibration());

  // Samples and result.
  hand_eye::refill(samplesDynamic_, [&](QVBoxLayout* layout) {
    // Returns from the fill function only; the rest of the refresh goes on.
    if (s.samples.empty()) {
      layout->addWidget(hand_eye::box(QStringLiteral("暂无采样记录，开始采样后在此显示。"), LumaverilTone::neutral, QStringLiteral("handeye.samples.empty")));
      return;
    }
    // Shows at most the first six entries in the order the state holds them: 10 samples give 6
    // rows and 2 samples give 2. The counters elsewhere come from the session and are not limited
    // by this.
    for (std::size_t i = 0; i < std::min<std::size_t>(6, s.samples.size()); ++i) {
      const CalibrationSampleSummary& sample = s.samples[i];
      auto* row = new QWidget;
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(10);
      // `sample` refers into the local state copy, which is gone when the mark is painted later,
      // so the colour function copies the flag.
      line->addWidget(new hand_eye::IconMark(sample.accepted ? hand_eye::Icon::check : hand_eye::Icon::exclamation, 18,
                                   [accepted = sample.accepted](const LumaverilThemeTokens& t) {
                                     return accepted ? t.success : t.warning;
                                   }));
      auto* texts = new QVBoxLayout;
      texts->setSpacing(2);
      texts->addWidget(new LumaverilLabel(sample.sampleId, lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::primary()));
      // Stated reasons replace the general wording, for accepted samples too, and are joined with
      // " / ". Without reasons the text follows the accepted flag.
      texts->addWidget(hand_eye::text(sample.reasons.isEmpty()
                                ? (sample.accepted ? QStringLiteral("样本已采纳") : QStringLiteral("样本被拒绝"))
                                : sample.reasons.join(QStringLiteral(" / ")),
                            12, LumaverilLabel::secondary()));
      line->addLayout(texts, 1);
      // A sample without a score gets no figure, not a 0 that could be taken for a bad one.
      if (sample.score) {
        line->addWidget(new LumaverilLabel(hand_eye::fixed(*sample.score, 1), lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::primary()));
      }
      LumaverilInsetBoxOptions options;
      options.tone = sample.accepted ? LumaverilTone::success : LumaverilTone::warning;
      auto* entry = new LumaverilInsetBox(row, options);
      entry->setObjectName(QStringLiteral("handeye.sample"));
      layout->addWidget(entry);
    }
  });
  // Needs an active session and at least one accepted sample; with 0 accepted and 4 rejected the
  // button has no action. This is the page's condition for offering the step, and the solver may
  // still ask for more.
  solveButton_->setOnPressed(phase == Phase::sessionActive && accepted >= 1
                                 ? call([](HandEyeCalibrationController& c) { return c.solve(); })
                                 : std::function<void()>());
  // Requires the result itself besides the phase, so there is something to apply when the button
  // is pressed.
  applyButton_->setOnPressed(phase == Phase::resultReady && s.result
                                 ? call([](HandEyeCalibrationController& c) { return c.applyResult(); })
                                 : std::function<void()>());
  // Either condition is enough, so going back stays available in the ready phase as well as
  // whenever a result is held.
  rollbackButton_->setOnPressed(phase == Phase::resultReady || s.result
                                    ? call([](HandEyeCalibrationController& c) { return c.rollbackResult(); })
                                    : std::function<void()>());
  // The busy icons depend on the controller's phase, and a new phase does not repaint a button by
  // itself. Without this, a finished step could go on showing its busy mark.
  for (LumaverilDialogButton* button : {startButton_, solveButton_, applyButton_, rollbackButton_}) button->update();
  hand_eye::refill(resultDynamic_, [&](QVBoxLayout* layout) {
    if (!s.result) {
      layout->addWidget(hand_eye::box(QStringLiteral("完成采样并计算后在此显示。"), LumaverilTone::neutral, QStringLiteral("handeye.result.empty")));
      return;
    }
    const CalibrationResult& r = *s.result;
    auto* lines = new QWidget;
    auto* column = new QVBoxLayout(lines);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // Adds one caption and value to the column. The key becomes the value label's object name, so
    // the figure can be found without its caption.
    const auto info = [&](const QString& key, const QString& label, const QString& value) {
      auto* line = new QHBoxLayout;
      line->addWidget(new LumaverilLabel(label + QStringLiteral("："), lumaverilFont(12), LumaverilLabel::secondary()));
      auto* shown = new LumaverilLabel(value, lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::primary());
      shown->setObjectName(key);
      line->addWidget(shown, 1);
      column->addLayout(line);
    };
    // An absent figure becomes "--" without a unit, so it cannot be read as a perfect error of 0.
    const auto measure = [](const std::optional<double>& v, const char* unit) {
      return v ? hand_eye::fixed(*v, 3) + QLatin1Char(' ') + QLatin1String(unit) : QStringLiteral("--");
    };
    info(QStringLiteral("handeye.result.id"), QStringLiteral("结果编号"), r.resultId);
    info(QStringLiteral("handeye.result.rms"), QStringLiteral("平均误差"), measure(r.reprojectionRmsPx, "px"));
    info(QStringLiteral("handeye.result.position"), QStringLiteral("位置误差"), measure(r.consistencyErrorMm, "mm"));
    info(QStringLiteral("handeye.result.angle"), QStringLiteral("姿态误差"), measure(r.consistencyAngleDeg, "deg"));
    info(QStringLiteral("handeye.result.samples"), QStringLiteral("采样数量"), QString::number(r.sampleCount));
    // The matrix is optional: without one the result still shows its figures, and neither the
    // caption nor the field appears.
    if (r.gripperToCameraMatrix) {
      column->addWidget(new LumaverilLabel(QStringLiteral("标定矩阵"), lumaverilFont(12), LumaverilLabel::secondary()));
      auto* matrix = new QPlainTextEdit(_formatMatrix(*r.gripperToCameraMatrix));
      matrix->setObjectName(QStringLiteral("handeye.result.matrix"));
      matrix->setReadOnly(true);
      // Wrapping would break a long row in two and the columns would no longer line up; a narrow
      // field scrolls sideways instead.
      matrix->setLineWrapMode(QPlainTextEdit::NoWrap);
      matrix->setFont(lumaverilMonoStyle(QColor(), 12).font);
      // Room for four text lines plus 22 pixels for the frame and margins: a line spacing of 15
      // gives 82. The font has to be set before this line, because the height is measured from it.
      matrix->setFixedHeight(QFontMetrics(matrix->font()).lineSpacing() * 4 + 22);
      column->addWidget(matrix);
    }
    LumaverilInsetBoxOptions options;
    auto* result = new LumaverilInsetBox(lines, options);
    result->setObjectName(QStringLiteral("handeye.result"));
    layout->addWidget(result);
  });
}

}  // namespace core
