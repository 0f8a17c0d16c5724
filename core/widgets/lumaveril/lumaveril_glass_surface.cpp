#include "core/widgets/lumaveril/lumaveril_glass_surface.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"
#include "platform/gpu/tessel_angle_texture_view.h"
#include "platform/ui/region_image_paint.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

std::function<void(QWidget*)>& sceneObstacleHook() {
  static std::function<void(QWidget*)> hook;
  return hook;
}

// Space around the surface in which its shadow is drawn: the far pass is shifted down by up
// to 8 and blurred with a sigma of up to 22, which reaches about three sigmas (66) further.
constexpr int kShadowMargin = 80;
// How far the rim reaches in from the surface's sides: its one-pixel line lies a pixel in, and
// the glint a little over one pixel down.
constexpr int kRimEdge = 3;

// Whether a surface's shadow may be drawn by an ancestor above `w` instead of by `w`: only
// through containers that paint nothing of their own (plain widgets and the design system's
// layout wrappers), never out of a window, a scroll view's viewport, a widget under a graphics
// effect (the shadow must fade or move with it) or anything that fills its background.
bool shadowPassesThrough(const QWidget* w) {
  if (w->isWindow() || w->graphicsEffect() != nullptr || w->autoFillBackground() ||
      w->testAttribute(Qt::WA_StyledBackground)) {
    return false;
  }
  if (w->property("lumaverilShadowPassThrough").toBool()) return true;
  // Exactly a QWidget (a subclass may paint, with or without its own meta-object).
  return typeid(*w) == typeid(QWidget) && w->objectName() != QLatin1String("qt_scrollarea_viewport");
}

// The part of `rect` along its edges and in its corners: all but the inside that lies at least
// `edge` pixels from the sides and clear of the superellipse corners of `radius` (which begin
// 1.2 radius from a corner). The shadow and the rim draw only there: with the rest cut out of
// their widgets (a mask), a repaint over the surface's inside, a status dot's halo step for
// one, does not reach them at all.
QRegion edgeRing(const QRect& rect, double radius, int edge) {
  const double shorter = std::min(rect.width(), rect.height()) / 2.0;
  const int corner = static_cast<int>(std::ceil(std::min(std::max(radius, 0.0) * 1.2, shorter))) + edge;
  QRegion inside;
  const QRect across = rect.adjusted(corner, edge, -corner, -edge);
  const QRect down = rect.adjusted(edge, corner, -edge, -corner);
  if (across.isValid()) inside += across;
  if (down.isValid()) inside += down;
  return QRegion(rect) - inside;
}

// Sets `region` as the widget's mask when it differs from the one it has.
void syncMask(QWidget* widget, const QRegion& region) {
  if (widget->mask() != region) widget->setMask(region);
}

// What a shadow image depends on.
struct ShadowKey {
  QSizeF size{-1, -1};
  double radius = 0;
  bool emphasised = false;
  bool dark = false;
  QRgb soft = 0;
  QRgb strong = 0;
  qreal dpr = 0;
  bool operator==(const ShadowKey&) const = default;
};

// Shadow images shared by every surface of one size, shape and theme, most recently used
// first, up to a memory budget: a page built again with the same cards (the connection page is
// rebuilt whenever discovery reports, a tab whenever it is opened) blurs nothing anew.
class ShadowCache {
 public:
  static ShadowCache& instance() {
    static ShadowCache cache;
    return cache;
  }
  template <typename Render>
  QImage get(const ShadowKey& key, Render render) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        std::rotate(entries_.begin(), it, it + 1);
        return entries_.front().second;
      }
    }
    QImage image = render();
    ++renders_;
    bytes_ += image.sizeInBytes();
    entries_.insert(entries_.begin(), {key, image});
    while (entries_.size() > 1 && bytes_ > kBudgetBytes) {
      bytes_ -= entries_.back().second.sizeInBytes();
      entries_.pop_back();
    }
    return image;
  }
  int renders() const { return renders_; }

 private:
  static constexpr qsizetype kBudgetBytes = qsizetype(32) * 1024 * 1024;
  std::vector<std::pair<ShadowKey, QImage>> entries_;
  qsizetype bytes_ = 0;
  int renders_ = 0;
};

