#include "core/widgets/shell/shell_theme_toggle.h"

#include "core/providers/app_shell_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"
#include "platform/providers/providers.h"

namespace {

QString tooltipFor(bool dark) {
  return dark ? QStringLiteral("切换为浅色主题") : QStringLiteral("切换为深色主题");
}

}  // namespace

LumaverilSlidingPillToggle* buildShellThemeToggle(bool dark, platform::ProviderContainer& container,
                                                  QWidget* parent) {
  const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(dark ? LumaverilBrightness::dark
                                                                           : LumaverilBrightness::light);
  LumaverilSlidingPillToggleConfig config;
  config.value = dark;
  config.leftIcon = lumaverilGlyphIcon(LumaverilGlyph::sun, dark ? t.textMuted : t.textPrimary);
  config.rightIcon = lumaverilGlyphIcon(LumaverilGlyph::moon, dark ? t.textPrimary : t.textMuted);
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
  const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(dark ? LumaverilBrightness::dark
                                                                           : LumaverilBrightness::light);
  toggle->setIcons(lumaverilGlyphIcon(LumaverilGlyph::sun, dark ? t.textMuted : t.textPrimary),
                   lumaverilGlyphIcon(LumaverilGlyph::moon, dark ? t.textPrimary : t.textMuted));
  toggle->setToolTip(tooltipFor(dark));
  toggle->setValue(dark);
}
