#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"

#include "core/widgets/lumaveril/lumaveril_curves.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_pulse_clock.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QGraphicsEffect>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

// Watches the paints of the process while dots step alone: a paint of another widget of the
// dot's window that reaches the dot's box or its edge may have changed what lies beneath it,
// which Qt then left out under the opaque dot. Installed only while a step is under way.
class PulseDotStepWatch : public QObject {
 public:
  static PulseDotStepWatch& instance() {
    // Under the application object, so that it goes with it (and comes anew with a new one).
    static QPointer<PulseDotStepWatch> watch;
    if (watch.isNull()) watch = new PulseDotStepWatch(QCoreApplication::instance());
    return *watch;
  }

  void add(LumaverilPulseDot* dot) {
    if (dots_.empty() && QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
    dots_.emplace_back(dot);
  }

  void remove(LumaverilPulseDot* dot) {
    std::erase_if(dots_, [dot](const QPointer<LumaverilPulseDot>& d) { return d.isNull() || d.data() == dot; });
    if (dots_.empty() && QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Paint || !object->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(object);
    const QRect painted = static_cast<QPaintEvent*>(event)->region().boundingRect();
    for (const QPointer<LumaverilPulseDot>& dot : dots_) {
      if (dot.isNull() || dot.data() == widget || dot->window() != widget->window()) continue;
      const QWidget* top = dot->window();
      const QRect box = QRect(dot->mapTo(top, QPoint(0, 0)), dot->size()).adjusted(-1, -1, 1, 1);
      if (QRect(widget->mapTo(top, painted.topLeft()), painted.size()).intersects(box)) dot->foreignPaint_ = true;
    }
    return false;
  }

 private:
  using QObject::QObject;
  std::vector<QPointer<LumaverilPulseDot>> dots_;
};

LumaverilPulseDot::LumaverilPulseDot(const QColor& color, double size, bool active, QWidget* parent)
    : QWidget(parent), color_(color), size_(size), active_(active) {
  setAttribute(Qt::WA_TranslucentBackground);
  connect(LumaverilMotion::instance(), &LumaverilMotion::animationsEnabledChanged, this,
          [this] { recomputeAllowed(); });
  setFixedSize(sizeHint());
  recomputeAllowed();
}

LumaverilPulseDot::~LumaverilPulseDot() {
  LumaverilPulseClock::instance()->remove(this);
  if (steppingAlone_) PulseDotStepWatch::instance().remove(this);
}

QSize LumaverilPulseDot::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_ + 4));
  return {side, side};
}

void LumaverilPulseDot::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void LumaverilPulseDot::setDotSize(double size) {
  if (size == size_) return;
  size_ = size;
  setFixedSize(sizeHint());
  update();
}

void LumaverilPulseDot::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  syncAnimation();
  update();
}

bool LumaverilPulseDot::isPulsing() const { return active_ && allowed_; }

void LumaverilPulseDot::recomputeAllowed() {
  allowed_ = LumaverilMotion::animationsEnabled() && isVisible();
  syncAnimation();
  update();
}

void LumaverilPulseDot::syncAnimation() {
  if (active_ && allowed_) {
    LumaverilPulseClock::instance()->add(this);
  } else {
    LumaverilPulseClock::instance()->remove(this);
  }
}

void LumaverilPulseDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  recomputeAllowed();
}

void LumaverilPulseDot::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  endStepAlone();
  dropBackdrop();
  recomputeAllowed();
}

namespace {

constexpr double kHaloGrowth = 1.15;
constexpr double kHaloAlpha = 0.4;
constexpr double kFaintestHalo = 0.01;

// The halo drawn at an animation value: its radius as a multiple of the dot's and its alpha,
// or nothing once it has faded below what is drawn.
std::optional<std::pair<double, double>> haloAt(double value) {
  const double t = lumaveril_curves::easeOutCubic(value);
  const double alpha = kHaloAlpha * (1 - t);
  if (alpha <= kFaintestHalo) return std::nullopt;
  return std::make_pair(1 + kHaloGrowth * t, alpha);
}

}  // namespace