// The shadow of a surface: a widget stacked right under the surface (or under the ancestor of
// the surface that its host holds), larger by the shadow margin, that draws only outside the
// surface's shape so that nothing shows through translucent glass. Its host is the nearest
// ancestor in which the whole shadow fits, reached through containers that paint nothing, so
// that a surface laid flush against its container's edge still casts its full shadow.
class GlassShadow : public QWidget {
 public:
  explicit GlassShadow(LumaverilGlassSurface* surface, QWidget* host) : QWidget(host), surface_(surface) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("lumaveril.glass.shadow"));
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (surface_.isNull()) return;
    const QSizeF size = surface_->size();
    if (!LumaverilGlassSurface::shadowDrawnFor(size)) return;
    const LumaverilThemeTokens& t = lvTokens(surface_);
    const double radius = surface_->effectiveRadius();
    const bool emphasised = surface_->options().emphasised;
    const bool dark = t.isDark();
    const qreal dpr = devicePixelRatioF();
    // Compared field by field: this runs for every paint that reaches the shadow, also when a
    // small animation above it repaints a few pixels, so no key text is formatted here.
    const ShadowKey key{size, radius, emphasised, dark, t.shadowSoft.rgba(), t.shadowStrong.rgba(), dpr};
    if (!(key == cacheKey_)) {
      cacheKey_ = key;
      cache_ = ShadowCache::instance().get(
          key, [&] { return render(size, radius, t.shadowSoft, t.shadowStrong, emphasised, dark, dpr); });
    }
    QPainter painter(this);
    // Over a live picture only bands of the shadow are repainted, around the cards above it.
    platform::drawImageInRects(painter, QPoint(0, 0), cache_, event->region());
  }

 private:
  static QImage render(QSizeF size, double radius, const QColor& soft, const QColor& strong, bool emphasised,
                       bool dark, qreal dpr) {
    const QSize full((size + QSizeF(2 * kShadowMargin, 2 * kShadowMargin)).toSize());
    QImage out(full * dpr, QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    const QPointF origin(kShadowMargin, kShadowMargin);
    const QPainterPath outer = lumaverilSuperellipsePath(QRectF(QPointF(0, 0), size), radius).translated(origin);

    auto pass = [&](const QPainterPath& path, const QColor& color, double sigma) {
      QImage layer(out.size(), QImage::Format_ARGB32_Premultiplied);
      layer.setDevicePixelRatio(dpr);
      layer.fill(Qt::transparent);
      {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(path);
      }
      const QImage blurred = lumaverilFastBlur(layer, sigma);
      QPainter p(&out);
      p.drawImage(QPointF(0, 0), blurred);
    };
    pass(outer.translated(0, 1.5), soft, emphasised ? 4.5 : 3.5);
    const QRectF farRect(QPointF(1, 1.5), QPointF(size.width() - 1, size.height()));
    const QPainterPath far =
        lumaverilSuperellipsePath(farRect, radius).translated(origin + QPointF(0, emphasised ? 8 : 6));
    pass(far, strong, 16 + (emphasised ? 4 : 0) + (dark ? 0 : 2));

    // Everything inside the shape is cleared: the shadow lies only outside the surface.
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawPath(outer);
    return out;
  }

  QPointer<LumaverilGlassSurface> surface_;
  ShadowKey cacheKey_;
  QImage cache_;
};

// The shadow widget's mask: its rectangle without the surface's inside (the shadow image is
// cleared there).
void syncShadowMask(QWidget* shadow, const LumaverilGlassSurface* surface, int margin) {
  const QRect inside(margin, margin, surface->width(), surface->height());
  syncMask(shadow, QRegion(shadow->rect()) - (QRegion(inside) - edgeRing(inside, surface->effectiveRadius(), 1)));
}

