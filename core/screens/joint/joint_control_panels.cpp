/*
 * Builds the cards of the joint page: mode and safety, motion profile, side bar, all-axes panel,
 * the HUD cards and the screwdriver bar. Each card creates its widgets once, in its constructor,
 * and refresh() then writes the current page model into them. User input travels the other way,
 * through callbacks copied from the page's actions, so a card changes no model value itself.
 * Fitted tools, column count and the list of control modes are read only at construction, so a
 * change in them needs a new card. Many labels start blank and fill at the first refresh().
 */
#include "core/screens/joint/joint_control_panels.h"

#include "core/communication/joint_slider_limits.h"
#include "core/screens/joint/joint_control_widgets.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "platform/text/numbers.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace core {

using platform::toFixed;

// Numbers outside 1 to 6 get the general word for a joint instead of failing.
QString jointName(int joint) {
  switch (joint) {
    case 1: return QStringLiteral("基座");
    case 2: return QStringLiteral("肩部");
    case 3: return QStringLiteral("肘部");
    case 4: return QStringLiteral("腕旋");
    case 5: return QStringLiteral("腕俯");
    case 6: return QStringLiteral("末端");
    default: return QStringLiteral("关节");
  }
}

// Zero counts as positive and gets a plus sign; a negative number brings its own minus. With two
// digits, 0.5 becomes "+0.50" and -1.25 becomes "-1.25".
QString signedTarget(double value, int digits) {
  return (value >= 0 ? QStringLiteral("+") : QString()) + toFixed(value, digits);
}

namespace {

const LumaverilThemeTokens& tokensOf(const QWidget* w) { return lvTokens(w); }

// The label is created without a parent; the layout it is added to gives it one. An empty key
// leaves the object name unset.
LumaverilLabel* label(const QString& text, double size, QFont::Weight weight, LumaverilLabel::ColorRole color,
                      const QString& key = QString()) {
  auto* l = new LumaverilLabel(text, lumaverilFont(size, weight), std::move(color));
  if (!key.isEmpty()) l->setObjectName(key);
  return l;
}

// Only the font of the mono style is used, so the colour passed to it does not matter; the label's
// colour comes from the role.
LumaverilLabel* figure(const QString& text, double size, LumaverilLabel::ColorRole color, const QString& key = QString()) {
  auto* l = new LumaverilLabel(text, lumaverilMonoStyle(QColor(), size).font, std::move(color));
  if (!key.isEmpty()) l->setObjectName(key);
  return l;
}

// A role is a function of the theme tokens, not a fixed colour, so the accent can be looked up
// again under another theme.
LumaverilLabel::ColorRole accentRole() {
  return [](const LumaverilThemeTokens& t) { return t.accent; };
}

// A joint without an entry in the limits table falls back to -3.14 to 3.14, so its slider still
// has a usable range.
std::pair<double, double> limitsOf(int joint) {
  const auto& limits = kJointSliderLimitsRad();
  const auto it = limits.find(joint);
  return it != limits.end() ? it->second : std::pair<double, double>{-3.14, 3.14};
}

// A joint missing from the map reads as 0.0, so the text cannot tell a joint without feedback from
// one at rest.
QString velocityText(const JointStates& joints, int joint) {
  const auto it = joints.find(joint);
  return toFixed(it != joints.end() ? it->second.velocity : 0.0, 1);
}

// Follows the same rule as the velocity for a missing joint. The caller picks the digits: the tile
// shows one decimal, the HUD card two.
QString torqueText(const JointStates& joints, int joint, int digits) {
  const auto it = joints.find(joint);
  return toFixed(it != joints.end() ? it->second.torque : 0.0, digits);
}

// A vertical layout without margins on `widget`.
QVBoxLayout* columnOn(QWidget* widget, int spacing) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// The slider of joint `joint`, wired to the page's drag operations.
JointValueSlider* jointSlider(int joint, bool fromHud, const JointPageActions& actions) {
  // The range is fixed here from the joint's limits; later refreshes move only the value.
  const auto [min, max] = limitsOf(joint);
  // Each callback holds its own copy of the actions, because the slider outlives the reference
  // passed in, and tests its function first, because calling an empty std::function throws.
  // Whether the drag began in the HUD is passed on only at the start of the drag.
  auto* slider = new JointValueSlider(QStringLiteral("joint.axis.%1.slider").arg(joint), min, max, 0.0,
                                      {[a = actions, joint, fromHud] {
                                         if (a.jointDragStart) a.jointDragStart(joint, fromHud);
                                       },
                                       [a = actions, joint](double v) {
                                         if (a.jointChanged) a.jointChanged(joint, v);
                                       },
                                       [a = actions] {
                                         if (a.jointDragEnd) a.jointDragEnd();
                                       }});
  slider->setLabel(QStringLiteral("J%1").arg(joint));
  return slider;
}

// A tile of the all-axes panel: an inset box, tinted and outlined in the accent when focused.
class TileFrame : public QWidget {
 public:
  TileFrame() { lumaverilRepaintOnThemeChange(this); }
  bool highlighted() const { return highlighted_; }

