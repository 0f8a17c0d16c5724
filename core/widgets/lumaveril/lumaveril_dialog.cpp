/*
 * Shows a dialog as a layer inside an existing window and suspends the caller until it is
 * answered. showLumaverilDialogAny() creates the shared result, the overlay and the route, lets
 * the builder make the content, and opens the overlay. Answers and dismissals meet in the route's
 * finish(), which posts the result for the next turn and starts the closing transition, after
 * which the overlay deletes itself. The viewport inside the overlay centres the content and keeps
 * it clear of the on-screen keyboard. Route and overlay each have a closing flag, so only the
 * first ending counts.
 */
#include "core/widgets/lumaveril/lumaveril_dialog.h"

#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/async/next_turn.h"
#include "platform/async/shared_result.h"

#include <QApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QGraphicsEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <memory>

namespace {

constexpr int kTransitionMs = 150;
constexpr double kStartScale = 0.978;

// Starts fast and settles slowly: halfway in time, 0.5 gives 1 - 0.0625 = 0.9375.
double easeOutQuart(double t) {
  const double u = 1 - std::clamp(t, 0.0, 1.0);
  return 1 - u * u * u * u;
}
// Used for closing, where the progress falls from 1 to 0: at 0.5 only 0.125 of the dialog's
// opacity is left.
double easeInCubic(double t) {
  const double u = std::clamp(t, 0.0, 1.0);
  return u * u * u;
}

// Fades and scales the dialog's content about its centre during the transition.
class ScaleFadeEffect : public QGraphicsEffect {
 public:
  explicit ScaleFadeEffect(QObject* parent) : QGraphicsEffect(parent) {}
  void setValue(double value) {
    value_ = value;
    update();
  }

 protected:
  void draw(QPainter* painter) override {
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) return;
    const QSizeF logical = pixmap.deviceIndependentSize();
    const QPointF centre = QPointF(offset) + QPointF(logical.width() / 2, logical.height() / 2);
    // Runs from the start scale to full size: a value of 0 gives 0.978, and 0.5 gives 0.989.
    const double scale = kStartScale + (1 - kStartScale) * value_;
    painter->save();
    painter->setOpacity(std::clamp(value_, 0.0, 1.0));
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // Moving the centre to the origin, scaling and moving back keeps the dialog's centre in place;
    // scaling alone would pull it towards the top left corner.
    painter->translate(centre);
    painter->scale(scale, scale);
    painter->translate(-centre);
    painter->drawPixmap(offset, pixmap);
    painter->restore();
  }

 private:
  double value_ = 0;
};

using DialogResult = platform::SharedResult<std::optional<std::any>>;

// The route of one dialog; lives as long as its layer (a child object of it).
class OverlayRoute : public QObject, public LumaverilDialogRoute {
 public:
  OverlayRoute(LumaverilDialogOverlay* overlay, std::shared_ptr<DialogResult> result)
      : QObject(overlay), overlay_(overlay), result_(std::move(result)) {}
  ~OverlayRoute() override {
    // The layer went away (its window closed) without an answer.
    if (!closed_) deliver(std::nullopt);
  }

  bool isClosed() const override { return closed_; }
  QWidget* overlay() const override { return overlay_; }

 protected:
  void finish(std::optional<std::any> value) override {
    // The first answer wins: a second click or an Escape during the closing transition changes
    // nothing.
    if (closed_) return;
    closed_ = true;
    deliver(std::move(value));
    if (overlay_) overlay_->beginClose();
  }

 private:
  void deliver(std::optional<std::any> value) {
    closed_ = true;
    // The waiter resumes on the next turn, never inside the click or key handler that closed it.
    platform::postToNextTurn([result = result_, value = std::move(value)]() mutable { result->complete(std::move(value)); });
  }

  QPointer<LumaverilDialogOverlay> overlay_;
  // Shared with the waiting coroutine and the posted completion, because the overlay, and this
  // route with it, can be gone before the completion runs.
  std::shared_ptr<DialogResult> result_;
  bool closed_ = false;
};

// The brightness forced on `widget` or an ancestor, if any, so that the dialog looks as its caller does.
QVariant forcedBrightness(const QWidget* widget) {
  // The nearest setting wins. The search is needed because the dialog's layer hangs on the window
  // and would not inherit a brightness forced on a widget further down.
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QVariant forced = w->property("lumaverilBrightness");
    if (forced.isValid()) return forced;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Viewport

LumaverilDialogViewport::LumaverilDialogViewport(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  setObjectName(QStringLiteral("lumaveril.dialog.viewport"));
  setAttribute(Qt::WA_NoSystemBackground);
  insetAnimation_ = new QVariantAnimation(this);
  insetAnimation_->setEasingCurve(QEasingCurve::OutCubic);
  connect(insetAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // Changing the start or end value of a stopped animation can report a value as well, which
    // must not move the content.
    if (insetAnimation_->state() != QAbstractAnimation::Running) return;
    shownInset_ = v.toDouble();
    layoutContent();
  });
  if (content != nullptr) {
    content->setParent(this);
    // The viewport has no layout of its own, so it watches the content for layout requests and
    // places it again itself.
    content->installEventFilter(this);
  }
  if (QInputMethod* input = QGuiApplication::inputMethod()) {
    connect(input, &QInputMethod::keyboardRectangleChanged, this, [this] { followKeyboard(); });
  }
}