// The specular rim of optical glass, drawn over the surface's content.
class GlassRim : public QWidget {
 public:
  explicit GlassRim(LumaverilGlassSurface* surface) : QWidget(surface), surface_(surface) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("lumaveril.glass.rim"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const QSizeF size = this->size();
    if (!LumaverilGlassSurface::rimDrawnFor(size)) return;
    const LumaverilThemeTokens& t = lvTokens(this);
    const bool dark = t.isDark();
    const double rimRadius = std::clamp(surface_->effectiveRadius() - 1, 0.0, 100.0);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient vertical(0, 0, 0, size.height());
    vertical.setColorAt(0, lumaverilWithAlpha(t.glassHighlight, dark ? 0.55 : 0.65));
    vertical.setColorAt(0.16, lumaverilWithAlpha(t.glassHighlight, dark ? 0.10 : 0.16));
    vertical.setColorAt(0.85, lumaverilWithAlpha(t.glassHighlight, 0));
    vertical.setColorAt(1.0, lumaverilWithAlpha(t.glassHighlight, 0));
    p.setPen(QPen(QBrush(vertical), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(lumaverilSuperellipsePath(QRectF(QPointF(1, 1), QPointF(size.width() - 1, size.height() - 1)), rimRadius));
    if (auto glint = LumaverilGlassSurface::specularGlint(size, surface_->effectiveRadius())) {
      QLinearGradient horizontal(glint->p1(), glint->p2());
      horizontal.setColorAt(0, lumaverilWithAlpha(t.glassHighlight, 0));
      horizontal.setColorAt(0.5, lumaverilWithAlpha(t.glassHighlight, dark ? 0.45 : 0.6));
      horizontal.setColorAt(1, lumaverilWithAlpha(t.glassHighlight, 0));
      p.setPen(QPen(QBrush(horizontal), 1));
      p.drawLine(*glint);
    }
  }

 private:
  LumaverilGlassSurface* surface_;
};

// Whether every pixel of `image` (logical coordinates, at its pixel ratio) inside `region` is opaque.
bool opaqueWithin(const QImage& image, const QRegion& region) {
  if (image.isNull() || region.isEmpty()) return false;
  const qreal dpr = image.devicePixelRatio();
  const QImage argb = image.format() == QImage::Format_ARGB32_Premultiplied
                          ? image
                          : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (const QRect& r : region) {
    const QRect px(QPoint(int(std::floor(r.left() * dpr)), int(std::floor(r.top() * dpr))),
                   QPoint(int(std::ceil((r.right() + 1) * dpr)) - 1, int(std::ceil((r.bottom() + 1) * dpr)) - 1));
    if (!argb.rect().contains(px)) return false;
    for (int y = px.top(); y <= px.bottom(); ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
      for (int x = px.left(); x <= px.right(); ++x) {
        if (qAlpha(line[x]) != 255) return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

qint64 monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}


// After a live picture's last new frame, how long it must rest before the backdrop is taken
// anew; while it keeps changing, a new one at most this often.
constexpr int kRestMs = 250;
constexpr qint64 kMovingCaptureMs = 2000;
// How long after a theme change the frames of a live picture beneath are awaited by any glass.
constexpr qint64 kThemeFramesMs = 3000;

}  // namespace

// The inside of glass whose backdrop covers its shape: an opaque child at the bottom of the
// surface, masked to the pixels wholly inside the shape, that draws the surface there. Qt then
// treats that part of the surface as opaque: a picture changing beneath it (the live 3D view)
// repaints only what lies outside it, and nothing of the surface's content.
class LumaverilGlassSurface::Body : public QWidget {
 public:
  explicit Body(LumaverilGlassSurface* surface) : QWidget(surface), surface_(surface) {
    setObjectName(QStringLiteral("lumaveril.glass.body"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
  }
  // The mask's shape: the surface's size and radius it was computed for.
  QSize maskSize;
  double maskRadius = -1;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    surface_->paintSurface(p);
  }

 private:
  LumaverilGlassSurface* surface_;
};

void LumaverilGlassSurface::setSceneObstacleHook(std::function<void(QWidget*)> hook) {
  sceneObstacleHook() = std::move(hook);
}

std::optional<QLineF> LumaverilGlassSurface::specularGlint(const QSizeF& size, double radius) {
  if (!rimDrawnFor(size)) return std::nullopt;
  const double width = size.width();
  if (0.22 * width < 5) return std::nullopt;
  const double rimRadius = std::clamp(radius - 1, 0.0, 100.0);
  const double inset = std::clamp(rimRadius * 0.65, 5.0, 0.22 * width);
  const double end = std::clamp(width - inset, inset, width);
  if (end - inset <= 10) return std::nullopt;
  return QLineF(inset, 1.1, end, 1.1);
}

LumaverilGlassSurface::LumaverilGlassSurface(QWidget* child, Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  setAttribute(Qt::WA_NoSystemBackground);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(options_.padding);
  layout_->setSpacing(0);
  if (options_.width) setFixedWidth(*options_.width);
  if (options_.height) setFixedHeight(*options_.height);
  if (child != nullptr) setChild(child);
  syncRim();
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] {
    themeChangedMs_ = monotonicMs();
    invalidateBackdrop();
    syncEdgeMasks();
    update();
    if (shadow_) shadow_->update();
    if (rim_) rim_->update();
  });
  // The backdrop taken at a theme change holds the live picture's frame of the old theme: glass
  // over it takes it again once the picture's frames of the new theme have come.
  connect(&platform::TesselAngleFrames::instance(), &platform::TesselAngleFrames::shown, this, [this](QWidget* view) {
    if (options_.overLivePicture || (themeChangedMs_ >= 0 && monotonicMs() - themeChangedMs_ < kThemeFramesMs)) {
      livePictureShown(view);
    }
  });
  // A live picture beneath that shows its first frame, or one of a new size, is not what the
  // backdrop taken before it holds (the empty view, or the frame of its old size).
  connect(&platform::TesselAngleFrames::instance(), &platform::TesselAngleFrames::replaced, this, [this](QWidget* view) {
    if (liesOver(view)) invalidateBackdrop();
  });
  if (options_.sceneObstacle) {
    setProperty("lumaverilSceneObstacle", true);
    if (sceneObstacleHook()) sceneObstacleHook()(this);
  }
}

LumaverilGlassSurface::~LumaverilGlassSurface() { delete shadow_.data(); }

void LumaverilGlassSurface::setChild(QWidget* child) {
  if (child_ == child) return;
  if (child_) delete child_.data();
  child_ = child;
  if (child != nullptr) layout_->addWidget(child);
  if (rim_) rim_->raise();
  invalidateBackdrop();
}

void LumaverilGlassSurface::setTier(LumaverilSurfaceTier tier) {
  options_.tier = tier;
  syncRim();
  syncBody();
  invalidateBackdrop();
  update();
}

void LumaverilGlassSurface::setEmphasised(bool emphasised) {
  options_.emphasised = emphasised;
  update();
  if (shadow_) shadow_->update();
}

void LumaverilGlassSurface::setRadius(std::optional<double> radius) {
  options_.radius = radius;
  // The backdrop may not reach the corners of the new shape: drawn by the surface until the
  // next capture.
  backdropCoversShape_ = false;
  syncBody();
  invalidateBackdrop();
  syncEdgeMasks();
  update();
  if (shadow_) shadow_->update();
  if (rim_) rim_->update();
}

void LumaverilGlassSurface::setBorderColor(std::optional<QColor> color) {
  options_.borderColor = std::move(color);
  update();
}

const LumaverilThemeTokens& LumaverilGlassSurface::tokens() const { return lvTokens(this); }

double LumaverilGlassSurface::effectiveRadius() const { return options_.radius.value_or(tokens().radiusLarge); }

QColor LumaverilGlassSurface::effectiveBorderColor() const {
  if (options_.borderColor) return *options_.borderColor;
  const LumaverilThemeTokens& t = tokens();
  if (options_.tier == LumaverilSurfaceTier::opticalGlass) return lumaverilWithAlpha(t.border, t.isDark() ? 0.92 : 0.96);
  return t.border;
}

QPainterPath LumaverilGlassSurface::shapePath() const {
  return lumaverilSuperellipsePath(QRectF(rect()), effectiveRadius());
}

QSize LumaverilGlassSurface::sizeHint() const {
  QSize hint = layout_->sizeHint();
  if (options_.width) hint.setWidth(*options_.width);
  if (options_.height) hint.setHeight(*options_.height);
  return hint;
}

void LumaverilGlassSurface::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSurface(p);
}

void LumaverilGlassSurface::paintSurface(QPainter& p) {
  const LumaverilThemeTokens& t = tokens();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = shapePath();
  switch (options_.tier) {
    case LumaverilSurfaceTier::modalSolid:
      p.fillPath(shape, t.modal);
      break;
    case LumaverilSurfaceTier::cleanCard:
      if (!backdrop_.isNull() && options_.overLivePicture) {
        p.save();
        p.setClipPath(shape);
        p.drawImage(QPointF(0, 0), backdrop_);
        p.restore();
      }
      p.fillPath(shape, t.card);
      break;
    case LumaverilSurfaceTier::opticalGlass: {
      if (backdropDirty_) invalidateBackdrop();
      if (!backdrop_.isNull()) {
        p.save();
        p.setClipPath(shape);
        p.drawImage(QPointF(0, 0), backdrop_);
        p.restore();
      }
      QLinearGradient fill(0, 0, 0, height());
      fill.setColorAt(0, options_.emphasised ? t.glassStrongTop : t.glassTop);
      fill.setColorAt(1, options_.emphasised ? t.glassStrongBottom : t.glassBottom);
      p.fillPath(shape, fill);
      break;
    }
  }
  if (width() > 1 && height() > 1) {
    p.setPen(QPen(effectiveBorderColor(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(lumaverilSuperellipsePath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), effectiveRadius() - 0.5));
  }
  p.restore();
}

void LumaverilGlassSurface::update() {
  QWidget::update();
  if (body_ && !body_->isHidden()) body_->update();
}

void LumaverilGlassSurface::update(const QRect& rect) {
  QWidget::update(rect);
  if (body_ && !body_->isHidden()) body_->update(rect);
}

void LumaverilGlassSurface::update(const QRegion& region) {
  QWidget::update(region);
  if (body_ && !body_->isHidden()) body_->update(region);
}

QRegion LumaverilGlassSurface::interiorRegion(const QSize& size, double radius) {
  if (size.width() <= 2 || size.height() <= 2) return {};
  // The shape drawn as the surface fills it; a pixel it covers fully is inside.
  QImage cover(size, QImage::Format_ARGB32_Premultiplied);
  cover.fill(Qt::transparent);
  {
    QPainter p(&cover);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(lumaverilSuperellipsePath(QRectF(QPointF(0, 0), size), radius), Qt::black);
  }
  QRegion region;
  int runTop = 0;
  std::pair<int, int> run{-1, -1};
  auto flush = [&](int end) {
    if (run.first >= 0 && run.second >= run.first) region += QRect(run.first, runTop, run.second - run.first + 1, end - runTop);
  };
  for (int y = 0; y < size.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(cover.constScanLine(y));
    int left = 0;
    while (left < size.width() && qAlpha(line[left]) != 255) ++left;
    int right = size.width() - 1;
    while (right >= left && qAlpha(line[right]) != 255) --right;
    const std::pair<int, int> span = left < size.width() ? std::pair{left, right} : std::pair{-1, -1};
    if (span != run) {
      flush(y);
      run = span;
      runTop = y;
    }
  }
  flush(size.height());
  return region;
}

bool LumaverilGlassSurface::takesBackdrop() const {
  return options_.tier == LumaverilSurfaceTier::opticalGlass ||
         (options_.tier == LumaverilSurfaceTier::cleanCard && options_.overLivePicture);
}

QRegion LumaverilGlassSurface::opaqueRegion() const {
  if (!body_ || body_->isHidden()) return {};
  return body_->mask();
}

void LumaverilGlassSurface::syncBody() {
  const bool wanted = options_.overLivePicture && takesBackdrop() && backdropCoversShape_;
  if (!wanted) {
    if (body_) body_->hide();
    return;
  }
  if (!body_) body_ = new Body(this);
  auto* body = static_cast<Body*>(body_.data());
  const double radius = effectiveRadius();
  if (body->maskSize != size() || body->maskRadius != radius) {
    body->maskSize = size();
    body->maskRadius = radius;
    body->setMask(interiorRegion(size(), radius));
  }
  body->setGeometry(rect());
  body->lower();
  body->show();
}

void LumaverilGlassSurface::invalidateBackdrop() {
  backdropDirty_ = true;
  if (!takesBackdrop() || !isVisible() || captureQueued_) return;
  captureQueued_ = true;
  // Captured after the current event, never from inside a paint.
  QTimer::singleShot(0, this, [this] {
    captureQueued_ = false;
    if (backdropDirty_) captureBackdrop();
  });
}

void LumaverilGlassSurface::captureBackdrop() {
  backdropDirty_ = false;
  if (!takesBackdrop() || !isVisible() || width() <= 0 || height() <= 0) {
    backdropCoversShape_ = false;
    syncBody();
    return;
  }
  if (options_.tier == LumaverilSurfaceTier::cleanCard) {
    backdrop_ = lumaverilCaptureBeneath(this, rect());
    ++captures_;
    backdropCoversShape_ = opaqueWithin(backdrop_, interiorRegion(size(), effectiveRadius()));
    lastCaptureMs_ = monotonicMs();
    syncBody();
    update();
    return;
  }
  // Sampled a little beyond the edges so that the blur does not fade towards them.
  const int grow = static_cast<int>(std::ceil(std::min(options_.blurSigma * 2, 48.0)));
  const QRect area = rect().adjusted(-grow, -grow, grow, grow);
  QImage beneath = lumaverilCaptureBeneath(this, area);
  if (beneath.isNull()) {
    backdrop_ = QImage();
  } else {
    const QImage blurred = lumaverilFastBlur(beneath, options_.blurSigma);
    const qreal dpr = blurred.devicePixelRatio();
    const QRect own(QPoint(grow, grow) * dpr, size() * dpr);
    if (options_.overLivePicture) {
      // Where the blur fades (it takes in the transparent outside of the copy), the copy itself
      // shows through, as the picture beneath did when it was taken: the backdrop is opaque.
      backdrop_ = beneath.copy(own);
      backdrop_.setDevicePixelRatio(1);
      QImage over = blurred;
      over.setDevicePixelRatio(1);
      {
        QPainter p(&backdrop_);
        p.drawImage(QPoint(0, 0), over, own);
      }
    } else {
      backdrop_ = blurred.copy(own);
    }
    backdrop_.setDevicePixelRatio(dpr);
  }
  ++captures_;
  backdropCoversShape_ = options_.overLivePicture && opaqueWithin(backdrop_, interiorRegion(size(), effectiveRadius()));
  lastCaptureMs_ = monotonicMs();
  syncBody();
  update();
}


bool LumaverilGlassSurface::liesOver(QWidget* view) const {
  if (!isVisible() || view == nullptr || view->window() != window() || window() == this) return false;
  const QRect mine(mapTo(window(), QPoint(0, 0)), size());
  return QRect(view->mapTo(window(), QPoint(0, 0)), view->size()).intersects(mine);
}

void LumaverilGlassSurface::livePictureShown(QWidget* view) {
  if (!liesOver(view)) return;
  if (restTimer_ == nullptr) {
    restTimer_ = new QTimer(this);
    restTimer_->setSingleShot(true);
    connect(restTimer_, &QTimer::timeout, this, [this] { invalidateBackdrop(); });
  }
  restTimer_->start(kRestMs);
  if (monotonicMs() - lastCaptureMs_ >= kMovingCaptureMs) invalidateBackdrop();
}

int LumaverilGlassSurface::shadowRenderCount() { return ShadowCache::instance().renders(); }

QWidget* LumaverilGlassSurface::shadowHost() const { return shadow_ ? shadow_->parentWidget() : nullptr; }

void LumaverilGlassSurface::syncShadow() {
  // Showing the shadow lays out the visible ancestors, and a container they move or resize
  // comes back here: the shadow being shown must not be replaced under its own show, so a
  // sync asked for meanwhile runs once this one is done.
  if (syncingShadow_) {
    shadowSyncAgain_ = true;
    return;
  }
  syncingShadow_ = true;
  // Settles at the second round (the shadow is then shown where it belongs); a bound all the same.
  for (int round = 0; round < 4; ++round) {
    shadowSyncAgain_ = false;
    syncShadowOnce();
    if (!shadowSyncAgain_) break;
  }
  syncingShadow_ = false;
}

void LumaverilGlassSurface::syncShadowOnce() {
  QWidget* parent = parentWidget();
  if (parent == nullptr || isWindow()) {
    delete shadow_.data();
    return;
  }
  // Climb from the parent while the shadow does not fit and the container paints nothing.
  const QRect local = rect().adjusted(-kShadowMargin, -kShadowMargin, kShadowMargin, kShadowMargin);
  QWidget* host = parent;
  QWidget* branch = this;  // the child of host that holds this surface
  while (!host->rect().contains(QRect(mapTo(host, local.topLeft()), local.size())) && shadowPassesThrough(host) &&
         host->parentWidget() != nullptr) {
    branch = host;
    host = host->parentWidget();
  }
  if (shadow_ && shadow_->parentWidget() != host) delete shadow_.data();
  if (!shadow_) shadow_ = new GlassShadow(this, host);
  shadow_->setGeometry(QRect(mapTo(host, local.topLeft()), local.size()));
  syncShadowMask(shadow_, this, kShadowMargin);
  shadow_->setVisible(isVisible());
  shadow_->stackUnder(branch);
  shadow_->update();
}

void LumaverilGlassSurface::syncRim() {
  const bool wanted = options_.tier == LumaverilSurfaceTier::opticalGlass;
  if (!wanted) {
    delete rim_.data();
    return;
  }
  if (!rim_) {
    rim_ = new GlassRim(this);
    rim_->setGeometry(rect());
    syncMask(rim_, edgeRing(rect(), effectiveRadius(), kRimEdge));
    rim_->show();
  }
  rim_->raise();
}

void LumaverilGlassSurface::syncEdgeMasks() {
  if (shadow_) syncShadowMask(shadow_, this, kShadowMargin);
  if (rim_) syncMask(rim_, edgeRing(rect(), effectiveRadius(), kRimEdge));
}

void LumaverilGlassSurface::watchAncestors() {
  for (const auto& w : watched_)
    if (w) w->removeEventFilter(this);
  watched_.clear();
  for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    w->installEventFilter(this);
    watched_.append(w);
    if (w->isWindow()) break;
  }
}

bool LumaverilGlassSurface::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
    invalidateBackdrop();
    // The shadow's host may sit above the moved or resized container.
    if (shadow_ && isVisible()) syncShadow();
  }
  return QWidget::eventFilter(watched, event);
}

bool LumaverilGlassSurface::event(QEvent* event) {
  if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished) {
    if (rim_) rim_->raise();
    if (body_) body_->lower();
  } else if (event->type() == QEvent::ParentChange) {
    syncShadow();
    watchAncestors();
  }
  return QWidget::event(event);
}

void LumaverilGlassSurface::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (rim_) {
    rim_->setGeometry(rect());
    syncMask(rim_, edgeRing(rect(), effectiveRadius(), kRimEdge));
  }
  // The last backdrop was taken for the old size: the surface draws itself until the next one.
  backdropCoversShape_ = false;
  syncBody();
  syncShadow();
  invalidateBackdrop();
}

void LumaverilGlassSurface::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  syncShadow();
  invalidateBackdrop();
}

void LumaverilGlassSurface::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  syncShadow();
  watchAncestors();
  invalidateBackdrop();
}

void LumaverilGlassSurface::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (shadow_) shadow_->hide();
}
