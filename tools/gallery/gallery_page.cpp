/*
 * Builds a column of sample widgets for one brightness, section by section, and can show the dark
 * and light columns side by side or paint one into an image. Small helpers make the samples and
 * pass them to rows, columns and sections, whose layouts take ownership. The dialogs and notices
 * are opened last, over stages already placed in the page, when the page has its brightness and
 * width. For a picture the order is build, show off screen, fit the height, grab, delete; the
 * animation override is held from before the build until after the grab.
 */
#include "tools/gallery/gallery_page.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_brand_logo.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/lumaveril/lumaveril_dot_matrix_clock.h"
#include "core/widgets/lumaveril/lumaveril_dot_matrix_logo.h"
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"
#include "core/widgets/lumaveril/lumaveril_interactive_scale.h"
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/shell/operation_preflight_dialog.h"
#include "core/widgets/shell/placeholder_screen.h"
#include "platform/async/detach.h"

#include <nlohmann/json.hpp>

#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace lumaveril_gallery {
namespace {

// A plain chip with a text, to show the press and hover motion on.
class DemoChip : public QWidget {
 public:
  // The size is fixed because a plain QWidget without a layout has no size hint, and a layout
  // could then squeeze the chip to nothing.
  explicit DemoChip(const QString& text, QWidget* parent = nullptr) : QWidget(parent), text_(text) {
    setFixedSize(120, 36);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The tokens are looked up at each paint and not stored: when the chip is constructed it is
    // not yet part of a page, so the page's brightness could not be found from it.
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.controlFill);
    // The half-pixel inset puts the middle of the 1 px outline on pixel centres. For the 120 by 36
    // chip the path runs from 0.5 to 119.5 across and from 0.5 to 35.5 down, so the stroke covers
    // whole pixels and is not cut at the widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), t.radiusMedium, t.radiusMedium);
    p.setFont(lumaverilFont(13.5, QFont::Medium));
    p.setPen(t.textPrimary);
    p.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  QString text_;
};

LumaverilSlider* slider(int value, bool enabled) {
  auto* s = new LumaverilSlider();
  s->setRange(0, 100);
  s->setValue(value);
  s->setEnabled(enabled);
  s->setFixedWidth(200);
  return s;
}

// Puts the widgets in a line, centred vertically, with a stretch at the end that takes the spare
// width and so keeps them together on the left. The layout makes the returned widget their parent;
// whoever receives that one widget owns them too.
QWidget* row(const QList<QWidget*>& widgets, int spacing = 16) {
  auto* w = new QWidget();
  // Asks for no background fill, so the page's backdrop stays visible between the samples.
  w->setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QHBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* item : widgets) layout->addWidget(item, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  return w;
}

// A switch with the sun on the left and the moon on the right, where `value` true stands for dark.
// The icon of the chosen side gets the primary text colour, the other the muted one. The tool tip
// names the theme a tap would lead to, not the present one: for true it offers the light theme.
// `t` has to be the palette of the page the toggle is put on.
LumaverilSlidingPillToggle* themeToggle(const LumaverilThemeTokens& t, bool value, double segment, double height) {
  LumaverilSlidingPillToggleConfig c;
  c.value = value;
  c.leftIcon = lumaverilGlyphIcon(LumaverilGlyph::sun, value ? t.textMuted : t.textPrimary);
  c.rightIcon = lumaverilGlyphIcon(LumaverilGlyph::moon, value ? t.textPrimary : t.textMuted);
  c.segmentWidth = segment;
  c.height = height;
  c.toggleKey = QStringLiteral("shell.theme-toggle");
  auto* toggle = new LumaverilSlidingPillToggle(c);
  toggle->setToolTip(value ? QStringLiteral("切换为浅色主题") : QStringLiteral("切换为深色主题"));
  // The handler works out the new value and stores it itself. The change stays within this switch:
  // the page keeps its theme. With the toggle as context object the connection ends with it, so
  // the captured pointer is valid whenever the handler runs.
  QObject::connect(toggle, &LumaverilSlidingPillToggle::tapped, toggle, [toggle] {
    const bool next = !toggle->value();
    // Looked up at the tap, through the toggle, which by then sits in its page; `t` from the
    // construction is not captured.
    const LumaverilThemeTokens& tk = lvTokens(toggle);
    // Icons, tool tip and value have to change together and keep the pairing used at construction.
    // Going from false to true mutes the sun, brings out the moon and makes the tip offer the
    // light theme.
    toggle->setIcons(lumaverilGlyphIcon(LumaverilGlyph::sun, next ? tk.textMuted : tk.textPrimary),
                     lumaverilGlyphIcon(LumaverilGlyph::moon, next ? tk.textPrimary : tk.textMuted));
    toggle->setToolTip(next ? QStringLiteral("切换为浅色主题") : QStringLiteral("切换为深色主题"));
    toggle->setValue(next);
  });
  return toggle;
}

// The vertical counterpart of `row`. The widgets are added without an alignment, so one without a
// fixed width is stretched to the column's full width.
QWidget* column(const QList<QWidget*>& widgets, int spacing = 10) {
  auto* w = new QWidget();
  w->setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* item : widgets) layout->addWidget(item);
  return w;
}

