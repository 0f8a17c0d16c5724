/*
 * Turns connection, latency, speed and camera state into the shell's status bar: a brand mark, a
 * scrolling strip of chips, and a group of controls with the arm selector and the disconnect
 * button. Plain summary functions map raw values to chip text and tooltips, and a provider gathers
 * everything but the camera and the shell state into one comparable model. applyModel pushes that
 * model into the widgets, while syncCamera refreshes the camera chip on its own. The shell feeds
 * in window state through setShellState and the width through setAvailableWidth, which picks one
 * or two rows. Taps go back out through the optional callbacks in actions_.
 */
#include "core/widgets/shell/control_app_status_bar.h"

#include "core/providers/app_shell_providers.h"
#include "core/providers/arm_session_status_label.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/connected_arm_names.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_brand_logo.h"
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/shell/shell_hairline.h"
#include "core/widgets/shell/shell_icon_button.h"
#include "core/widgets/shell/shell_theme_toggle.h"
#include "core/widgets/shell/status_summary_chip.h"
#include "platform/async/clock.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

using core::ArmConnection;
using core::ArmSlot;

namespace {

// Shared height of the bar's controls in pixels. The arm selector reaches it as a 26 px segment
// plus its 3 px margins above and below.
constexpr double kControlHeight = 32;
// Two seconds in microseconds, the unit of the wall clock values it is compared with.
constexpr qint64 kFrozenAfterMicros = 2'000'000;

LumaverilGlassSurfaceOptions statusBarOptions() {
  LumaverilGlassSurfaceOptions o;
  o.tier = LumaverilSurfaceTier::opticalGlass;
  o.blurSigma = 24;
  o.sceneObstacle = true;
  o.padding = QMargins(14, 8, 10, 8);
  return o;
}

// The rate with one decimal below 10, else none.
QString rateText(double hz) { return platform::toFixed(hz, hz < 10 ? 1 : 0); }

// The chips in a row that scrolls sideways (wheel, either direction) when it is wider than the
// room it gets; it never asks for more than a chip's width of room.
class ChipStrip : public QWidget {
 public:
  // row_ is a plain child, not part of a layout of the strip, so that place() can set it wider
  // than the strip and shift it. The trailing stretch takes up spare room and keeps the chips
  // packed to the left.
  explicit ChipStrip(QWidget* parent) : QWidget(parent) {
    row_ = new QWidget(this);
    layout_ = new QHBoxLayout(row_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(8);
    layout_->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  void add(QWidget* chip) {
    chip->setParent(row_);
    // The last item is the stretch, so count() - 1 puts each new chip after the earlier chips but
    // before the stretch.
    layout_->insertWidget(layout_->count() - 1, chip, 0, Qt::AlignVCenter);
  }
  // The row changed (a chip shown or hidden, a value): lay it out again.
  void refresh() {
    // The row's size hint is cached by its layout. It has to be dropped first, because place()
    // reads it to work out the scroll range.
    layout_->invalidate();
    updateGeometry();
    place();
  }
  int offset() const { return offset_; }

  QSize sizeHint() const override { return row_->sizeHint(); }
  // Only the width may shrink. The height still follows the row, so that the chips are not cut off
  // at the top or bottom.
  QSize minimumSizeHint() const override { return {60, row_->sizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void wheelEvent(QWheelEvent* event) override {
    const QPoint delta = event->angleDelta();
    // The axis with the larger movement wins, and a tie goes to the vertical one, so an ordinary
    // mouse wheel scrolls the strip sideways as well.
    const int step = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
    // When everything fits there is nothing to scroll. The event is ignored so that Qt offers it
    // to the parent widget.
    if (row_->sizeHint().width() <= width() || step == 0) {
      event->ignore();
      return;
    }
    // Wheel deltas are positive when turned up or left, hence the minus: that moves back towards
    // the first chip. A common notch of 120 moves the row 60 px, and place() clamps any overshoot.
    offset_ -= step / 2;
    place();
    event->accept();
  }

 private:
  void place() {
    const int full = row_->sizeHint().width();
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow. With a 500 px row in a 300 px strip the offset runs from 0 to 200; if the strip
    // grows to 400, an offset of 180 is pulled back to 100.
    offset_ = std::clamp(offset_, 0, std::max(0, full - width()));
    // A negative x slides the row left under the strip's edge. The row is never narrower than the
    // strip, so the stretch has room to fill.
    row_->setGeometry(-offset_, 0, std::max(full, width()), height());
  }

  QWidget* row_ = nullptr;
  QHBoxLayout* layout_ = nullptr;
  int offset_ = 0;
};

// One segment of the arm selector.
class SelectorSegment : public ShellTappable {
 public:
  // The segment is copied and has no setter: a change of name, trouble or selection reaches the
  // screen by syncSelector building a new widget.
  SelectorSegment(const ActiveArmSegment& segment, std::function<void()> onTap, QWidget* parent)
      : ShellTappable(0.96, !segment.selected, parent), segment_(segment) {
    setOnTap(std::move(onTap));
    lumaverilRepaintOnThemeChange(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  const ActiveArmSegment& segment() const { return segment_; }

  // The name, and the link's trouble after it.
  QString shownText() const {
    return segment_.trouble.isEmpty() ? segment_.label : segment_.label + QStringLiteral(" · ") + segment_.trouble;
  }
  QSize sizeHint() const override {
    const double w = QFontMetricsF(labelFont()).horizontalAdvance(shownText());
    // A segment with link trouble may grow wider, since the trouble text follows the name and
    // would be the first part lost to eliding.
    const double widest = segment_.trouble.isEmpty() ? 140.0 : 220.0;
    // The 28 covers the 12 px text inset on both sides, the half pixel trimmed from each edge when
    // painting, and 3 px to spare. A 100.2 px text gives 101 + 28 = 129, which leaves 104 px to
    // draw in.
    return {static_cast<int>(std::ceil(std::min(w, widest))) + 28, static_cast<int>(kControlHeight) - 6};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  QFont labelFont() const { return lumaverilFont(12.5, segment_.selected ? QFont::Bold : QFont::Medium); }
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The selected fill takes precedence, so a selected segment shows no hover effect.
    if (segment_.selected) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.accentSoft);
      p.drawRoundedRect(box, t.radiusSmall, t.radiusSmall);
    } else if (isHovered()) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.hoverOverlay);
      p.drawRoundedRect(box, t.radiusSmall, t.radiusSmall);
    }
    p.setFont(labelFont());
    // Trouble outranks selection: a selected arm with a bad link is drawn in the danger colour and
    // is then told apart by its fill and bold font.
    p.setPen(!segment_.trouble.isEmpty() ? t.danger : segment_.selected ? t.accent : t.textSecondary);
    const QRectF text = box.adjusted(12, 0, -12, 0);
    // Text beyond the width cap from sizeHint() ends in an ellipsis. The full text remains
    // available in the tooltip that syncSelector sets.
    p.drawText(text, Qt::AlignCenter, QFontMetricsF(labelFont()).elidedText(shownText(), Qt::ElideRight, text.width()));
  }

 private:
  ActiveArmSegment segment_;
};

// The segments on a small inset box.
class ArmSelector : public QWidget {
 public:
  explicit ArmSelector(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("shell.arm-selector"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(2);
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintShellInsetBox(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), t.radiusMedium, 0.8, 0.75, false, t);
  }
};

// "断开" / "全部断开" with a power icon, in the danger colours.
class DisconnectButton : public ShellTappable {
 public:
  DisconnectButton(std::function<void()> onTap, QWidget* parent) : ShellTappable(0.95, true, parent) {
    setObjectName(QStringLiteral("shell.disconnect"));
    setOnTap(std::move(onTap));
    lumaverilRepaintOnThemeChange(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QString label() const { return label_; }
  void setLabel(const QString& label) {
    // applyModel sets the label on every model change, so an unchanged label returns here without
    // a new layout or repaint.
    if (label == label_) return;
    label_ = label;
    setToolTip(label);
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
    const double w = QFontMetricsF(labelFont()).horizontalAdvance(label_);
    // Left padding, icon, gap to the text, then right padding around the measured label.
    // paintEvent uses the same first three numbers, so change them together.
    return {static_cast<int>(std::ceil(w)) + 12 + 14 + 6 + 12, static_cast<int>(kControlHeight)};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  QFont labelFont() const { return lumaverilFont(12.5, lumaverilEmphasisWeight()); }
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor border = t.danger;
    border.setAlphaF(0.3f);
    p.setPen(QPen(border, 1));
    p.setBrush(t.dangerSoft);
    p.drawRoundedRect(box, t.radiusMedium, t.radiusMedium);
    if (isHovered()) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.hoverOverlay);
      p.drawRoundedRect(box, t.radiusMedium, t.radiusMedium);
    }
    paintShellGlyph(p, ShellGlyph::power, QRectF(box.left() + 12, box.center().y() - 7, 14, 14), t.danger);
    p.setFont(labelFont());
    p.setPen(t.danger);
    // The right inset is 10 rather than the 12 in sizeHint(). With a label of ceiled width w the
    // button is w + 44 wide, the box w + 43, and the text gets w + 1; an inset of 12 would leave
    // it a pixel short.
    p.drawText(QRectF(box.left() + 12 + 14 + 6, box.top(), box.width() - 12 - 14 - 6 - 10, box.height()),
               Qt::AlignLeft | Qt::AlignVCenter, label_);
  }

 private:
  QString label_;
};

// The chip is created without a parent. ChipStrip::add must follow, as it is what gives the chip
// an owner.
StatusSummaryChip* makeChip(ShellGlyph icon, const QString& tapKey, const QString& valueKey, const QString& label,
                            bool showIcon = false) {
  StatusSummaryChipConfig c;
  c.icon = icon;
  c.tapKey = tapKey;
  c.valueKey = valueKey;
  c.label = label;
  c.showIcon = showIcon;
  return new StatusSummaryChip(c);
}

// Empties a layout for refilling. takeAt hands over the item, so it must be deleted here, but the
// widgets themselves survive as children of their parent and can be added again. For a nested
// layout the item is the layout itself, so it is emptied first and then deleted with the item.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

}  // namespace

// ---- summaries ----

ShellSummary connectionSummary(const QString& statusText, double rateHz) {
  // A measured rate counts as proof of a connection and replaces the status text. 9.5 shows as
  // "9.5 Hz" and 50 as "50 Hz"; a rate of 0 falls back to the status text.
  if (rateHz > 0) {
    const QString rate = rateText(rateHz);
    return {rate + QStringLiteral(" Hz"), QStringLiteral("连接：已连接 · ") + rate + QStringLiteral("Hz")};
  }
  return {statusText, QStringLiteral("连接：") + statusText};
}

ShellSummary latencySummary(const std::optional<core::RobotLatency>& latency) {
  if (!latency) return {QStringLiteral("未检测"), QStringLiteral("网络：未检测")};
  const QString level = latency->level;
  // A latency below 1 carries no useful number, so only the level is shown, in the chip as well as
  // the tooltip.
  if (latency->latency < 1) return {level, QStringLiteral("网络：") + level};
  const QString ms = QString::number(latency->latency);
  return {ms + QStringLiteral(" ms"), QStringLiteral("网络：") + level + QStringLiteral(" · ") + ms + QStringLiteral("ms")};
}

ShellSummary speedModeSummary(const QString& mode) {
  // The default also covers an empty or unknown mode.
  QString value = QStringLiteral("普通");
  if (mode == QLatin1String("sport")) value = QStringLiteral("运动");
  if (mode == QLatin1String("safe")) value = QStringLiteral("安全");
  return {value, QStringLiteral("速度模式：") + value};
}

// Reduces the preview state to the few values the chip text depends on, so that two states which
// read the same also compare the same.
CameraChipPreview CameraChipPreview::of(const core::CameraPreviewViewState& state, qint64 nowMicros) {
  CameraChipPreview p;
  p.paused = state.paused;
  p.starting = state.starting;
  p.hasFrame = state.frameBytes.has_value();
  // The comparison is strict: a last frame at 1,000,000 is still live at 3,000,000 and frozen at
  // 3,000,001. A paused preview is never frozen, as its picture is meant to stand still.
  p.frozen = p.hasFrame && state.lastFrameReceivedAt && !state.paused &&
             nowMicros - *state.lastFrameReceivedAt > kFrozenAfterMicros;
  p.requestInFlight = state.requestInFlight;
  // The message only matters while no frame has come.
  if (!p.hasFrame) p.statusMessage = state.statusMessage;
  return p;
}

// The checks run from the strongest state to the weakest, and the first match wins. Where the
// picture is shown (tab, small window or neither) only matters once a frame is there and is
// neither paused, starting nor frozen.
ShellSummary cameraSummary(bool cameraTabSelected, const core::CameraPreviewOverlayState& overlay,
                           const CameraChipPreview& preview) {
  const auto summary = [](const QString& value) { return ShellSummary{value, QStringLiteral("末端画面：") + value}; };
  if (preview.paused) return summary(QStringLiteral("已暂停"));
  if (preview.starting) return summary(QStringLiteral("准备中"));
  if (preview.frozen) return summary(QStringLiteral("画面冻结"));
  if (!preview.hasFrame) {
    const QString& m = preview.statusMessage;
    const auto has = [&m](const char16_t* part) { return m.contains(QString::fromUtf16(part)); };
    // The message is matched by parts of its wording, so these strings must stay in step with the
    // texts the camera controller reports. The order matters too: "没有检测到" contains "检测", and
    // testing the shorter part first would report a missing camera as being prepared.
    if (has(u"未连接末端相机")) return summary(QStringLiteral("未启用"));
    if (has(u"没有检测到")) return summary(QStringLiteral("未检测到"));
    if (has(u"失败") || has(u"无法")) return summary(QStringLiteral("暂不可用"));
    if (has(u"准备") || has(u"等待") || has(u"检测") || has(u"就绪")) return summary(QStringLiteral("准备中"));
    // A message that matches nothing, an empty one included, is judged by whether a request is
    // under way.
    return summary(preview.requestInFlight ? QStringLiteral("连接中") : QStringLiteral("待连接"));
  }
  if (cameraTabSelected) return summary(QStringLiteral("页面中"));
  if (overlay.isShown()) return summary(QStringLiteral("小窗中"));
  return summary(QStringLiteral("实时中"));
}

// Narrow windows give the name a larger share. A width of 700 gives 280, 1219 is capped at 320,
// 1220 drops to 219.6, and 300 is raised to 140.
double deviceNameMaxWidth(int windowWidth) {
  const bool narrow = windowWidth < 1220;
  return narrow ? std::clamp(windowWidth * 0.4, 140.0, 320.0) : std::clamp(windowWidth * 0.18, 140.0, 220.0);
}

// ---- model ----

const platform::Provider<GlobalStatusBarModel> globalStatusBarModelProvider{[](platform::Ref& ref) {
  GlobalStatusBarModel m;
  const std::optional<core::TextMap> selected = ref.watch(core::selectedRobotProvider);
  const core::BySlot<ArmConnection> bySlot = ref.watch(core::connectedArmsProvider);
  const core::ByArmId<ArmConnection> byArmId = ref.watch(core::connectedArmInstancesProvider);
  const std::optional<QString> activeArmId = ref.watch(core::activeArmIdProvider);
  const ArmSlot activeSlot = ref.watch(core::activeArmSlotProvider);
  const std::optional<ArmConnection> active = ref.watch(core::activeArmConnectionProvider);
  // The connection's text by value: it is worked out anew from every state frame (whose
  // sequence number and time always change) and seldom reads differently.
  m.statusText = ref.watch(core::activeArmConnectionStatusProvider.select([](const QString& text) { return text; }));
  m.speedMode = ref.watch(core::activeSpeedModeProvider);
  m.rateHz = ref.watch(core::activeStateHzProvider);
  m.dark = ref.watch(core::appThemeModeProvider) == core::AppThemeMode::dark;

  // A missing selection and a missing key both come out as an empty string, which the code below
  // treats as "not known".
  const auto fromMap = [&selected](const char* key) {
    return selected ? core::textMapValue(*selected, QString::fromLatin1(key)).value_or(QString()) : QString();
  };
  // A live connection is preferred over the selected robot's map, so the chips describe the arm
  // that is really in use.
  m.serial = active ? active->serial : fromMap("serial");
  m.controllerAddress = active ? active->ip : fromMap("ip");

  // An active connection names the arm; without one, the naming rule over the map; else a
  // placeholder. (A connection without a name is named like one without a connection.)
  // Two connected arms of one name are told apart (connected_arm_names.h).
  const std::vector<ArmConnection> connected = core::connectedArmList(byArmId, bySlot);
  if (active && !active->displayName.trimmed().isEmpty()) {
    m.displayName = core::distinctArmName(*active, connected);
  } else if (!m.serial.isEmpty()) {
    const std::optional<QString> remote =
        selected ? core::textMapValue(*selected, QStringLiteral("remote_display_name")) : std::nullopt;
    m.displayName = core::resolveRobotDisplayName(ref.watch(core::acknowledgedRobotNamesProvider),
                                                  ref.watch(core::robotAliasesProvider), remote, m.serial);
  } else {
    m.displayName = QStringLiteral("当前设备");
  }

  // Latency is kept per address, so it is only watched when there is one. Without an address the
  // field keeps its default.
  if (!m.controllerAddress.isEmpty()) m.latency = ref.watch(core::robotLatencyProvider(m.controllerAddress));
  if (!m.serial.isEmpty()) {
    // The select narrows all the device configs down to one flag, so edits to other robots do not
    // rebuild the model. A serial without a config counts as not in developer mode.
    m.developerMode = ref.watch(core::robotDeviceConfigsProvider.select([serial = m.serial](const core::DeviceConfigMap& configs) {
      const core::DeviceConfig* config = configs.find(serial);
      return config != nullptr && config->developerMode;
    }));
  }

  m.severalArms = byArmId.size() > 1 || bySlot.size() > 1;
  // Each arm's segment also says when its link is stale or lost: the arm that is not the active
  // one shows it nowhere else where the operator works.
  const core::OrderedMap<QString, QString> troubles =
      m.severalArms ? ref.watch(core::armLinkTroublesProvider.select([](const core::OrderedMap<QString, QString>& all) {
        return all;
      }))
                    : core::OrderedMap<QString, QString>{};
  const auto troubleOf = [&troubles](const ArmConnection& arm) { return troubles.value(core::armResourceKey(arm)).value_or(QString()); };
  // Arm ids win over slots when both maps hold several arms. Each segment gets either an id or a
  // slot, never both and never neither; syncSelector relies on that.
  if (byArmId.size() >= 2) {
    for (const auto& [armId, connection] : byArmId) {
      m.segments.push_back(
          {core::distinctArmName(connection, connected), troubleOf(connection), armId, std::nullopt, activeArmId == armId});
    }
  } else if (bySlot.size() >= 2) {
    // The fixed list puts the left arm first, whatever order the map has.
    for (const ArmSlot slot : {ArmSlot::left, ArmSlot::right}) {
      if (!bySlot.contains(slot)) continue;
      m.segments.push_back({slot == ArmSlot::left ? QStringLiteral("左臂") : QStringLiteral("右臂"),
                            troubleOf(*bySlot.find(slot)), std::nullopt, slot, activeSlot == slot});
    }
  }
  // A robot that is selected but not connected still counts as one. From two upwards the button's
  // label changes to the "all" form.
  m.disconnectCount = !connected.empty() ? static_cast<int>(connected.size()) : (selected ? 1 : 0);
  return m;
}};

// ---- the bar ----

ControlAppStatusBar::ControlAppStatusBar(platform::ProviderContainer& container, ControlAppStatusBarActions actions,
                                         QWidget* parent)
    : LumaverilGlassSurface(nullptr, statusBarOptions(), parent), container_(container), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("shell.status-bar"));
  content_ = new QWidget();
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  brand_ = new QWidget(content_);
  auto* brandRow = new QHBoxLayout(brand_);
  brandRow->setContentsMargins(0, 0, 4, 0);
  brandRow->setSpacing(12);
  brandRow->addWidget(new LumaverilBrandLogo(24, brand_), 0, Qt::AlignVCenter);
  brandRow->addWidget(new ShellHairline(16, brand_), 0, Qt::AlignVCenter);

