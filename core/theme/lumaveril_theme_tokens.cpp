/*
 * Defines the dark and light token sets and the colour arithmetic that components use to derive
 * further shades. Each set is built once, on first use, and then shared by reference. Blending and
 * comparing two sets walk one table of colour members, while brightness, the scene integers and
 * the radii are handled by hand beside it. A new field therefore needs a value in both builders
 * and a place in both operations. The tone functions map a message's tone to a strong and a soft
 * colour of a given set.
 */
#include "core/theme/lumaveril_theme_tokens.h"

#include <algorithm>
#include <cmath>

namespace {

// The top byte is alpha and is kept, so 0x66 in front gives 102/255, an opacity of 0.4.
QColor tokenArgb(quint32 v) { return QColor::fromRgba(v); }

// The radii are not set here or in the light builder, so both sets share the class defaults 16, 9
// and 7. A colour left out would stay a default-constructed, invalid QColor.
LumaverilThemeTokens makeDark() {
  LumaverilThemeTokens t;
  t.brightness = LumaverilBrightness::dark;
  t.canvas = tokenArgb(0xFF101214);
  t.backdropCenter = tokenArgb(0xFF23292F);
  t.backdropMid = tokenArgb(0xFF191D21);
  t.glassTop = tokenArgb(0xBF2D302F);
  t.glassBottom = tokenArgb(0xAD252827);
  t.glassStrongTop = tokenArgb(0xC6313433);
  t.glassStrongBottom = tokenArgb(0xB2272A29);
  t.card = tokenArgb(0xF01A1C1E);
  t.modal = tokenArgb(0xFF181A1C);
  t.inset = tokenArgb(0x660B0C0D);
  t.controlRaised = tokenArgb(0xFF393D40);
  t.controlFill = tokenArgb(0x12FFFFFF);
  t.hoverOverlay = tokenArgb(0x16FFFFFF);
  t.border = tokenArgb(0xFF474948);
  t.glassHighlight = tokenArgb(0x1AFFFFFF);
  t.textPrimary = tokenArgb(0xFFF0F0ED);
  t.textSecondary = tokenArgb(0xFFAAAEAD);
  t.textMuted = tokenArgb(0xFF7B8180);
  t.accent = tokenArgb(0xFFDFAA70);
  t.accentSoft = tokenArgb(0x2CDFAA70);
  t.accentGradientStart = tokenArgb(0x6AD58C50);
  t.accentGradientEnd = tokenArgb(0x20DFAA70);
  t.info = tokenArgb(0xFF5A9BE0);
  // Not the info colour above at a lower alpha: the base is the light set's info, at 34/255, about
  // 0.13. Changing info does not move it.
  t.infoSoft = tokenArgb(0x221763B1);
  t.actionFill = tokenArgb(0xFFF0F0ED);
  t.onActionFill = tokenArgb(0xFF141517);
  t.actionBorder = tokenArgb(0x28FFFFFF);
  t.danger = tokenArgb(0xFFE86A64);
  t.dangerSoft = tokenArgb(0x2CB83A35);
  t.success = tokenArgb(0xFF34D399);
  t.warning = tokenArgb(0xFFF59E0B);
  t.shadowSoft = tokenArgb(0x42000000);
  t.shadowStrong = tokenArgb(0x58000000);
  t.sceneBackgroundRgb = 0x16191D;
  // Repeats the accent's RGB without alpha, as the light set does with its own; a new accent has
  // to be entered in both forms.
  t.sceneAccentRgb = 0xDFAA70;
  return t;
}

LumaverilThemeTokens makeLight() {
  LumaverilThemeTokens t;
  // Needed because the member defaults to dark; without it isDark() would be true for this set and
  // the per-brightness choices would go wrong.
  t.brightness = LumaverilBrightness::light;
  t.canvas = tokenArgb(0xFFEAE9E4);
  t.backdropCenter = tokenArgb(0xFFFAF9F6);
  t.backdropMid = tokenArgb(0xFFF3F2EE);
  t.glassTop = tokenArgb(0xBAEAEAE5);
  t.glassBottom = tokenArgb(0xA8E4E3DD);
  t.glassStrongTop = tokenArgb(0xC6ECEBE6);
  t.glassStrongBottom = tokenArgb(0xB0E5E4DE);
  t.card = tokenArgb(0xF5FAF9F6);
  t.modal = tokenArgb(0xFFFAF9F6);
  t.inset = tokenArgb(0x0F141517);
  t.controlRaised = tokenArgb(0xFFFFFFFF);
  t.controlFill = tokenArgb(0xBAEAEAE5);
  t.hoverOverlay = tokenArgb(0x10141517);
  t.border = tokenArgb(0xFFCECFCA);
  t.glassHighlight = tokenArgb(0x52FFFFFF);
  t.textPrimary = tokenArgb(0xFF141517);
  t.textSecondary = tokenArgb(0xFF5A6067);
  t.textMuted = tokenArgb(0xFF8A9098);
  t.accent = tokenArgb(0xFFD2602A);
  t.accentSoft = tokenArgb(0x20D2602A);
  t.accentGradientStart = tokenArgb(0x3CD2602A);
  t.accentGradientEnd = tokenArgb(0x1AD2602A);
  t.info = tokenArgb(0xFF1763B1);
  t.infoSoft = tokenArgb(0x181763B1);
  t.actionFill = tokenArgb(0xFF141517);
  t.onActionFill = tokenArgb(0xFFFFFFFF);
  t.actionBorder = tokenArgb(0x1AFFFFFF);
  t.danger = tokenArgb(0xFFC83E37);
  t.dangerSoft = tokenArgb(0x1CD93830);
  t.success = tokenArgb(0xFF16A34A);
  t.warning = tokenArgb(0xFFD97706);
  t.shadowSoft = tokenArgb(0x18141517);
  t.shadowStrong = tokenArgb(0x20141517);
  // Same RGB as backdropMid in this set, whereas the dark set gives the scene a background of its
  // own.
  t.sceneBackgroundRgb = 0xF3F2EE;
  t.sceneAccentRgb = 0xD2602A;
  return t;
}

// Every colour member, so that interpolation and comparison cannot miss one.
constexpr QColor LumaverilThemeTokens::* kColours[] = {
    &LumaverilThemeTokens::canvas,           &LumaverilThemeTokens::backdropCenter,
    &LumaverilThemeTokens::backdropMid,      &LumaverilThemeTokens::glassTop,
    &LumaverilThemeTokens::glassBottom,      &LumaverilThemeTokens::glassStrongTop,
    &LumaverilThemeTokens::glassStrongBottom, &LumaverilThemeTokens::card,
    &LumaverilThemeTokens::modal,            &LumaverilThemeTokens::inset,
    &LumaverilThemeTokens::controlRaised,    &LumaverilThemeTokens::controlFill,
    &LumaverilThemeTokens::hoverOverlay,     &LumaverilThemeTokens::border,
    &LumaverilThemeTokens::glassHighlight,   &LumaverilThemeTokens::textPrimary,
    &LumaverilThemeTokens::textSecondary,    &LumaverilThemeTokens::textMuted,
    &LumaverilThemeTokens::accent,           &LumaverilThemeTokens::accentSoft,
    &LumaverilThemeTokens::accentGradientStart, &LumaverilThemeTokens::accentGradientEnd,
    &LumaverilThemeTokens::info,             &LumaverilThemeTokens::infoSoft,
    &LumaverilThemeTokens::actionFill,       &LumaverilThemeTokens::onActionFill,
    &LumaverilThemeTokens::actionBorder,     &LumaverilThemeTokens::danger,
    &LumaverilThemeTokens::dangerSoft,       &LumaverilThemeTokens::success,
    &LumaverilThemeTokens::warning,          &LumaverilThemeTokens::shadowSoft,
    &LumaverilThemeTokens::shadowStrong,
};
// Guards the length of the table, not the class: a new QColor member compiles without a row here,
// but lerp would then keep this set's value and equality would ignore it. Add the row and raise
// the count together.
static_assert(std::size(kColours) == 33);

}  // namespace

