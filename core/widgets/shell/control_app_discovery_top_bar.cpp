/*
 * Builds the brand group and the button group once, then moves them between a one-row and a
 * two-row arrangement. The constructor creates both groups under a common content widget and lays
 * them out; setAvailableWidth() picks the arrangement from the width its caller passes in. Only
 * the layout around the groups is rebuilt, so the buttons keep their state and the pointers handed
 * out by the accessors stay valid.
 */
#include "core/widgets/shell/control_app_discovery_top_bar.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_brand_logo.h"
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "core/widgets/shell/shell_hairline.h"
#include "core/widgets/shell/shell_icon_button.h"
#include "core/widgets/shell/shell_theme_toggle.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr double kButtonSize = 32;

LumaverilGlassSurfaceOptions topBarOptions() {
  LumaverilGlassSurfaceOptions o;
  o.tier = LumaverilSurfaceTier::opticalGlass;
  o.blurSigma = 28;
  o.sceneObstacle = true;
  o.padding = QMargins(16, 10, 12, 10);
  return o;
}

}  // namespace

// The base class gets no child at first, because the content widget can only be created after the
// base is constructed; setChild() supplies it at the end.
ControlAppDiscoveryTopBar::ControlAppDiscoveryTopBar(bool dark, platform::ProviderContainer& container,
                                                     ControlAppTopBarActions actions, QWidget* parent)
    : LumaverilGlassSurface(nullptr, topBarOptions(), parent) {
  setObjectName(QStringLiteral("shell.discovery-top-bar"));
  content_ = new QWidget();
  // arrange() casts this layout back to QVBoxLayout without a check, so the content widget must
  // keep a layout of this type.
  new QVBoxLayout(content_);
  content_->layout()->setContentsMargins(0, 0, 0, 0);
  static_cast<QVBoxLayout*>(content_->layout())->setSpacing(8);

  brand_ = new QWidget(content_);
  auto* brandRow = new QHBoxLayout(brand_);
  brandRow->setContentsMargins(0, 0, 0, 0);
  brandRow->setSpacing(12);
  brandRow->addWidget(new LumaverilBrandLogo(24, brand_), 0, Qt::AlignVCenter);
  brandRow->addWidget(new ShellHairline(18, brand_), 0, Qt::AlignVCenter);
  auto* chip = new LumaverilStatusPill(QStringLiteral("设备连接"), {}, brand_);
  chip->setObjectName(QStringLiteral("shell.discovery-top-bar.label"));
  brandRow->addWidget(chip, 0, Qt::AlignVCenter);

  actions_ = new QWidget(content_);
  auto* actionRow = new QHBoxLayout(actions_);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(8);
  themeToggle_ = buildShellThemeToggle(dark, container, actions_);
  actionRow->addWidget(themeToggle_, 0, Qt::AlignVCenter);
  updateButton_ = new ShellIconButton(ShellGlyph::update, kButtonSize, QStringLiteral("shell.check-update"),
                                      QStringLiteral("检查 GUI 更新"), actions.checkForUpdate, actions_);
  actionRow->addWidget(updateButton_, 0, Qt::AlignVCenter);
  refreshButton_ = new ShellIconButton(ShellGlyph::refresh, kButtonSize, QStringLiteral("shell.refresh"),
                                       QStringLiteral("刷新设备"), actions.refresh, actions_);
  actionRow->addWidget(refreshButton_, 0, Qt::AlignVCenter);

  setChild(content_);
  // The first pass uses one row, as twoRows_ starts out false. It also sets arranged_, so a first
  // setAvailableWidth(650) finds nothing to change.
  arrange();
}

void ControlAppDiscoveryTopBar::setAvailableWidth(int availableWidth) {
  // The limit itself still fits one row: 649 gives two rows, 650 gives one.
  const bool twoRows = availableWidth < kTwoRowWidth;
  // Repeated calls with widths on the same side of the limit return here without rebuilding the
  // layout.
  if (arranged_ && twoRows == twoRows_) return;
  twoRows_ = twoRows;
  arrange();
}

void ControlAppDiscoveryTopBar::arrange() {
  arranged_ = true;
  auto* column = static_cast<QVBoxLayout*>(content_->layout());
  // takeAt() passes ownership of the layout item, not of the widget it places. Deleting the items
  // therefore leaves the brand and button groups alive as children of the content widget, ready to
  // be added again.
  while (QLayoutItem* item = column->takeAt(0)) {
    // The one-row arrangement nests a row layout in the column, holding the brand, the stretch and
    // the buttons. Its items are deleted first, then the row itself; in the two-row arrangement
    // the column holds the groups directly.
    if (QLayout* inner = item->layout()) {
      while (QLayoutItem* innerItem = inner->takeAt(0)) delete innerItem;
    }
    delete item;
  }
  if (twoRows_) {
    column->addWidget(brand_, 0, Qt::AlignLeft);
    column->addWidget(actions_, 0, Qt::AlignRight);
  } else {
    // Created without a parent; addLayout() below makes it a child of the column.
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(brand_, 0, Qt::AlignVCenter);
    // Takes up the spare width, keeping the brand at the left edge and the buttons at the right.
    row->addStretch(1);
    row->addWidget(actions_, 0, Qt::AlignVCenter);
    column->addLayout(row);
  }
  // One row and two rows differ in height, so the surrounding layout is told to ask for the size
  // hint again.
  updateGeometry();
}

void ControlAppDiscoveryTopBar::setDark(bool dark) { syncShellThemeToggle(themeToggle_, dark); }

void ControlAppDiscoveryTopBar::setUpdateCheckRunning(bool running) { updateButton_->setBusy(running); }
