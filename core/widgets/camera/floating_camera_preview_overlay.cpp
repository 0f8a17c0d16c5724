/*
 * Shows a small camera window over the pages and lets the operator drag, size, close or open it.
 * Input never moves the window directly: drags, buttons and menu entries call the controller, and
 * its state comes back through the watch in the constructor. That callback either rebuilds the
 * window's widgets, when visibility or tier changed, or only places the existing ones. Both paths
 * read state_ and area_, and metrics() and bounds() derive the sizes and limits from them afresh
 * on each call.
 */
#include "core/widgets/camera/floating_camera_preview_overlay.h"

#include "core/theme/lumaveril_screen_scale.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/camera/live_camera_preview_viewport.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_interactive_scale.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/shell/shell_icon_button.h"
#include "platform/providers/provider_listener.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QtMath>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using core::CameraPreviewOverlaySizeTier;

namespace {

double byDevice(DeviceType device, double desktop, double tablet, double mobile) {
  switch (device) {
    case DeviceType::desktop: return desktop;
    case DeviceType::tablet: return tablet;
    case DeviceType::mobile: return mobile;
  }
  // Reached only by a value outside the three enumerators, which then gets the desktop size.
  return desktop;
}

constexpr CameraPreviewOverlaySizeTier kTiers[] = {CameraPreviewOverlaySizeTier::small,
                                                   CameraPreviewOverlaySizeTier::medium,
                                                   CameraPreviewOverlaySizeTier::large};

QString sizeTooltip(CameraPreviewOverlaySizeTier tier) {
  return QStringLiteral("切换小窗尺寸（当前 ") + core::label(tier) + QStringLiteral("档）");
}


}  // namespace

// The tier's factor applies to the width and the picture but not to the header, so the header
// keeps its height in every tier. On a desktop with a factor of 1, before the screen scale, the
// window is 280 wide and 168 + 66 = 234 high.
CameraPreviewOverlayMetrics cameraPreviewOverlayMetrics(DeviceType device, CameraPreviewOverlaySizeTier tier,
                                                        const LumaverilScreenScale& scale) {
  const double s = core::scale(tier);
  const double baseWidth = byDevice(device, 280, 240, 200);
  const double basePicture = byDevice(device, 168, 144, 120);
  const double header = byDevice(device, 66, 62, 58);
  CameraPreviewOverlayMetrics metrics;
  metrics.width = scale.w(baseWidth * s);
  metrics.pictureHeight = scale.h(basePicture * s);
  metrics.totalHeight = scale.h(basePicture * s) + scale.h(header);
  return metrics;
}

QPointF CameraPreviewOverlayBounds::clamp(QPointF offset) const {
  return {std::min(std::max(offset.x(), leftMin), leftMax), std::min(std::max(offset.y(), topMin), topMax)};
}

// The side margin is kept on both sides, and the bottom keeps its own reserve of 80. Without
// screen scaling or inset, a 280 x 234 window in a 1280 x 800 desktop area may have x from 16 to
// 1280 - 280 - 16 = 984 and y from 96 to 800 - 234 - 80 = 486.
CameraPreviewOverlayBounds cameraPreviewOverlayBounds(DeviceType device, QSizeF windowSize, double topSafeInset,
                                                      const CameraPreviewOverlayMetrics& metrics,
                                                      const LumaverilScreenScale& scale) {
  CameraPreviewOverlayBounds bounds;
  bounds.leftMin = scale.w(byDevice(device, 16, 12, 8));
  bounds.topMin = topSafeInset + scale.h(byDevice(device, 96, 88, 72));
  // In an area too small for the window the maximum is raised to the minimum, which pins the
  // window at the left: a width of 300 would give 4, so 16 is used. clamp() relies on this order,
  // since it applies the maximum last.
  bounds.leftMax = std::max(bounds.leftMin, windowSize.width() - metrics.width - bounds.leftMin);
  bounds.topMax = std::max(bounds.topMin, windowSize.height() - metrics.totalHeight - scale.h(80));
  bounds.snapDistance = byDevice(device, 28, 24, 18);
  return bounds;
}