std::optional<LumaverilPulseDot::HaloLook> LumaverilPulseDot::haloLook(double radius, double value) {
  const auto halo = haloAt(value);
  if (!halo) return std::nullopt;
  // Alpha in the 8-bit steps a pixel holds; the radius in sixteenths of a pixel, finer than the
  // edge's antialiasing shows.
  return HaloLook{static_cast<int>(std::lround(halo->second * 255)),
                  static_cast<int>(std::lround(radius * halo->first * 16))};
}

double LumaverilPulseDot::haloFadedFrom() {
  // alpha = kHaloAlpha * (1 - v)^3 falls to the faintest drawn halo at this value.
  static const double from = 1.0 - std::cbrt(kFaintestHalo / kHaloAlpha);
  return from;
}

void LumaverilPulseDot::stepHalo() {
  // Steps in which the halo's edge moves by less than a step of its own, and those of the
  // faded-out part of the period, change no pixel: they paint nothing.
  if (isPulsing() && painted_ && *painted_ == haloLook(size_ / 2, LumaverilPulseClock::instance()->value())) return;
  if (steppingAlone_ && paintedAlone_) {
    // A step before the last one's cycle was closed: it goes on alone unless something was
    // painted around the dot meanwhile.
    if (foreignPaint_) {
      endStepAlone();
    } else {
      paintedAlone_ = false;
      ++stepGeneration_;
    }
  }
  if (!steppingAlone_ && canPaintStepAlone()) {
    // Opaque for this paint: Qt paints nothing beneath the dot, which draws its copy of it.
    steppingAlone_ = true;
    paintedAlone_ = false;
    foreignPaint_ = false;
    ++stepGeneration_;
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    PulseDotStepWatch::instance().add(this);
  }
  update();
}

bool LumaverilPulseDot::holdsBackdrop() const {
  return !backdrop_.isNull() && (QRegion(rect()) - backdropHeld_).isEmpty();
}

namespace {

// An element under a graphics effect (a pressed control shrinking) is drawn through the effect:
// Qt repaints beneath it for any repaint inside, and would draw an opaque dot once more
// untransformed.
bool drawnThroughEffect(const QWidget* widget) {
  const QGraphicsEffect* effect = widget->graphicsEffect();
  return effect != nullptr && effect->isEnabled();
}

// Whether a visible widget above `widget` (a later sibling of it or of an ancestor) reaches
// `box` (window coordinates): an opaque dot would paint over it. An ancestor under an effect
// counts as covering.
bool coveredAbove(const QWidget* widget, const QWidget* top, const QRect& box) {
  for (const QWidget* w = widget; w != top; w = w->parentWidget()) {
    const QWidget* parent = w->parentWidget();
    if (parent == nullptr) return true;
    if (drawnThroughEffect(w)) return true;
    const QObjectList& siblings = parent->children();
    const auto self = std::find(siblings.begin(), siblings.end(), w);
    for (auto it = self == siblings.end() ? self : self + 1; it != siblings.end(); ++it) {
      if (!(*it)->isWidgetType()) continue;
      const auto* sibling = static_cast<const QWidget*>(*it);
      if (sibling->isWindow() || !sibling->isVisible()) continue;
      QRegion area = sibling->mask().isEmpty() ? QRegion(sibling->rect()) : sibling->mask();
      area.translate(sibling->mapTo(top, QPoint(0, 0)));
      if (area.intersects(box)) return true;
    }
  }
  return drawnThroughEffect(top);
}

}  // namespace

bool LumaverilPulseDot::canPaintStepAlone() const {
  if (!isPulsing() || !holdsBackdrop()) return false;
  const QWidget* top = window();
  if (top == this || top->backingStore() == nullptr) return false;
  if (backdrop_.devicePixelRatio() != devicePixelRatioF()) return false;
  const QPoint at = mapTo(top, QPoint(0, 0));
  if (at != backdropAt_) return false;
  return !coveredAbove(this, top, QRect(at, size()));
}

