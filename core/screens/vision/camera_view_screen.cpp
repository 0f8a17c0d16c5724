/*
 * Builds the page with the end camera's picture and keeps its status card in step with two
 * providers. A change in the preview presentation or the overlay state leads to rebuild(), which
 * reads both again, fills a CameraStatusCardModel and hands it to setModel(), where it becomes
 * texts, visibility and button actions. Presses go the other way, through two callbacks the page
 * gives the card, to the preview controller and the overlay. The page reports itself visible to
 * the preview controller one event-loop turn after its first paint, and its destructor takes that
 * back.
 */
#include "core/screens/vision/camera_view_screen.h"

#include "core/services/camera/camera_preview_controller.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/responsive_helper.h"
#include "core/widgets/camera/camera_preview_viewport.h"
#include "core/widgets/camera/live_camera_preview_viewport.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/providers.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Case-sensitive substring search that stops at the first word found. The words are decoded as
// UTF-8 because the callers pass Chinese literals.
bool says(const QString& message, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (message.contains(QString::fromUtf8(word))) return true;
  }
  return false;
}

// An "i" in a circle.
void paintInfo(QPainter& p, const QRectF& box, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(box.width(), box.height());
  const QRectF c(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  // Stroke widths scale with the mark but have a floor: at 18 pixels this one is 1.62, while at 14
  // the product 1.26 gives way to 1.3.
  p.setPen(QPen(color, std::max(1.3, s * 0.09)));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06));
  p.setPen(QPen(color, std::max(1.5, s * 0.11), Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(c.center().x(), c.top() + s * 0.45), QPointF(c.center().x(), c.top() + s * 0.72));
  p.drawPoint(QPointF(c.center().x(), c.top() + s * 0.3));
  p.restore();
}

// A picture-in-picture mark: a frame with a small window in its corner, filled when `filled`.
void paintPictureInPicture(QPainter& p, const QRectF& box, const QColor& color, bool filled) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(box.width(), box.height());
  // A height of 0.76 s that starts 0.38 s above the middle keeps the frame centred in the box.
  const QRectF outer(box.center().x() - s / 2, box.center().y() - s * 0.38, s, s * 0.76);
  p.setPen(QPen(color, std::max(1.3, s * 0.08)));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(outer.adjusted(s * 0.05, s * 0.05, -s * 0.05, -s * 0.05), s * 0.1, s * 0.1);
  // The small window starts just right of and below the centre. It ends 0.38 s to the right and
  // 0.26 s down, where the frame's line lies at 0.45 s and 0.33 s, so a gap of 0.07 s stays on
  // both sides.
  const QRectF inner(outer.center().x() + s * 0.02, outer.center().y() + s * 0.02, s * 0.36, s * 0.24);
  // Without `filled` the NoBrush set for the frame still holds, so the window is drawn as an
  // outline.
  if (filled) p.setBrush(color);
  p.drawRoundedRect(inner, s * 0.05, s * 0.05);
  p.restore();
}

// Fixed-size decorative widget around a paint function. It holds a colour role instead of a colour
// and resolves it at each paint, so the repaint on a theme change is enough to recolour it. Mouse
// events pass through to the widget below.
class GlyphMark : public QWidget {
 public:
  using Painter = std::function<void(QPainter&, const QRectF&, const QColor&)>;
  GlyphMark(Painter painter, int size, LumaverilLabel::ColorRole color) : painter_(std::move(painter)), color_(std::move(color)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    painter_(p, QRectF(rect()), color_(lvTokens(this)));
  }

 private:
  Painter painter_;
  LumaverilLabel::ColorRole color_;
};

}  // namespace