QPointF snapOverlayOffset(QPointF offset, double leftMax, double topMax, double leftMin, double topMin,
                          double snapDistance) {
  // With limits 16 and 984 and a distance of 28, 40 goes to 16, 960 to 984, and 500 stays. A value
  // further outside, such as -20, is not brought back, so callers clamp first.
  auto snapAxis = [snapDistance](double value, double min, double max) {
    if (std::abs(value - min) <= snapDistance) return min;
    if (std::abs(value - max) <= snapDistance) return max;
    return value;
  };
  return {snapAxis(offset.x(), leftMin, leftMax), snapAxis(offset.y(), topMin, topMax)};
}

FloatingCameraPreviewOverlay::FloatingCameraPreviewOverlay(platform::ProviderContainer& container,
                                                           std::function<void()> openFullPage, QWidget* parent)
    : QWidget(parent), container_(container), openFullPage_(std::move(openFullPage)) {
  setObjectName(QStringLiteral("camera.overlay"));
  // Only the window takes input; the rest of the area lets it through to the page.
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  providers_ = new platform::ProviderListener(this);
  providers_->watch(container_, core::cameraPreviewOverlayProvider, [this](const core::CameraPreviewOverlayState& state) {
    // Compared before state_ is overwritten. A mere change of offset must not rebuild, because
    // that would replace the header in the middle of a drag.
    const bool rebuildNeeded = state.isShown() != state_.isShown() || state.sizeTier != state_.sizeTier;
    state_ = state;
    // The second condition covers a shown state that equals the default one in state_ while no
    // window has been built yet.
    if (rebuildNeeded || (surface_ == nullptr && state.isShown())) {
      rebuild();
    } else {
      place();
    }
  });
  // Sizes, margins and fonts are fixed when the widgets are built, so a new scale needs new
  // widgets.
  connect(&LumaverilScreenScale::instance(), &LumaverilScreenScale::changed, this, [this] { rebuild(); });
}

std::shared_ptr<core::CameraPreviewOverlayController> FloatingCameraPreviewOverlay::controller() const {
  return container_.notifier(core::cameraPreviewOverlayProvider);
}

void FloatingCameraPreviewOverlay::setArea(QSizeF windowSize, double topSafeInset) {
  if (windowSize == area_ && topSafeInset == topSafeInset_) return;
  // Worked out before area_ is replaced. The metrics depend on the width only through the device
  // class, so within one class the window just has to be placed again.
  const bool deviceChanged =
      ResponsiveHelper::deviceTypeForWidth(windowSize.width()) != ResponsiveHelper::deviceTypeForWidth(area_.width());
  area_ = windowSize;
  topSafeInset_ = topSafeInset;
  if (deviceChanged) {
    rebuild();
  } else {
    place();
  }
}

QWidget* FloatingCameraPreviewOverlay::previewWindow() const { return surface_; }

// isHidden() asks about the window itself, so the answer does not depend on whether its parents
// are on screen.
bool FloatingCameraPreviewOverlay::isWindowShown() const { return surface_ != nullptr && !surface_->isHidden(); }

CameraPreviewOverlayMetrics FloatingCameraPreviewOverlay::metrics() const {
  return cameraPreviewOverlayMetrics(ResponsiveHelper::deviceTypeForWidth(area_.width()), state_.sizeTier,
                                     LumaverilScreenScale::instance());
}

CameraPreviewOverlayBounds FloatingCameraPreviewOverlay::bounds() const {
  return cameraPreviewOverlayBounds(ResponsiveHelper::deviceTypeForWidth(area_.width()), area_, topSafeInset_,
                                    metrics(), LumaverilScreenScale::instance());
}

