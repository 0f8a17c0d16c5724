/*
 * Turns a brightness, the width class and the screen scale into a complete theme value, then hands
 * its palette and fonts to Qt. The build step picks the shared token set, scales the text sizes
 * and bar height, and lets each component's forTokens derive its own part. The result is a
 * snapshot: after a change of window size, scale or brightness it has to be built and applied
 * again. The palette function stands apart because brightness overrides on single widget subtrees
 * use it too.
 */
#include "core/theme/lumaveril_theme_builder.h"

#include "core/theme/lumaveril_screen_scale.h"
#include "core/theme/responsive_helper.h"

#include <QApplication>
#include <QToolTip>

namespace {
// Reads 0xAARRGGBB with its alpha; the QColor constructor that takes a QRgb would ignore the alpha
// and make the translucent colours opaque.
QColor argb(quint32 v) { return QColor::fromRgba(v); }

LumaverilTextStyle style(const QColor& colour, double size, QFont::Weight weight, double letterSpacing = 0) {
  return {lumaverilFont(size, weight, letterSpacing), colour};
}
}  // namespace

// Reads the shared screen scale at the moment of the call, so the design and window sizes must be
// set before it.
LumaverilTheme LumaverilTheme::build(LumaverilBrightness brightness, const ResponsiveHelper& responsive) {
  return build(brightness, responsive, LumaverilScreenScale::instance());
}

LumaverilTheme LumaverilTheme::build(LumaverilBrightness brightness, const ResponsiveHelper& r,
                                     const LumaverilScreenScale& scale) {
  const bool dark = brightness == LumaverilBrightness::dark;
  const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(brightness);
  LumaverilTheme theme;
  theme.brightness = brightness;
  // Points at a set with static storage, so copies of the theme can keep the pointer without
  // owning it.
  theme.tokens = &t;
  theme.onPrimary = dark ? argb(0xFF111212) : QColor(Qt::white);

  const QFont::Weight emphasis = lumaverilEmphasisWeight();
  theme.titleLarge = style(t.textPrimary, scale.sp(r.titleLargeSize()), emphasis, -0.2);
  theme.titleMedium = style(t.textPrimary, scale.sp(r.titleMediumSize()), emphasis);
  // The extra pixel is added before scaling, so it grows with the text: at a font factor of 1.5 it
  // adds 1.5 pixels.
  theme.bodyLarge = style(t.textPrimary, scale.sp(r.bodySize() + 1), QFont::Normal);
  theme.bodyMedium = style(t.textSecondary, scale.sp(r.bodySize()), QFont::Normal);
  theme.bodySmall = style(t.textMuted, scale.sp(r.smallSize()), QFont::Normal);
  theme.topBarTitle = style(t.textPrimary, scale.sp(r.titleLargeSize()), emphasis, -0.2);
  theme.topBarHeight = scale.h(r.isMobile() ? 96 : 104);
  theme.font = lumaverilFont(scale.sp(r.bodySize()));

  // The leading byte is the barrier's opacity: 0x85 is 133/255, about 0.52, for dark and 0x3D is
  // 61/255, about 0.24, for light.
  theme.dialogBarrier = dark ? argb(0x85000000) : argb(0x3D141517);
  theme.snackBarBackground = dark ? argb(0xE82D302F) : argb(0xF0ECEBE6);
  // The tooltip, menu and slider colours here repeat the literals in the forTokens functions
  // below; change both places together, or the flat fields and the nested themes will disagree.
  theme.tooltipBackground = dark ? argb(0xFF2B2E31) : argb(0xFF141517);
  theme.tooltipText = dark ? argb(0xFFF0F0ED) : argb(0xFFFAF9F6);
  theme.popupMenuBackground = dark ? argb(0xEB232628) : argb(0xF2FAF9F6);
  theme.sliderInactiveTrack = dark ? argb(0xFF35383A) : argb(0xFFDADCD9);
  theme.sliderDisabledInactiveTrack = dark ? argb(0xFF282B2D) : argb(0xFFE3E4E1);
  theme.sliderThumbRing = dark ? argb(0xD9F5DFC2) : argb(0xFCFFFFFF);
  theme.sliderThumbShadow = dark ? argb(0x70000000) : argb(0x2E202326);

  theme.slider = LumaverilSliderTheme::forTokens(t);
  // Of the nested themes, this one also needs the width class and scale, because its padding
  // depends on the window; the others follow from the tokens alone.
  theme.input = LumaverilInputTheme::forTokens(t, r, scale);
  theme.tooltip = LumaverilTooltipTheme::forTokens(t);
  theme.popupMenu = LumaverilPopupMenuTheme::forTokens(t);
  theme.scrollBar = LumaverilScrollBarTheme::forTokens(t);
  theme.divider = t.border;
  theme.palette = lumaverilPalette(t);
  return theme;
}

void LumaverilTheme::applyToApplication() const {
  QApplication::setPalette(palette);
  QApplication::setFont(font);
  // Works on a copy, so the application palette keeps its own Window colours. Both the ToolTip and
  // Window pairs are set, so a tooltip painted from either pair looks the same.
  QPalette tip = palette;
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    tip.setColor(group, QPalette::ToolTipBase, tooltip.background);
    tip.setColor(group, QPalette::ToolTipText, tooltip.text);
    tip.setColor(group, QPalette::Window, tooltip.background);
    tip.setColor(group, QPalette::WindowText, tooltip.text);
  }
  QToolTip::setPalette(tip);
  // No screen scale is applied: the default 12 pixels become 9 points whatever the window size.
  QToolTip::setFont(lumaverilFont(tooltip.fontSize));
}

