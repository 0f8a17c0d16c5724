/*
 * Shows short notices one at a time near the bottom of a window or of an area inside it. A builder
 * makes the pill and the description that a host turns into a controller; the host queues
 * controllers and brings on the next once the current one has finished. The controller runs the
 * time limit, the swipe and the motion, and its close() reports the reason once, then frees the
 * content and gives the place back to the host. The pill measures, paints and hit-tests from one
 * layout calculation, over a blurred capture of what lies behind it.
 */
#include "core/widgets/lumaveril/lumaveril_toast.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"
#include "platform/async/shared_result.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QGraphicsEffect>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Limits the visible pill without its shadow margins; a longer message wraps into more lines.
constexpr double kMaxPillWidth = 480;
constexpr double kPadH = 14, kIcon = 16, kIconGap = 8, kActionGap = 10, kActionPadH = 6, kActionPadV = 2;
constexpr double kToastLineHeight = 1.35;
// The blur of what lies behind the pill.
constexpr double kBackdropSigma = 20;

QFont messageFont() { return lumaverilFont(13, QFont::Medium); }

// A toast comes in over 250 ms (fading in while it rises 12 pixels into place) and leaves over
// 200 ms (fading out while it sinks back).
constexpr int kToastEnterMs = 250;
constexpr int kToastExitMs = 200;
constexpr double kToastRise = 12;

}  // namespace

// Draws a toast faded and lowered by its motion value (0 = away, 1 = in place). Its frosted
// glass does not fade: the blurred copy of what lies behind the pill stands at full strength
// from the first frame to the last, under the fading fill and message, so that the page's texts
// never read through the toast while it comes or goes.
class ToastMotionEffect : public QGraphicsEffect {
 public:
  ToastMotionEffect(QWidget* content, LumaverilToastPill* pill) : QGraphicsEffect(content), content_(content), pill_(pill) {}
  double value() const { return value_; }
  void setValue(double value) {
    value_ = std::clamp(value, 0.0, 1.0);
    update();
  }

 protected:
  // Extends the area at the bottom by the full rise, since draw() lowers the toast by up to that
  // much and the lowest part would otherwise be cut off.
  QRectF boundingRectFor(const QRectF& rect) const override { return rect.adjusted(0, 0, 0, kToastRise); }
  void draw(QPainter* painter) override {
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) return;
    // At a value of 0.25 the toast is drawn 0.75 × 12 = 9 pixels below its place.
    const QPointF lowered(0, (1 - value_) * kToastRise);
    painter->save();
    if (pill_ && content_ && value_ > 0 && !pill_->frostedBackdrop().isNull()) {
      // The pill may sit inside a wrapping content widget, so its origin is mapped into the
      // content; the clip and the image then move down together with the pixmap.
      const QPointF at = QPointF(pill_->mapTo(content_, QPoint(0, 0))) + lowered;
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setClipPath(LumaverilToastPill::shapeFor(pill_->pillRect(), pill_->cornerRadius()).translated(at));
      painter->drawImage(at + pill_->pillRect().topLeft(), pill_->frostedBackdrop());
      // The pixmap also holds the shadow outside the pill, which the clip would cut away.
      painter->setClipping(false);
    }
    // Set after the backdrop is drawn, so that the fade applies to the pixmap alone.
    painter->setOpacity(value_);
    painter->drawPixmap(QPointF(offset) + lowered, pixmap);
    painter->restore();
  }

 private:
  QPointer<QWidget> content_;
  QPointer<LumaverilToastPill> pill_;
  double value_ = 1;
};

namespace {
QFont actionFont() { return lumaverilFont(12.5, QFont::DemiBold); }

}  // namespace

int lumaverilToastDurationMs(LumaverilTone tone, std::optional<int> durationMs) {
  // A given duration wins over the tone's default, even when it is 0.
  if (durationMs) return *durationMs;
  return tone == LumaverilTone::danger ? 4500 : 3200;
}

// ---------------------------------------------------------------------------------------------
// Pill

