/*
 * Places a 3D scene and two side panels, either with the panels floating over the scene or as a
 * stacked column for narrow sizes. compute() holds the arithmetic and touches no widget;
 * relayout() measures the panels, asks it for rectangles and applies them by moving the same
 * widgets between parents. Resizes, new metrics and, in the wide layout, changes in a panel's
 * content lead to relayout(), which also builds the scene on its first pass. The scroll area is
 * made when first needed and afterwards only hidden.
 */
#include "core/widgets/arm_3d/arm_control_workspace.h"

#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "platform/text/numbers.h"

#include <QEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMinimumMiddle = 240;
constexpr double kNarrowSceneInset = 12;
constexpr double kGap = 16;
constexpr double kScrollPanelsFrom = 300;

QRect snapped(const QRectF& r) { return r.toAlignedRect(); }

}  // namespace

ArmControlWorkspace::ArmControlWorkspace(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  left_ = options_.leftPanel;
  right_ = options_.rightPanel;
  for (QWidget* panel : {left_.data(), right_.data()}) {
    if (panel == nullptr) continue;
    panel->setParent(this);
    panel->installEventFilter(this);  // content that changes size lays the workspace out again
  }
}

ArmControlWorkspace::~ArmControlWorkspace() = default;

void ArmControlWorkspace::setMetrics(double leftPanelWidth, double rightPanelWidth, double margin, double topInset,
                                     double bottomInset) {
  Options& o = options_;
  if (o.leftPanelWidth == leftPanelWidth && o.rightPanelWidth == rightPanelWidth && o.margin == margin &&
      o.topInset == topInset && o.bottomInset == bottomInset) {
    return;
  }
  o.leftPanelWidth = leftPanelWidth;
  o.rightPanelWidth = rightPanelWidth;
  o.margin = margin;
  o.topInset = topInset;
  o.bottomInset = bottomInset;
  relayout();
}

ArmControlWorkspace::Layout ArmControlWorkspace::compute(const Options& o, QSizeF size, double leftHeight,
                                                         double rightHeight) {
  Layout layout;
  const double w = size.width(), h = size.height();
  // With the default widths and margin, a width of 776 leaves 776 − 240 − 264 − 32 = 240 and is
  // still wide; 775 leaves 239 and is narrow.
  const double middle = w - o.leftPanelWidth - o.rightPanelWidth - 2 * o.margin;
  // NaN fails every ordered comparison, so without the explicit test it would select the narrow
  // layout.
  if (std::isnan(middle) || middle >= kMinimumMiddle) {
    layout.sceneInsets = QMarginsF(o.leftPanelWidth + o.margin, o.topInset, o.rightPanelWidth + o.margin, o.bottomInset);
    layout.scene = QRectF(0, 0, w, h);
    layout.leftPanel = QRectF(o.margin, o.topInset, o.leftPanelWidth, leftHeight);
    const double rightHeightUsed = o.stretchRightPanel ? std::max(0.0, h - o.topInset - o.bottomInset) : rightHeight;
    layout.rightPanel = QRectF(w - o.margin - o.rightPanelWidth, o.topInset, o.rightPanelWidth, rightHeightUsed);
    return layout;
  }
  layout.narrow = true;
  layout.sceneInsets = QMarginsF(kNarrowSceneInset, kNarrowSceneInset, kNarrowSceneInset, kNarrowSceneInset);
  const double contentWidth = std::max(0.0, w - 2 * o.margin);
  const double available = std::max(0.0, h - o.topInset - o.bottomInset);
  if (available >= kScrollPanelsFrom) {
    const double sceneHeight = platform::clampChecked(0.45 * available, 128.0, 360.0);
    layout.scene = QRectF(o.margin, o.topInset, contentWidth, sceneHeight);
    const double scrollTop = o.topInset + sceneHeight + kGap;
    // An available height of 400 gives the scene 180 and the scroll area 400 − 180 − 16 = 204.
    layout.scroll = QRectF(o.margin, scrollTop, contentWidth, std::max(0.0, available - sceneHeight - kGap));
  } else {
    layout.everythingScrolls = true;
    // Taken from the full height, not the available one: 500 gives 225, raised to 240. relayout()
    // uses only the height of this scene rectangle, since the column sets the rest.
    const double sceneHeight = platform::clampChecked(0.45 * h, 240.0, 420.0);
    layout.scene = QRectF(0, 0, contentWidth, sceneHeight);
    layout.scroll = QRectF(o.margin, o.topInset, contentWidth, available);
  }
  return layout;
}