QWidget* text(const QString& s) {
  return new LumaverilLabel(s, lumaverilFont(12.5), LumaverilLabel::primary());
}

// `key` becomes the object name under which live_shots.cpp looks the surface up. If a key changes
// here but not there, the lookup returns null and the surface silently gets no mark.
LumaverilGlassSurface* surface(const QString& caption, LumaverilSurfaceTier tier, bool emphasised, const char* key) {
  LumaverilGlassSurfaceOptions o;
  o.tier = tier;
  o.emphasised = emphasised;
  o.padding = QMargins(14, 12, 14, 12);
  o.width = 150;
  o.height = 70;
  auto* surface = new LumaverilGlassSurface(text(caption), o);
  surface->setObjectName(QString::fromLatin1(key));
  return surface;
}

// Optical glass appears twice, plain and emphasised, beside the other tiers. Four surfaces of 150
// with three gaps of 20 take 660 px.
QWidget* surfaces() {
  return row({surface(QStringLiteral("光学玻璃"), LumaverilSurfaceTier::opticalGlass, false, "gallery.surface.glass"),
              surface(QStringLiteral("强调玻璃"), LumaverilSurfaceTier::opticalGlass, true, "gallery.surface.strong"),
              surface(QStringLiteral("洁净卡片"), LumaverilSurfaceTier::cleanCard, false, "gallery.surface.card"),
              surface(QStringLiteral("实心模态"), LumaverilSurfaceTier::modalSolid, false, "gallery.surface.modal")},
             20);
}

// The empty callback matters: the buttons captioned as disabled are those given nullptr, so a
// sample meant to look live needs a callback even when it has nothing to do.
QWidget* dialogButtons() {
  auto noop = [] {};
  LumaverilDialogButtonPrimaryOptions compact;
  compact.compact = true;
  return column({row({LumaverilDialogButton::primary(QStringLiteral("确定"), noop),
                      LumaverilDialogButton::outlined(QStringLiteral("重试"), noop),
                      LumaverilDialogButton::ghost(QStringLiteral("取消"), noop),
                      LumaverilDialogButton::accentText(QStringLiteral("查看详情"), noop),
                      LumaverilDialogButton::danger(QStringLiteral("清空"), noop)},
                     8),
                 row({LumaverilDialogButton::primary(QStringLiteral("紧凑"), noop, compact),
                      LumaverilDialogButton::primary(QStringLiteral("已禁用"), nullptr),
                      LumaverilDialogButton::outlined(QStringLiteral("已禁用"), nullptr),
                      LumaverilDialogButton::danger(QStringLiteral("已禁用"), nullptr)},
                     8)});
}

// This frame lies in the page like an ordinary widget, with no route and no barrier, so there is
// nothing for its buttons to close and their callbacks are empty. The frame opened through a route
// is made in `openStageDemos`.
QWidget* dialogFrame() {
  LumaverilDialogFrameOptions o;
  o.title = QStringLiteral("清空 GUI 日志？");
  o.subtitle = QStringLiteral("192.168.1.20 · v1.4.2");
  o.tone = LumaverilTone::warning;
  o.showToneIcon = true;
  o.trailing = new LumaverilStatusPill(QStringLiteral("在线"), {LumaverilTone::success, true, false});
  o.body = lumaverilDialogMessage(QStringLiteral("这会清除当前 GUI 的本地日志记录，已导出的文件不受影响。"));
  o.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [] {}),
               LumaverilDialogButton::primary(QStringLiteral("清空"), [] {})};
  o.maxWidth = 420;
  o.dividers = true;
  auto* frame = new LumaverilDialogFrame(o);
  // `maxWidth` is an upper limit; the fixed width makes the sample take the full 420 whatever its
  // text would need.
  frame->setFixedWidth(420);
  return frame;
}