QRect LumaverilDialogViewport::contentArea() const {
  // Leaves margins of 24 at the sides and 16 above and below, plus the inset shown at the moment:
  // an 800 by 600 viewport with an inset of 200 leaves 752 by 368.
  return rect().adjusted(24, 16, -24, -16 - static_cast<int>(std::lround(shownInset_)));
}

void LumaverilDialogViewport::setBottomInset(int inset) {
  inset = std::max(0, inset);
  if (inset == inset_) return;
  // This is the target, while shownInset_ is where the content stands now. Comparing targets keeps
  // repeated keyboard reports from restarting the animation.
  inset_ = inset;
  insetAnimation_->stop();
  if (!LumaverilMotion::animationsEnabled()) {
    shownInset_ = inset;
    layoutContent();
    return;
  }
  insetAnimation_->setDuration(160);
  // Starts from the inset on screen, so a keyboard that changes in the middle of a slide causes no
  // jump.
  insetAnimation_->setStartValue(shownInset_);
  insetAnimation_->setEndValue(static_cast<double>(inset));
  insetAnimation_->start();
}

void LumaverilDialogViewport::followKeyboard() {
  QInputMethod* input = QGuiApplication::inputMethod();
  if (input == nullptr || window() == nullptr) return;
  // The keyboard's rectangle is in window coordinates; the inset is what it covers of this widget.
  const QRect keyboard = input->isVisible() ? input->keyboardRectangle().toAlignedRect() : QRect();
  const QRect mine(mapTo(window(), QPoint(0, 0)), size());
  const QRect covered = keyboard.intersected(mine);
  // QRect::bottom() is the last row inside the rectangle, hence the + 1: with a viewport of rows 0
  // to 599 and a keyboard from row 400, the inset is 599 - 400 + 1 = 200.
  setBottomInset(covered.isEmpty() ? 0 : mine.bottom() - covered.top() + 1);
}

void LumaverilDialogViewport::layoutContent() {
  if (!content_) return;
  const QRect vp = contentArea();
  // The content's preferred size within its own limits (its size when it gives no hint).
  QSize hint = content_->sizeHint();
  if (!hint.isValid()) hint = content_->size();
  hint = hint.expandedTo(content_->minimumSize()).boundedTo(content_->maximumSize());
  int w = std::min(hint.width(), vp.width());
  // A content whose hint is narrower than its minimum hint is widened to that minimum, but not
  // beyond the available area.
  w = std::max(w, std::min(content_->minimumSizeHint().width(), vp.width()));
  // The area's width is negative in a viewport narrower than its side margins.
  w = std::max(w, 0);
  // Asked for only after the width is settled, since wrapped text needs more height in a narrower
  // dialog.
  int h = content_->hasHeightForWidth() ? content_->heightForWidth(w) : hint.height();
  h = std::max(0, std::min({h, content_->maximumHeight(), vp.height()}));
  // Centred in the area: with 752 by 568 at (24, 16), a content of 420 by 300 lands at (190, 150).
  const QRect target(vp.x() + (vp.width() - w) / 2, vp.y() + (vp.height() - h) / 2, w, h);
  if (content_->geometry() != target) content_->setGeometry(target);
}

void LumaverilDialogViewport::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutContent();
}

bool LumaverilDialogViewport::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && event->type() == QEvent::LayoutRequest) layoutContent();
  return QWidget::eventFilter(watched, event);
}

void LumaverilDialogViewport::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A keyboard that is already up is taken at once, without animation.
  LumaverilMotionOverride still(false);
  followKeyboard();
}

LumaverilDialogViewport* buildLumaverilDialogViewport(QWidget* child, QWidget* context) {
  auto* viewport = new LumaverilDialogViewport(child);
  const QVariant forced = forcedBrightness(context);
  // Set on the viewport, above the content, so that the content is covered by it as well.
  if (forced.isValid()) setLumaverilBrightnessOverride(viewport, static_cast<LumaverilBrightness>(forced.toInt()));
  return viewport;
}

// ---------------------------------------------------------------------------------------------
// Overlay