// A pill of the status card: the accent's soft fill and colour when highlighted, else the
// control fill with secondary text; figures in the monospaced style.
class CardPill : public QWidget {
 public:
  // The key becomes the object name. `highlighted` and `mono` are fixed for the pill's life; later
  // changes concern the text alone.
  CardPill(const QString& key, bool highlighted, bool mono) : highlighted_(highlighted), mono_(mono) {
    setObjectName(key);
    lumaverilRepaintOnThemeChange(this);
  }
  void setText(const QString& text) {
    // An unchanged text costs neither a new layout nor a repaint, which matters because setModel()
    // runs again on provider changes that may leave this pill as it was.
    if (text == text_) return;
    text_ = text;
    // The size hint depends on the text, so the layout has to be told as well; update() alone
    // would draw a longer text in the old width.
    updateGeometry();
    update();
  }
  QString text() const { return text_; }
  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    // Leaves 11 pixels on the left and right and 5 above and below. The sum is rounded up so that
    // a fractional text width is not cut off.
    return QSize(qCeil(metrics.horizontalAdvance(text_) + 22), qCeil(metrics.height() + 10));
  }
  // The minimum equals the hint, so a layout that respects minimum sizes does not squeeze the
  // text.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel of inset puts the centre of the 1-pixel border on pixel centres and keeps the
    // whole line inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(highlighted_ ? lumaverilWithAlpha(t.accent, 0.35) : t.border, 1));
    p.setBrush(highlighted_ ? t.accentSoft : t.controlFill);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setFont(font());
    p.setPen(highlighted_ ? t.accent : t.textSecondary);
    p.drawText(box, Qt::AlignCenter, text_);
  }

 private:
  // Hides QWidget::font() so that sizeHint() and paintEvent() use the same font; if they differed,
  // the measured width would not fit the drawn text. A mono pill keeps its style even when
  // highlighted.
  QFont font() const {
    if (mono_) return lumaverilMonoStyle(QColor(), 12).font;
    return lumaverilFont(12, highlighted_ ? lumaverilEmphasisWeight() : QFont::Medium);
  }
  bool highlighted_;
  bool mono_;
  QString text_;
};

// The order carries meaning. Being paused outranks any message, and a message about a failure
// outranks the frame: with hasFrame true, frozen true and a text containing "失败" the result is the
// advice to refresh, not the one about a stalled picture. `starting` counts only while there is no
// frame.
QString cameraStatusSummary(const CameraStatusCardModel& m, bool frozen) {
  if (m.paused) return QStringLiteral("预览已暂停，重新打开即可恢复。");
  if (!m.hasFrame && m.starting) return QStringLiteral("正在连接相机，首帧到达后自动显示。");
  if (says(m.statusMessage, {"未连接末端相机"})) return QStringLiteral("当前设备未启用末端相机。");
  if (says(m.statusMessage, {"没有检测到"})) return QStringLiteral("未检测到末端相机，请检查连接后重试。");
  if (says(m.statusMessage, {"失败", "无法"})) return QStringLiteral("暂未获取到画面，请稍后刷新。");
  if (!m.hasFrame) return QStringLiteral("等待首帧画面…");
  if (frozen) return QStringLiteral("画面已卡顿，请检查相机或网络连接。");
  return QStringLiteral("画面正常，支持小窗查看。");
}

// "请先连接机械臂" is matched here but not in the summary. With that message, no frame and starting
// false, the summary says it waits for the first frame and the helper line gives the reason.
// Messages with "失败" or "无法" alone do not bring the line up.
bool cameraStatusShowsHelperText(const CameraStatusCardModel& m) {
  return m.paused || says(m.statusMessage, {"未连接末端相机", "请先连接机械臂", "没有检测到"});
}