struct LumaverilToastPill::Layout {
  // 10 for a card, 9 for a one-line pill; applied above and below the row.
  double padV;
  double actionWidth;  // 0 without an action
  double messageWidth;
  double messageHeight;
  // The tallest of icon, message and action; the icon and the message are centred in it.
  double rowHeight;
  double pillHeight;
};

bool LumaverilToastPill::isCardMessage(const QString& message) {
  // 34 characters still make a one-line pill, 35 make a card; a line break makes a card at any
  // length.
  return message.contains(QLatin1Char('\n')) || message.contains(QLatin1Char('\r')) || message.size() > 34;
}

// Room around the pill for its blurred shadow. The shadow is dropped by 6 pixels, hence 22 - 6 =
// 16 above and 22 + 6 = 28 below. The host takes these margins into account when it places the
// toast.
QMargins LumaverilToastPill::shadowMargins() { return QMargins(22, 16, 22, 28); }

LumaverilToastPill::LumaverilToastPill(const QString& message, LumaverilTone tone, const QColor& toneColor,
                                       const QString& actionLabel, std::function<void()> onAction, QWidget* parent)
    : QWidget(parent),
      message_(message),
      tone_(tone),
      toneColor_(toneColor),
      actionLabel_(actionLabel),
      onAction_(std::move(onAction)),
      card_(isCardMessage(message)) {
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Makes hasHeightForWidth() true, which place() asks before it lets the message wrap to a
  // narrower width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // The captured backdrop still shows the previous theme's colours, so a new capture is queued
  // besides the repaint.
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] {
    queueBackdrop();
    update();
  });
}

// Divides a pill width, shadow margins excluded, among padding, icon, message and action. A pill
// of 480 without an action leaves 480 - 28 - 16 - 8 = 428 for the message. The message keeps at
// least one pixel, so the paragraph is not laid out in a zero or negative width.
LumaverilToastPill::Layout LumaverilToastPill::layoutFor(double pillWidth) const {
  Layout l{};
  l.padV = card_ ? 10 : 9;
  if (hasAction()) l.actionWidth = QFontMetricsF(actionFont()).horizontalAdvance(actionLabel_) + 2 * kActionPadH;
  l.messageWidth = std::max(1.0, pillWidth - 2 * kPadH - kIcon - kIconGap - (hasAction() ? kActionGap + l.actionWidth : 0));
  l.messageHeight = LumaverilParagraph::layoutHeight(message_, messageFont(), kToastLineHeight, l.messageWidth);
  const double actionHeight = hasAction() ? QFontMetricsF(actionFont()).height() + 2 * kActionPadV : 0;
  l.rowHeight = std::max({kIcon, l.messageHeight, actionHeight});
  l.pillHeight = l.rowHeight + 2 * l.padV;
  return l;
}

QSize LumaverilToastPill::sizeHint() const {
  const QMargins m = shadowMargins();
  // The added pixel keeps the message column a little wider than the measured text.
  double natural = 2 * kPadH + kIcon + kIconGap + LumaverilParagraph::naturalWidth(message_, messageFont()) + 1;
  if (hasAction()) natural += kActionGap + QFontMetricsF(actionFont()).horizontalAdvance(actionLabel_) + 2 * kActionPadH;
  // The height must be computed from the capped width, because the cap is what makes a long
  // message wrap.
  const double pillWidth = std::ceil(std::min(natural, kMaxPillWidth));
  const Layout l = layoutFor(pillWidth);
  return QSize(static_cast<int>(pillWidth) + m.left() + m.right(),
               static_cast<int>(std::ceil(l.pillHeight)) + m.top() + m.bottom());
}

QSize LumaverilToastPill::minimumSizeHint() const {
  const QMargins m = shadowMargins();
  // Leaves 40 pixels for the message: 28 + 16 + 8 + 40 = 92 for the pill, and 136 with the shadow
  // margins at the sides.
  return QSize(static_cast<int>(2 * kPadH + kIcon + kIconGap + 40) + m.left() + m.right(), m.top() + m.bottom() + 34);
}

