/*
 * Builds the widget side of the 3D view and passes Qt's resize, show, hide, palette and window
 * events to Arm3DViewState, which decides what is shown. The state calls back to switch between
 * the render subtree and a status placeholder, and to lay an error overlay on top. These parts are
 * children of content_, have no common layout manager and are each stretched over the whole view
 * by layoutParts. Their stacking order therefore matters: render subtree lowest, then placeholder,
 * added overlays and error overlay. Retry buttons reach the state through weak pointers, because
 * the widgets are deleted later than the state.
 */
#include "core/widgets/arm_3d/arm_3d_view.h"

#include "core/services/diagnostics/gui_diagnostics_scale_scope.h"
#include "core/widgets/arm_3d/arm_scene_focus_scope.h"
#include "core/widgets/arm_3d/scene_occlusion.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/arm_3d/arm_3d_view_facet.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/scene/environment_map_generator.h"
#include "platform/providers/provider_scope.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace core {

namespace {

enum class StatusIcon { warning, object3d, brokenImage, refresh };

// Draws one of the view's icons in `color`, fitted into `rect`.
void paintStatusIcon(QPainter& painter, StatusIcon icon, const QRectF& rect, const QColor& color) {
  const double s = std::min(rect.width(), rect.height());
  const QPointF c = rect.center();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The stroke grows with the icon but stays at least 1.5 px wide: a 42 px icon gets 3 px, while
  // an 18 px one would get about 1.29 and is raised to 1.5.
  QPen pen(color, std::max(1.5, s / 14), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  switch (icon) {
    case StatusIcon::warning: {
      QPainterPath triangle;
      triangle.moveTo(c.x(), c.y() - s * 0.42);
      triangle.lineTo(c.x() + s * 0.46, c.y() + s * 0.38);
      triangle.lineTo(c.x() - s * 0.46, c.y() + s * 0.38);
      triangle.closeSubpath();
      painter.drawPath(triangle);
      painter.drawLine(QPointF(c.x(), c.y() - s * 0.14), QPointF(c.x(), c.y() + s * 0.12));
      painter.setBrush(color);
      painter.drawEllipse(QPointF(c.x(), c.y() + s * 0.25), s * 0.03, s * 0.03);
      break;
    }
    case StatusIcon::object3d: {
      // An isometric cube.
      const double r = s * 0.42;
      const QPointF top(c.x(), c.y() - r), mid(c.x(), c.y()), bottom(c.x(), c.y() + r);
      const QPointF ul(c.x() - r * 0.87, c.y() - r * 0.5), ur(c.x() + r * 0.87, c.y() - r * 0.5);
      const QPointF ll(c.x() - r * 0.87, c.y() + r * 0.5), lr(c.x() + r * 0.87, c.y() + r * 0.5);
      // The outline is a regular hexagon, 0.87 and 0.5 being roughly the cosine and sine of 30°;
      // the three lines to the centre turn it into a cube.
      painter.drawPolygon(QPolygonF({top, ur, lr, bottom, ll, ul}));
      painter.drawLine(ul, mid);
      painter.drawLine(ur, mid);
      painter.drawLine(mid, bottom);
      break;
    }
    // Two separate pieces: a closed upper part with a jagged lower edge, and below the gap an open
    // tray made of three lines.
    case StatusIcon::brokenImage: {
      const QRectF frame(c.x() - s * 0.42, c.y() - s * 0.36, s * 0.84, s * 0.72);
      QPainterPath path;
      path.moveTo(frame.left(), frame.top());
      path.lineTo(frame.right(), frame.top());
      path.lineTo(frame.right(), frame.center().y() - s * 0.06);
      path.lineTo(frame.center().x() + s * 0.08, frame.center().y() + s * 0.06);
      path.lineTo(frame.center().x() - s * 0.06, frame.center().y() - s * 0.04);
      path.lineTo(frame.left(), frame.center().y() + s * 0.1);
      path.closeSubpath();
      painter.drawPath(path);
      painter.drawLine(QPointF(frame.left(), frame.bottom() - s * 0.12), QPointF(frame.left(), frame.bottom()));
      painter.drawLine(QPointF(frame.left(), frame.bottom()), QPointF(frame.right(), frame.bottom()));
      painter.drawLine(QPointF(frame.right(), frame.bottom()), QPointF(frame.right(), frame.bottom() - s * 0.2));
      break;
    }
    case StatusIcon::refresh: {
      const QRectF arc(c.x() - s * 0.34, c.y() - s * 0.34, s * 0.68, s * 0.68);
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The arc
      // starts at 60° and sweeps 290° to 350°, leaving a gap of 70° on the right.
      painter.drawArc(arc, 60 * 16, 290 * 16);
      // The arrow head sits on the start of the arc: with radius 0.34 s at 60° the offsets are
      // 0.34 · 0.5 = 0.17 across and about 0.34 · 0.87 = 0.3 upwards.
      const QPointF tip(c.x() + s * 0.17, c.y() - s * 0.3);
      painter.drawLine(tip, tip + QPointF(-s * 0.02, -s * 0.16));
      painter.drawLine(tip, tip + QPointF(-s * 0.17, s * 0.03));
      break;
    }
  }
  painter.restore();
}

class StatusIconWidget : public QWidget {
 public:
  StatusIconWidget(StatusIcon icon, QColor color, int size, QWidget* parent) : QWidget(parent), icon_(icon), color_(color) {
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintStatusIcon(painter, icon_, rect(), color_);
  }

 private:
  StatusIcon icon_;
  QColor color_;
};

// The filled button of the error overlay (and of a failed set-up): a refresh icon and its label, always enabled.
class RetryButton : public QAbstractButton {
 public:
  RetryButton(const QString& label, const QString& key, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    setObjectName(key);
    setCursor(Qt::PointingHandCursor);
    setFont(lumaverilFont(14, lumaverilEmphasisWeight()));
    setFixedHeight(40);
    // Room for the 18 px icon, the 8 px gap, the label and 20 px of padding on either side; a
    // label 80 px wide gives 146 px.
    setMinimumWidth(fontMetrics().horizontalAdvance(label) + 18 + 8 + 40);
  }
  // QAbstractButton supplies no size of its own for a custom face, so the layouts that centre the
  // button take its width from here.
  QSize sizeHint() const override { return {minimumWidth(), 40}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const LumaverilThemeTokens& tokens = lvTokens(this);
    QColor fill = tokens.accent;
    if (isDown()) fill = fill.darker(115);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    const int textWidth = fontMetrics().horizontalAdvance(text());
    // Icon, gap and label are centred as one group. In a button 146 px wide with an 80 px label
    // the group takes 106 px and starts at 20; the label follows 26 px further on, after icon and
    // gap.
    const double start = (width() - (18 + 8 + textWidth)) / 2.0;
    paintStatusIcon(painter, StatusIcon::refresh, QRectF(start, (height() - 18) / 2.0, 18, 18), Qt::white);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(start + 26, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }
};

// Fills the view while there is no picture to show. An error takes the danger tone and the warning
// icon; otherwise the cube is shown with a second line about the initialisation. The retry button
// depends on onRetry alone, not on isError.
class StatusPlaceholder : public QWidget {
 public:
  StatusPlaceholder(const QString& message, bool isError, std::function<void()> onRetry, QWidget* parent)
      : QWidget(parent) {
    setObjectName(Arm3DView::kPlaceholderKey);
    // Only a placeholder with a button takes the mouse.
    if (!onRetry) setAttribute(Qt::WA_TransparentForMouseEvents);
    const LumaverilThemeTokens& tokens = lvTokens(parent);
    const QColor tone = isError ? tokens.danger : tokens.textSecondary;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    // This stretch and the one at the end share the spare height, which keeps the column
    // vertically centred.
    layout->addStretch();
    auto* icon = new StatusIconWidget(isError ? StatusIcon::warning : StatusIcon::object3d, tone, 32, this);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    auto* text = new QLabel(message, this);
    text->setObjectName(Arm3DView::kPlaceholderMessageKey);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setFont(lumaverilFont(14, lumaverilEmphasisWeight()));
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, tone);
    text->setPalette(palette);
    layout->addWidget(text);
    if (!isError) {
      layout->addSpacing(8);
      auto* line = new QLabel(QStringLiteral("正在初始化 3D 渲染上下文"), this);
      line->setAlignment(Qt::AlignCenter);
      line->setFont(lumaverilFont(12));
      QPalette muted = line->palette();
      muted.setColor(QPalette::WindowText, tokens.textMuted);
      line->setPalette(muted);
      layout->addWidget(line);
    }
    if (onRetry) {
      layout->addSpacing(16);
      auto* button = new RetryButton(QStringLiteral("重新加载 3D"), Arm3DView::kPlaceholderRetryKey, this);
      // The lambda owns a copy of the callback, so the button does not depend on the constructor's
      // argument.
      QObject::connect(button, &QAbstractButton::clicked, this, [onRetry] { onRetry(); });
      layout->addWidget(button, 0, Qt::AlignHCenter);
    }
    layout->addStretch();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), lvTokens(this).canvas);
  }
};