 protected:
  // Repaints on every call, even when the flag is unchanged, so each refresh of a tile also
  // redraws its frame.
  void setHighlighted(bool on) {
    highlighted_ = on;
    update();
  }
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(highlighted_ ? lumaverilWithAlpha(t.accent, 0.7) : t.border, 1));
    p.setBrush(highlighted_ ? lumaverilWithAlpha(t.accent, 0.10) : t.inset);
    // The half-pixel inset puts the centre of the one-pixel outline in the middle of a pixel row,
    // which keeps the line sharp and inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), t.radiusMedium, t.radiusMedium);
  }

 private:
  bool highlighted_ = false;
};

// Lays the widgets out from left to right and takes them as children. A null entry stands for a
// stretch, so {title, nullptr, value} pushes the value to the right edge. stretchAfter puts a
// stretch behind one named child instead.
QWidget* row(std::initializer_list<QWidget*> widgets, int spacing = 8, QWidget* stretchAfter = nullptr) {
  auto* w = new QWidget;
  auto* layout = new QHBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* child : widgets) {
    if (child == nullptr) {
      layout->addStretch(1);
      continue;
    }
    layout->addWidget(child);
    if (child == stretchAfter) layout->addStretch(1);
  }
  return w;
}

// A row of the side bar: a label and a value, highlighted with an accent bar when focused; the
// highlight fades in and out over 160 ms.
class SideBarRow : public QAbstractButton {
 public:
  SideBarRow(const QString& key, const QString& title, QWidget* parent = nullptr) : QAbstractButton(parent) {
    setObjectName(key);
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // Tab can reach the row, but a mouse click does not move the keyboard focus to it.
    setFocusPolicy(Qt::TabFocus);
    fade_ = new QVariantAnimation(this);
    fade_->setDuration(160);
    // The animation drives level_, from 0 for no highlight to 1 for a full one, and painting reads
    // only that number for the tint and the bar.
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      level_ = v.toDouble();
      update();
    });
    lumaverilRepaintOnThemeChange(this);
  }
  void setValueText(const QString& value) {
    // Refreshes often bring the same text, and returning here spares the repaint.
    if (value_ == value) return;
    value_ = value;
    setAccessibleDescription(value);  // the painted value, for assistive technology
    update();
  }
  QString valueText() const { return value_; }
  void setHighlighted(bool on) {
    // Needed because every refresh calls this: without the test, the running fade would start over
    // each time.
    if (highlighted_ == on) return;
    highlighted_ = on;
    fade_->stop();
    // The fade starts from the level now on screen, so a reversal does not jump. A row switched
    // off while at 0.6 fades from 0.6 to 0.
    fade_->setStartValue(level_);
    fade_->setEndValue(on ? 1.0 : 0.0);
    fade_->start();
  }
  bool highlighted() const { return highlighted_; }
  QSize sizeHint() const override { return QSize(160, 40); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = tokensOf(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0, 2, 0, -2);
    // A row at level 0 has neither tint nor bar and skips both.
    if (level_ > 0) {
      p.setPen(Qt::NoPen);
      // The tint reaches 14 percent opacity at full highlight and 7 percent halfway, while the bar
      // below goes all the way to opaque.
      p.setBrush(lumaverilWithAlpha(t.accent, 0.14 * level_));
      p.drawRoundedRect(box, t.radiusSmall, t.radiusSmall);
      p.setBrush(lumaverilWithAlpha(t.accent, level_));
      // The bar is 3 wide and stops 7 short of the box at top and bottom: a row 40 high has a box
      // of 36, which leaves a bar of 22.
      p.drawRoundedRect(QRectF(box.left() + 2, box.top() + 7, 3, box.height() - 14), 1.5, 1.5);
    }
    // Text colour and weight follow the target state at once; only the tint and the bar fade.
    p.setPen(highlighted_ ? t.textPrimary : t.textSecondary);
    p.setFont(lumaverilFont(14, highlighted_ ? QFont::DemiBold : QFont::Medium));
    p.drawText(box.adjusted(14, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
    p.setPen(highlighted_ ? t.accent : t.textPrimary);
    p.setFont(lumaverilMonoStyle(QColor(), 14).font);
    p.drawText(box.adjusted(0, 0, -12, 0), Qt::AlignVCenter | Qt::AlignRight, value_);
  }

 private:
  QString value_;
  bool highlighted_ = false;
  double level_ = 0;
  QVariantAnimation* fade_;
};

// The line's colour is looked up at paint time, so a repaint after a theme change is enough to
// update it.
class DividerLine : public QWidget {
 public:
  DividerLine() {
    setFixedHeight(1);
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), lvTokens(this).border);
  }
};

QWidget* divider() { return new DividerLine; }

// ---- Compact screwdriver bar content -----------------------------------------------------------