// One table drives both rows: a tone added to it shows up as an inset box and as a status pill.
// The version pill is appended after the loop and belongs to no entry.
QWidget* tonedBoxes() {
  QList<QWidget*> boxes;
  const struct {
    LumaverilTone tone;
    const char* label;
  } tones[] = {{LumaverilTone::neutral, "中性"}, {LumaverilTone::info, "信息"}, {LumaverilTone::success, "成功"},
               {LumaverilTone::warning, "警告"}, {LumaverilTone::danger, "危险"}};
  QList<QWidget*> pills;
  for (const auto& t : tones) {
    LumaverilInsetBoxOptions o;
    o.tone = t.tone;
    // The labels are Chinese text in UTF-8 and have to be read as such. Read as Latin-1, like the
    // object keys, the two characters of the first label would turn into six, one for each byte.
    auto* box = new LumaverilInsetBox(text(QString::fromUtf8(t.label)), o);
    // Five boxes of 120 with four gaps of 10 take 640 px. The page leaves at most 760 - 2 * 28 =
    // 704 between its margins, so a sixth box, which makes 770, would not fit.
    box->setFixedWidth(120);
    boxes.append(box);
    pills.append(new LumaverilStatusPill(QString::fromUtf8(t.label), {t.tone, true, false}));
  }
  pills.append(new LumaverilStatusPill(QStringLiteral("v2.1.0.7"), {LumaverilTone::neutral, false, true}));
  return column({row(boxes, 10), row(pills, 8)});
}

// The pills are placed in the page directly, without a toast host, and so have no duration and no
// queue. The accent colour is passed apart from the tone and has to be chosen to match it; the
// neutral pill takes the secondary text colour. The long message with its line break gets a line
// of its own below the two short ones.
QWidget* toasts(const LumaverilThemeTokens& t) {
  auto* single = new LumaverilToastPill(QStringLiteral("已复制 12 条日志"), LumaverilTone::success, t.success);
  auto* card = new LumaverilToastPill(QStringLiteral("导出失败：目标文件夹不可写，请选择其他位置后重试。\n权限不足"),
                                      LumaverilTone::danger, t.danger, QStringLiteral("重试"), [] {});
  auto* neutral = new LumaverilToastPill(QStringLiteral("GUI 日志已清空"), LumaverilTone::neutral, t.textSecondary,
                                         QStringLiteral("撤销"), [] {});
  return column({row({single, neutral}, 12), card});
}

QWidget* banners() {
  return column({new LumaverilInlineBanner(text(QStringLiteral("机械臂已急停：关节 3 过流，请检查负载后清除故障。")),
                                           LumaverilTone::danger, QMargins(0, 0, 0, 0)),
                 new LumaverilInlineBanner(text(QStringLiteral("控制器状态同步中，指令将稍后发送。")), LumaverilTone::warning,
                                           QMargins(0, 0, 0, 0))});
}

// A still sample: the progress is set once to 0.42 and nothing here advances it, so repeated
// renderings show the same state.
QWidget* progressDialog() {
  LumaverilProgressDialogOptions o;
  o.title = QStringLiteral("固件升级中");
  o.statusText = QStringLiteral("1.2.0.4 → 1.3.0.0");
  o.progress = 0.42;
  o.detail = QStringLiteral("正在写入固件…");
  o.warningText = QStringLiteral("升级期间请勿断电或拔出网线，完成后控制器将自动重启。");
  o.busyLabel = QStringLiteral("升级进行中…");
  auto* dialog = new LumaverilProgressDialog(o);
  dialog->setFixedWidth(440);
  return dialog;
}