// A nearly opaque black sheet over the whole view with the message and a retry button. Its colours
// are fixed rather than taken from the theme, because its background is dark in both themes.
class ErrorOverlay : public QWidget {
 public:
  ErrorOverlay(const QString& message, std::function<void()> onRetry, QWidget* parent) : QWidget(parent) {
    setObjectName(Arm3DView::kErrorOverlayKey);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch();
    auto* column = new QWidget(this);
    // Limits the line length of the wrapped message on wide views; the outer layout keeps the
    // column centred.
    column->setMaximumWidth(460);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new StatusIconWidget(StatusIcon::brokenImage, QColor(0xFF, 0xB4, 0xAB), 42, column), 0,
                      Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("3D 渲染异常"), column);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(lumaverilFont(18, lumaverilStrongWeight()));
    QPalette white = title->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    title->setPalette(white);
    layout->addWidget(title);
    auto* text = new QLabel(message, column);
    text->setObjectName(Arm3DView::kErrorMessageKey);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setFont(lumaverilFont(13));
    QPalette red = text->palette();
    red.setColor(QPalette::WindowText, QColor(0xFF, 0xB4, 0xAB));
    text->setPalette(red);
    layout->addWidget(text);
    auto* button = new RetryButton(QStringLiteral("重新加载 3D"), Arm3DView::kRetryKey, column);
    QObject::connect(button, &QAbstractButton::clicked, this, [onRetry] { onRetry(); });
    layout->addWidget(button, 0, Qt::AlignHCenter);
    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The alpha is 229 of 255, so whatever lies underneath still shows through faintly.
    painter.fillRect(rect(), QColor(0, 0, 0, int(255 * 0.9)));
  }
};

}  // namespace

