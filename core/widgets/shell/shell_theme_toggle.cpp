#include "core/widgets/shell/shell_theme_toggle.h"

#include "core/providers/app_shell_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"
#include "platform/providers/providers.h"

#include <utility>

namespace {

QString tooltipFor(bool dark) {
  return dark ? QStringLiteral("切换为浅色主题") : QStringLiteral("切换为深色主题");
}

// The sun and the moon for a theme: made once per theme, so that the status bar's sync, which
// runs with every change of its model, hands the toggle the icons it already shows.
const std::pair<QIcon, QIcon>& iconsFor(bool dark) {
  static const auto make = [](bool d) {
    const LumaverilThemeTokens& t =
        LumaverilThemeTokens::forBrightness(d ? LumaverilBrightness::dark : LumaverilBrightness::light);
    return std::pair(lumaverilGlyphIcon(LumaverilGlyph::sun, d ? t.textMuted : t.textPrimary),
                     lumaverilGlyphIcon(LumaverilGlyph::moon, d ? t.textPrimary : t.textMuted));
  };
  static const std::pair<QIcon, QIcon> light = make(false);
  static const std::pair<QIcon, QIcon> darkIcons = make(true);
  return dark ? darkIcons : light;
}

}  // namespace

LumaverilSlidingPillToggle* buildShellThemeToggle(bool dark, platform::ProviderContainer& container,
                                                  QWidget* parent) {
  LumaverilSlidingPillToggleConfig config;
  config.value = dark;
  config.leftIcon = iconsFor(dark).first;
  config.rightIcon = iconsFor(dark).second;
  config.toggleKey = QStringLiteral("shell.theme-toggle");
  // The holder lives as long as the container's state; a tap after that does nothing.
  const platform::StateController<core::AppThemeMode> mode = container.notifier(core::appThemeModeProvider);
  config.onTap = [mode] {
    if (!mode.isAlive()) return;
    mode.set(mode.state() == core::AppThemeMode::dark ? core::AppThemeMode::light : core::AppThemeMode::dark);
  };
  auto* toggle = new LumaverilSlidingPillToggle(config, parent);
  toggle->setToolTip(tooltipFor(dark));
  return toggle;
}

void syncShellThemeToggle(LumaverilSlidingPillToggle* toggle, bool dark) {
  if (toggle == nullptr) return;
  toggle->setIcons(iconsFor(dark).first, iconsFor(dark).second);
  toggle->setToolTip(tooltipFor(dark));
  toggle->setValue(dark);
}