void LumaverilPulseDot::keepBackdrop(QPainter& painter, const QRegion& region) {
  // Only a paint on the window's own backing store has there what lies beneath the dot (a grab,
  // an effect's pixmap hold the dot's own layer only).
  QWidget* top = window();
  QBackingStore* store = top != this ? top->backingStore() : nullptr;
  const QPaintEngine* engine = painter.paintEngine();
  if (store == nullptr || engine == nullptr || store->paintDevice() == nullptr ||
      engine->paintDevice() != store->paintDevice() || store->paintDevice()->devType() != QInternal::Image) {
    return;
  }
  const QTransform toDevice = painter.deviceTransform();
  if (toDevice.type() > QTransform::TxScale) return;
  const auto* image = static_cast<const QImage*>(store->paintDevice());
  const QRect box = toDevice.mapRect(QRectF(rect())).toAlignedRect() & image->rect();
  if (box.isEmpty() || image->depth() % 8 != 0) return;
  const QPoint at = mapTo(top, QPoint(0, 0));
  if (backdrop_.isNull() || box != backdropBox_ || at != backdropAt_ || backdrop_.format() != image->format() ||
      backdrop_.devicePixelRatio() != image->devicePixelRatio()) {
    backdrop_ = QImage(box.size(), image->format());
    backdrop_.setDevicePixelRatio(image->devicePixelRatio());
    backdropBox_ = box;
    backdropTarget_ = toDevice.inverted().mapRect(QRectF(box));
    backdropAt_ = at;
    backdropHeld_ = QRegion();
  }
  const int bytes = image->depth() / 8;
  const QRegion fresh = region & rect();
  for (const QRect& r : fresh) {
    const QRect from = toDevice.mapRect(QRectF(r)).toAlignedRect() & box;
    for (int y = from.top(); y <= from.bottom(); ++y) {
      std::memcpy(backdrop_.scanLine(y - box.top()) + (from.left() - box.left()) * bytes,
                  image->constScanLine(y) + from.left() * bytes, static_cast<size_t>(from.width() * bytes));
    }
  }
  backdropHeld_ += fresh;
}

void LumaverilPulseDot::dropBackdrop() {
  backdrop_ = QImage();
  backdropHeld_ = QRegion();
}

void LumaverilPulseDot::endStepAlone() {
  if (!steppingAlone_) return;
  steppingAlone_ = false;
  paintedAlone_ = false;
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  PulseDotStepWatch::instance().remove(this);
  if (foreignPaint_) {
    // Another widget painted around the dot while Qt left its box to it: what lies beneath may
    // have changed there. A translucent repaint shows it and takes the copy anew.
    foreignPaint_ = false;
    backdropHeld_ = QRegion();
    update();
  }
}

void LumaverilPulseDot::paintDot(QPainter& painter, const QPointF& centre, const QColor& color, double radius,
                                 bool active, std::optional<double> animationValue) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  if (animationValue) {
    if (const auto halo = haloAt(*animationValue)) {
      QColor fill = color;
      fill.setAlphaF(static_cast<float>(halo->second));
      painter.setBrush(fill);
      const double r = radius * halo->first;
      painter.drawEllipse(centre, r, r);
    }
  } else if (active) {
    QColor halo = color;
    halo.setAlphaF(0.24f);
    painter.setBrush(halo);
    painter.drawEllipse(centre, radius * 1.35, radius * 1.35);
  }
  painter.setBrush(color);
  painter.drawEllipse(centre, radius, radius);
  painter.restore();
}

void LumaverilPulseDot::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (steppingAlone_ && testAttribute(Qt::WA_OpaquePaintEvent)) {
    // A step alone: Qt painted nothing beneath, the copy stands for it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(backdropTarget_, backdrop_);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    ++ownStepPaints_;
    if (!paintedAlone_) {
      paintedAlone_ = true;
      // After the rest of this paint cycle.
      QTimer::singleShot(0, this, [this, generation = stepGeneration_] {
        if (generation == stepGeneration_) endStepAlone();
      });
    }
  } else {
    keepBackdrop(painter, event->region());
  }
  const QPointF centre(width() / 2.0, height() / 2.0);
  std::optional<double> value;
  if (isPulsing()) value = LumaverilPulseClock::instance()->value();
  painted_ = value ? std::optional(haloLook(size_ / 2, *value)) : std::nullopt;
  paintDot(painter, centre, color_, size_ / 2, active_, value);
}