// The result belongs to `parent`. With an empty onRetry it has no button and lets the mouse
// through to what lies beneath.
QWidget* buildArm3DStatusPlaceholder(const QString& message, bool isError, QWidget* parent,
                                     std::function<void()> onRetry) {
  return new StatusPlaceholder(message, isError, std::move(onRetry), parent);
}

Arm3DView::Arm3DView(Arm3DViewParams params, QWidget* parent) : QWidget(parent), params_(std::move(params)) {
  setObjectName(QStringLiteral("3d.view"));
  // The scene viewport reports the page's glass panels over the view as obstacles; the view's
  // parts lie in its content.
  content_ = new QWidget();
  content_->setObjectName(QStringLiteral("3d.content"));
  viewport_ = new SceneViewport(content_, {}, this);
  // Without a container of its own the view shares the application's root container.
  platform::ProviderContainer& container = params_.container ? *params_.container : platform::rootContainer();
  state_ = std::make_unique<Arm3DViewState>(this, container);
  state_->facets = makeArm3DViewFacets(params_);
  // state_ is a member and is destroyed before QWidget deletes its child widgets, so the viewport
  // can outlive it; the callback must therefore not hold a plain pointer.
  QPointer<Arm3DViewState> state(state_.get());
  viewport_->setOnObstaclesChanged([state](const QList<QRectF>& rects) {
    if (state) state->setSceneObstacles(std::vector<QRectF>(rects.begin(), rects.end()));
  });
  state_->initState();
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this,
          [this] { state_->scheduleBuild(); });
  state_->scheduleBuild();
}