class ScrewdriverControls : public QWidget {
 public:
  // Used by the tool tile, the tool HUD and the screwdriver bar. The callbacks go straight from
  // the actions into the slider and buttons, and refresh() must run before the speed text shows
  // anything.
  explicit ScrewdriverControls(const JointPageActions& actions) {
    auto* layout = columnOn(this, 8);
    speed_ = figure(QString(), 13.5, accentRole(), QStringLiteral("joint.screwdriver.speed-text"));
    layout->addWidget(row({label(QStringLiteral("末端速度控制"), 14, QFont::DemiBold, LumaverilLabel::primary()), nullptr,
                           speed_}));
    // The limits 0.1 to 6.0 and the value 2.0 last only until the first refresh, which sets the
    // range from the model. The null entries mean that the start and end of a drag are not
    // reported, only the changes.
    slider_ = new JointValueSlider(QStringLiteral("joint.screwdriver.speed"), 0.1, 6.0, 2.0,
                                   {nullptr, actions.screwdriverSpeedChanged, nullptr}, nullptr, 10);
    slider_->setLabel(QStringLiteral("末端速度控制"));
    layout->addWidget(slider_);
    reverse_ = new JointPageButton(QStringLiteral("joint.screwdriver.reverse"), QStringLiteral("反转"), JointGlyph::none,
                                   JointPageButton::Style::tonal, actions.screwdriverReverse);
    stop_ = new JointPageButton(QStringLiteral("joint.screwdriver.stop"), QStringLiteral("停止"), JointGlyph::none,
                                JointPageButton::Style::danger, actions.screwdriverStop);
    forward_ = new JointPageButton(QStringLiteral("joint.screwdriver.forward"), QStringLiteral("正转"), JointGlyph::none,
                                   JointPageButton::Style::primary, actions.screwdriverForward);
    auto* buttons = row({reverse_, stop_, forward_}, 8);
    // All three buttons may grow sideways, so together they fill the row.
    for (QWidget* b : {static_cast<QWidget*>(reverse_), static_cast<QWidget*>(stop_), static_cast<QWidget*>(forward_)}) {
      b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    layout->addWidget(buttons);
  }
  void refresh(const JointPageModel& m) {
    // The text shows the model's speed, while the slider below takes a separate slider speed, so
    // the two can differ.
    speed_->setText(toFixed(m.screwdriverSpeed, 1) + QStringLiteral(" rad/s"));
    // Keeps the upper limit from falling below the lower one, which std::clamp does not allow. A
    // maximum velocity of 0 gives the range 0.1 to 0.1 and the value 0.1.
    const double max = std::max(0.1, m.screwdriverMaxVelocity);
    slider_->setRange(0.1, max);
    slider_->setValue(std::clamp(m.screwdriverSliderSpeed, 0.1, max));
    // The casts give the list a single element type, since the inner slider and the buttons are
    // different classes.
    for (QWidget* w : {static_cast<QWidget*>(slider_->slider()), static_cast<QWidget*>(reverse_),
                       static_cast<QWidget*>(stop_), static_cast<QWidget*>(forward_)}) {
      w->setEnabled(m.controlsUnlocked);
    }
  }

 private:
  LumaverilLabel* speed_;
  JointValueSlider* slider_;
  JointPageButton* reverse_;
  JointPageButton* stop_;
  JointPageButton* forward_;
};

// ---- Gripper controls (tool HUD and tool tile) --------------------------------------------------

class GripperControls : public QWidget {
 public:
  // The head row takes ownership of the trailing widget and puts it to the right of the opening
  // figure; null means there is none. With endLabels set, the words for closed and open stand
  // under the two ends of the slider.
  GripperControls(const QString& title, bool endLabels, const JointPageActions& actions, QWidget* trailing) {
    auto* layout = columnOn(this, 6);
    opening_ = figure(QString(), 15, accentRole(), QStringLiteral("joint.gripper.opening"));
    auto* head = row({label(title, 14, QFont::DemiBold, LumaverilLabel::primary()), nullptr, opening_});
    if (trailing != nullptr) head->layout()->addWidget(trailing);
    layout->addWidget(head);
    slider_ = new JointValueSlider(QStringLiteral("joint.gripper.slider"), 0.0, 1.0, 0.5,
                                   {nullptr, actions.gripperChanged, nullptr});
    slider_->setLabel(title);
    layout->addWidget(slider_);
    if (endLabels) {
      layout->addWidget(row({label(QStringLiteral("闭合"), 12, QFont::Normal, LumaverilLabel::muted()), nullptr,
                             label(QStringLiteral("张开"), 12, QFont::Normal, LumaverilLabel::muted())}));
    }
  }
  void refresh(const JointPageModel& m) {
    // Despite its name the model value is a fraction from 0 to 1, matching the slider's range:
    // 0.456 is shown as 46%.
    opening_->setText(QString::number(std::lround(m.gripperPercent * 100)) + QStringLiteral("%"));
    slider_->setValue(m.gripperPercent);
    slider_->slider()->setEnabled(m.normalInput());
  }

