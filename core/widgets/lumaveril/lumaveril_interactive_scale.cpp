/*
 * Turns pointer events into hovered and pressed flags, and those flags into an animated scale and
 * lift drawn through a graphics effect. Events reach updateState from the widget itself and,
 * through an event filter, from the widgets inside it. updateState then retargets the animation,
 * rebuilds built content and emits the signal, in that order. Each tick of the controller calls
 * applyTransform, which interpolates between the start and target values and adds or removes the
 * effect.
 */
#include "core/widgets/lumaveril/lumaveril_interactive_scale.h"

#include "core/widgets/lumaveril/lumaveril_animation_controller.h"
#include "core/widgets/lumaveril/lumaveril_curves.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"

#include <QChildEvent>
#include <QGraphicsEffect>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>

// Draws its widget moved by the lift and scaled about its centre.
class LumaverilScaleEffect : public QGraphicsEffect {
 public:
  explicit LumaverilScaleEffect(QObject* parent) : QGraphicsEffect(parent) {}

  void setTransform(double scale, double lift) {
    if (scale == scale_ && lift == lift_) return;
    // Only a changed lift alters the bounding rectangle, so a pure scale step skips that
    // notification and just repaints.
    const bool boundsChange = lift != lift_;
    scale_ = scale;
    lift_ = lift;
    if (boundsChange) updateBoundingRect();
    update();
  }

  QRectF boundingRectFor(const QRectF& rect) const override {
    // The lift widens the area in its own direction, with a pixel to spare at top and bottom: a
    // lift of -2 turns a height of 0..40 into -3..41. Scaling does not widen it, which suits
    // scales of 1 or less.
    return rect.adjusted(0, std::min(0.0, lift_) - 1, 0, std::max(0.0, lift_) + 1);
  }

 protected:
  void draw(QPainter* painter) override {
    if (scale_ == 1.0 && lift_ == 0.0) {
      drawSource(painter);
      return;
    }
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) return;
    const QRectF bounds = sourceBoundingRect(Qt::LogicalCoordinates);
    const QPointF centre = bounds.center();
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (lift_ != 0.0) painter->translate(0, lift_);
    if (scale_ != 1.0) {
      // Moving the centre to the origin and back keeps it fixed while scaling. At 0.972 a 100 wide
      // element is drawn from 1.4 to 98.6.
      painter->translate(centre);
      painter->scale(scale_, scale_);
      painter->translate(-centre);
    }
    painter->drawPixmap(offset, pixmap);
    painter->restore();
  }

 private:
  double scale_ = 1.0;
  double lift_ = 0.0;
};

LumaverilInteractiveScale::LumaverilInteractiveScale(QWidget* child, LumaverilInteractiveScaleOptions options,
                                                     QWidget* parent)
    : LumaverilInteractiveScale(Builder(), child, options, parent) {}

LumaverilInteractiveScale::LumaverilInteractiveScale(Builder builder, QWidget* child,
                                                     LumaverilInteractiveScaleOptions options, QWidget* parent)
    : QWidget(parent), builder_(std::move(builder)), child_(child), options_(options) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  init();
  if (child_ != nullptr) {
    // The child belongs to this widget even when the builder supplies other content, so it is
    // destroyed along with it. It starts hidden and setContent shows it if it becomes the content.
    child_->setParent(this);
    child_->hide();
  }
  rebuild();
}

LumaverilInteractiveScale::LumaverilInteractiveScale(LumaverilInteractiveScaleOptions options, QWidget* parent)
    : QWidget(parent), options_(options) {
  // No layout is created on this path, which is how rebuild() recognises a control that paints
  // itself and leaves it alone.
  init();
}