QWidget* jsonView() {
  // ordered_json keeps the keys as written, so "serial" comes first; plain nlohmann::json would
  // sort them and begin with "calibrated". The values cover string, integer, decimal, boolean,
  // null and a nested list. The inner {-1.5, 2.25e-3} becomes an array and not an object because
  // its elements are not pairs that start with a string. live_shots.cpp searches the view for the
  // serial's value, so a change there has to be made in both places.
  nlohmann::ordered_json data = {{"serial", "RDK-00A1"},
                                 {"joint_count", 6},
                                 {"speed", 0.35},
                                 {"calibrated", true},
                                 {"camera", nullptr},
                                 {"confirm", "CONFIRMED"},
                                 {"limits", {-1.5, 2.25e-3}}};
  auto* view = new LumaverilJsonCodeView(data, 300);
  view->setObjectName(QStringLiteral("gallery.json"));
  view->setFixedWidth(440);
  return view;
}

// A piece of page on which a dialog or a notice is shown as it would be over a window.
LumaverilStudioBackdrop* stage(const QString& name, int height) {
  auto* lines = new QWidget();
  lines->setAttribute(Qt::WA_TranslucentBackground);
  // The text stands at the top with a stretch below it, so the barrier has some page content to
  // lie over.
  auto* v = new QVBoxLayout(lines);
  v->setContentsMargins(18, 14, 18, 14);
  v->setSpacing(6);
  v->addWidget(new LumaverilSectionLabel(QStringLiteral("页面内容")));
  v->addWidget(text(QStringLiteral("对话框打开时，页面位于半透明遮罩之下。")));
  v->addStretch(1);
  auto* s = new LumaverilStudioBackdrop(lines);
  s->setObjectName(name);
  // The height is given and not derived: the dialog or notice is opened later, and the two lines
  // of text alone would make a strip too low to hold it.
  s->setFixedHeight(height);
  return s;
}

// With the stage as layer host a dialog stays on its own piece of page, so several can be open at
// once without covering one another.
LumaverilDialogOptions overStage(QWidget* area) {
  LumaverilDialogOptions o;
  o.layerHost = area;
  o.requestFocus = false;  // the gallery keeps its own focus
  return o;
}

// The dialogs and notices of the stages, opened once the page has its brightness.
struct StageDemos {
  // These pointers do not own the stages; the page's layout does. `openStageDemos` uses the four
  // without a null check, so they have to be set before the call.
  QWidget* route = nullptr;
  QWidget* confirm = nullptr;
  QWidget* preflight = nullptr;
  QWidget* notice = nullptr;
};

// Starts three dialogs and two notices and does not wait for them: `detach` lets each dialog's
// task run on by itself, and the answers are not read. The stages have to be in the finished page
// by now.
void openStageDemos(const StageDemos& stages) {
  platform::detach(showLumaverilDialogAny(
      stages.route,
      [](LumaverilDialogRoute& route) -> QWidget* {
        LumaverilDialogFrameOptions o;
        o.title = QStringLiteral("连接机械臂");
        o.subtitle = QStringLiteral("192.168.1.20:8888");
        o.tone = LumaverilTone::info;
        o.showToneIcon = true;
        o.dividers = true;
        o.body = lumaverilDialogMessage(QStringLiteral("将通过局域网连接到该控制器，连接后可进行关节操控与示教。"));
        // The buttons hold a reference to the route, so the frame must not outlive it. Closing
        // with false stands for cancel and with true for connect.
        o.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }),
                     LumaverilDialogButton::primary(QStringLiteral("连接"), [&route] { route.close(true); })};
        o.maxWidth = 420;
        o.key = QStringLiteral("gallery.route.dialog");
        return new LumaverilDialogFrame(o);
      },
      overStage(stages.route)));
  platform::detach(showLumaverilConfirmDialog(stages.confirm, QStringLiteral("清空 GUI 日志？"),
                                              QStringLiteral("这会清除当前 GUI 的本地日志记录，已导出的文件不受影响。"),
                                              QStringLiteral("清空"), QStringLiteral("logs.clear.cancel"),
                                              QStringLiteral("logs.clear.confirm"), overStage(stages.confirm)));
  // The dialog needs a blocker to describe, and it comes from the preflight service itself. If the
  // check finds no obstacle the result is empty and this stage stays without a dialog.
  const std::optional<core::OperationPreflightBlocker> blocker = core::OperationPreflightService().checkFeatureEntry(
      core::CameraConnectionMode::autoDetect, QStringLiteral("关节控制"), false, false, true);
  if (blocker) {
    platform::detach(showOperationPreflightDialog(stages.preflight, [](AppShellCommand) {}, *blocker,
                                                  overStage(stages.preflight)));
  }
  LumaverilToastOptions notice;
  notice.tone = LumaverilTone::success;
  // 24 * 3600 * 1000 is 86,400,000 ms, one day. The product is computed in int, whose 32-bit limit
  // of 2,147,483,647 would be passed at 25 days.
  notice.durationMs = 24 * 3600 * 1000;  // stays for viewing
  // Both notices are given this one host, which puts them in one queue. The order of the two calls
  // therefore decides which is seen: the snack bar is shown and the danger toast waits behind it.
  LumaverilToastHost* host = LumaverilToastHost::over(stages.notice);
  showDiagnosticSnackBar(stages.notice, QStringLiteral("gallery.notice"), QStringLiteral("已导出 12 条日志"),
                         lumaverilToastNoticeBuilder(stages.notice, QStringLiteral("已导出 12 条日志"), notice), host);
  LumaverilShowToastOptions danger;
  danger.durationMs = 24 * 3600 * 1000;
  danger.actionLabel = QStringLiteral("重试");
  danger.onAction = [] {};
  danger.messenger = host;
  showLumaverilToast(stages.notice, QStringLiteral("导出失败：目标文件夹不可写"), LumaverilTone::danger, danger);
}