  auto* strip = new ChipStrip(content_);
  chipStrip_ = strip;
  chipStrip_->setObjectName(QStringLiteral("shell.status.chips"));
  device_ = makeChip(ShellGlyph::robotArm, QStringLiteral("shell.status.device"),
                     QStringLiteral("shell.status.device-value"), QStringLiteral("设备"));
  connection_ = makeChip(ShellGlyph::link, QString(), QStringLiteral("shell.status.connection"), QStringLiteral("连接"));
  developer_ = makeChip(ShellGlyph::adminShield, QStringLiteral("shell.status.developer"),
                        QStringLiteral("shell.status.developer-value"), QStringLiteral("开发者"));
  network_ = makeChip(ShellGlyph::networkCheck, QStringLiteral("shell.status.network"),
                      QStringLiteral("shell.status.network-value"), QStringLiteral("网络"));
  speed_ = makeChip(ShellGlyph::speedometer, QString(), QStringLiteral("shell.status.speed"), QStringLiteral("速度"));
  camera_ = makeChip(ShellGlyph::camera, QString(), QStringLiteral("shell.status.camera"), QStringLiteral("画面"), true);
  for (StatusSummaryChip* chip : {device_, connection_, developer_, network_, speed_, camera_}) strip->add(chip);
  developer_->setValue(QStringLiteral("管理员工具"), QStringLiteral("开发者：管理员工具"));
  // The callback is looked up in actions_ at the time of the tap, and an unset one makes the tap
  // do nothing. The other actions follow the same pattern.
  developer_->setTapAction([this] {
    if (actions_.showAdminTools) actions_.showAdminTools();
  });
  developer_->hide();
  camera_->hide();