 private:
  LumaverilLabel* opening_;
  JointValueSlider* slider_;
};

// ---- Mode and safety ---------------------------------------------------------------------------

class ModeSafetyCard : public JointPanel {
 public:
  // The card keeps a copy of the actions because refresh() builds the mode segments anew each
  // time, callbacks included.
  explicit ModeSafetyCard(const JointPageActions& actions)
      : JointPanel(QStringLiteral("joint.mode-safety")), actions_(actions) {
    auto* content = new QWidget;
    auto* layout = columnOn(content, 10);
    warning_ = label(QStringLiteral("请扶稳机械臂"), 12, QFont::DemiBold, accentRole(),
                     QStringLiteral("joint.mode-safety.warning"));
    // The warning sits in the section title as its trailing widget; refresh() shows it only in
    // zero gravity.
    title_ = new LumaverilSectionLabel(QStringLiteral("模式与安全"), warning_);
    layout->addWidget(title_);
    main_ = new JointPageButton(QStringLiteral("joint.enable-release"), QStringLiteral("使能"), JointGlyph::power,
                                JointPageButton::Style::primary, actions.enableOrRelease);
    main_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(main_);
    hint_ = new LumaverilParagraph(QString(), lumaverilFont(12), LumaverilLabel::muted(), 1.4);
    hint_->setObjectName(QStringLiteral("joint.enable-hint"));
    layout->addWidget(hint_);
    // These segments stand in until the first refresh replaces them. The impedance segment is
    // disabled and has no callback, both here and in refresh().
    modes_ = new JointSegmentRow(QStringLiteral("joint.mode"),
                                 {{QStringLiteral("normal"), QStringLiteral("正常"), true, false, false, actions.normalMode},
                                  {QStringLiteral("gravity"), QStringLiteral("零重力"), true, false, true, actions.zeroGravity},
                                  {QStringLiteral("impedance"), QStringLiteral("阻抗"), false, false, false, nullptr}});
    layout->addWidget(modes_);
    pause_ = new JointPageButton(QStringLiteral("joint.pause"), QStringLiteral("暂停发送"), JointGlyph::pause,
                                 JointPageButton::Style::tonal, actions.togglePause);
    zero_ = new JointPageButton(QStringLiteral("joint.zero"), QStringLiteral("零位"), JointGlyph::none,
                                JointPageButton::Style::tonal, actions.zeroPose);
    initial_ = new JointPageButton(QStringLiteral("joint.initial"), QStringLiteral("初始"), JointGlyph::none,
                                   JointPageButton::Style::tonal, actions.initialPose);
    pause_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(pause_);
    auto* poses = row({zero_, initial_}, 8);
    zero_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    initial_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(poses);
    setChild(content);
  }

  void refresh(const JointPageModel& m) override {
    warning_->setVisible(m.zeroGravity);
    // An empty value removes the accent border again once zero gravity ends.
    setBorderColor(m.zeroGravity ? std::optional<QColor>(lvTokens(this).accent) : std::nullopt);
    // paintSurface() reads this flag, so the update() that follows is what makes the tint appear
    // or vanish.
    tinted_ = m.zeroGravity;
    update();
    // The main button: release an active arm, else enable.
    main_->setText(m.armActive ? QStringLiteral("释放") : m.transitionBusy ? QStringLiteral("使能中…")
                                                                            : QStringLiteral("使能"));
    // The button's text changes with the state, so the name given to assistive technology has to
    // follow it.
    main_->setAccessibleName(main_->text());
    main_->setStyle(m.armActive ? JointPageButton::Style::danger : JointPageButton::Style::primary);
    // While the arm's stop-and-disable waits for its confirmation nothing here can reach it.
    main_->setEnabled(!m.releasing && !m.stopDisablePending && (m.armActive || (!m.transitionBusy && m.canEnable)));
    // The hint stays while the arm is not enabled, and also for an enabled arm whose
    // stop-and-disable is still unconfirmed.
    hint_->setVisible(!m.armEnabled || m.stopDisablePending);
    // The first matching case wins: a pending stop-and-disable hides the other two messages. An
    // arm that is active but not enabled gets the text offering normal mode or release; the
    // request to enable is left for an inactive arm.
    hint_->setText(m.stopDisablePending ? QStringLiteral("停止和失能尚未得到确认，确认前不能操作机械臂")
                   : m.armActive        ? QStringLiteral("设备仍处于使能状态，点击正常或释放")
                                        : QStringLiteral("请先点击使能，其他控制随后解锁"));
    // Normal mode depends on canAct and canEnable, not on the unlocked controls, so it can be
    // offered while zero gravity is locked. It shows as selected only for an enabled arm outside
    // zero gravity.
    auto segments = std::vector<JointSegmentRow::Segment>{
        {QStringLiteral("normal"), QStringLiteral("正常"), m.canAct && m.canEnable, m.armEnabled && !m.zeroGravity,
         false, actions_.normalMode},
        {QStringLiteral("gravity"), QStringLiteral("零重力"), m.controlsUnlocked, m.zeroGravity, true,
         actions_.zeroGravity},
        {QStringLiteral("impedance"), QStringLiteral("阻抗"), false, false, false, nullptr}};
    modes_->setSegments(std::move(segments));
    pause_->setText(m.sendingEnabled ? QStringLiteral("暂停发送") : QStringLiteral("继续发送"));
    pause_->setAccessibleName(pause_->text());
    // The glyph shows what a press would do: pause while sending runs, play while it is held. The
    // danger style marks the held state.
    pause_->setGlyph(m.sendingEnabled ? JointGlyph::pause : JointGlyph::play);
    pause_->setStyle(m.sendingEnabled ? JointPageButton::Style::tonal : JointPageButton::Style::danger);
    // Pausing needs only an enabled arm, whereas the two pose buttons below need the controls
    // unlocked.
    pause_->setEnabled(m.armEnabled);
    zero_->setEnabled(m.controlsUnlocked);
    // The initial pose has one condition more than the zero pose: the model must report that it is
    // available.
    initial_->setEnabled(m.controlsUnlocked && m.initialAvailable);
  }

 protected:
  void paintSurface(QPainter& p) override {
    // The base class paints first; the tint would otherwise end up under the card's own surface.
    JointPanel::paintSurface(p);
    if (!tinted_) return;
    // The painter belongs to the caller, so its pen, brush and hints are put back after the tint.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(lumaverilWithAlpha(lvTokens(this).accent, 0.08));
    // One pixel in from the edge, so the tint leaves the card's border clear.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), effectiveRadius(), effectiveRadius());
    p.restore();
  }