double ArmControlWorkspace::ownHeight(QWidget* panel, int width) {
  if (panel == nullptr) return 0;
  const int hinted = panel->hasHeightForWidth() ? panel->heightForWidth(width) : panel->sizeHint().height();
  // The 0 covers a size hint of −1, which Qt returns when a widget has no preferred size.
  return std::max({hinted, panel->minimumSizeHint().height(), panel->minimumHeight(), 0});
}

void ArmControlWorkspace::ensureScrollArea() {
  if (scroll_) return;
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("arm.workspace.narrow"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  scrollContent_ = new QWidget();
  auto* column = new QVBoxLayout(scrollContent_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(int(kGap));
  scroll_->setWidget(scrollContent_);
  // Transparent: the studio backdrop shows through, as in the wide layout.
  scroll_->viewport()->setAutoFillBackground(false);
  // Must follow setWidget(), which turns the content's background filling on.
  scrollContent_->setAutoFillBackground(false);
  scroll_->hide();
}

void ArmControlWorkspace::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

bool ArmControlWorkspace::eventFilter(QObject* watched, QEvent* event) {
  // In the narrow layout the column reacts to panel size changes itself; in the wide one the
  // panels sit in no layout, so nothing else would resize them.
  if (event->type() == QEvent::LayoutRequest && (watched == left_ || watched == right_) && !narrow_) relayout();
  return QWidget::eventFilter(watched, event);
}

void ArmControlWorkspace::relayout() {
  // Reparenting, resizing or a slot of sceneInsetsChanged can lead back here; such a nested call
  // is dropped, not queued.
  if (relayingOut_) return;
  relayingOut_ = true;
  const QSizeF area = size();
  const Layout layout = compute(options_, area, ownHeight(left_, int(options_.leftPanelWidth)),
                                ownHeight(right_, int(options_.rightPanelWidth)));

  // If the builder returns null, the next pass tries again. The first insets go to the builder, so
  // no signal is sent for them.
  if (!scene_ && options_.sceneBuilder) {
    scene_ = options_.sceneBuilder(layout.sceneInsets);
    insets_ = layout.sceneInsets;
    if (scene_) {
      scene_->setParent(this);
      scene_->lower();
      scene_->show();
    }
  } else if (layout.sceneInsets != insets_) {
    insets_ = layout.sceneInsets;
    emit sceneInsetsChanged(insets_);
  }

  auto place = [this](QWidget* widget, const QRectF& rect) {
    if (widget == nullptr) return;
    // Changing the parent hides a widget and puts it on top of its new siblings, so it is done
    // only when needed and show() follows.
    if (widget->parentWidget() != this) widget->setParent(this);
    widget->setGeometry(snapped(rect));
    widget->show();
  };

  if (!layout.narrow) {
    narrow_ = false;
    if (scroll_) scroll_->hide();
    if (scene_) {
      // Lifts the fixed height left by the all-scrolling layout, which would otherwise override
      // the new geometry.
      scene_->setMinimumHeight(0);
      scene_->setMaximumHeight(QWIDGETSIZE_MAX);
      place(scene_, layout.scene);
      scene_->lower();
    }
    // Truncated as in the measuring above, so the panel gets the width its height was computed
    // for.
    if (left_) left_->setFixedWidth(int(options_.leftPanelWidth));
    if (right_) right_->setFixedWidth(int(options_.rightPanelWidth));
    // The panels stay above the lowered scene without a raise (a panel moved back here from the
    // narrow column lands on top); a raise would repaint both panels and the scene beneath them
    // on every content change of a panel.
    place(left_, layout.leftPanel);
    place(right_, layout.rightPanel);
    relayingOut_ = false;
    return;
  }

  narrow_ = true;
  ensureScrollArea();
  // Refilled on each narrow pass in the order scene, left, right; deleting a layout item leaves
  // its widget alive.
  auto* column = static_cast<QVBoxLayout*>(scrollContent_->layout());
  while (QLayoutItem* item = column->takeAt(0)) delete item;
  for (QWidget* panel : {left_.data(), right_.data()}) {
    if (panel == nullptr) continue;
    // Undoes the fixed widths of the wide layout so the panels can fill the column.
    panel->setMinimumWidth(0);
    panel->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  if (scene_) {
    if (layout.everythingScrolls) {
      scene_->setFixedHeight(int(std::round(layout.scene.height())));
      column->addWidget(scene_);
      scene_->show();
    } else {
      scene_->setMinimumHeight(0);
      scene_->setMaximumHeight(QWIDGETSIZE_MAX);
      place(scene_, layout.scene);
    }
  }
  for (QWidget* panel : {left_.data(), right_.data()}) {
    if (panel == nullptr) continue;
    column->addWidget(panel);
    panel->show();
  }
  // Takes up spare height so the panels stay at the top.
  column->addStretch(1);
  scroll_->setGeometry(snapped(layout.scroll));
  scroll_->show();
  relayingOut_ = false;
}