  controls_ = new QWidget(content_);
  controls_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* controlRow = new QHBoxLayout(controls_);
  controlRow->setContentsMargins(0, 0, 0, 0);
  controlRow->setSpacing(8);
  selector_ = new ArmSelector(controls_);
  selector_->hide();
  selectorGap_ = new QWidget(controls_);
  selectorGap_->setFixedSize(4, 1);
  selectorGap_->hide();
  // The starting value is only a placeholder; applyModel sets the real theme from the model.
  themeToggle_ = buildShellThemeToggle(false, container_, controls_);
  updateButton_ = new ShellIconButton(ShellGlyph::update, kControlHeight, QStringLiteral("shell.check-update"),
                                      QStringLiteral("检查 GUI 更新"),
                                      [this] {
                                        if (actions_.checkForUpdate) actions_.checkForUpdate();
                                      },
                                      controls_);
  auto* disconnect = new DisconnectButton(
      [this] {
        if (actions_.disconnect) actions_.disconnect();
      },
      controls_);
  disconnect_ = disconnect;
  setChild(content_);

  // The listeners are set up after all the widgets, because applyModel and syncCamera use the
  // chips, the selector and the buttons without null checks.
  providers_ = new platform::ProviderListener(this);
  providers_->watch(container_, globalStatusBarModelProvider,
                    [this](const GlobalStatusBarModel& model) { applyModel(model); });
  // The camera chip alone follows the preview; the frame bytes and rate are not part of what it
  // selects, so that only a change of its text reaches it.
  providers_->listen(container_, core::cameraPreviewOverlayProvider,
                     [this](const core::CameraPreviewOverlayState&) { syncCamera(); });
  providers_->listen(container_,
                     core::cameraPreviewControllerProvider.select([](const core::CameraPreviewViewState& state) {
                       return CameraChipPreview::of(state, platform::clock().wallMicros());
                     }),
                     [this](const CameraChipPreview&) { syncCamera(); });
  // Until this call the chip strip and the controls exist but sit in no layout.
  arrange();
}