 private:
  JointPageActions actions_;
  LumaverilLabel* warning_;
  LumaverilSectionLabel* title_;
  JointPageButton* main_;
  LumaverilParagraph* hint_;
  JointSegmentRow* modes_;
  JointPageButton* pause_;
  JointPageButton* zero_;
  JointPageButton* initial_;
  bool tinted_ = false;
};

// ---- Motion profile ----------------------------------------------------------------------------

class MotionProfileCard : public JointPanel {
 public:
  MotionProfileCard(const JointPageModel& model, const JointPageActions& actions)
      : JointPanel(QStringLiteral("joint.motion-profile")), actions_(actions) {
    auto* content = new QWidget;
    auto* layout = columnOn(content, 10);
    layout->addWidget(new LumaverilSectionLabel(QStringLiteral("机械臂控制模式")));
    // Must be filled before the segment row is built, because controlSegments() walks this list
    // and would return nothing. A V3 arm offers the dynamic mode alone; other arms offer dynamic
    // and precise.
    modes_ = model.armModelV3 ? std::vector<ArmControlMode>{ArmControlMode::dynamic}
                              : std::vector<ArmControlMode>{ArmControlMode::dynamic, ArmControlMode::precise};
    controlModes_ = new JointSegmentRow(QStringLiteral("joint.input-mode"), controlSegments(model));
    layout->addWidget(controlModes_);
    layout->addWidget(label(QStringLiteral("速度"), 12, QFont::Medium, LumaverilLabel::muted()));
    speeds_ = new JointSegmentRow(QStringLiteral("joint.speed"), speedSegments(model));
    layout->addWidget(speeds_);
    setChild(content);
  }
  void refresh(const JointPageModel& m) override {
    controlModes_->setSegments(controlSegments(m));
    speeds_->setSegments(speedSegments(m));
  }

 private:
  // Builds the whole row anew from the model. The modes can be chosen only while sending is on and
  // zero gravity is off; the current mode stays marked even when the row is disabled.
  std::vector<JointSegmentRow::Segment> controlSegments(const JointPageModel& m) const {
    std::vector<JointSegmentRow::Segment> out;
    const bool enabled = m.sendingEnabled && !m.zeroGravity;
    for (ArmControlMode mode : modes_) {
      const bool dynamic = mode == ArmControlMode::dynamic;
      // The callback captures a copy of the function and the mode, not the card, so it does not
      // depend on the card's lifetime.
      auto set = actions_.setControlMode;
      out.push_back({core::name(mode), dynamic ? QStringLiteral("动态模式") : QStringLiteral("精准模式"), enabled,
                     m.controlMode == mode, false, [set, mode] {
                       if (set) set(mode);
                     }});
    }
    return out;
  }
  // Speed choices depend on canAct alone, so they can stay open while the control modes above are
  // disabled by a pause or by zero gravity.
  std::vector<JointSegmentRow::Segment> speedSegments(const JointPageModel& m) const {
    std::vector<JointSegmentRow::Segment> out;
    const std::pair<const char*, const char*> modes[] = {{"safe", "安全"}, {"normal", "普通"}, {"sport", "运动"}};
    for (const auto& [mode, text] : modes) {
      const QString value = QString::fromLatin1(mode);
      auto set = actions_.setSpeedMode;
      // The key doubles as the value sent to the action and compared with the model, so "safe",
      // "normal" and "sport" must match the model's spelling exactly.
      out.push_back({value, QString::fromUtf8(text), m.canAct, m.speedMode == value,
                     value == QStringLiteral("sport"), [set, value] {
                       if (set) set(value);
                     }});
    }
    return out;
  }