LumaverilSliderTheme LumaverilSliderTheme::forTokens(const LumaverilThemeTokens& t) {
  const bool dark = t.isDark();
  LumaverilSliderTheme s;
  s.activeTrack = t.accent;
  s.inactiveTrack = dark ? argb(0xFF35383A) : argb(0xFFDADCD9);
  // The alpha is set on the accent itself, so a new accent carries over to the disabled and
  // pressed colours without further edits.
  s.disabledActiveTrack = lumaverilWithAlpha(t.accent, 0.42);
  s.disabledInactiveTrack = dark ? argb(0xFF282B2D) : argb(0xFFE3E4E1);
  s.thumb = t.accent;
  s.disabledThumb = lumaverilWithAlpha(t.accent, 0.56);
  s.pressedOverlay = lumaverilWithAlpha(t.accent, 0.14);
  s.thumbRing = dark ? argb(0xD9F5DFC2) : argb(0xFCFFFFFF);
  s.thumbShadow = dark ? argb(0x70000000) : argb(0x2E202326);
  return s;
}

LumaverilInputTheme LumaverilInputTheme::forTokens(const LumaverilThemeTokens& t, const ResponsiveHelper& r,
                                                   const LumaverilScreenScale& scale) {
  LumaverilInputTheme s;
  s.fill = t.inset;
  s.border = t.border;
  s.focusedBorder = t.accent;
  s.radius = t.radiusMedium;
  s.paddingH = scale.w(r.isMobile() ? 12 : 14);
  // The two paddings split at different classes: a width that is neither mobile nor desktop gets
  // 14 across and 10 down. A width factor of 0.75 then turns 14 into 10.5.
  s.paddingV = scale.h(r.isDesktop() ? 12 : 10);
  return s;
}

LumaverilTooltipTheme LumaverilTooltipTheme::forTokens(const LumaverilThemeTokens& t) {
  const bool dark = t.isDark();
  LumaverilTooltipTheme s;
  s.background = dark ? argb(0xFF2B2E31) : argb(0xFF141517);
  s.text = dark ? argb(0xFFF0F0ED) : argb(0xFFFAF9F6);
  // Left empty in the light set, so readers must test the optional before using it.
  if (dark) s.border = t.border;
  return s;
}

LumaverilPopupMenuTheme LumaverilPopupMenuTheme::forTokens(const LumaverilThemeTokens& t) {
  LumaverilPopupMenuTheme s;
  s.background = t.isDark() ? argb(0xEB232628) : argb(0xF2FAF9F6);
  s.border = t.border;
  s.text = t.textPrimary;
  return s;
}

LumaverilScrollBarTheme LumaverilScrollBarTheme::forTokens(const LumaverilThemeTokens& t) {
  LumaverilScrollBarTheme s;
  // Based on the text colour, which contrasts with the page in both sets: a light thumb on dark, a
  // dark one on light.
  s.thumb = lumaverilWithAlpha(t.textPrimary, 0.24);
  s.hoveredThumb = lumaverilWithAlpha(t.textPrimary, 0.38);
  s.pressedThumb = lumaverilWithAlpha(t.textPrimary, 0.5);
  return s;
}

QPalette lumaverilPalette(const LumaverilThemeTokens& t) {
  const QColor onPrimary = t.isDark() ? argb(0xFF111212) : QColor(Qt::white);
  // Fields of item views and text areas: the inset fill as it shows over the page.
  const QColor base = lumaverilComposite(t.inset, t.canvas);
  // Takes the tooltip colours from the same source as the theme, so the palette's tooltip roles
  // match it.
  const LumaverilTooltipTheme tip = LumaverilTooltipTheme::forTokens(t);
  QPalette p;
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    const QColor text = disabled ? t.textMuted : t.textPrimary;
    p.setColor(group, QPalette::Window, t.canvas);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, base);
    // Laid over the already flattened base, so alternate rows are opaque too. In the dark set, red
    // goes from 16 in the canvas to 14 in the base (11 at 0.4 over 16), then to about 35 under the
    // hover overlay.
    p.setColor(group, QPalette::AlternateBase, lumaverilComposite(t.hoverOverlay, base));
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::PlaceholderText, t.textMuted);
    // Not flattened like the base: card and inset keep their alpha here, so what lies behind a
    // button affects how it looks.
    p.setColor(group, QPalette::Button, disabled ? t.inset : t.card);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::BrightText, t.danger);
    p.setColor(group, QPalette::Highlight, t.accent);
    // The accent is light in the dark set and deep in the light set, so the text on it flips from
    // near-black to white.
    p.setColor(group, QPalette::HighlightedText, onPrimary);
    p.setColor(group, QPalette::ToolTipBase, tip.background);
    p.setColor(group, QPalette::ToolTipText, tip.text);
    p.setColor(group, QPalette::Link, t.info);
    p.setColor(group, QPalette::Mid, t.border);
    p.setColor(group, QPalette::Dark, t.border);
    p.setColor(group, QPalette::Light, t.controlRaised);
    p.setColor(group, QPalette::Shadow, t.shadowStrong);
  }
  return p;
}