void FloatingCameraPreviewOverlay::rebuild() {
  // The menu hangs from the size button, which is about to go.
  if (menu_) menu_->close();
  // Later: the change may come from a press on one of the window's own buttons.
  if (surface_ != nullptr) {
    surface_->hide();
    surface_->deleteLater();
  }
  // Cleared before the early return below, so that place() and the event filter don't touch the
  // old window while its deletion is pending. Events that still reach the old header no longer
  // match header_.
  surface_ = nullptr;
  header_ = nullptr;
  picture_ = nullptr;
  sizeButton_ = nullptr;
  // The release that would have ended a drag belongs to the old header, so the drag ends here.
  dragging_ = false;
  if (!state_.isShown()) {
    emit windowGeometryChanged();
    return;
  }
  const LumaverilScreenScale& scale = LumaverilScreenScale::instance();
  const CameraPreviewOverlayMetrics m = metrics();
  const double headerHeight = m.totalHeight - m.pictureHeight;

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new QWidget;
  header_->setObjectName(QStringLiteral("camera.overlay.header"));
  header_->setCursor(Qt::OpenHandCursor);
  header_->installEventFilter(this);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(qRound(scale.w(12)), qRound(scale.h(8)), qRound(scale.w(6)), qRound(scale.h(6)));
  row->setSpacing(2);
  auto* handle = new ShellGlyphMark(ShellGlyph::dragHandle, scale.sp(18));
  // Presses on the handle, and on the title below, fall through to the header, whose event filter
  // runs the drag.
  handle->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(handle);
  // The row's own spacing supplies the other 2.
  row->addSpacing(qRound(scale.w(6)) - 2);
  auto* title = new LumaverilLabel(QStringLiteral("末端小窗"),
                                   lumaverilFont(scale.sp(ResponsiveHelper(area_.width()).smallSize()), QFont::DemiBold),
                                   LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("camera.overlay.title"));
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(title, 1);
  // Where sp(19) is 19 this gives 30.4; the floor of 24 takes over once sp(19) drops below 15.
  const double buttonSize = std::max(24.0, scale.sp(19) * 1.6);
  // The callbacks hold a guarded pointer and do nothing once the overlay is gone.
  QPointer<FloatingCameraPreviewOverlay> self(this);
  sizeButton_ = new ShellIconButton(ShellGlyph::pictureSize, buttonSize, QStringLiteral("camera.overlay.size"),
                                    sizeTooltip(state_.sizeTier), [self] {
                                      if (self) self->openSizeMenu();
                                    });
  auto* open = new ShellIconButton(ShellGlyph::openFull, buttonSize, QStringLiteral("camera.overlay.open"),
                                   QStringLiteral("打开完整页面"), [self] {
                                     if (self && self->openFullPage_) self->openFullPage_();
                                   });
  auto* close = new ShellIconButton(ShellGlyph::close, buttonSize, QStringLiteral("camera.overlay.close"),
                                    QStringLiteral("关闭悬浮窗"), [self] {
                                      if (self) self->controller()->hide();
                                    });
  for (ShellIconButton* button : {sizeButton_, open, close}) {
    button->setOptions(LumaverilInteractiveScaleOptions{.pressedScale = 0.92});
    row->addWidget(button);
  }
  // Gives up the 10 that the picture row takes as its bottom margin, so that the parts add up to
  // the total: 56 + 168 + 10 = 234 on an unscaled desktop.
  header_->setFixedHeight(qRound(headerHeight - scale.h(10)));
  column->addWidget(header_);

  auto* pictureRow = new QWidget;
  auto* pictureLayout = new QVBoxLayout(pictureRow);
  pictureLayout->setContentsMargins(qRound(scale.w(10)), 0, qRound(scale.w(10)), qRound(scale.h(10)));
  auto* viewport = new LiveCameraPreviewViewport(container_, true, lvTokens(this).radiusMedium);
  connect(viewport, &LiveCameraPreviewViewport::tapped, this, [self] {
    if (self && self->openFullPage_) self->openFullPage_();
  });
  auto* pictureScale = new LumaverilInteractiveScale(viewport, LumaverilInteractiveScaleOptions{.pressedScale = 0.985});
  pictureScale->setFixedHeight(qRound(m.pictureHeight));
  pictureLayout->addWidget(pictureScale);
  picture_ = viewport;
  column->addWidget(pictureRow);

  LumaverilGlassSurface::Options options;
  options.tier = LumaverilSurfaceTier::opticalGlass;
  options.width = qRound(m.width);
  options.height = qRound(m.totalHeight);
  options.radius = lvTokens(this).radiusLarge;
  surface_ = new LumaverilGlassSurface(content, options, this);
  surface_->setObjectName(QStringLiteral("camera.overlay.window"));
  // A child created after its parent is visible stays hidden until it is shown explicitly.
  surface_->show();
  place();
}