  JointPageActions actions_;
  std::vector<ArmControlMode> modes_;
  JointSegmentRow* controlModes_;
  JointSegmentRow* speeds_;
};

// ---- Side bar ----------------------------------------------------------------------------------

class JointSideBar : public JointPanel {
 public:
  // The tool rows are created from the model passed here. refresh() updates only rows that exist
  // and adds none for a tool fitted later.
  JointSideBar(const JointPageModel& model, const JointPageActions& actions) : JointPanel(QStringLiteral("joint.side-bar")) {
    auto* content = new QWidget;
    auto* layout = columnOn(content, 2);
    auto* expand = new JointPageButton(QStringLiteral("joint.expand-all"), QString(), JointGlyph::expand,
                                       JointPageButton::Style::icon, [set = actions.setAllAxesExpanded] {
                                         if (set) set(true);
                                       });
    expand->setToolTip(QStringLiteral("展开全部关节滑块"));
    expand->setAccessibleName(QStringLiteral("展开全部关节滑块"));
    layout->addWidget(new LumaverilSectionLabel(QStringLiteral("关节控制"), expand, true));
    layout->addSpacing(6);
    for (int joint = 1; joint <= 6; ++joint) {
      auto* r = new SideBarRow(QStringLiteral("joint.axis.%1.card").arg(joint), QStringLiteral("J%1").arg(joint));
      // The row is also the connection's context, so the connection ends with it. The lambda holds
      // its own copy of the select function.
      QObject::connect(r, &QAbstractButton::clicked, r, [select = actions.selectJoint, joint] {
        if (select) select(joint);
      });
      layout->addWidget(r);
      // Joints count from 1 and the array from 0, so J1 is at index 0 and J6 at index 5. refresh()
      // relies on all six being filled here.
      joints_[static_cast<std::size_t>(joint - 1)] = r;
    }
    if (model.gripperFitted || model.screwdriverFitted) {
      layout->addSpacing(6);
      layout->addWidget(divider());
      layout->addSpacing(6);
      layout->addWidget(label(QStringLiteral("末端工具"), 12, QFont::DemiBold, LumaverilLabel::muted()));
      // Selection 0 means the end tool. Both tool rows send it, so with both tools fitted they are
      // highlighted together.
      const auto tool = [select = actions.selectJoint] {
        if (select) select(0);
      };
      if (model.gripperFitted) {
        gripper_ = new SideBarRow(QStringLiteral("joint.tool.gripper"), QStringLiteral("夹爪"));
        QObject::connect(gripper_, &QAbstractButton::clicked, gripper_, tool);
        layout->addWidget(gripper_);
      }
      if (model.screwdriverFitted) {
        screwdriver_ = new SideBarRow(QStringLiteral("joint.tool.screwdriver"), QStringLiteral("螺丝刀"));
        QObject::connect(screwdriver_, &QAbstractButton::clicked, screwdriver_, tool);
        layout->addWidget(screwdriver_);
      }
    }
    layout->addStretch(1);
    setChild(content);
  }
  void refresh(const JointPageModel& m) override {
    for (int joint = 1; joint <= 6; ++joint) {
      SideBarRow* r = joints_[static_cast<std::size_t>(joint - 1)];
      // The side bar shows the target, not the measured position, with a sign and two decimals:
      // 0.5 reads "+0.50".
      r->setValueText(signedTarget(m.targets[static_cast<std::size_t>(joint - 1)], 2));
      r->setHighlighted(m.focus == joint);
    }
    if (gripper_ != nullptr) {
      gripper_->setValueText(QString::number(std::lround(m.gripperPercent * 100)) + QStringLiteral("%"));
      gripper_->setHighlighted(m.focus == 0);
    }
    if (screwdriver_ != nullptr) {
      screwdriver_->setValueText(toFixed(m.screwdriverSpeed, 1));
      screwdriver_->setHighlighted(m.focus == 0);
    }
  }

 private:
  std::array<SideBarRow*, 6> joints_{};
  SideBarRow* gripper_ = nullptr;
  SideBarRow* screwdriver_ = nullptr;
};

// ---- All-axes panel ----------------------------------------------------------------------------

class JointTile : public TileFrame {
 public:
  // One joint's tile: target at the top right, velocity and torque below, then the slider. Its
  // slider reports drags as coming from outside the HUD.
  JointTile(int joint, const JointPageActions& actions) : joint_(joint) {
    setObjectName(QStringLiteral("joint.axis.%1.tile").arg(joint));
    setFixedHeight(108);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 8);
    layout->setSpacing(4);
    value_ = figure(QString(), 15, LumaverilLabel::primary(), QStringLiteral("joint.axis.%1.value").arg(joint));
    layout->addWidget(row({label(QStringLiteral("J%1").arg(joint), 14, QFont::DemiBold, LumaverilLabel::primary()),
                           nullptr, value_}));
    feedback_ = figure(QString(), 12, LumaverilLabel::muted(), QStringLiteral("joint.axis.%1.feedback").arg(joint));
    layout->addWidget(feedback_);
    slider_ = jointSlider(joint, false, actions);
    layout->addWidget(slider_);
  }
  void refresh(const JointPageModel& m) {
    const double target = m.targets[static_cast<std::size_t>(joint_ - 1)];
    // The tile rounds to one decimal while the slider gets the full target, so 0.26 reads "0.3
    // rad" with the handle still at 0.26.
    value_->setText(toFixed(target, 1) + QStringLiteral(" rad"));
    feedback_->setText(velocityText(m.joints, joint_) + QStringLiteral(" rad/s · ") + torqueText(m.joints, joint_, 1) +
                       QStringLiteral(" N·m"));
    slider_->setValue(target);
    // The inner slider is what gets disabled; the labels keep showing live values.
    slider_->slider()->setEnabled(m.normalInput());
    setHighlighted(m.focus == joint_);
  }

 private:
  int joint_;
  LumaverilLabel* value_;
  LumaverilLabel* feedback_;
  JointValueSlider* slider_;
};

