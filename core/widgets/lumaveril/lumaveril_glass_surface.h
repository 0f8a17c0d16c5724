#pragma once

// The design system's surface: a rounded superellipse panel in one of three tiers (translucent
// optical glass over a blurred copy of what lies beneath, an opaque clean card, a solid modal
// panel), with a one-pixel outline, a soft shadow drawn only outside its shape and, on glass,
// a specular rim over its content.
//
// Glass shows the copy taken at its last capture, not what moves beneath it now. Once that copy
// covers the whole shape, the inside of the shape is drawn by an opaque child (its body), so that
// a live picture beneath (the 3D view) makes Qt repaint only the corners and the outline band of
// the surface, never its content.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QColor>
#include <QImage>
#include <QLineF>
#include <QMargins>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QPainter;
class QTimer;
class QVBoxLayout;

struct LumaverilGlassSurfaceOptions {
  QMargins padding;
  std::optional<int> width;   // fixed width when given
  std::optional<int> height;  // fixed height when given
  std::optional<double> radius;  // radiusLarge of the tokens when absent
  bool emphasised = false;       // stronger glass fill and deeper shadow
  LumaverilSurfaceTier tier = LumaverilSurfaceTier::opticalGlass;
  std::optional<QColor> borderColor;
  double blurSigma = 28;  // optical glass only
  // Laid over a live picture (the 3D view): once its copy of what lies beneath covers its shape,
  // the inside is drawn by an opaque body, so that a new picture beneath repaints only the
  // surface's corners, never its content. What shows through it is that copy (for a clean card
  // the sharp copy under its fill), taken anew once the picture has come to rest and at most
  // every two seconds while it changes.
  bool overLivePicture = false;
  bool sceneObstacle = false;  // the 3D stage keeps clear of this surface
};

class LumaverilGlassSurface : public QWidget {
  Q_OBJECT

 public:
  using Options = LumaverilGlassSurfaceOptions;

  explicit LumaverilGlassSurface(QWidget* child = nullptr, Options options = {}, QWidget* parent = nullptr);
  ~LumaverilGlassSurface() override;

  // Puts `child` inside the padding (the previous child is deleted).
  void setChild(QWidget* child);
  QWidget* child() const { return child_; }

  const Options& options() const { return options_; }
  void setTier(LumaverilSurfaceTier tier);
  void setEmphasised(bool emphasised);
  void setRadius(std::optional<double> radius);
  void setBorderColor(std::optional<QColor> color);

  double effectiveRadius() const;
  QColor effectiveBorderColor() const;
  bool isSceneObstacle() const { return options_.sceneObstacle; }

  // Asks for a new capture of what lies beneath (done once, after the current event). Moves,
  // resizes, showing and theme changes do this by themselves; call it when the content under
  // the surface changed.
  void invalidateBackdrop();
  // The blurred backdrop of the last capture (optical glass; for a card over a live picture the
  // sharp copy), and how many were taken.
  const QImage& blurredBackdrop() const { return backdrop_; }
  int backdropCaptureCount() const { return captures_; }
  // Where the surface counts as opaque to Qt (its body, in its own coordinates): the pixels that
  // lie wholly inside its shape, once the backdrop covers them; empty before that.
  QRegion opaqueRegion() const;
  // The pixels wholly inside the shape of a surface of `size` and corner `radius`.
  static QRegion interiorRegion(const QSize& size, double radius);

  // Sizes below which the effects are left out.
  static bool shadowDrawnFor(const QSizeF& size) { return size.width() > 2 && size.height() > 2; }
  static bool rimDrawnFor(const QSizeF& size) { return size.width() > 6 && size.height() > 6; }
  // The top glint line of the specular rim, if one is drawn for this size and corner radius.
  static std::optional<QLineF> specularGlint(const QSizeF& size, double radius);

  // Installed by the 3D scene runtime: called with every surface created with the
  // sceneObstacle option, so that it can track the surface's rectangle.
  static void setSceneObstacleHook(std::function<void(QWidget*)> hook);

  // The widget that draws this surface's shadow (none while the surface is a window or has no
  // parent): the nearest ancestor in which the shadow fits, reached through containers that
  // paint nothing of their own. A layout wrapper of our own that paints nothing may let the
  // shadow through by setting the dynamic property "lumaverilShadowPassThrough".
  QWidget* shadowHost() const;
  // How many shadow images this process has computed: surfaces of one size, shape and theme
  // share one.
  static int shadowRenderCount();

  QSize sizeHint() const override;

  // Repaint the surface, its body included: Qt leaves an opaque child out of its parent's
  // update, so a change of the surface's look (a tint, the theme) must reach the body too.
  // Hiding QWidget's, these are what the surface and its subclasses call.
  void update();
  void update(const QRect& rect);
  void update(const QRegion& region);
  void update(int x, int y, int w, int h) { update(QRect(x, y, w, h)); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

  // The outline of the surface in widget coordinates.
  QPainterPath shapePath() const;
  const LumaverilThemeTokens& tokens() const;
  // Draws the surface itself (fill, backdrop, outline) with `painter` on this widget or on its
  // body: a subclass that adds to the surface's look draws it here, after the base.
  virtual void paintSurface(QPainter& painter);

 private:
  class Body;
  // Whether the surface takes a copy of what lies beneath (glass, and a card over a live picture).
  bool takesBackdrop() const;
  void syncBody();
  // Whether `view` (a live picture) lies partly beneath this surface, in its window.
  bool liesOver(QWidget* view) const;
  // A live picture (`view`) showed a new frame: the backdrop is taken anew once it rests, and
  // at most every two seconds while it changes, if it lies beneath this surface.
  void livePictureShown(QWidget* view);
  void syncShadow();
  void syncShadowOnce();
  void syncRim();
  // The shadow's and the rim's masks: both draw only along the surface's edges.
  void syncEdgeMasks();
  void watchAncestors();
  void captureBackdrop();

  Options options_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> child_;
  QPointer<QWidget> shadow_;
  QPointer<QWidget> rim_;
  QPointer<QWidget> body_;
  bool backdropCoversShape_ = false;
  QTimer* restTimer_ = nullptr;
  qint64 lastCaptureMs_ = 0;
  // When the theme last changed: a live picture beneath shows its frames of the new theme after
  // the backdrop taken at the change, which waits for them as glass over a live picture does.
  qint64 themeChangedMs_ = -1;
  QList<QPointer<QWidget>> watched_;
  QImage backdrop_;
  bool backdropDirty_ = true;
  bool captureQueued_ = false;
  int captures_ = 0;
  // syncShadow() runs (showing the shadow activates the ancestors' layouts, whose moves come
  // back here), and whether such a move asked for it again meanwhile.
  bool syncingShadow_ = false;
  bool shadowSyncAgain_ = false;
};