void ControlAppStatusBar::applyModel(const GlobalStatusBarModel& model) {
  // The first model is applied even if it equals the default one, since the chips have no text
  // yet.
  const bool first = modelSyncs_ == 0;
  if (!first && model == model_) return;
  ++modelSyncs_;
  // Must be worked out before model_ is overwritten, or the comparison would find no difference.
  const bool segmentsChanged = first || model.segments != model_.segments;
  model_ = model;
  device_->setMaxWidth(deviceNameMaxWidth(shell_.windowWidth));
  device_->setValue(model.displayName, QStringLiteral("设备：") + model.displayName);
  // Without a serial the chip gets an empty action instead of opening device details that have no
  // device.
  if (model.serial.isEmpty()) {
    device_->setTapAction({});
  } else {
    device_->setTapAction([this] {
      if (actions_.showDeviceInfo) actions_.showDeviceInfo();
    });
  }
  const ShellSummary connection = connectionSummary(model.statusText, model.rateHz);
  connection_->setValue(connection.value, connection.tooltip);
  developer_->setVisible(model.developerMode);
  const ShellSummary network = latencySummary(model.latency);
  network_->setValue(network.value, network.tooltip);
  if (model.controllerAddress.isEmpty()) {
    network_->setTapAction({});
  } else {
    network_->setTapAction([this] {
      if (actions_.showLatencyInfo) actions_.showLatencyInfo();
    });
  }
  const ShellSummary speed = speedModeSummary(model.speedMode);
  speed_->setValue(speed.value, speed.tooltip);
  static_cast<DisconnectButton*>(disconnect_)
      ->setLabel(model.disconnectCount < 2 ? QStringLiteral("断开") : QStringLiteral("全部断开"));
  syncShellThemeToggle(themeToggle_, model.dark);
  // Rebuilding only on a real change keeps the segment widgets alive through frequent updates such
  // as the rate. syncSelector reads model_, so it has to come after the assignment.
  if (segmentsChanged) syncSelector();
  selectorGap_->setVisible(model.severalArms);
  // Runs after every chip has its value and visibility, so the strip is measured once with the
  // final widths.
  static_cast<ChipStrip*>(chipStrip_)->refresh();
  updateGeometry();
}

