/*
 * Builds a glass bar with a brand, two summary chips and a theme toggle, and fills it from one
 * inputs value. The constructor lays the widgets out with no values in the chips; they get their
 * texts, and the device chip its width limit, on the first setInputs call. Later calls redraw only
 * when the inputs differ from the stored ones. The width for showing the brand comes separately
 * through setAvailableWidth, which does not touch the stored inputs.
 */
#include "core/widgets/control_app_status_bar.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril_brand_logo.h"
#include "core/widgets/lumaveril_sliding_pill_toggle.h"
#include "core/widgets/lumaveril_widget_support.h"
#include "core/widgets/shell_hairline.h"
#include "core/widgets/shell_theme_toggle.h"
#include "core/widgets/status_summary_chip.h"
#include "platform/text/numbers.h"

#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>

namespace {

LumaverilGlassSurfaceOptions statusBarOptions() {
  LumaverilGlassSurfaceOptions o;
  o.tier = LumaverilSurfaceTier::opticalGlass;
  o.blurSigma = 24;
  o.sceneObstacle = true;
  o.padding = QMargins(14, 8, 10, 8);
  return o;
}

// The rate with one decimal below 10, else none.
QString rateText(double hz) { return platform::toFixed(hz, hz < 10 ? 1 : 0); }

}  // namespace

// A zero, negative or NaN rate fails the test and falls through to the status text; with a
// positive rate the status text is ignored.
ShellSummary connectionSummary(const QString& statusText, double rateHz) {
  if (rateHz > 0) {
    const QString rate = rateText(rateHz);
    return {rate + QStringLiteral(" Hz"), QStringLiteral("连接：已连接 · ") + rate + QStringLiteral("Hz")};
  }
  return {statusText, QStringLiteral("连接：") + statusText};
}

ControlAppStatusBar::ControlAppStatusBar(platform::ProviderContainer& container, QWidget* parent)
    : LumaverilGlassSurface(nullptr, statusBarOptions(), parent) {
  setObjectName(QStringLiteral("shell.status-bar"));
  auto* content = new QWidget();
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);

  brand_ = new QWidget(content);
  auto* brandRow = new QHBoxLayout(brand_);
  // The right margin of 4 plus the row spacing of 8 leaves 12 after the hairline, the same as the
  // 12 before it.
  brandRow->setContentsMargins(0, 0, 4, 0);
  brandRow->setSpacing(12);
  brandRow->addWidget(new LumaverilBrandLogo(24, brand_), 0, Qt::AlignVCenter);
  brandRow->addWidget(new ShellHairline(16, brand_), 0, Qt::AlignVCenter);
  row->addWidget(brand_, 0, Qt::AlignVCenter);

  StatusSummaryChipConfig device;
  device.icon = ShellGlyph::robotArm;
  device.tapKey = QStringLiteral("shell.status.device");
  device.valueKey = QStringLiteral("shell.status.device-value");
  device.label = QStringLiteral("设备");
  device_ = new StatusSummaryChip(device, content);
  row->addWidget(device_, 0, Qt::AlignVCenter);

  StatusSummaryChipConfig connection;
  connection.icon = ShellGlyph::link;
  connection.valueKey = QStringLiteral("shell.status.connection");
  connection.label = QStringLiteral("连接");
  connection_ = new StatusSummaryChip(connection, content);
  row->addWidget(connection_, 0, Qt::AlignVCenter);
  row->addStretch(1);

  themeToggle_ = buildShellThemeToggle(false, container, content);
  row->addWidget(themeToggle_, 0, Qt::AlignVCenter);
  setChild(content);
}

void ControlAppStatusBar::setInputs(const ControlAppStatusBarInputs& inputs) {
  // The flag matters for the first call: inputs equal to the default ones would otherwise be
  // skipped and the chips left without text.
  if (hasInputs_ && inputs == inputs_) return;
  hasInputs_ = true;
  inputs_ = inputs;
  // The limit drops at the switch: a width of 1219 gives 487.6, cut to 320, while 1220 gives
  // 219.6. A narrow 300 gives 120, raised to 140.
  const bool narrow = inputs.windowWidth < 1220;
  const double maxName = narrow ? std::clamp(inputs.windowWidth * 0.4, 140.0, 320.0)
                                : std::clamp(inputs.windowWidth * 0.18, 140.0, 220.0);
  device_->setMaxWidth(maxName);
  device_->setValue(inputs.deviceName, QStringLiteral("设备：") + inputs.deviceName);
  const ShellSummary summary = connectionSummary(inputs.statusText, inputs.rateHz);
  connection_->setValue(summary.value, summary.tooltip);
  syncShellThemeToggle(themeToggle_, inputs.dark);
}

// Logo and hairline share one parent, so a single call hides both and the row closes the gap.
void ControlAppStatusBar::setAvailableWidth(int width) { brand_->setVisible(width >= 880); }