// The width given is the widget's, so the side margins come off before the layout and the upper
// and lower ones are added to its result.
int LumaverilToastPill::heightForWidth(int width) const {
  const QMargins m = shadowMargins();
  return static_cast<int>(std::ceil(layoutFor(width - m.left() - m.right()).pillHeight)) + m.top() + m.bottom();
}

// The height comes from the layout, not from the widget: in a taller widget the pill stays at the
// top with its own height.
QRectF LumaverilToastPill::pillRect() const {
  const QMargins m = shadowMargins();
  const double w = width() - m.left() - m.right();
  const Layout l = layoutFor(w);
  return QRectF(m.left(), m.top(), w, l.pillHeight);
}

// Half the height rounds a one-line pill's ends completely; a card keeps 12 however tall it grows.
double LumaverilToastPill::cornerRadius() const { return card_ ? 12 : pillRect().height() / 2; }

QPainterPath LumaverilToastPill::shapeFor(const QRectF& rect, double radius) {
  // Plain circular corners: a single-line toast is a full pill (a stadium), a card a rounded
  // rectangle; neither takes the superellipse corners of the surfaces.
  QPainterPath path;
  // Keeps the radius between 0 and half the shorter side, so a very small rectangle still gives a
  // valid outline.
  const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
  path.addRoundedRect(rect, r, r);
  return path;
}

QColor LumaverilToastPill::fillColor() const {
  // The first byte is the alpha: both fills are translucent, so the blurred backdrop shows through
  // them.
  return QColor::fromRgba(lvTokens(this).isDark() ? 0xD42D302F : 0xDCECEBE6);
}

// Lies against the right padding, centred on the pill's height. Painting and mouse handling both
// use it, so the pressed look and the clickable area agree.
QRectF LumaverilToastPill::actionRect() const {
  if (!hasAction()) return {};
  const QRectF pill = pillRect();
  const Layout l = layoutFor(pill.width());
  const double h = QFontMetricsF(actionFont()).height() + 2 * kActionPadV;
  return QRectF(pill.right() - kPadH - l.actionWidth, pill.center().y() - h / 2, l.actionWidth, h);
}

void LumaverilToastPill::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  const QRectF pill = pillRect();
  if (pill.width() <= 0 || pill.height() <= 0) return;
  const Layout l = layoutFor(pill.width());
  const double radius = cornerRadius();
  const QPainterPath shape = shapeFor(pill, radius);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  // Shadow (blur 18, offset 0/6), outside the pill only.
  const QString key = QStringLiteral("%1x%2/%3/%4/%5")
                          .arg(width())
                          .arg(height())
                          .arg(radius)
                          .arg(t.shadowStrong.rgba())
                          .arg(devicePixelRatioF());
  // Blurring is costly, so the shadow is made again only when something it depends on changes:
  // size, corner radius, colour or pixel ratio.
  if (key != shadowKey_) {
    shadowKey_ = key;
    QImage layer(size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(devicePixelRatioF());
    layer.fill(Qt::transparent);
    QPainter lp(&layer);
    lp.setRenderHint(QPainter::Antialiasing);
    lp.setPen(Qt::NoPen);
    lp.setBrush(t.shadowStrong);
    lp.drawPath(shape.translated(0, 6));
    lp.end();
    // The blur takes logical pixels and applies the layer's pixel ratio itself; 18 × 0.57735 + 0.5
    // gives a sigma of about 10.9.
    layer = lumaverilFastBlur(layer, 18 * 0.57735 + 0.5);
    QPainter clear(&layer);
    clear.setRenderHint(QPainter::Antialiasing);
    // Cuts the pill's own shape out of the shadow, which would otherwise darken the translucent
    // fill from below.
    clear.setCompositionMode(QPainter::CompositionMode_Clear);
    clear.fillPath(shape, Qt::black);
    clear.end();
    shadow_ = layer;
  }
  p.drawImage(QPointF(0, 0), shadow_);
  // The capture runs after the show event, so a first paint may come before it; the pill then has
  // its fill alone until the capture asks for another repaint.
  if (!backdrop_.isNull()) {
    p.save();
    p.setClipPath(shape);
    p.drawImage(pill.topLeft(), backdrop_);
    p.restore();
  }
  p.fillPath(shape, fillColor());
  p.setPen(QPen(t.border, 1));
  p.setBrush(Qt::NoBrush);
  // Inset by half a pixel, with the radius reduced to match, so that the one-pixel border lies
  // inside the fill's edge.
  p.drawPath(shapeFor(pill.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));

  const double rowTop = pill.top() + l.padV;
  double x = pill.left() + kPadH;
  // A neutral toast takes its icon colour from the current theme and does not use the tone colour
  // it was given.
  const QColor iconColour = tone_ == LumaverilTone::neutral ? t.textSecondary : toneColor_;
  paintLumaverilToneIcon(p, tone_, QRectF(x, rowTop + (l.rowHeight - kIcon) / 2, kIcon, kIcon), iconColour);
  x += kIcon + kIconGap;
  p.setPen(t.textPrimary);
  LumaverilParagraph::draw(p, message_, messageFont(), kToastLineHeight,
                           QPointF(x, rowTop + (l.rowHeight - l.messageHeight) / 2), l.messageWidth);
  if (hasAction()) {
    const QRectF action = actionRect();
    if (actionPressed_) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.hoverOverlay);
      p.drawRoundedRect(action, 6, 6);
    }
    p.setFont(actionFont());
    p.setPen(tone_ == LumaverilTone::danger ? t.danger : t.accent);
    p.drawText(action, Qt::AlignCenter | Qt::TextSingleLine, actionLabel_);
  }
}