// Holds one tool only: with both fitted the gripper wins. The else branch does not test for a
// screwdriver, so the tile must be built only when a tool is fitted, as AllAxesPanel does.
class ToolTile : public TileFrame {
 public:
  ToolTile(const JointPageModel& model, const JointPageActions& actions) {
    setObjectName(QStringLiteral("joint.tool.tile"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 8);
    if (model.gripperFitted) {
      // Matches the joint tiles' height so the grid row stays even; the screwdriver form has more
      // rows and keeps its natural height.
      setFixedHeight(108);
      gripper_ = new GripperControls(QStringLiteral("夹爪"), false, actions, nullptr);
      layout->addWidget(gripper_);
    } else {
      screwdriver_ = new ScrewdriverControls(actions);
      layout->addWidget(screwdriver_);
    }
  }
  void refresh(const JointPageModel& m) {
    if (gripper_ != nullptr) gripper_->refresh(m);
    if (screwdriver_ != nullptr) screwdriver_->refresh(m);
    setHighlighted(m.focus == 0);
  }

 private:
  GripperControls* gripper_ = nullptr;
  ScrewdriverControls* screwdriver_ = nullptr;
};

class AllAxesPanel : public JointPanel {
 public:
  AllAxesPanel(const JointPageModel& model, const JointPageActions& actions, QWidget* customCard)
      : JointPanel(QStringLiteral("joint.all-axes")) {
    auto* content = new QWidget;
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(10);
    QWidget* collapse = nullptr;
    // With a custom end effector there is no collapse button, and the section label receives null.
    if (!model.customEndEffector) {
      auto* button = new JointPageButton(QStringLiteral("joint.collapse-all"), QString(), JointGlyph::collapse,
                                         JointPageButton::Style::icon, [set = actions.setAllAxesExpanded] {
                                           if (set) set(false);
                                         });
      button->setToolTip(QStringLiteral("收起为侧边索引条"));
      button->setAccessibleName(QStringLiteral("收起为侧边索引条"));
      collapse = button;
    }
    outer->addWidget(new LumaverilSectionLabel(QStringLiteral("关节控制"), collapse, true));
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("joint.all-axes.scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width, so the tiles fill the panel and only vertical
    // scrolling is needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The viewport, the scroll area and the body must all leave their background unfilled, or they
    // would cover the card's surface.
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(8);
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    // Two columns on a desktop, otherwise one.
    const int columns = model.desktop ? 2 : 1;
    int index = 0;
    for (int joint = 1; joint <= 6; ++joint, ++index) {
      auto* tile = new JointTile(joint, actions);
      tiles_[static_cast<std::size_t>(joint - 1)] = tile;
      // Fills the grid row by row: with two columns J4 has index 3 and lands in row 1, column 1.
      grid->addWidget(tile, index / columns, index % columns);
    }
    if (!model.customEndEffector && (model.gripperFitted || model.screwdriverFitted)) {
      tool_ = new ToolTile(model, actions);
      // The index is 6 after the loop, so the tool tile follows J6: row 3, column 0 with two
      // columns, or row 6 with one.
      grid->addWidget(tool_, index / columns, index % columns);
    }
    bodyLayout->addLayout(grid);
    // The custom card goes under the grid across the full width, and the body becomes its parent.
    if (customCard != nullptr) bodyLayout->addWidget(customCard);
    bodyLayout->addStretch(1);
    scroll->setWidget(body);
    // QScrollArea::setWidget() switches the background fill on, so it has to be switched off again
    // after that call.
    body->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
    setChild(content);
  }
  void refresh(const JointPageModel& m) override {
    for (JointTile* tile : tiles_) tile->refresh(m);
    if (tool_ != nullptr) tool_->refresh(m);
  }

 private:
  std::array<JointTile*, 6> tiles_{};
  ToolTile* tool_ = nullptr;
};

// ---- HUD cards ---------------------------------------------------------------------------------

JointPageButton* dismissButton(const QString& key, const JointPageActions& actions) {
  // Closing a HUD card means selecting nothing: the button sends an empty selection and leaves it
  // to the page to remove the card.
  auto* button = new JointPageButton(key, QString(), JointGlyph::close, JointPageButton::Style::icon,
                                     [select = actions.selectJoint] {
                                       if (select) select(std::nullopt);
                                     });
  button->setAccessibleName(QStringLiteral("关闭"));
  return button;
}

// The HUD card for one joint. The joint number is fixed at construction, so focusing another joint
// needs another card.
class JointHudCard : public JointPanel {
 public:
  JointHudCard(int joint, bool stepperBelow, const JointPageActions& actions)
      : JointPanel(QStringLiteral("joint.hud")), joint_(joint) {
    auto* content = new QWidget;
    auto* layout = columnOn(content, 8);
    auto* title = label(QStringLiteral("J%1 · %2").arg(joint).arg(jointName(joint)), 15, QFont::DemiBold,
                        LumaverilLabel::primary(), QStringLiteral("joint.hud.title"));
    layout->addWidget(row({title, nullptr, dismissButton(QStringLiteral("joint.axis.%1.dismiss").arg(joint), actions)}));
    value_ = figure(QString(), 13, LumaverilLabel::secondary(), QStringLiteral("joint.axis.%1.value").arg(joint));
    value_->setWordWrap(true);  // a card narrowed into the dock wraps its line
    layout->addWidget(value_);
    slider_ = jointSlider(joint, true, actions);
    // Each press asks for a step of 0.05 rad, down here and up on the other button. The card
    // passes on only the step and does not check the joint's limits.
    decrement_ = new JointPageButton(QStringLiteral("joint.axis.%1.decrement").arg(joint), QString(), JointGlyph::minus,
                                     JointPageButton::Style::tonal, [a = actions, joint] {
                                       if (a.nudge) a.nudge(joint, -0.05);
                                     });
    increment_ = new JointPageButton(QStringLiteral("joint.axis.%1.increment").arg(joint), QString(), JointGlyph::plus,
                                     JointPageButton::Style::tonal, [a = actions, joint] {
                                       if (a.nudge) a.nudge(joint, 0.05);
                                     });
    decrement_->setAccessibleName(QStringLiteral("减小"));
    increment_->setAccessibleName(QStringLiteral("增大"));
    for (JointPageButton* b : {decrement_, increment_}) b->setFixedSize(44, 34);
    // The narrow form puts the two step buttons centred under the slider; the other form keeps all
    // three on one line.
    if (stepperBelow) {
      layout->addWidget(slider_);
      layout->addWidget(row({nullptr, decrement_, increment_, nullptr}, 10));
    } else {
      // The step buttons have a fixed size, so the slider takes the width they leave.
      slider_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      auto* line = row({slider_, decrement_, increment_}, 6);
      layout->addWidget(line);
    }
    setChild(content);
  }
  void refresh(const JointPageModel& m) override {
    const double target = m.targets[static_cast<std::size_t>(joint_ - 1)];
    value_->setText(signedTarget(target, 2) + QStringLiteral(" rad · ") + velocityText(m.joints, joint_) +
                    QStringLiteral(" rad/s · ") + torqueText(m.joints, joint_, 2) + QStringLiteral(" N·m"));
    slider_->setValue(target);
    // Slider and step buttons share one condition, so a joint cannot be nudged while its slider is
    // locked.
    const bool enabled = m.normalInput();
    slider_->slider()->setEnabled(enabled);
    decrement_->setEnabled(enabled);
    increment_->setEnabled(enabled);
  }