void ControlAppStatusBar::syncSelector() {
  QLayout* row = selector_->layout();
  while (QLayoutItem* item = row->takeAt(0)) {
    // A tap on a segment can lead here while that segment still handles its own mouse event:
    // the old segments leave now (hidden, unnamed) and are deleted once the event is over.
    if (QWidget* old = item->widget()) {
      old->hide();
      old->setObjectName(QString());
      old->deleteLater();
    }
    delete item;
  }
  for (const ActiveArmSegment& segment : model_.segments) {
    std::function<void()> tap;
    if (segment.armId) {
      // The id is captured by value because segment refers into model_, which the next applyModel
      // replaces.
      tap = [this, id = *segment.armId] {
        if (actions_.setActiveArmId) actions_.setActiveArmId(id);
      };
    } else if (segment.slot) {
      tap = [this, slot = *segment.slot] {
        if (actions_.setActiveArmSlot) actions_.setActiveArmSlot(slot);
      };
    }
    // The selected segment gets no action, so tapping the active arm does not activate it again.
    auto* widget = new SelectorSegment(segment, segment.selected ? std::function<void()>() : tap, selector_);
    // The name carries the arm id or slot. Reading the slot without a check is valid because a
    // segment without an id has one.
    widget->setObjectName(segment.armId ? QStringLiteral("shell.arm-selector.arm.") + *segment.armId
                                        : QStringLiteral("shell.arm-selector.") + core::name(*segment.slot));
    widget->setToolTip(segment.trouble.isEmpty() ? segment.label : segment.label + QStringLiteral(" · ") + segment.trouble);
    row->addWidget(widget);
  }
  // The model lists segments only for two or more arms, so a single arm shows no selector.
  selector_->setVisible(!model_.segments.empty());
}