// Built on the first call, which C++ makes thread-safe, and kept until the program exits, so
// references and pointers to the set can be stored.
const LumaverilThemeTokens& LumaverilThemeTokens::dark() {
  static const LumaverilThemeTokens set = makeDark();
  return set;
}

const LumaverilThemeTokens& LumaverilThemeTokens::light() {
  static const LumaverilThemeTokens set = makeLight();
  return set;
}

// Blends straight channels, not premultiplied by alpha: 0.2 toward 0.8 at t = 0.25 gives 0.35. The
// clamp matters when t lies outside 0..1, for instance in an overshooting animation, where a
// channel could leave its range.
QColor lumaverilLerpColor(const QColor& a, const QColor& b, double t) {
  auto mix = [t](float x, float y) { return std::clamp(x + (y - x) * t, 0.0, 1.0); };
  return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()),
                          mix(a.alphaF(), b.alphaF()));
}

QColor lumaverilComposite(const QColor& over, const QColor& under) {
  const double a = over.alphaF();
  // The lower colour counts only as far as the upper lets it through. With both alphas at 0.5, a
  // is 0.5, b is 0.25 and the result's alpha is 0.75, so the upper colour weighs two thirds and
  // the lower one third.
  const double b = under.alphaF() * (1 - a);
  const double out = a + b;
  // Two fully transparent colours leave nothing to weigh, and the division below would be by zero.
  if (out <= 0) return QColor(0, 0, 0, 0);
  // Dividing by the total alpha turns the weighted sum back into a straight channel, which is what
  // QColor stores.
  auto channel = [&](double top, double bottom) { return (top * a + bottom * b) / out; };
  return QColor::fromRgbF(static_cast<float>(channel(over.redF(), under.redF())),
                          static_cast<float>(channel(over.greenF(), under.greenF())),
                          static_cast<float>(channel(over.blueF(), under.blueF())), static_cast<float>(out));
}