void LumaverilToastPill::mousePressEvent(QMouseEvent* event) {
  // Presses outside the action are ignored, so they travel on to the parent widget.
  if (hasAction() && actionRect().contains(event->position())) {
    actionPressed_ = true;
    update();
    event->accept();
    return;
  }
  event->ignore();
}

void LumaverilToastPill::mouseReleaseEvent(QMouseEvent* event) {
  // Only a press that began on the action counts. A release elsewhere clears the pressed look
  // without running the callback.
  if (!actionPressed_) {
    event->ignore();
    return;
  }
  actionPressed_ = false;
  update();
  event->accept();
  if (actionRect().contains(event->position()) && onAction_) {
    auto action = onAction_;  // the callback may close (and delete) this toast
    action();
  }
}

// Asks for a new capture of what lies behind the pill. Showing a toast moves, resizes and shows it
// in quick succession; the flag merges such requests into one capture, made once control is back
// in the event loop. A hidden toast is skipped, as its show event asks again. The timer is bound
// to this widget and does not fire after its deletion.
void LumaverilToastPill::queueBackdrop() {
  if (backdropQueued_ || !isVisible()) return;
  backdropQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    backdropQueued_ = false;
    const QRect pill = pillRect().toAlignedRect();
    // Twice the backdrop's sigma of 20: the blur near the pill's edge then mixes in the real
    // surroundings, and this rim is cropped off afterwards.
    const int grow = 40;
    QImage beneath = lumaverilCaptureBeneath(this, pill.adjusted(-grow, -grow, grow, grow));
    if (beneath.isNull()) {
      backdrop_ = QImage();
    } else {
      // Opaque: what lies beyond the window's edge (or shows nothing) counts as the canvas, so
      // that the blur does not fade towards it and nothing sharp shows through there.
      QImage opaque(beneath.size(), QImage::Format_ARGB32_Premultiplied);
      opaque.setDevicePixelRatio(beneath.devicePixelRatio());
      opaque.fill(lvTokens(this).canvas.rgb());
      {
        QPainter under(&opaque);
        under.drawImage(QPointF(0, 0), beneath);
      }
      const QImage blurred = lumaverilFastBlur(opaque, kBackdropSigma);
      const qreal dpr = blurred.devicePixelRatio();
      // The crop is in device pixels: at a ratio of 2 it starts at (80, 80) and is twice the
      // pill's size.
      backdrop_ = blurred.copy(QRect(QPoint(grow, grow) * dpr, pill.size() * dpr));
      backdrop_.setDevicePixelRatio(dpr);
    }
    // Counts finished capture attempts, including those that yielded no image.
    ++captures_;
    update();
  });
}