void LumaverilInteractiveScale::init() {
  controller_ = new LumaverilAnimationController(kReleaseDurationMs, 1.0, this);
  connect(controller_, &LumaverilAnimationController::valueChanged, this, [this] { applyTransform(); });
  setCursor(options_.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (!options_.enabled) unsetCursor();
  connect(LumaverilMotion::instance(), &LumaverilMotion::animationsEnabledChanged, this, [this](bool enabled) {
    if (!enabled) animateToTarget(true);
  });
}

void LumaverilInteractiveScale::watchTree(QWidget* widget) {
  if (widget == nullptr) return;
  // Presses on inner widgets are delivered to them and not to this wrapper, so the filter goes on
  // the whole subtree. Qt keeps one registration per filter object, so watching a widget again
  // does not double its events.
  widget->installEventFilter(this);
  for (QWidget* w : widget->findChildren<QWidget*>()) w->installEventFilter(this);
}

void LumaverilInteractiveScale::setContent(QWidget* widget) {
  // A builder that returns the same widget again keeps it in place, without a layout change or a
  // hide and show.
  if (widget == content_) return;
  QWidget* old = content_;
  content_ = widget;
  if (old != nullptr) {
    layout()->removeWidget(old);
    old->hide();
    // A built widget is ours to delete; the child is kept for later.
    if (old != child_) old->deleteLater();
  }
  if (content_ != nullptr) {
    if (content_->parentWidget() != this) content_->setParent(this);
    layout()->addWidget(content_);
    watchTree(content_);
    content_->show();
  }
}

void LumaverilInteractiveScale::rebuild() {
  if (layout() == nullptr) return;
  QWidget* built = nullptr;
  if (builder_) {
    const bool on = options_.enabled;
    built = builder_(on && hovered_, on && pressed_);
  }
  // A null result falls back to the child, which may itself be null; then the layout is left
  // empty.
  setContent(built != nullptr ? built : child_);
}

void LumaverilInteractiveScale::setOptions(const LumaverilInteractiveScaleOptions& options) {
  const bool wasEnabled = options_.enabled;
  options_ = options;
  if (options_.enabled) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
  // Disabling in mid-interaction clears the flags before the rebuild, so the builder and listeners
  // see false for both. If only the enabled state changed, the other branch still rebuilds.
  if (!options_.enabled && (hovered_ || pressed_)) {
    hovered_ = false;
    pressed_ = false;
    animateToTarget(true);
    rebuild();
    emit interactionChanged(false, false);
  } else if (wasEnabled != options_.enabled) {
    rebuild();
    emit interactionChanged(options_.enabled && hovered_, options_.enabled && pressed_);
  }
}

void LumaverilInteractiveScale::setScaleEnabled(bool enabled) {
  LumaverilInteractiveScaleOptions o = options_;
  o.enabled = enabled;
  setOptions(o);
}

// The eased controller value blends start into target: from 1.0 to 0.972 with an eased value of
// 0.5 the result is 0.986.
double LumaverilInteractiveScale::currentScale() const {
  const double e = lumaveril_curves::easeOutQuart(controller_->value());
  return startScale_ + (targetScale_ - startScale_) * e;
}

double LumaverilInteractiveScale::currentLift() const {
  const double e = lumaveril_curves::easeOutQuart(controller_->value());
  return startLift_ + (targetLift_ - startLift_) * e;
}

void LumaverilInteractiveScale::animateToTarget(bool immediate) {
  if (immediate) {
    controller_->stop();
    // With start equal to target, the interpolation gives rest at whatever value the controller
    // reports, including during the setValue call below.
    startScale_ = targetScale_ = 1.0;
    startLift_ = targetLift_ = 0.0;
    controller_->setValue(1.0);
    applyTransform();
    return;
  }
  const double scale = (options_.enabled && pressed_) ? options_.pressedScale : 1.0;
  // A press cancels the lift, so a hovered element drops back while it is held down and rises
  // again on release if still hovered.
  const double lift = (options_.enabled && hovered_ && !pressed_) ? options_.hoverLift : 0.0;
  // A flag change that leaves the targets alone, such as hovering with no lift configured, must
  // not restart a running animation.
  if (scale == targetScale_ && lift == targetLift_) return;
  // Both current values have to be read before the targets are overwritten, since they are
  // computed from them. A release at scale 0.986 then continues from 0.986 instead of jumping to
  // the pressed scale.
  startScale_ = currentScale();
  startLift_ = currentLift();
  targetScale_ = scale;
  targetLift_ = lift;
  controller_->setDuration(pressed_ ? kPressDurationMs : kReleaseDurationMs);
  controller_->forward(0.0);
  applyTransform();
}

void LumaverilInteractiveScale::applyTransform() {
  const double scale = currentScale();
  const double lift = currentLift();
  if (scale == 1.0 && lift == 0.0) {
    // At rest the element is drawn as it is, without an effect: under an effect Qt repaints
    // everything beneath the element for any repaint inside it (a status dot's halo step).
    if (effect_ != nullptr) {
      effect_ = nullptr;
      setGraphicsEffect(nullptr);  // deletes it
    }
    return;
  }
  if (effect_ == nullptr) {
    // The effect is created on the first step away from rest and reused until the element is back
    // at rest.
    effect_ = new LumaverilScaleEffect(this);
    setGraphicsEffect(effect_);
  }
  effect_->setTransform(scale, lift);
}

void LumaverilInteractiveScale::updateState(std::optional<bool> hovered, std::optional<bool> pressed) {
  const bool newHovered = hovered.value_or(hovered_);
  const bool newPressed = pressed.value_or(pressed_);
  if (newHovered == hovered_ && newPressed == pressed_) return;
  hovered_ = newHovered;
  pressed_ = newPressed;
  // With animations disabled the content stays at rest, while the flags, the builder and the
  // signal still follow the pointer.
  animateToTarget(!LumaverilMotion::animationsEnabled());
  if (builder_) rebuild();
  emit interactionChanged(options_.enabled && hovered_, options_.enabled && pressed_);
}

void LumaverilInteractiveScale::handlePointer(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
      if (options_.enabled) updateState(std::nullopt, true);
      break;
    case QEvent::MouseButtonRelease:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::UngrabMouse:
      // Releases are handled even while disabled, so a press cannot remain set because its end was
      // ignored. A press itself counts only when enabled.
      updateState(std::nullopt, false);
      break;
    default:
      break;
  }
}

bool LumaverilInteractiveScale::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
      if (options_.enabled) updateState(true, std::nullopt);
      break;
    case QEvent::Leave:
      // Leaving clears the press as well as the hover. Moving onto a child widget does not send
      // Leave to its parent, so hover covers the whole content.
      updateState(false, false);
      break;
    case QEvent::Hide:
      // A hidden element cannot stay pressed or hovered, and nothing ticks while hidden.
      if (hovered_ || pressed_) {
        hovered_ = false;
        pressed_ = false;
        if (builder_) rebuild();
        emit interactionChanged(false, false);
      }
      animateToTarget(true);
      break;
    case QEvent::ChildAdded:
      if (auto* added = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watchTree(added);
      break;
    default:
      handlePointer(event);
      break;
  }
  return QWidget::event(event);
}

bool LumaverilInteractiveScale::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ChildAdded) {
    if (auto* added = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watchTree(added);
  } else if (watched != this) {
    handlePointer(event);
  }
  return QWidget::eventFilter(watched, event);
}