LumaverilDialogOverlay::LumaverilDialogOverlay(QWidget* window, LumaverilDialogOptions options)
    : QWidget(window), options_(options) {
  setObjectName(QStringLiteral("lumaveril.dialog.barrier"));
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::routeLayer);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  setGeometry(window->rect());
  // The overlay is no part of the window's layout, so it has to follow the window's size through
  // this filter.
  window->installEventFilter(this);
  animation_ = new QVariantAnimation(this);
  animation_->setDuration(kTransitionMs);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // Setting the start and end values of a stopped animation reports a value too: ignored.
    if (animation_->state() != QAbstractAnimation::Running) return;
    progress_ = v.toDouble();
    applyTransition();
  });
  connect(animation_, &QVariantAnimation::finished, this, [this] {
    // Both transitions end in this signal; the flag tells whether the layer goes away or stays
    // open.
    if (closing_) {
      hide();
      deleteLater();
    } else if (viewport_) {
      // Once open, the content is painted directly again and not through the effect's pixmap.
      viewport_->setGraphicsEffect(nullptr);
    }
  });
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { update(); });
}

LumaverilDialogOverlay::~LumaverilDialogOverlay() = default;

void LumaverilDialogOverlay::setContent(QWidget* content) {
  content_ = content;
  // A builder may return null. Only the barrier is shown then, and viewport_ stays empty, which is
  // why its users test it.
  if (content == nullptr) return;
  viewport_ = buildLumaverilDialogViewport(content, parentWidget());
  viewport_->setParent(this);
  viewport_->setGeometry(rect());
}

QColor LumaverilDialogOverlay::barrierColor() const {
  // The leading byte is the alpha, which fromRgba() keeps: 0x85 covers about 52 percent in the
  // dark theme, 0x3D about 24 percent in the light one.
  return QColor::fromRgba(lvTokens(this).isDark() ? 0x85000000 : 0x3D141517);
}

QRect LumaverilDialogOverlay::viewport() const {
  return viewport_ ? viewport_->contentArea().translated(viewport_->pos()) : rect().adjusted(24, 16, -24, -16);
}

bool LumaverilDialogOverlay::isTransitionDrawn() const {
  // The effect is there only for a transition, so its presence answers the question. The class has
  // no Q_OBJECT, so dynamic_cast is used to recognise it.
  return viewport_ && dynamic_cast<ScaleFadeEffect*>(viewport_->graphicsEffect()) != nullptr;
}

void LumaverilDialogOverlay::applyTransition() {
  const double curved = closing_ ? easeInCubic(progress_) : easeOutQuart(progress_);
  if (viewport_) {
    if (auto* effect = dynamic_cast<ScaleFadeEffect*>(viewport_->graphicsEffect())) effect->setValue(curved);
  }
  update();
}

void LumaverilDialogOverlay::open(QWidget* previousFocus) {
  // The builder can close the route before the overlay is opened; such a layer is already on its
  // way to deletion and must not appear.
  if (closing_) return;
  previousFocus_ = previousFocus;
  raise();
  if (LumaverilMotion::animationsEnabled()) {
    progress_ = 0;
    // The whole viewport fades and scales, so the content's shadow (drawn inside the viewport)
    // goes with it.
    if (viewport_) viewport_->setGraphicsEffect(new ScaleFadeEffect(viewport_));
    // Gives the effect and the barrier their starting state before show(), so the first frame is
    // not the finished dialog.
    applyTransition();
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(kTransitionMs);
    animation_->start();
  } else {
    progress_ = 1;
  }
  show();
  if (options_.requestFocus) {
    QWidget* focus = QApplication::focusWidget();
    // Focus already inside the content is left alone. Otherwise the overlay takes it, so that
    // Escape and Tab arrive here and not in the window underneath.
    if (focus == nullptr || !isAncestorOf(focus)) setFocus(Qt::OtherFocusReason);
  }
}

void LumaverilDialogOverlay::beginClose() {
  if (closing_) return;
  // Stopping an opening transition that sits at its end reports it finished: do it before
  // closing starts, so that the report is not taken for the end of the closing transition.
  animation_->stop();
  closing_ = true;
  // While it fades out, the layer lets clicks through to the window below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Given back at the start of closing, so typing goes to the earlier widget without waiting for
  // the fade. The pointer is empty if that widget has been destroyed.
  if (previousFocus_) previousFocus_->setFocus(Qt::OtherFocusReason);
  if (!LumaverilMotion::animationsEnabled()) {
    animation_->stop();
    progress_ = 0;
    hide();
    deleteLater();
    return;
  }
  // A completed opening has removed its effect, while an interrupted one still has it and goes on
  // using it.
  if (viewport_ && viewport_->graphicsEffect() == nullptr) viewport_->setGraphicsEffect(new ScaleFadeEffect(viewport_));
  const double from = progress_;
  // Closing takes time in proportion to how far the dialog had opened: from 0.4 it is 60 ms. At
  // least 1 ms is kept for a dialog closed at progress 0.
  animation_->setDuration(std::max(1, static_cast<int>(kTransitionMs * from)));
  animation_->setStartValue(from);
  animation_->setEndValue(0.0);
  animation_->start();
  applyTransition();
}

void LumaverilDialogOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor barrier = barrierColor();
  const double curved = closing_ ? easeInCubic(progress_) : easeOutQuart(progress_);
  // Scales the colour's own alpha, so the barrier reaches its full strength only at the end of the
  // opening.
  barrier.setAlphaF(barrier.alphaF() * curved);
  p.fillRect(rect(), barrier);
}

void LumaverilDialogOverlay::mousePressEvent(QMouseEvent* event) {
  // Presses on the content that its widgets did not take arrive here too: only the barrier counts.
  pressedOnBarrier_ = !onContent(event->position().toPoint());
  event->accept();
}

void LumaverilDialogOverlay::mouseReleaseEvent(QMouseEvent* event) {
  const bool onBarrier = !onContent(event->position().toPoint());
  // Press and release must both be on the barrier, so selecting text in the dialog and letting go
  // outside it doesn't dismiss it.
  if (pressedOnBarrier_ && onBarrier && !closing_) emit barrierTapped();
  pressedOnBarrier_ = false;
  event->accept();
}

bool LumaverilDialogOverlay::onContent(QPoint at) const {
  return content_ && QRect(content_->mapTo(this, QPoint(0, 0)), content_->size()).contains(at);
}

void LumaverilDialogOverlay::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && !closing_) {
    // Accepted even when nobody is connected to the signal, so Escape in a dialog that can't be
    // dismissed doesn't reach the window behind it.
    event->accept();
    emit escapePressed();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Keeps Tab inside the dialog by choosing the next widget here instead of letting Qt go through
// the whole window.
bool LumaverilDialogOverlay::focusNextPrevChild(bool next) {
  QList<QWidget*> chain;
  QWidget* start = this;
  for (QWidget* w = start->nextInFocusChain(); w != nullptr && w != start; w = w->nextInFocusChain()) {
    if (isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) chain.append(w);
  }
  if (chain.isEmpty()) return true;  // nothing to move to, but never out of the dialog
  const qsizetype at = chain.indexOf(QApplication::focusWidget());
  // Adding size - 1 steps back without going negative: of three widgets, forward from 2 gives 0
  // and back from 0 gives 2. When the focus is on none of them, such as on the overlay itself, Tab
  // goes to the first and Backtab to the last.
  const qsizetype to = at < 0 ? (next ? 0 : chain.size() - 1) : (at + (next ? 1 : chain.size() - 1)) % chain.size();
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool LumaverilDialogOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    // The viewport is placed by hand as well; its own resize then centres the content again.
    if (viewport_) viewport_->setGeometry(rect());
  }
  return QWidget::eventFilter(watched, event);
}

QCoro::Task<std::optional<std::any>> showLumaverilDialogAny(QWidget* context, LumaverilDialogBuilder builder,
                                                            LumaverilDialogOptions options) {
  // An explicit layer host takes precedence over the context's window.
  QWidget* window = options.layerHost ? options.layerHost.data() : context != nullptr ? context->window() : nullptr;
  // With nothing to show the dialog on, or no builder, the caller gets the same empty answer as
  // after a dismissal.
  if (window == nullptr || !builder) co_return std::nullopt;
  auto result = std::make_shared<DialogResult>();
  auto* overlay = new LumaverilDialogOverlay(window, options);
  const QVariant forced = forcedBrightness(context);
  if (forced.isValid()) setLumaverilBrightnessOverride(overlay, static_cast<LumaverilBrightness>(forced.toInt()));
  auto* route = new OverlayRoute(overlay, result);
  QWidget* content = builder(*route);
  overlay->setContent(content);
  if (options.barrierDismissible) {
    // The route is the context object, so the connection ends with it and the captured pointer is
    // not used afterwards.
    QObject::connect(overlay, &LumaverilDialogOverlay::barrierTapped, route, [route] { route->dismiss(); });
    QObject::connect(overlay, &LumaverilDialogOverlay::escapePressed, route, [route] { route->dismiss(); });
  }
  // The focus is read before open() moves it, so that closing can return it.
  overlay->open(QApplication::focusWidget());
  // Only the shared result is used from here on, because the overlay may delete itself before this
  // coroutine resumes.
  co_return co_await result->wait();
}
