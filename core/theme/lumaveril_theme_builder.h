#pragma once

// The application theme made from a token set: the palette and font that standard widgets
// (text fields, menus, tooltips) take, the scaled text styles of titles and body text, and the
// fixed per-brightness colours of snack bars, tooltips, menus, sliders and the dialog barrier.

#include "core/theme/lumaveril_theme.h"
#include "core/theme/lumaveril_theme_tokens.h"

#include <QColor>
#include <QFont>
#include <QPalette>

#include <optional>

class LumaverilScreenScale;
class ResponsiveHelper;

// The slider theme: a 3.5-pixel rounded track, the accent for the active part and the thumb,
// fixed greys for the inactive part, faded colours when disabled, and a round overlay of
// radius 14 around the thumb while it is pressed.
struct LumaverilSliderTheme {
  double trackHeight = 3.5;
  QColor activeTrack;
  QColor inactiveTrack;
  QColor disabledActiveTrack;    // accent at 0.42
  QColor disabledInactiveTrack;
  QColor thumb;
  QColor disabledThumb;          // accent at 0.56
  QColor pressedOverlay;         // accent at 0.14
  double overlayRadius = 14;
  double thumbRadius = 6.5;
  QColor thumbRing;
  QColor thumbShadow;

  static LumaverilSliderTheme forTokens(const LumaverilThemeTokens& tokens);
};

// Input fields: filled with the inset colour, a one-pixel border that turns accent (1.5 wide)
// with focus, rounded at radiusMedium, padded by width class.
struct LumaverilInputTheme {
  QColor fill;
  QColor border;
  QColor focusedBorder;
  double focusedBorderWidth = 1.5;
  double radius = 9;
  double paddingH = 14;  // 12 on mobile, scaled horizontally
  double paddingV = 12;  // 10 below desktop, scaled vertically

  static LumaverilInputTheme forTokens(const LumaverilThemeTokens& tokens, const ResponsiveHelper& responsive,
                                       const LumaverilScreenScale& scale);
};

// Tooltips, popup menus, dividers and scroll bars.
struct LumaverilTooltipTheme {
  QColor background;
  QColor text;
  std::optional<QColor> border;  // dark set only
  double radius = 8;
  double paddingH = 10;
  double paddingV = 6;
  double fontSize = 12;
  int waitMs = 400;

  static LumaverilTooltipTheme forTokens(const LumaverilThemeTokens& tokens);
};

struct LumaverilPopupMenuTheme {
  QColor background;  // translucent; drawn over the canvas where windows cannot be see-through
  QColor border;
  QColor text;
  double radius = 12;
  double fontSize = 13;

  static LumaverilPopupMenuTheme forTokens(const LumaverilThemeTokens& tokens);
};

// Scroll bars (values of our own): a transparent track 10 wide, a rounded thumb of 6 (8 while
// hovered or dragged) in the primary text colour at a low opacity.
struct LumaverilScrollBarTheme {
  double extent = 10;
  double thickness = 6;
  double hoverThickness = 8;
  double minimumLength = 28;
  QColor thumb;         // textPrimary at 0.24
  QColor hoveredThumb;  // textPrimary at 0.38
  QColor pressedThumb;  // textPrimary at 0.5

  static LumaverilScrollBarTheme forTokens(const LumaverilThemeTokens& tokens);
};

// The palette that standard widgets take for a token set.
QPalette lumaverilPalette(const LumaverilThemeTokens& tokens);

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

  LumaverilSliderTheme slider;
  LumaverilInputTheme input;
  LumaverilTooltipTheme tooltip;
  LumaverilPopupMenuTheme popupMenu;
  LumaverilScrollBarTheme scrollBar;
  QColor divider;  // one pixel

  static LumaverilTheme build(LumaverilBrightness brightness, const ResponsiveHelper& responsive,
                              const LumaverilScreenScale& scale);
  static LumaverilTheme build(LumaverilBrightness brightness, const ResponsiveHelper& responsive);

  // Gives the application's standard widgets this palette and font, and tooltips theirs. The
  // painting of standard widgets (fields, menus, scroll bars) comes from the application
  // style, which reads the token set in force for each widget.
  void applyToApplication() const;
};