void addSection(QVBoxLayout* layout, const QString& title, QWidget* content) {
  // The 6 px come on top of the layout's own spacing of 10, so a section begins 16 px below the
  // previous one while its title stays 10 px above its content.
  layout->addSpacing(6);
  layout->addWidget(new LumaverilSectionLabel(title));
  layout->addWidget(content);
}

}  // namespace

QWidget* buildGalleryPage(LumaverilBrightness brightness, QWidget* parent) {
  // The palette is taken from `brightness` directly, since there is no page yet through which
  // `lvTokens` could find it. It serves the samples that are handed a fixed colour; widgets that
  // look up their tokens themselves depend on the override set at the end.
  const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(brightness);
  auto* content = new QWidget();
  content->setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(28, 24, 28, 28);
  layout->setSpacing(10);

  auto* modeText = new LumaverilSectionLabel(
      brightness == LumaverilBrightness::dark ? QStringLiteral("深色主题 · 组件一览") : QStringLiteral("浅色主题 · 组件一览"),
      new LumaverilBrandLogo(24), true, 18);
  layout->addWidget(modeText);

  // Brand marks.
  addSection(layout, QStringLiteral("品牌标识"),
             row({new LumaverilBrandLogo(24), new LumaverilDotMatrixLogo(18.72), new LumaverilDotMatrixLogo(32),
                  new LumaverilDotMatrixLogo(64)}));

  // Dot-matrix clock.
  addSection(layout, QStringLiteral("点阵时钟"),
             row({new LumaverilDotMatrixClock(QStringLiteral("03:27.4"), 4.5, 1.8, t.accent),
                  new LumaverilDotMatrixClock(QStringLiteral("00:00.0"), 4.5, 1.8, t.textPrimary)}));
  // The second clock is given a letter, to show what is drawn for a character outside the digits.
  addSection(layout, QStringLiteral("点阵字形 0-9 与未知字符"),
             row({new LumaverilDotMatrixClock(QStringLiteral("0123456789"), 2.4, 1.0, t.textSecondary),
                  new LumaverilDotMatrixClock(QStringLiteral("A"), 2.4, 1.0, t.textMuted)}));

  // Section labels.
  auto* labels = new QWidget();
  labels->setAttribute(Qt::WA_TranslucentBackground);
  auto* labelsLayout = new QVBoxLayout(labels);
  labelsLayout->setContentsMargins(0, 0, 0, 0);
  labelsLayout->setSpacing(8);
  labelsLayout->addWidget(new LumaverilSectionLabel(QStringLiteral("普通分区标题")));
  labelsLayout->addWidget(new LumaverilSectionLabel(QStringLiteral("醒目分区标题"), nullptr, true));
  // The fixed 300 px make the long title run out of room, the case its own words describe: the
  // text is cut with an ellipsis and the dot at the right stays whole. At the full page width
  // there might be nothing to cut.
  auto* narrow = new LumaverilSectionLabel(
      QStringLiteral("一段很长很长的分区标题，超出宽度时以省略号截断，而右侧组件保持完整"),
      new LumaverilPulseDot(t.success, 7, true), true);
  narrow->setFixedWidth(300);
  labelsLayout->addWidget(narrow);
  addSection(layout, QStringLiteral("分区标题"), labels);

  // Sliding toggle.
  addSection(layout, QStringLiteral("主题切换"),
             row({themeToggle(t, false, 26, 32), themeToggle(t, true, 26, 32), themeToggle(t, false, 30, 36),
                  themeToggle(t, true, 30, 36)}));

  // Slider thumbs.
  addSection(layout, QStringLiteral("滑块"), row({slider(35, true), slider(70, false)}));

  // Motion components.
  LumaverilInteractiveScaleOptions pressOptions;
  // While pressed the chip shrinks to 94 percent, from 120 by 36 to about 113 by 34.
  pressOptions.pressedScale = 0.94;
  pressOptions.hoverLift = -1.5;
  auto* scale = new LumaverilInteractiveScale(new DemoChip(QStringLiteral("按压缩放")), pressOptions);
  LumaverilInteractiveScaleOptions disabledOptions;
  disabledOptions.enabled = false;
  auto* disabledScale = new LumaverilInteractiveScale(new DemoChip(QStringLiteral("已禁用")), disabledOptions);
  addSection(layout, QStringLiteral("动效"),
             row({scale, disabledScale, new LumaverilPulseDot(t.success, 7, true), new LumaverilPulseDot(t.warning, 6.5, true),
                  new LumaverilPulseDot(t.textMuted, 7, false), new LumaverilSpinner(32, 2.6, t.accent),
                  new LumaverilSpinner(20, 2.2, t.textPrimary)}));

  // Surfaces and the dialog and feedback components.
  addSection(layout, QStringLiteral("表面"), surfaces());
  addSection(layout, QStringLiteral("对话框按钮"), dialogButtons());
  addSection(layout, QStringLiteral("对话框"), dialogFrame());
  addSection(layout, QStringLiteral("提示框与状态标签"), tonedBoxes());
  addSection(layout, QStringLiteral("轻提示"), toasts(t));
  addSection(layout, QStringLiteral("横幅"), banners());
  addSection(layout, QStringLiteral("进度对话框"), progressDialog());
  addSection(layout, QStringLiteral("JSON 视图"), jsonView());

  // The dialog route with its barrier, the confirmation and preflight dialogs, and a notice
  // (the diagnostic snack bar, queued behind it a danger toast), each over a piece of page.
  StageDemos stages;
  // Just the stages are made and placed here; what lies over them is opened at the end of the
  // function.
  stages.route = stage(QStringLiteral("gallery.stage.route"), 300);
  stages.confirm = stage(QStringLiteral("gallery.stage.confirm"), 260);
  stages.preflight = stage(QStringLiteral("gallery.stage.preflight"), 300);
  stages.notice = stage(QStringLiteral("gallery.stage.notice"), 220);
  addSection(layout, QStringLiteral("对话框路由与遮罩"), stages.route);
  addSection(layout, QStringLiteral("确认对话框"), stages.confirm);
  addSection(layout, QStringLiteral("操作前检查对话框"), stages.preflight);
  addSection(layout, QStringLiteral("诊断轻提示"), stages.notice);

  // Placeholder page.
  auto* placeholder = new PlaceholderScreen(QStringLiteral("请先连接设备"));
  placeholder->setFixedHeight(220);
  addSection(layout, QStringLiteral("占位页"), placeholder);

  // Takes up the height the sections do not need. `fitGalleryPageHeight` relies on it: on a page
  // 20000 px high the sections would otherwise be spread out, and the bottom measured there would
  // be wrong.
  layout->addStretch(1);

  auto* page = new LumaverilStudioBackdrop(content, parent);
  // live_shots.cpp finds the two pages by these names.
  page->setObjectName(brightness == LumaverilBrightness::dark ? QStringLiteral("gallery.page.dark")
                                                              : QStringLiteral("gallery.page.light"));
  // Has to come before `openStageDemos`, so that dialogs and toasts are created under a page that
  // already has its own brightness, whatever theme the application is set to.
  setLumaverilBrightnessOverride(page, brightness);
  page->setFixedWidth(kPageWidth);
  openStageDemos(stages);
  return page;
}