// Builds the widgets with empty texts and buttons without actions. The callbacks are kept in
// members, and setModel() attaches or withdraws them, so it has to run before the card is usable.
CameraStatusCard::CameraStatusCard(std::function<void()> onRefresh, std::function<void()> onToggleOverlay,
                                   QWidget* parent)
    : QWidget(parent), onRefresh_(std::move(onRefresh)), onToggleOverlay_(std::move(onToggleOverlay)) {
  setObjectName(QStringLiteral("camera.status"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  titleRow->addWidget(new GlyphMark(paintInfo, 18, [](const LumaverilThemeTokens& t) { return t.accent; }));
  titleRow->addWidget(new LumaverilLabel(QStringLiteral("画面状态"), lumaverilFont(16, lumaverilEmphasisWeight()),
                                         LumaverilLabel::primary()));
  titleRow->addStretch(1);
  column->addLayout(titleRow);
  summary_ = new LumaverilLabel(QString(), lumaverilFont(14), LumaverilLabel::secondary());
  summary_->setObjectName(QStringLiteral("camera.status.summary"));
  summary_->setWordWrap(true);
  column->addWidget(summary_);
  auto* pills = new QWidget;
  auto* wrap = new LumaverilWrapLayout(pills, 8);
  badge_ = new CardPill(QStringLiteral("camera.status.badge"), true, false);
  time_ = new CardPill(QStringLiteral("camera.status.time"), false, true);
  rate_ = new CardPill(QStringLiteral("camera.status.rate"), false, true);
  overlayState_ = new CardPill(QStringLiteral("camera.status.overlay"), false, false);
  for (QWidget* pill : {static_cast<QWidget*>(badge_), static_cast<QWidget*>(time_), static_cast<QWidget*>(rate_),
                        static_cast<QWidget*>(overlayState_)}) {
    wrap->addWidget(pill);
  }
  column->addWidget(pills);
  helper_ = new LumaverilLabel(QString(), lumaverilFont(12), LumaverilLabel::muted());
  helper_->setObjectName(QStringLiteral("camera.status.helper"));
  helper_->setWordWrap(true);
  column->addWidget(helper_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addStretch(1);
  LumaverilDialogButton::IconOptions refreshOptions;
  refreshOptions.key = QStringLiteral("camera.refresh");
  refreshOptions.icon = [](QPainter& p, const QRectF& box, const QColor& color) {
    paintShellGlyph(p, ShellGlyph::refresh, box, color);
  };
  refresh_ = LumaverilDialogButton::outlined(QStringLiteral("刷新"), nullptr, refreshOptions);
  LumaverilDialogButton::IconOptions overlayOptions;
  overlayOptions.key = QStringLiteral("camera.overlay-toggle");
  // Reads overlayVisible_ when the icon is painted, so the mark follows the member without a new
  // icon. Capturing `this` works because the layout makes the button a child of the card.
  overlayOptions.icon = [this](QPainter& p, const QRectF& box, const QColor& color) {
    paintPictureInPicture(p, box, color, overlayVisible_);
  };
  overlay_ = LumaverilDialogButton::outlined(QStringLiteral("打开小窗"), nullptr, overlayOptions);
  buttons->addWidget(refresh_);
  buttons->addWidget(overlay_);
  column->addLayout(buttons);
}

QString CameraStatusCard::summaryText() const { return summary_->text(); }
QString CameraStatusCard::badgeText() const { return badge_->text(); }
QString CameraStatusCard::frameTimeText() const { return time_->text(); }
// isHidden() reports the pill's own state, not that of its parents, so the answer is also right
// before the page has been shown; isVisible() would be false then.
QString CameraStatusCard::rateText() const { return rate_->isHidden() ? QString() : rate_->text(); }
QString CameraStatusCard::overlayText() const { return overlayState_->text(); }
QString CameraStatusCard::helperText() const { return helper_->isHidden() ? QString() : helper_->text(); }

void CameraStatusCard::setModel(const CameraStatusCardModel& m) {
  // One reading of the clock serves both the frozen test and the age text, so the two cannot
  // disagree within one update.
  const qint64 now = platform::clock().wallMicros();
  const bool frozen = cameraPreviewIsFrozen(m.hasFrame, m.lastFrameReceivedAt, m.paused, now);
  summary_->setText(cameraStatusSummary(m, frozen));
  badge_->setText(cameraPreviewBadge(m.hasFrame, m.starting, m.paused, m.statusMessage, frozen, QStringLiteral("画面正常")));
  time_->setText(cameraPreviewFreshness(m.lastFrameReceivedAt, now, CameraFreshnessStyle::card));
  // A rate is shown only for a running picture. The optional is dereferenced under this flag
  // alone; while hidden, the pill keeps its last text and rateText() returns an empty string.
  const bool showRate = m.estimatedFps && m.hasFrame && !m.paused;
  if (showRate) rate_->setText(cameraPreviewRateText(*m.estimatedFps));
  rate_->setVisible(showRate);
  // Visible is tested before enabled, because an enabled window without an available camera is not
  // on screen yet.
  overlayState_->setText(m.overlayVisible   ? QStringLiteral("小窗显示中")
                         : m.overlayEnabled ? QStringLiteral("离开本页后显示小窗")
                                            : QStringLiteral("小窗已关闭"));
  const bool helper = cameraStatusShowsHelperText(m);
  helper_->setText(m.statusMessage);
  helper_->setVisible(helper);
  // Has to be compared before the next line overwrites the member.
  const bool overlayChanged = overlayVisible_ != m.overlayVisible;
  overlayVisible_ = m.overlayVisible;
  // An empty function withdraws the action. This is done on each update, so the button follows
  // canRefresh in both directions.
  refresh_->setOnPressed(m.canRefresh ? onRefresh_ : std::function<void()>());
  overlay_->setText(m.overlayVisible ? QStringLiteral("关闭小窗") : QStringLiteral("打开小窗"));
  overlay_->setOnPressed(m.canToggleOverlay ? onToggleOverlay_ : std::function<void()>());
  // Its look follows overlayVisible_; a frame alone does not paint it again.
  if (overlayChanged) overlay_->update();
}

CameraViewScreen::CameraViewScreen(QWidget* parent) : CameraViewScreen(platform::rootContainer(), parent) {}

CameraViewScreen::CameraViewScreen(platform::ProviderContainer& container, QWidget* parent)
    : ShellPage(parent), container_(container) {
  setObjectName(QStringLiteral("screen.camera"));
  // The page shares ownership of the controller, so it is still there when the destructor reports
  // the page as gone.
  previewController_ = container_.notifier(core::cameraPreviewControllerProvider);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("screen.camera.scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // The content takes the width of the viewport, which is what allows the horizontal scroll bar to
  // be switched off below.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  outer->addWidget(scroll_);

  auto* content = new QWidget;
  auto* centre = new QHBoxLayout(content);
  centre->setContentsMargins(20, 16, 20, 24);
  column_ = new QWidget;
  // In a wider window the column stops growing and is centred: at 1400 pixels the margins leave
  // 1360, so 120 remain on each side of the 1120.
  column_->setMaximumWidth(1120);
  centre->addWidget(column_);
  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  scroll_->setWidget(content);

  auto card = [](QWidget* child, const QMargins& padding) {
    LumaverilGlassSurfaceOptions options;
    options.tier = LumaverilSurfaceTier::cleanCard;
    options.padding = padding;
    return new LumaverilGlassSurface(child, options);
  };

  // 1. Header.
  auto* header = new QWidget;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(10);
  headerRow->addWidget(new GlyphMark([](QPainter& p, const QRectF& box, const QColor& color) {
    paintShellGlyph(p, ShellGlyph::camera, box, color);
  }, 24, [](const LumaverilThemeTokens& t) { return t.accent; }));
  auto* title = new LumaverilLabel(QStringLiteral("末端画面"), lumaverilFont(20, lumaverilEmphasisWeight()),
                                   LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("screen.camera.title"));
  headerRow->addWidget(title);
  headerRow->addStretch(1);
  modePill_ = new CardPill(QStringLiteral("camera.mode"), false, false);
  headerRow->addWidget(modePill_);
  column->addWidget(card(header, QMargins(20, 14, 20, 14)));

  // 2. The picture.
  preview_ = new LiveCameraPreviewViewport(container_, false, lvTokens(this).radiusMedium);
  column->addWidget(card(preview_, QMargins(12, 12, 12, 12)));

  // 3. The status card.
  std::weak_ptr<core::CameraPreviewController> weakController = previewController_;
  platform::ProviderContainer* containerPtr = &container_;
  card_ = new CameraStatusCard(
      [weakController] {
        if (auto controller = weakController.lock()) platform::detach(controller->refreshPreview());
      },
      [containerPtr] {
        // Decides from the overlay's state at the moment of the press, not from the model the
        // button was labelled with. The condition is the one rebuild() uses for overlayVisible, so
        // label and action agree: an enabled overlay without a camera gets show(), not hide().
        auto overlay = containerPtr->notifier(core::cameraPreviewOverlayProvider);
        const core::CameraPreviewOverlayState state = overlay->state();
        if (state.enabled && state.cameraAvailable) {
          overlay->hide();
        } else {
          overlay->show();
        }
      });
  column->addWidget(card(card_, QMargins(20, 18, 20, 18)));
  column->addStretch(1);

  // Being a child of the page, the listener is destroyed with it. The subscriptions come after
  // modePill_, preview_ and card_ exist, because rebuild() uses the pill and the card without a
  // null check.
  auto* providers = new platform::ProviderListener(this);
  providers->listen(container_, core::cameraPreviewPresentationProvider,
                    [this](const core::CameraPreviewPresentation&) { rebuild(); });
  providers->listen(container_, core::cameraPreviewOverlayProvider,
                    [this](const core::CameraPreviewOverlayState&) { rebuild(); });
  // Fills the page from the current state, so its first drawing does not depend on a provider
  // change.
  rebuild();
}

CameraViewScreen::~CameraViewScreen() {
  // Also runs for a page that was never painted. A first-paint call still waiting is dropped,
  // since its timer is bound to the page.
  if (previewController_) previewController_->setPageVisible(false);
}

QString CameraViewScreen::cameraModeText() const { return modePill_->text(); }

// Reads both providers whichever of them changed, so the card never combines a new value with one
// remembered from earlier.
void CameraViewScreen::rebuild() {
  const core::CameraPreviewPresentation view = container_.read(core::cameraPreviewPresentationProvider);
  const core::CameraPreviewOverlayState overlay = container_.read(core::cameraPreviewOverlayProvider);
  switch (view.cameraMode) {
    case core::CameraConnectionMode::autoDetect: modePill_->setText(QStringLiteral("自动检测")); break;
    case core::CameraConnectionMode::connected: modePill_->setText(QStringLiteral("已连接相机")); break;
    case core::CameraConnectionMode::disconnected: modePill_->setText(QStringLiteral("未连接相机")); break;
  }
  CameraStatusCardModel model;
  model.statusMessage = view.statusMessage;
  model.hasFrame = view.frameBytes.has_value();
  model.starting = view.starting;
  model.lastFrameReceivedAt = view.lastFrameReceivedAt;
  model.estimatedFps = view.estimatedFps;
  model.paused = view.paused;
  model.overlayEnabled = overlay.enabled;
  // Enabled is the operator's choice; visible needs an available camera too. With enabled true and
  // cameraAvailable false, the card says the window will appear after leaving the page.
  model.overlayVisible = overlay.enabled && overlay.cameraAvailable;
  // Both buttons depend on the same condition, that a preview is possible at all.
  model.canRefresh = view.canPreview;
  model.canToggleOverlay = view.canPreview;
  card_->setModel(model);
}

void CameraViewScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  // Only the height is fixed; the width stays with the layout. The preview sits inside the scroll
  // area, so its new height changes the scrolled content and not the page.
  const DeviceType device = ResponsiveHelper(this).deviceType();
  const int height = device == DeviceType::desktop ? 420 : device == DeviceType::tablet ? 340 : 240;
  preview_->setFixedHeight(height);
}

void CameraViewScreen::paintEvent(QPaintEvent* event) {
  ShellPage::paintEvent(event);
  // The flag is set before the timer starts, so further paints in the same turn do not queue a
  // second call. It is never reset: one page reports itself visible once.
  if (shownOnce_) return;
  shownOnce_ = true;
  // After the first drawing, on the next turn, while the page still exists.
  QPointer<CameraViewScreen> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self && self->previewController_) self->previewController_->setPageVisible(true);
  });
}
