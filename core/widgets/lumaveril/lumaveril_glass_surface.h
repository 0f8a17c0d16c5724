#pragma once

// The design system's surface: a rounded superellipse panel in one of three tiers (translucent
// optical glass over a blurred copy of what lies beneath, an opaque clean card, a solid modal
// panel), with a one-pixel outline, a soft shadow drawn only outside its shape and, on glass,
// a specular rim over its content.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QColor>
#include <QImage>
#include <QLineF>
#include <QMargins>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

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
  // The blurred backdrop of the last capture (optical glass only), and how many were taken.
  const QImage& blurredBackdrop() const { return backdrop_; }
  int backdropCaptureCount() const { return captures_; }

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

 private:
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