// Dark stands on the left and light on the right, 2 * 760 = 1520 px wide with no gap. The pages
// must stay direct children of the returned widget: live_shots.cpp looks for them at that level
// only. Top alignment lets pages of different height keep their own.
QWidget* buildGalleryPages(QWidget* parent) {
  auto* pages = new QWidget(parent);
  pages->setObjectName(QStringLiteral("gallery.pages"));
  auto* layout = new QHBoxLayout(pages);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(buildGalleryPage(LumaverilBrightness::dark), 0, Qt::AlignTop);
  layout->addWidget(buildGalleryPage(LumaverilBrightness::light), 0, Qt::AlignTop);
  return pages;
}

QWidget* buildGalleryWindow(QWidget* parent) {
  QWidget* pages = buildGalleryPages();
  auto* scroll = new QScrollArea(parent);
  // The pages were built without a parent; from here on the scroll area owns them.
  scroll->setWidget(pages);
  scroll->setWidgetResizable(true);
  scroll->setWindowTitle(QStringLiteral("组件一览"));
  // 2 * 760 + 24 = 1544: the two pages, and 24 px to spare for the vertical scroll bar beside
  // them.
  scroll->resize(2 * kPageWidth + 24, 900);
  return scroll;
}

void fitGalleryPageHeight(QWidget* page) {
  // Layout changes are normally applied later, from the event loop. `activate` applies them now,
  // so the positions read below are current.
  page->layout()->activate();
  // Lay out with room to spare, then fit the height to where the content ends: wrapped texts
  // make heights depend on widths, which size hints alone do not tell.
  page->setFixedHeight(20000);
  // Outer before inner: the page's layout first gives `content` its size, then the content's
  // layout places the sections within it.
  page->layout()->activate();
  // The cast is unchecked: `page` has to be a backdrop as returned by `buildGalleryPage`, with the
  // section layout on its child.
  QWidget* content = static_cast<LumaverilStudioBackdrop*>(page)->child();
  content->layout()->activate();
  int bottom = 0;
  for (int i = 0; i < content->layout()->count(); ++i) {
    // Spacers and the closing stretch have no widget and are passed over; otherwise the stretch,
    // which reaches the far end of the page, would set the height. QRect::bottom() is one less
    // than top plus height, hence the + 1.
    if (QWidget* w = content->layout()->itemAt(i)->widget()) bottom = std::max(bottom, w->geometry().bottom() + 1);
  }
  // The bottom margin is not part of a widget's geometry and is added back. A last section at y
  // 4800 with height 220 ends at 5020, and with the margin of 28 the page becomes 5048 high.
  page->setFixedHeight(bottom + content->layout()->contentsMargins().bottom());
  page->layout()->activate();
  content->layout()->activate();
}

