#pragma once

// The application theme made from a token set: the palette and font that standard widgets
// (text fields, menus, tooltips) take, the scaled text styles of titles and body text, and the
// fixed per-brightness colours of snack bars, tooltips, menus, sliders and the dialog barrier.

#include "core/theme/lumaveril_theme.h"
#include "core/theme/lumaveril_theme_tokens.h"

#include <QColor>
#include <QFont>
#include <QPalette>

class LumaverilScreenScale;
class ResponsiveHelper;

struct LumaverilTheme {
  LumaverilBrightness brightness = LumaverilBrightness::light;
  const LumaverilThemeTokens* tokens = nullptr;

  QPalette palette;
  QFont font;  // brand font at the body size
  QColor onPrimary;

  // Text styles, sizes by width class and scaled by the screen adaptation.
  LumaverilTextStyle titleLarge;
  LumaverilTextStyle titleMedium;
  LumaverilTextStyle bodyLarge;
  LumaverilTextStyle bodyMedium;
  LumaverilTextStyle bodySmall;
  LumaverilTextStyle topBarTitle;
  double topBarHeight = 104;

  QColor dialogBarrier;
  QColor snackBarBackground;
  QColor tooltipBackground;
  QColor tooltipText;
  QColor popupMenuBackground;
  QColor sliderInactiveTrack;
  QColor sliderDisabledInactiveTrack;
  QColor sliderThumbRing;
  QColor sliderThumbShadow;

  static LumaverilTheme build(LumaverilBrightness brightness, const ResponsiveHelper& responsive,
                              const LumaverilScreenScale& scale);
  static LumaverilTheme build(LumaverilBrightness brightness, const ResponsiveHelper& responsive);

  // Gives the application's standard widgets this palette and font.
  void applyToApplication() const;
};