void ControlAppStatusBar::syncCamera() {
  ++cameraSyncs_;
  camera_->setVisible(shell_.hasCameraTab);
  const CameraChipPreview preview =
      CameraChipPreview::of(container_.read(core::cameraPreviewControllerProvider), platform::clock().wallMicros());
  const ShellSummary summary =
      cameraSummary(shell_.cameraTabSelected, container_.read(core::cameraPreviewOverlayProvider), preview);
  camera_->setValue(summary.value, summary.tooltip);
  // A new text or a shown or hidden chip changes the row's width, so the scroll range must be
  // worked out again.
  static_cast<ChipStrip*>(chipStrip_)->refresh();
}

void ControlAppStatusBar::setShellState(const ControlAppStatusBarShellState& state) {
  if (state == shell_ && arranged_) return;
  const bool widthChanged = state.windowWidth != shell_.windowWidth;
  shell_ = state;
  updateButton_->setBusy(state.updateCheckRunning);
  // The name's limit depends on the window width alone. It is set before syncCamera, whose refresh
  // then lays out the strip with the new limit.
  if (widthChanged) device_->setMaxWidth(deviceNameMaxWidth(state.windowWidth));
  syncCamera();
  updateGeometry();
}

// Takes ownership by reparenting the button to the controls; null just removes the present one.
// The button passed in must be a different one from the current, which is deleted first.
void ControlAppStatusBar::setGuideButton(QWidget* button) {
  delete guideButton_.data();
  guideButton_ = button;
  if (button != nullptr) button->setParent(controls_);
  arranged_ = false;
  arrange();
}