QImage renderGalleryPage(LumaverilBrightness brightness) {
  // Lives until the function returns, so the page is built, shown and grabbed while it is in
  // force.
  LumaverilMotionOverride still(false);
  QWidget* page = buildGalleryPage(brightness);
  // Has to be set before `show`: the page then goes through the polishing and layout of a shown
  // widget without a window appearing.
  page->setAttribute(Qt::WA_DontShowOnScreen);
  page->show();
  fitGalleryPageHeight(page);
  const QImage image = page->grab().toImage();
  // The page has no parent, so it is deleted by hand. The image holds its own pixels and does not
  // need it.
  delete page;
  return image;
}

// Dark is written before light. If the light one fails, the exception leaves the dark file in
// `dir` and the caller gets no list.
QStringList writeGalleryScreenshots(const QDir& dir) {
  QStringList written;
  const struct {
    LumaverilBrightness brightness;
    const char* name;
  } pages[] = {{LumaverilBrightness::dark, "gallery-dark.png"}, {LumaverilBrightness::light, "gallery-light.png"}};
  for (const auto& p : pages) {
    const QString path = dir.filePath(QString::fromLatin1(p.name));
    // QImage::save is given no format and takes it from the suffix, so the names have to keep
    // ".png". It returns false if the file cannot be written, for example when the folder does not
    // exist.
    if (!renderGalleryPage(p.brightness).save(path)) {
      throw std::runtime_error("cannot write " + path.toStdString());
    }
    written.append(path);
  }
  return written;
}

}  // namespace lumaveril_gallery