Arm3DView::~Arm3DView() {
  // Done before the state is disposed, so that a window event during the teardown no longer
  // reaches it.
  if (metricsWindow_) metricsWindow_->removeEventFilter(this);
  // Also takes the viewer's display (the viewer's) out of the widgets before they go.
  state_->dispose();
}

void Arm3DView::setParams(Arm3DViewParams params) {
  // The new values must be in place before the state is told, as it compares them with the old
  // ones to find what changed.
  Arm3DViewParams old = std::exchange(params_, std::move(params));
  state_->didUpdateWidget(old);
}

void Arm3DView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The children get their new geometry first, so the state's layout pass finds them at their
  // final size.
  viewport_->setGeometry(rect());
  layoutParts();
  state_->layoutPass();
}

void Arm3DView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The view may have been moved to another window since it was last shown, so the filter is taken
  // from the old window and put on the new one. A view that is itself the window needs no filter,
  // as resizeEvent already covers it.
  if (metricsWindow_ != window()) {
    if (metricsWindow_) metricsWindow_->removeEventFilter(this);
    metricsWindow_ = window();
    if (metricsWindow_ != this) metricsWindow_->installEventFilter(this);
  }
  state_->scheduleBuild();
}

bool Arm3DView::eventFilter(QObject* watched, QEvent* event) {
  // Only listens: the event still goes on to the window through the base class's answer.
  if (watched == metricsWindow_ && (event->type() == QEvent::Resize || event->type() == QEvent::ScreenChangeInternal)) {
    state_->didChangeMetrics();
  }
  return QWidget::eventFilter(watched, event);
}

void Arm3DView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  state_->scheduleBuild();
}

void Arm3DView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A brightness forced on the subtree arrives as a palette change.
  if (event->type() == QEvent::PaletteChange) state_->scheduleBuild();
}

// Shows the viewer's display inside the host that belongs to renderKey. With the same key the host
// is kept and a display already in place is left alone; a different key, say 4 after 3, builds a
// new host and focus scope and moves the display over. `display` may be null, in which case the
// host is shown without one.
void Arm3DView::showRenderSubtree(QWidget* display, int renderKey) {
  if (placeholder_) {
    placeholder_->hide();
    // Deletion is deferred because this call may come from a click on the placeholder's own retry
    // button, which must survive until its signal has returned.
    placeholder_->deleteLater();
    placeholder_ = nullptr;
  }
  if (!renderHost_ || renderHostKey_ != renderKey) {
    QWidget* old = renderHost_;
    // The render subtree: the viewport's pinch scope for the GUI snapshot, around the arm
    // scene's focus scope, around the viewer's display.
    renderHost_ = new GuiDiagnosticsScaleScope(GuiDiagnosticsScaleScope::kViewportPinchId, nullptr, content_);
    renderHost_->setObjectName(QStringLiteral("3d.render"));
    focusScope_ = new ArmSceneFocusScope(nullptr, renderHost_);
    renderHost_->layout()->addWidget(focusScope_);
    renderHostKey_ = renderKey;
    if (old) {
      // Deleting a widget deletes its children, so the display is taken out of the old host first;
      // otherwise it would go with it.
      if (display && old->isAncestorOf(display)) display->setParent(nullptr);
      old->hide();
      old->deleteLater();
    }
    // A new child starts on top of its siblings and would cover the overlays.
    renderHost_->lower();
  }
  // Holds for a new display as well as for a new focus scope. Changing the parent hides a widget,
  // hence the explicit show at the end.
  if (display && display->parentWidget() != focusScope_) {
    display->setParent(focusScope_);
    focusScope_->layout()->addWidget(display);
  }
  layoutParts();
  renderHost_->show();
  if (display) display->show();
}