// Replaces the alpha instead of multiplying it: a colour at 0.5 given 0.42 ends at 0.42.
QColor lumaverilWithAlpha(const QColor& color, double alpha) {
  QColor c = color;
  c.setAlphaF(std::clamp(alpha, 0.0, 1.0));
  return c;
}

LumaverilThemeTokens LumaverilThemeTokens::lerp(const LumaverilThemeTokens* other, double t) const {
  if (other == nullptr) return *this;
  LumaverilThemeTokens out = *this;
  for (auto member : kColours) out.*member = lumaverilLerpColor(this->*member, other->*member, t);
  // NaN fails the comparison with 0.5, so it is tested by name. These fields switch instead of
  // blending, since brightness has no middle value and averaging packed RGB integers would carry
  // bits from one channel into the next.
  const bool takeOther = std::isnan(t) || t >= 0.5;
  if (takeOther) {
    out.brightness = other->brightness;
    out.sceneBackgroundRgb = other->sceneBackgroundRgb;
    out.sceneAccentRgb = other->sceneAccentRgb;
  }
  // Unlike the colours, radii are not clamped: 16 toward 10 at t = 1.5 gives 7.
  out.radiusLarge = radiusLarge + (other->radiusLarge - radiusLarge) * t;
  out.radiusMedium = radiusMedium + (other->radiusMedium - radiusMedium) * t;
  out.radiusSmall = radiusSmall + (other->radiusSmall - radiusSmall) * t;
  return out;
}

bool LumaverilThemeTokens::operator==(const LumaverilThemeTokens& other) const {
  if (brightness != other.brightness || sceneBackgroundRgb != other.sceneBackgroundRgb ||
      sceneAccentRgb != other.sceneAccentRgb || radiusLarge != other.radiusLarge ||
      radiusMedium != other.radiusMedium || radiusSmall != other.radiusSmall)
    return false;
  for (auto member : kColours) {
    // Compares 16 bits per channel, so blended colours that would round to the same 8-bit value
    // still differ. Converting to RGBA first also makes the colour model a QColor was stored in
    // irrelevant.
    if ((this->*member).rgba64() != (other.*member).rgba64()) return false;
  }
  return true;
}

QColor lumaverilToneColor(const LumaverilThemeTokens& tokens, LumaverilTone tone) {
  switch (tone) {
    case LumaverilTone::neutral: return tokens.textSecondary;
    case LumaverilTone::info: return tokens.info;
    case LumaverilTone::success: return tokens.success;
    case LumaverilTone::warning: return tokens.warning;
    case LumaverilTone::danger: return tokens.danger;
  }
  // Reached when the value matches no enumerator, such as a bad cast from an integer; it falls
  // back to neutral. With no default label, compilers can warn about a tone added without a case.
  return tokens.textSecondary;
}

QColor lumaverilToneSoftColor(const LumaverilThemeTokens& tokens, LumaverilTone tone) {
  switch (tone) {
    case LumaverilTone::neutral: return tokens.inset;
    case LumaverilTone::info: return tokens.infoSoft;
    // Success and warning have no soft token, so theirs is made from the strong colour, with a
    // higher alpha on dark: 0.16 against 0.12 here.
    case LumaverilTone::success: return lumaverilWithAlpha(tokens.success, tokens.isDark() ? 0.16 : 0.12);
    case LumaverilTone::warning: return lumaverilWithAlpha(tokens.warning, tokens.isDark() ? 0.14 : 0.09);
    case LumaverilTone::danger: return tokens.dangerSoft;
  }
  return tokens.inset;
}