// Moves the window to the stored offset pulled into the current bounds. Without a window it does
// nothing and emits nothing; rebuild() signals the disappearance itself.
void FloatingCameraPreviewOverlay::place() {
  if (surface_ == nullptr) return;
  const CameraPreviewOverlayBounds b = bounds();
  const QPointF shown = b.clamp(state_.offset);
  surface_->move(qRound(shown.x()), qRound(shown.y()));
  surface_->raise();
  if (sizeButton_ != nullptr) sizeButton_->setToolTip(sizeTooltip(state_.sizeTier));
  emit windowGeometryChanged();
  // A stored position outside the area (a smaller window, a larger tier) is corrected after
  // the frame, so that the controller keeps where the window really is.
  const QPointF delta = shown - state_.offset;
  // A stored x of 1000 with a maximum of 984 is shown at 984, and the difference of 16 queues a
  // correction. Differences up to half a unit are ignored, and the flag keeps one correction
  // pending at a time however often the window is placed.
  if (!correctionQueued_ && std::hypot(delta.x(), delta.y()) > 0.5) {
    correctionQueued_ = true;
    QPointer<FloatingCameraPreviewOverlay> self(this);
    QTimer::singleShot(0, this, [self] {
      if (!self) return;
      self->correctionQueued_ = false;
      if (self->surface_ == nullptr) return;
      // Worked out again, as the area, the tier or the offset may have changed since the
      // correction was queued. Once the corrected offset comes back through the watch, place()
      // finds no difference and the cycle ends.
      const QPointF corrected = self->bounds().clamp(self->state_.offset);
      const QPointF d = corrected - self->state_.offset;
      if (std::hypot(d.x(), d.y()) > 0.5) self->controller()->setOffset(corrected);
    });
  }
}

void FloatingCameraPreviewOverlay::openSizeMenu() {
  if (menu_) menu_->close();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("camera.overlay.size-menu"));
  // The menu deletes itself on closing, and the QPointer menu_ then becomes null by itself.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (CameraPreviewOverlaySizeTier tier : kTiers) {
    QAction* action = menu->addAction(core::label(tier) + QStringLiteral("档"));
    action->setObjectName(QStringLiteral("camera.overlay.size.") + core::name(tier));
    action->setCheckable(true);
    action->setChecked(tier == state_.sizeTier);
    QPointer<FloatingCameraPreviewOverlay> self(this);
    connect(action, &QAction::triggered, this, [self, tier] {
      if (self) self->controller()->setSizeTier(tier);
    });
  }
  menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 48px; padding: 0 18px; }"));
  menu_ = menu;
  // popup() returns at once; a choice arrives later through the action's triggered signal.
  menu->popup(sizeButton_ != nullptr ? sizeButton_->mapToGlobal(QPoint(0, sizeButton_->height())) : QCursor::pos());
}

void FloatingCameraPreviewOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The overlay's own size is the area, so a resize keeps the inset and replaces the rest.
  setArea(QSizeF(size()), topSafeInset_);
}

// Runs the drag on the header's mouse events. Handled events return true and stop here; other
// buttons, and moves without a drag, go on to the base class.
bool FloatingCameraPreviewOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched != header_) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) break;
      dragging_ = true;
      dragStart_ = mouse->globalPosition();
      header_->setCursor(Qt::ClosedHandCursor);
      return true;
    }
    case QEvent::MouseMove: {
      if (!dragging_) break;
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Global positions are used because the header moves along with the pointer, which would
      // distort local ones. The start point advances with each move, so the delta is only the
      // latest step.
      const QPointF delta = mouse->globalPosition() - dragStart_;
      dragStart_ = mouse->globalPosition();
      // The clamped step is added to the offset last received from the controller. At a maximum of
      // 984, going 50 further right leaves x at 984, and coming back 10 gives 974 straight away.
      controller()->setOffset(bounds().clamp(state_.offset + delta));
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (!dragging_) break;
      dragging_ = false;
      if (header_ != nullptr) header_->setCursor(Qt::OpenHandCursor);
      const CameraPreviewOverlayBounds b = bounds();
      // Snapping happens only on release, so the window follows the pointer freely near the edges
      // until then.
      controller()->setOffset(
          snapOverlayOffset(b.clamp(state_.offset), b.leftMax, b.topMax, b.leftMin, b.topMin, b.snapDistance));
      return true;
    }
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}