void ControlAppStatusBar::setAvailableWidth(int width) {
  const bool twoRows = width < kTwoRowWidth;
  const bool brand = width >= kBrandWidth;
  // Only crossing one of the two width limits changes the arrangement, so ordinary resizing within
  // a band costs no rebuild.
  if (arranged_ && twoRows == twoRows_ && brand == brandShown_) return;
  twoRows_ = twoRows;
  brandShown_ = brand;
  arrange();
}

// Refills both layouts from scratch and can be run any number of times, as clearLayout leaves the
// widgets alive. The casts rely on the layout types created in the constructor.
void ControlAppStatusBar::arrange() {
  arranged_ = true;
  auto* column = static_cast<QVBoxLayout*>(content_->layout());
  clearLayout(column);
  auto* controlRow = static_cast<QHBoxLayout*>(controls_->layout());
  clearLayout(controlRow);
  controlRow->addWidget(selector_, 0, Qt::AlignVCenter);
  controlRow->addWidget(selectorGap_, 0, Qt::AlignVCenter);
  if (guideButton_) controlRow->addWidget(guideButton_, 0, Qt::AlignVCenter);
  controlRow->addWidget(themeToggle_, 0, Qt::AlignVCenter);
  controlRow->addWidget(updateButton_, 0, Qt::AlignVCenter);
  controlRow->addWidget(disconnect_, 0, Qt::AlignVCenter);

  // The brand leaves the layout when there is no room for it. It must be hidden as well, or it
  // would stay on screen at its old position.
  brand_->setVisible(brandShown_);
  auto* top = new QHBoxLayout();
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(8);
  if (brandShown_) top->addWidget(brand_, 0, Qt::AlignVCenter);
  // The stretch of 1 gives the chips all the room the brand and controls leave over, and the strip
  // scrolls if that is too little.
  top->addWidget(chipStrip_, 1, Qt::AlignVCenter);
  // In two rows the chips get the full width and the controls sit below, aligned right. In one row
  // the controls follow the chips with 4 px more than the usual spacing.
  if (twoRows_) {
    column->addLayout(top);
    column->addWidget(controls_, 0, Qt::AlignRight);
  } else {
    top->addSpacing(4);
    top->addWidget(controls_, 0, Qt::AlignVCenter);
    column->addLayout(top);
  }
  updateGeometry();
}