 private:
  int joint_;
  LumaverilLabel* value_;
  JointValueSlider* slider_;
  JointPageButton* decrement_;
  JointPageButton* increment_;
};

// Uses the same object name as the joint HUD card, so a lookup by name finds whichever of the two
// is shown. The gripper again comes before the screwdriver.
class ToolHudCard : public JointPanel {
 public:
  ToolHudCard(const JointPageModel& model, const JointPageActions& actions) : JointPanel(QStringLiteral("joint.hud")) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    if (model.gripperFitted) {
      gripper_ = new GripperControls(QStringLiteral("夹爪控制"), true, actions,
                                     dismissButton(QStringLiteral("joint.tool.dismiss"), actions));
      layout->addWidget(gripper_);
    } else if (model.screwdriverFitted) {
      screwdriver_ = new ScrewdriverControls(actions);
      layout->addWidget(screwdriver_);
    } else {
      // Without a tool the card has no controls; the minimum height keeps it from shrinking to its
      // padding.
      content->setMinimumHeight(24);
    }
    setChild(content);
  }
  void refresh(const JointPageModel& m) override {
    if (gripper_ != nullptr) gripper_->refresh(m);
    if (screwdriver_ != nullptr) screwdriver_->refresh(m);
  }

 private:
  GripperControls* gripper_ = nullptr;
  ScrewdriverControls* screwdriver_ = nullptr;
};

// Wraps the screwdriver controls in a card 280 wide and passes each refresh straight on to them.
class ScrewdriverBar : public JointPanel {
 public:
  explicit ScrewdriverBar(const JointPageActions& actions) : JointPanel(QStringLiteral("joint.screwdriver-bar")) {
    controls_ = new ScrewdriverControls(actions);
    setChild(controls_);
    setFixedWidth(280);
  }
  void refresh(const JointPageModel& m) override { controls_->refresh(m); }

 private:
  ScrewdriverControls* controls_;
};

// Shared by every card on the page, so a change to padding or radius here changes them all.
LumaverilGlassSurfaceOptions panelOptions() {
  LumaverilGlassSurfaceOptions o;
  o.tier = LumaverilSurfaceTier::cleanCard;
  o.padding = QMargins(14, 12, 14, 14);
  o.radius = 14;
  // Over the live 3D view: a new picture repaints only the card's corners.
  o.overLivePicture = true;
  return o;
}

}  // namespace

// The surface starts without a child: each card builds its content first and then hands it over
// with setChild(). The key becomes the object name by which the card can be found.
JointPanel::JointPanel(const QString& key, QWidget* parent) : LumaverilGlassSurface(nullptr, panelOptions(), parent) {
  setObjectName(key);
}

// Like the other build functions, it returns a card without a parent, which the caller must place
// or delete. The concrete classes stay private to this source, so callers work through JointPanel
// and its refresh().
JointPanel* buildModeSafetyCard(const JointPageActions& actions) {
  return new ModeSafetyCard(actions);
}

JointPanel* buildMotionProfileCard(const JointPageModel& model, const JointPageActions& actions) {
  return new MotionProfileCard(model, actions);
}

JointPanel* buildJointSideBar(const JointPageModel& model, const JointPageActions& actions) {
  return new JointSideBar(model, actions);
}

// A null customCard is allowed and simply leaves the space under the grid empty.
JointPanel* buildAllAxesPanel(const JointPageModel& model, const JointPageActions& actions, QWidget* customCard) {
  return new AllAxesPanel(model, actions, customCard);
}

JointPanel* buildJointHudCard(int joint, bool stepperBelowSlider, const JointPageActions& actions) {
  return new JointHudCard(joint, stepperBelowSlider, actions);
}

JointPanel* buildToolHudCard(const JointPageModel& model, const JointPageActions& actions) {
  return new ToolHudCard(model, actions);
}

JointPanel* buildScrewdriverBar(const JointPageActions& actions) { return new ScrewdriverBar(actions); }

}  // namespace core
