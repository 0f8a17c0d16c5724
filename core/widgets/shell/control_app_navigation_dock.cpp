/*
 * Builds, paints and sizes the row of tab items in the shell's dock. setModel takes the wanted
 * state: it rebuilds the row when the tabs or the width mode change, then passes the enabled and
 * selected flags to the items. Each item blends two drawn amounts, selection and hover, over a
 * single animation run and mixes its colours from the theme tokens at paint time. A tap only
 * reports the item's index through the stored callback; the highlight moves when the owner sends a
 * model with a new selectedIndex.
 */
#include "core/widgets/shell/control_app_navigation_dock.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/shell/control_app_tabs.h"
#include "core/widgets/lumaveril/lumaveril_animation_controller.h"
#include "core/widgets/lumaveril/lumaveril_curves.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kWideGap = 4;
constexpr double kDividerHeight = 28;

QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(c.alphaF() * alpha));
  return c;
}

QColor mix(const QColor& a, const QColor& b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                          static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                          static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                          static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// The thin vertical line between the control tabs and the rest.
class GroupDivider : public QWidget {
 public:
  explicit GroupDivider(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("shell.navigation.divider"));
    setFixedSize(13, static_cast<int>(kDividerHeight));
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(lvTokens(this).border, 1));
    // With a width of 13 this is 6.5, so the 1-wide pen covers exactly the column from 6 to 7 and
    // stays sharp under antialiasing.
    const double x = width() / 2.0;
    p.drawLine(QPointF(x, 0.5), QPointF(x, height() - 0.5));
  }
};

LumaverilGlassSurfaceOptions dockSurfaceOptions(bool compact) {
  LumaverilGlassSurfaceOptions o;
  o.tier = LumaverilSurfaceTier::opticalGlass;
  o.sceneObstacle = true;
  o.emphasised = true;
  if (compact) {
    o.radius = 0;
    o.blurSigma = 28;
    o.padding = QMargins(6, 5, 6, 5);
  } else {
    o.blurSigma = 30;
    o.padding = QMargins(8, 6, 8, 6);
  }
  return o;
}

}  // namespace

ControlAppNavItem::ControlAppNavItem(ControlAppTab tab, bool compact, QWidget* parent)
    : ShellTappable(kPressedScale, true, parent),
      tab_(tab),
      compact_(compact),
      motion_(new LumaverilAnimationController(kAnimationMs, 1.0, this)) {
  setObjectName(navigationKey(tab));
  setToolTip(label());
  lumaverilRepaintOnThemeChange(this);
  connect(motion_, &LumaverilAnimationController::valueChanged, this, [this] { update(); });
  // Hover counts only for an enabled, unselected item; a selected one shows its accent tint alone.
  connect(this, &LumaverilInteractiveScale::interactionChanged, this,
          [this](bool hovered, bool) { animateTo(selected_ ? 1 : 0, hovered && enabled_ && !selected_ ? 1 : 0); });
}

QString ControlAppNavItem::label() const { return navLabelForTab(tab_); }

void ControlAppNavItem::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  // Reads the flag set just above. An item deselected under the pointer gets the targets 0 and 1,
  // so the hover tint comes in while the accent fades.
  animateTo(selected_ ? 1 : 0, isHovered() && enabled_ && !selected_ ? 1 : 0);
}

void ControlAppNavItem::setItemEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  setTapEnabled(enabled);
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  animateTo(selected_ ? 1 : 0, 0);
  // animateTo returns early when the targets stay the same, but the icon and label colours depend
  // on enabled_ too, so the repaint is requested here.
  update();
}

// Both amounts share one controller, so a new target for either restarts both from what is drawn
// now. A hover run from 0 to 1 turned back at an eased 0.5 gets hoverFrom_ 0.5 and hoverTo_ 0,
// without a jump. The current amounts must be worked out before the targets are overwritten.
void ControlAppNavItem::animateTo(double selected, double hovered) {
  const double e = lumaveril_curves::easeOutCubic(motion_->value());
  const double currentSelected = selectedFrom_ + (selectedTo_ - selectedFrom_) * e;
  const double currentHover = hoverFrom_ + (hoverTo_ - hoverFrom_) * e;
  // Compares with the targets, not the drawn amounts, so repeating a request does not restart a
  // run already heading there.
  if (selected == selectedTo_ && hovered == hoverTo_) return;
  selectedFrom_ = currentSelected;
  hoverFrom_ = currentHover;
  selectedTo_ = selected;
  hoverTo_ = hovered;
  // With start equal to target the blend gives the target whatever the controller's value is, so
  // the item settles at once.
  if (!LumaverilMotion::animationsEnabled() || !isVisible()) {
    selectedFrom_ = selectedTo_;
    hoverFrom_ = hoverTo_;
    motion_->setValue(1.0);
    update();
    return;
  }
  motion_->forward(0.0);
}