void Arm3DView::showStatusPlaceholder(const QString& message, bool isError, bool withRetry) {
  // The host is hidden, not deleted, so the display stays in it for the next showRenderSubtree.
  // This happens before the early return below, which must not leave the host visible.
  if (renderHost_) renderHost_->hide();
  // An identical request keeps the present placeholder; replacing it on each build would take the
  // retry button away in the middle of a press.
  if (placeholder_ && placeholderMessage_ == message && placeholderIsError_ == isError &&
      placeholderHasRetry_ == withRetry)
    return;
  if (placeholder_) {
    placeholder_->hide();
    placeholder_->deleteLater();
  }
  std::function<void()> onRetry;
  if (withRetry) {
    QPointer<Arm3DViewState> state(state_.get());
    onRetry = [state] {
      if (state) state->_retry3dRendering();
    };
  }
  placeholder_ = buildArm3DStatusPlaceholder(message, isError, content_, std::move(onRetry));
  placeholderHasRetry_ = withRetry;
  placeholderMessage_ = message;
  placeholderIsError_ = isError;
  layoutParts();
  placeholder_->show();
  // The new placeholder was created on top of its siblings, so the overlays are raised over it
  // again, and the error overlay last of all.
  for (const auto& overlay : overlays_) {
    if (overlay) overlay->raise();
  }
  if (errorOverlay_) errorOverlay_->raise();
}

// No message removes the overlay; a different one replaces it, since the text is set when the
// overlay is built. The check also compares whether an overlay exists, so an equal message with no
// overlay present still creates one.
void Arm3DView::setErrorOverlay(const std::optional<QString>& message) {
  if (message == errorMessage_ && bool(errorOverlay_) == message.has_value()) return;
  errorMessage_ = message;
  if (errorOverlay_) {
    errorOverlay_->hide();
    errorOverlay_->deleteLater();
    errorOverlay_ = nullptr;
  }
  if (!message) return;
  QPointer<Arm3DViewState> state(state_.get());
  errorOverlay_ = new ErrorOverlay(*message, [state] {
    if (state) state->_retry3dRendering();
  }, content_);
  layoutParts();
  errorOverlay_->show();
  errorOverlay_->raise();
}

// Takes ownership through the widget parent. Later overlays lie above earlier ones, but the error
// overlay is raised again so that it stays on top.
void Arm3DView::addOverlay(QWidget* overlay) {
  overlay->setParent(content_);
  overlays_.push_back(overlay);
  layoutParts();
  overlay->show();
  overlay->raise();
  if (errorOverlay_) errorOverlay_->raise();
}

// Has to run after each change of the parts as well as on a resize, because a newly created child
// has no useful geometry until then. An overlay deleted elsewhere is skipped by the null check.
void Arm3DView::layoutParts() {
  const QRect area = rect();
  if (renderHost_) renderHost_->setGeometry(area);
  if (placeholder_) placeholder_->setGeometry(area);
  for (const auto& overlay : overlays_) {
    if (overlay) overlay->setGeometry(area);
  }
  if (errorOverlay_) errorOverlay_->setGeometry(area);
}

}  // namespace core