void LumaverilToastPill::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  queueBackdrop();
}

// Another position has other things behind it. The entrance and exit do not come through here,
// since the effect lowers the drawing and leaves the widget where it is.
void LumaverilToastPill::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  queueBackdrop();
}

void LumaverilToastPill::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  queueBackdrop();
}

// ---------------------------------------------------------------------------------------------
// Controller and host

struct LumaverilSnackBarController::Waiters {
  // Held by shared pointer, so that a coroutine waiting in closed() can still read the result
  // after the controller is gone.
  platform::SharedResult<QString> closed;
};

// Only prepares the toast. The host shows it and starts the timer when its turn comes, so time
// spent in the queue does not use up its duration.
LumaverilSnackBarController::LumaverilSnackBarController(LumaverilToastHost* host, LumaverilSnackBar bar)
    : QObject(host),
      host_(host),
      content_(bar.content),
      durationMs_(bar.durationMs),
      key_(bar.key),
      onVisible_(std::move(bar.onVisible)),
      stillTrue_(std::move(bar.stillTrue)),
      waiters_(std::make_shared<Waiters>()) {
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] { close(QStringLiteral("timeout")); });
  if (content_) content_->installEventFilter(this);
}

// A press that reaches the toast's content (its own action's press does not, when the content
// wraps the pill) starts a swipe; released at least 40 % of the toast's height lower, it closes
// the toast. Everything else goes on to the content as usual.
bool LumaverilSnackBarController::eventFilter(QObject* watched, QEvent* event) {
  // Swipes count only while the toast is shown and not yet closing.
  if (watched != content_ || closed_ || !visible_) return QObject::eventFilter(watched, event);
  const auto* mouse = dynamic_cast<QMouseEvent*>(event);
  if (mouse == nullptr || mouse->button() != Qt::LeftButton) return QObject::eventFilter(watched, event);
  if (event->type() == QEvent::MouseButtonPress) {
    swipeFromY_ = mouse->globalPosition().y();
  } else if (event->type() == QEvent::MouseButtonRelease && swipeFromY_) {
    // Taking the start position out also clears it, so one press is judged by one release. For
    // content 80 pixels high, shadow margins included, the release must be at least 32 pixels
    // lower.
    const double moved = mouse->globalPosition().y() - *std::exchange(swipeFromY_, std::nullopt);
    if (moved >= 0.4 * content_->height()) {
      event->accept();
      close(QStringLiteral("swipe"));
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// The first call decides the reason; later ones return at once. The state is set before anyone is
// told, so a listener that calls close() again changes nothing.
void LumaverilSnackBarController::close(const QString& reason) {
  if (closed_) return;
  closed_ = true;
  reason_ = reason;
  timer_->stop();
  const bool wasShown = visible_;
  visible_ = false;
  // Waiters and listeners hear of the closing when the toast begins to leave, before its exit
  // motion has run.
  waiters_->closed.complete(reason);
  emit closedWithReason(reason);
  // Runs after the exit motion, or directly without one. Telling the host is what lets the next
  // toast appear. Content and controller are deleted later because this can run inside their own
  // event handlers or the animation's signal.
  auto finish = [this, reason] {
    if (content_) {
      content_->hide();
      content_->deleteLater();
    }
    if (host_) host_->finished(this, reason);
    deleteLater();
  };
  // A shown toast fades out and sinks before the next one comes; a queued one just goes.
  if (wasShown && content_ && content_->isVisible() && LumaverilMotion::animationsEnabled()) {
    // A leaving toast takes no more presses: its action cannot be triggered, and clicks reach what
    // lies beneath it.
    content_->setAttribute(Qt::WA_TransparentForMouseEvents);
    runMotion(false, finish);
  } else {
    finish();
  }
}

// Animates from the effect's present value, so a toast closed halfway through its entrance turns
// back from where it is instead of jumping. `done` runs when the motion ends, or at once when the
// content is gone.
void LumaverilSnackBarController::runMotion(bool entering, std::function<void()> done) {
  if (!content_) {
    if (done) done();
    return;
  }
  auto* effect = dynamic_cast<ToastMotionEffect*>(content_->graphicsEffect());
  if (effect == nullptr) {
    // The content is either the pill or a wrapper around it. With neither, the effect still fades
    // and lowers the content, just without the glass.
    auto* pill = qobject_cast<LumaverilToastPill*>(content_.data());
    if (pill == nullptr) pill = content_->findChild<LumaverilToastPill*>();
    // A new effect begins at the end the motion starts from. The content takes ownership of it
    // through setGraphicsEffect().
    effect = new ToastMotionEffect(content_, pill);
    effect->setValue(entering ? 0.0 : 1.0);
    content_->setGraphicsEffect(effect);
  }
  if (motion_ == nullptr) {
    motion_ = new QVariantAnimation(this);
    connect(motion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      // Setting the start and end values can also report a value; those reports must not move the
      // toast, so only a running animation is heeded.
      if (motion_->state() != QAbstractAnimation::Running || !content_) return;
      if (auto* e = dynamic_cast<ToastMotionEffect*>(content_->graphicsEffect())) e->setValue(v.toDouble());
    });
    connect(motion_, &QVariantAnimation::finished, this, [this] {
      // At rest the toast is drawn directly again (its action stays crisp, nothing is cached).
      if (motionEntering_ && content_) content_->setGraphicsEffect(nullptr);
      // The callback is taken out before it runs, so it runs once and may set off further work.
      if (auto done = std::exchange(motionDone_, {})) done();
    });
  }
  // A motion cut short drops its callback (one stopped at its end reports before that).
  motion_->stop();
  motionEntering_ = entering;
  motionDone_ = std::move(done);
  const double from = effect->value();
  const double to = entering ? 1.0 : 0.0;
  // The time shrinks with the distance left: leaving from 0.5 takes 200 × 0.5 = 100 ms. At least 1
  // ms remains when the toast is already at its goal.
  motion_->setDuration(std::max(1, static_cast<int>(std::lround((entering ? kToastEnterMs : kToastExitMs) *
                                                                 std::abs(to - from)))));
  // The entrance slows down towards its place; the exit starts slowly and speeds up.
  motion_->setEasingCurve(entering ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
  motion_->setStartValue(from);
  motion_->setEndValue(to);
  motion_->start();
}

// A toast at rest has no effect after its entrance, so its visibility then stands for the value.
double LumaverilSnackBarController::motionValue() const {
  if (!content_) return 0;
  if (auto* effect = dynamic_cast<ToastMotionEffect*>(content_->graphicsEffect())) return effect->value();
  return content_->isVisible() ? 1.0 : 0.0;
}

QCoro::Task<QString> LumaverilSnackBarController::closed() const {
  auto waiters = waiters_;  // outlives this controller
  co_return co_await waiters->closed.wait();
}

LumaverilToastHost::LumaverilToastHost(QWidget* window) : QObject(window), window_(window) {
  // of() and over() find an existing host by this name.
  setObjectName(QStringLiteral("lumaveril.toast.host"));
  window->installEventFilter(this);
}

LumaverilToastHost* LumaverilToastHost::of(QWidget* context) {
  if (context == nullptr) return nullptr;
  QWidget* window = context->window();
  // Searches direct children only, so a host that belongs to an area deeper inside the window is
  // not taken for the window's own.
  if (auto* host = window->findChild<LumaverilToastHost*>(QStringLiteral("lumaveril.toast.host"), Qt::FindDirectChildrenOnly))
    return host;
  return new LumaverilToastHost(window);
}

// Gives an area its own host, whose toasts are children of that area and placed against its edges.
// A top-level area shares the host that of() returns.
LumaverilToastHost* LumaverilToastHost::over(QWidget* area) {
  if (area == nullptr) return nullptr;
  if (area->isWindow()) return of(area);
  if (auto* host = area->findChild<LumaverilToastHost*>(QStringLiteral("lumaveril.toast.host"), Qt::FindDirectChildrenOnly))
    return host;
  return new LumaverilToastHost(area);
}

// Takes over the content by making it a child of the host's widget, hidden until its turn. Toasts
// without content are queued and timed the same way, with nothing to see.
QPointer<LumaverilSnackBarController> LumaverilToastHost::show(LumaverilSnackBar bar) {
  if (bar.content != nullptr) {
    bar.content->hide();
    bar.content->setParent(window_);
    if (!bar.key.isEmpty() && bar.content->objectName().isEmpty()) bar.content->setObjectName(bar.key);
    setGuiDiagnosticsRole(bar.content, GuiDiagnosticsRoles::dismissible);
  }
  QPointer<LumaverilSnackBarController> controller = new LumaverilSnackBarController(this, std::move(bar));
  queue_.append(controller);
  emit added(controller);
  // Listeners to the signal may have closed or deleted the new toast, hence the check. While
  // another toast is current, the new one waits.
  if (controller && !current_) showNext();
  return controller;
}

LumaverilSnackBarController* LumaverilToastHost::current() const { return current_; }

void LumaverilToastHost::hideCurrent() {
  if (current_) current_->close(QStringLiteral("hide"));
}

void LumaverilToastHost::clear() {
  // Emptying the queue first matters: when the current toast closes last and finishes, showNext()
  // finds nothing to bring on. The loop runs over a copy because closing a toast calls finished(),
  // which changes queue_.
  const auto queued = queue_;
  queue_.clear();
  for (const auto& c : queued)
    if (c) c->close(QStringLiteral("remove"));
  if (current_) current_->close(QStringLiteral("remove"));
}

// Takes toasts from the front until one becomes current, passing over those that were deleted,
// closed or are out of date.
void LumaverilToastHost::showNext() {
  while (!queue_.isEmpty() && !current_) {
    QPointer<LumaverilSnackBarController> next = queue_.takeFirst();
    if (!next || next->closed_) continue;
    // What it says no longer holds (the wait behind others outlasted it): it goes unseen.
    if (next->stillTrue_ && !next->stillTrue_()) {
      // The check itself may have deleted the toast. Closing one that was not shown finishes at
      // once, and the loop goes on to the next.
      if (next) next->close(QStringLiteral("remove"));
      continue;
    }
    // Must come before place(), which positions whatever toast is current.
    current_ = next;
    if (next->content_) {
      place();
      next->content_->raise();
      // Open dialogs stay above toasts, as pages' notices lie under dialog barriers.
      if (auto* dialog = window_->findChild<LumaverilDialogOverlay*>(QString(), Qt::FindDirectChildrenOnly)) {
        next->content_->stackUnder(dialog);
      }
      next->content_->show();
      if (LumaverilMotion::animationsEnabled()) next->runMotion(true, {});
    }
    // From here on swipes are heeded, and close() plays the exit motion where animations are on.
    next->visible_ = true;
    // The entrance is part of the duration: of 3200 ms, the first 250 are spent coming in. A
    // negative duration counts as 0.
    next->timer_->start(std::max(0, next->durationMs_));
    if (next->onVisible_) next->onVisible_();
    // The callback just before may have deleted the controller.
    if (next) emit next->becameVisible();
  }
}

void LumaverilToastHost::place() {
  if (!current_ || !current_->content_ || !window_) return;
  QWidget* content = current_->content_;
  const QMargins m = LumaverilToastPill::shadowMargins();
  // 24 from the sides and 16 from the bottom to the visible pill; its shadow lies in its margins.
  const int available = window_->width() - 48 + m.left() + m.right();
  // In a window 400 wide the most is 400 - 48 + 44 = 396; less the 44 of side margins the pill is
  // 352, with 24 free at each side.
  const int w = std::max(0, std::min(content->sizeHint().width(), available));
  const int h = content->hasHeightForWidth() ? content->heightForWidth(w) : content->sizeHint().height();
  // In a window 600 high with no inset, content 80 high starts at 600 - 16 + 28 - 80 = 532. It
  // ends at 612, past the edge, but that part is shadow margin: the pill ends at 584, 16 above the
  // bottom.
  content->setGeometry((window_->width() - w) / 2, window_->height() - bottomInset_ - 16 + m.bottom() - h, w, h);
}

// Moves the current toast at once; queued ones use the new inset when they are placed. Negative
// values count as 0.
void LumaverilToastHost::setBottomInset(int inset) {
  inset = std::max(0, inset);
  if (inset == bottomInset_) return;
  bottomInset_ = inset;
  place();
}

// Called by close() once a toast is done. Only the end of the current toast brings on the next; a
// queued one is just taken off the list.
void LumaverilToastHost::finished(LumaverilSnackBarController* controller, const QString&) {
  queue_.removeAll(controller);
  if (current_ == controller) {
    current_ = nullptr;
    showNext();
  }
}

bool LumaverilToastHost::eventFilter(QObject* watched, QEvent* event) {
  // Keeps the toast centred and at its distance from the bottom; the event itself goes on to the
  // widget.
  if (watched == window_ && event->type() == QEvent::Resize) place();
  return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// Builders

LumaverilSnackBar buildLumaverilToastSnackBar(QWidget* context, const QString& message,
                                              const LumaverilToastOptions& options) {
  const LumaverilThemeTokens& t = lvTokens(context);
  const QColor toneColour = lumaverilToneColor(t, options.tone);
  // The action runs the caller's callback, then closes its toast with reason "action".
  auto shown = std::make_shared<QPointer<QWidget>>();
  // The action is built before the pill exists, so it holds a shared slot that is filled with the
  // final content at the end. The slot's pointer turns null when the content is deleted.
  std::function<void()> action;
  if (!options.actionLabel.isEmpty() && options.onAction) {
    action = [shown, onAction = options.onAction] {
      onAction();
      QPointer<QWidget> content = *shown;
      if (!content) return;
      LumaverilToastHost* host = LumaverilToastHost::of(content);
      // The caller's callback may already have closed this toast or brought on another, so it
      // closes the current one only if that still shows this content.
      if (LumaverilSnackBarController* current = host != nullptr ? host->current() : nullptr;
          current != nullptr && current->content() == content) {
        current->close(QStringLiteral("action"));
      }
    };
  }
  QWidget* pill = new LumaverilToastPill(message, options.tone, toneColour, options.actionLabel, std::move(action));
  LumaverilSnackBar bar;
  bar.durationMs = lumaverilToastDurationMs(options.tone, options.durationMs);
  bar.key = options.key;
  bar.onVisible = options.onVisible;
  bar.stillTrue = options.stillTrue;
  // The caller may wrap the pill; the wrapper is then what the host places, animates and deletes.
  bar.content = options.scopeContent ? options.scopeContent(pill) : pill;
  *shown = bar.content;
  return bar;
}

QPointer<LumaverilSnackBarController> showLumaverilToast(QWidget* context, const QString& message, LumaverilTone tone,
                                                         const LumaverilShowToastOptions& options) {
  // An explicitly given host wins over the one of the context's window. With neither, nothing is
  // shown and the result is null.
  LumaverilToastHost* host = options.messenger != nullptr ? options.messenger : LumaverilToastHost::of(context);
  if (host == nullptr) return nullptr;
  LumaverilToastOptions build;
  build.tone = tone;
  build.actionLabel = options.actionLabel;
  build.onAction = options.onAction;
  build.durationMs = options.durationMs;
  return host->show(buildLumaverilToastSnackBar(context, message, build));
}