// Disabled is tested before selected, so a selected item that is disabled looks muted. These
// factors are repeated in paintEvent and must change together with it.
QColor ControlAppNavItem::iconColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  if (!enabled_) return withAlpha(t.textMuted, 0.42);
  if (selected_) return t.accent;
  return withAlpha(t.textPrimary, t.isDark() ? 0.84 : 0.82);
}

QColor ControlAppNavItem::labelColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  if (!enabled_) return withAlpha(t.textMuted, 0.42);
  return selected_ ? t.accent : t.textSecondary;
}

// Here selected comes first: a disabled selected item keeps its accent tint, as in paintEvent, and
// only its icon and label are muted.
QColor ControlAppNavItem::backgroundColor() const {
  const LumaverilThemeTokens& t = lvTokens(this);
  if (selected_) return withAlpha(t.accent, t.isDark() ? 0.22 : 0.13);
  if (enabled_ && isHovered()) return t.hoverOverlay;
  return Qt::transparent;
}

// Measures the label in the emphasis weight even when unselected, so selecting an item does not
// change its width and shift its neighbours. A 50.2 wide label in a wide dock gives 51 + 20 = 71,
// above the minimum of 66.
QSize ControlAppNavItem::sizeHint() const {
  const QSize minimum = minimumItemSize();
  QFont font = lumaverilFont(labelSize(), lumaverilEmphasisWeight());
  const double labelWidth = QFontMetricsF(font).horizontalAdvance(label());
  const int width = std::max(minimum.width(), static_cast<int>(std::ceil(labelWidth)) + (compact_ ? 8 : 20));
  return {width, minimum.height()};
}

QSize ControlAppNavItem::minimumSizeHint() const { return minimumItemSize(); }

void ControlAppNavItem::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  const double e = lumaveril_curves::easeOutCubic(motion_->value());
  // An item neither enabled nor selected drops its accent at once instead of easing it out.
  const double selected = enabled_ || selected_ ? selectedFrom_ + (selectedTo_ - selectedFrom_) * e : 0;
  const double hovered = hoverFrom_ + (hoverTo_ - hoverFrom_) * e;
  // The 0.9 pen reaches 0.45 beyond the box; the inset keeps the outline from being clipped at the
  // widget's edge.
  const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  const double radius = compact_ ? 10 : 12;
  if (hovered > 0.001) {
    p.setPen(Qt::NoPen);
    // Hover weakens as selection grows, so the tints do not pile up during a change: hover 0.75
    // with selection 0.25 draws at 0.5625.
    p.setBrush(withAlpha(t.hoverOverlay, hovered * (1 - selected)));
    p.drawRoundedRect(box, radius, radius);
  }
  if (selected > 0.001) {
    p.setPen(QPen(withAlpha(t.accent, (t.isDark() ? 0.42 : 0.28) * selected), 0.9));
    p.setBrush(withAlpha(t.accent, (t.isDark() ? 0.22 : 0.13) * selected));
    p.drawRoundedRect(box, radius, radius);
  }

  QColor icon;
  QColor text;
  if (!enabled_) {
    icon = text = withAlpha(t.textMuted, 0.42);
  } else {
    icon = mix(withAlpha(t.textPrimary, t.isDark() ? 0.84 : 0.82), t.accent, selected);
    text = mix(t.textSecondary, t.accent, selected);
  }

  QFont font = lumaverilFont(labelSize(), selected_ ? lumaverilEmphasisWeight() : QFont::Medium);
  const double available = width() - (compact_ ? 4 : 8);
  const double natural = QFontMetricsF(font).horizontalAdvance(label());
  // Compact example: 44 wide leaves 40 for a label of 60. The ratio 0.67 is raised to 0.7, and
  // 10.5 * 0.7 = 7.35 becomes 7 pixels.
  if (natural > available && available > 0) {
    // Scaled down to fit, then shortened if it still does not.
    font.setPixelSize(std::max(1, static_cast<int>(std::floor(labelSize() * std::max(0.7, available / natural)))));
  }
  // Taken after any shrinking, so the centring and the eliding below use the final font.
  const QFontMetricsF metrics(font);
  const double gap = compact_ ? 2 : 3;
  const double textHeight = metrics.height();
  const double total = iconSize() + gap + textHeight;
  const double top = (height() - total) / 2;
  paintShellGlyph(p, navIconForTab(tab_), QRectF((width() - iconSize()) / 2, top, iconSize(), iconSize()), icon);
  p.setFont(font);
  p.setPen(text);
  const QRectF textBox(0, top + iconSize() + gap, width(), textHeight);
  p.drawText(textBox, Qt::AlignHCenter | Qt::AlignVCenter, metrics.elidedText(label(), Qt::ElideRight, available));
}

ControlAppNavigationDock::ControlAppNavigationDock(bool compact, QWidget* parent)
    : LumaverilGlassSurface(nullptr, dockSurfaceOptions(compact), parent), compact_(compact) {
  setObjectName(QStringLiteral("shell.navigation"));
}

void ControlAppNavigationDock::setModel(const ControlAppDockModel& model, std::function<void(int)> onSelect) {
  onSelect_ = std::move(onSelect);
  // Must be compared before model_ is overwritten. A change of selection or connection alone keeps
  // the items, so their animations can run on.
  const bool structureChanged = !hasModel_ || model.tabs != model_.tabs || model.fixedWidth != model_.fixedWidth;
  model_ = model;
  hasModel_ = true;
  if (structureChanged) rebuildItems();
  syncItems();
}

// The items belong to row_, so the pointers in items_ are dropped before setChild deletes the old
// row. Compact and fixed-width rows share the width by equal stretch; otherwise the items keep
// their natural width, with a gap or a divider between neighbours.
void ControlAppNavigationDock::rebuildItems() {
  items_.clear();
  dividerPositions_.clear();
  row_ = new QWidget();
  auto* layout = new QHBoxLayout(row_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const bool shareWidth = compact_ || model_.fixedWidth;
  for (int i = 0; i < static_cast<int>(model_.tabs.size()); ++i) {
    if (shouldInsertGroupDivider(model_.tabs, i, compact_)) {
      layout->addWidget(new GroupDivider(row_), 0, Qt::AlignVCenter);
      dividerPositions_.push_back(i);
    } else if (i > 0 && !compact_ && !model_.fixedWidth) {
      layout->addSpacing(kWideGap);
    }
    auto* item = new ControlAppNavItem(model_.tabs[static_cast<std::size_t>(i)], compact_, row_);
    // onSelect_ is read at tap time, so items kept across setModel calls use the latest callback.
    // The captured index stays right because a changed tab list rebuilds the items.
    item->setOnTap([this, i] {
      if (onSelect_) onSelect_(i);
    });
    if (shareWidth) {
      item->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      layout->addWidget(item, 1);
    } else {
      layout->addWidget(item, 0);
    }
    items_.append(item);
  }
  setChild(row_);  // deletes the previous row
}

void ControlAppNavigationDock::syncItems() {
  // With eight tabs, index 9 marks item 7 and -1 marks item 0. An empty list is handled apart
  // because std::clamp needs an upper bound not below the lower one.
  const int selected = model_.tabs.empty()
                           ? 0
                           : std::clamp(model_.selectedIndex, 0, static_cast<int>(model_.tabs.size()) - 1);
  for (int i = 0; i < items_.size(); ++i) {
    ControlAppNavItem* item = items_[i];
    // Enabled goes first, because setSelected reads it to choose the hover target.
    item->setItemEnabled(isUsableWithoutConnection(item->tab()) || model_.connected);
    item->setSelected(i == selected);
  }
}

QSize ControlAppNavigationDock::dockSizeFor(int windowWidth) const {
  const QMargins pad = options().padding;
  // 46 and 54 repeat the heights in minimumItemSize. With the padding the dock is 56 high when
  // compact and 66 when wide.
  const int naturalHeight = (compact_ ? 46 : 54) + pad.top() + pad.bottom();
  if (compact_) return {windowWidth, naturalHeight};
  if (model_.fixedWidth) {
    return lvTokens(this).isDark() ? QSize(592, 78) : QSize(600, 79);
  }
  const int natural = (row_ != nullptr ? row_->sizeHint().width() : 0) + pad.left() + pad.right();
  // Leaves 24 free, 12 on each side once the shell centres the dock: a natural 720 in a 700 wide
  // window becomes 676. Windows narrower than 24 give 0, not a negative width.
  return {std::min(natural, std::max(0, windowWidth - 24)), naturalHeight};
}
