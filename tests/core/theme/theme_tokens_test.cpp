/*
 * Checks the colour sets, the size rules, the fonts and the theme built from them. The constant
 * dark and light sets feed the blending and tone tests; a width selects text sizes in
 * ResponsiveHelper and a design size in LumaverilScreenScale, and LumaverilTheme::build combines
 * these with the colours of one brightness. The brightness mode is shared by the whole process, so
 * the test that changes it restores the earlier value at its end. Widgets and fonts need a running
 * QApplication, and the font results depend on the fonts installed.
 */
#include "core/theme/lumaveril_screen_scale.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/lumaveril_theme_tokens.h"
#include "core/theme/responsive_helper.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

const LumaverilThemeTokens& dark() { return LumaverilThemeTokens::dark(); }
const LumaverilThemeTokens& light() { return LumaverilThemeTokens::light(); }

// QColor keeps 16 bits per channel, a step of about 0.000015, which fits well inside the
// tolerance. Rounding to 8 bits can be off by up to 0.002 and would be noticed.
void expectChannelsNear(const QColor& actual, double a, double r, double g, double b) {
  EXPECT_NEAR(actual.alphaF(), a, 1e-4);
  EXPECT_NEAR(actual.redF(), r, 1e-4);
  EXPECT_NEAR(actual.greenF(), g, 1e-4);
  EXPECT_NEAR(actual.blueF(), b, 1e-4);
}

// Both ends are compared with ==, so a blend at 0 or 1 may not leave rounding behind. The check
// that dark and light differ gives the other two their meaning.
TEST(ThemeTokens, LerpEndsReturnTheSetsThemselves) {
  EXPECT_TRUE(dark().lerp(light(), 0.0) == dark());
  EXPECT_TRUE(dark().lerp(light(), 1.0) == light());
  EXPECT_FALSE(dark() == light());
  // Not a token set: this very set comes back.
  EXPECT_TRUE(dark().lerp(nullptr, 0.7) == dark());
}

// Brightness and the two scene colours are not mixed: they switch from one set to the other at
// 0.5, which already belongs to the light side. NaN lands on the light side too.
TEST(ThemeTokens, LerpTable) {
  struct Case {
    double t;
    LumaverilBrightness brightness;
    int sceneBackground;
    int sceneAccent;
  };
  const Case cases[] = {
      {0.25, LumaverilBrightness::dark, 1448221, 14658160},
      {0.49, LumaverilBrightness::dark, 1448221, 14658160},
      {0.5, LumaverilBrightness::light, 15987438, 13787178},
      {0.75, LumaverilBrightness::light, 15987438, 13787178},
      {std::numeric_limits<double>::quiet_NaN(), LumaverilBrightness::light, 15987438, 13787178},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const LumaverilThemeTokens mixed = dark().lerp(light(), c.t);
    EXPECT_EQ(mixed.brightness, c.brightness);
    EXPECT_EQ(mixed.sceneBackgroundRgb, c.sceneBackground);
    EXPECT_EQ(mixed.sceneAccentRgb, c.sceneAccent);
    // With NaN the expected channels would be NaN as well, and a comparison with NaN fails
    // whatever the result, so only the switched fields are checked for that case.
    if (std::isnan(c.t)) continue;
    // canvas FF101214 -> FFEAE9E4, a fraction t of the way, channel by channel.
    auto at = [&](int from, int to) { return (from + (to - from) * c.t) / 255.0; };
    // Blended channels are not rounded to whole 8-bit steps. For red at t = 0.25, 16 + (234 - 16)
    // * 0.25 = 70.5, and 70.5 / 255 is about 0.2765.
    expectChannelsNear(mixed.canvas, 1.0, at(0x10, 0xEA), at(0x12, 0xE9), at(0x14, 0xE4));
    // inset 660B0C0D -> 0F141517: alpha blends too.
    expectChannelsNear(mixed.inset, at(0x66, 0x0F), at(0x0B, 0x14), at(0x0C, 0x15), at(0x0D, 0x17));
    EXPECT_DOUBLE_EQ(mixed.radiusLarge, 16);
  }
  // Inputs are untouched.
  EXPECT_EQ(dark().canvas.rgba(), 0xFF101214u);
  EXPECT_EQ(light().canvas.rgba(), 0xFFEAE9E4u);
}

// Dark and light have equal radii, so a blend of the two could not show any interpolation; a
// changed copy is used instead. At 0.25 the results are 16 + 8 * 0.25 = 18, 9 - 4 * 0.25 = 8 and 7
// - 7 * 0.25 = 5.25.
TEST(ThemeTokens, LerpInterpolatesRadiiLinearly) {
  LumaverilThemeTokens other = light();
  other.radiusLarge = 24;
  other.radiusMedium = 5;
  other.radiusSmall = 0;
  const LumaverilThemeTokens mixed = dark().lerp(other, 0.25);
  EXPECT_DOUBLE_EQ(mixed.radiusLarge, 18);
  EXPECT_DOUBLE_EQ(mixed.radiusMedium, 8);
  EXPECT_DOUBLE_EQ(mixed.radiusSmall, 5.25);
}

// Several tokens repeat another token's colour as a separate constant. Changing one of a pair,
// such as the accent, means changing the other in the same set.
TEST(ThemeTokens, ConstantSetsKeepTheirRelations) {
  for (const LumaverilThemeTokens* t : {&dark(), &light()}) {
    SCOPED_TRACE(t->isDark() ? "dark" : "light");
    EXPECT_EQ(t->actionFill, t->textPrimary);
    // The scene colours are plain integers without alpha, so the alpha byte is masked off before
    // comparing. The same mask below lets the soft accent and the gradient end differ from the
    // accent in opacity but not in hue.
    EXPECT_EQ(t->sceneAccentRgb, static_cast<int>(t->accent.rgb() & 0xFFFFFF));
    EXPECT_EQ(t->accentSoft.rgb() & 0xFFFFFF, t->accent.rgb() & 0xFFFFFF);
    EXPECT_EQ(t->accentGradientEnd.rgb() & 0xFFFFFF, t->accent.rgb() & 0xFFFFFF);
    EXPECT_DOUBLE_EQ(t->radiusLarge, 16);
    EXPECT_DOUBLE_EQ(t->radiusMedium, 9);
    EXPECT_DOUBLE_EQ(t->radiusSmall, 7);
    // The older field names read the same values.
    EXPECT_EQ(t->insetFill(), t->inset);
    EXPECT_EQ(t->primaryButtonFill(), t->actionFill);
    EXPECT_EQ(t->sceneClearColor(), t->sceneBackgroundRgb);
  }
  EXPECT_EQ(dark().accentGradientStart.rgba(), 0x6AD58C50u);
  EXPECT_EQ(light().sceneBackgroundRgb, static_cast<int>(light().backdropMid.rgb() & 0xFFFFFF));
  EXPECT_EQ(dark().sceneBackgroundRgb, 1448221);
  EXPECT_EQ(light().onActionFill.rgba(), 0xFFFFFFFFu);
}

// Neutral borrows the secondary text colour and the inset fill, while info and danger have soft
// tokens of their own. The soft forms of success and warning are the tone itself at a lower
// opacity, and the light set uses less of it than the dark one: 0.12 against 0.16 for success,
// 0.09 against 0.14 for warning.
TEST(ThemeTokens, ToneColours) {
  struct Case {
    LumaverilTone tone;
    QColor darkTone, darkSoft, lightSoft;
  };
  const Case cases[] = {
      {LumaverilTone::neutral, dark().textSecondary, dark().inset, light().inset},
      {LumaverilTone::info, dark().info, dark().infoSoft, light().infoSoft},
      {LumaverilTone::success, dark().success, lumaverilWithAlpha(dark().success, 0.16),
       lumaverilWithAlpha(light().success, 0.12)},
      {LumaverilTone::warning, dark().warning, lumaverilWithAlpha(dark().warning, 0.14),
       lumaverilWithAlpha(light().warning, 0.09)},
      {LumaverilTone::danger, dark().danger, dark().dangerSoft, light().dangerSoft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tone));
    EXPECT_EQ(lumaverilToneColor(dark(), c.tone), c.darkTone);
    EXPECT_EQ(lumaverilToneSoftColor(dark(), c.tone), c.darkSoft);
    EXPECT_EQ(lumaverilToneSoftColor(light(), c.tone), c.lightSoft);
  }
  // The table builds its expected colour with lumaverilWithAlpha, so a mistake in that helper
  // would cancel out; this reads the opacity directly. The tolerance leaves room for storage in 8
  // bits, where 0.09 becomes 23 / 255.
  EXPECT_NEAR(lumaverilToneSoftColor(light(), LumaverilTone::warning).alphaF(), 0.09, 0.002);
}

// The lower bounds are inclusive: 600 is already a tablet and 1024 a desktop. The width is not
// rounded first, so 599.9 is still mobile. Every less-than test on NaN is false, and NaN ends up
// as desktop.
TEST(ResponsiveHelperTest, WidthClassesAndTextSizes) {
  struct Case {
    double width;
    DeviceType type;
    double body, small, titleMedium, titleLarge;
  };
  const Case cases[] = {
      {320, DeviceType::mobile, 14, 12, 16, 20},
      {599, DeviceType::mobile, 14, 12, 16, 20},
      {599.9, DeviceType::mobile, 14, 12, 16, 20},
      {600, DeviceType::tablet, 14, 12, 17, 22},
      {1023, DeviceType::tablet, 14, 12, 17, 22},
      {1024, DeviceType::desktop, 15, 13, 18, 24},
      {1920, DeviceType::desktop, 15, 13, 18, 24},
      {std::numeric_limits<double>::quiet_NaN(), DeviceType::desktop, 15, 13, 18, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const ResponsiveHelper r(c.width);
    EXPECT_EQ(r.deviceType(), c.type);
    EXPECT_EQ(r.isMobile(), c.type == DeviceType::mobile);
    EXPECT_FALSE(r.isTablet() && r.isDesktop());
    EXPECT_EQ(r.bodySize(), c.body);
    EXPECT_EQ(r.smallSize(), c.small);
    EXPECT_EQ(r.titleMediumSize(), c.titleMedium);
    EXPECT_EQ(r.titleLargeSize(), c.titleLarge);
  }
}

// The helper is built from a child widget but must measure the window around it: the child's own
// width of 100 would give mobile, the window's 800 gives tablet. The child belongs to the window
// and is deleted with it.
TEST(ResponsiveHelperTest, ReadsTheWindowWidth) {
  QWidget window;
  window.resize(800, 500);
  auto* inner = new QWidget(&window);
  inner->resize(100, 100);
  EXPECT_EQ(ResponsiveHelper(inner).deviceType(), DeviceType::tablet);
  EXPECT_EQ(ResponsiveHelper(inner).screenWidth(), 800);
}

// The design size changes at the same widths, 600 and 1024, as the device class in
// ResponsiveHelper, so text sizes and scaling switch together.
TEST(ScreenScale, DesignSizeByWidthAndFactors) {
  EXPECT_EQ(LumaverilScreenScale::designSizeForWidth(1024), QSizeF(1200, 800));
  EXPECT_EQ(LumaverilScreenScale::designSizeForWidth(1023), QSizeF(800, 600));
  EXPECT_EQ(LumaverilScreenScale::designSizeForWidth(600), QSizeF(800, 600));
  EXPECT_EQ(LumaverilScreenScale::designSizeForWidth(599), QSizeF(400, 800));

  LumaverilScreenScale scale;
  QSignalSpy changed(&scale, &LumaverilScreenScale::changed);
  // A width of 1800 selects the 1200 x 800 design, so the factors are 1800 / 1200 = 1.5 across and
  // 1000 / 800 = 1.25 down.
  scale.adaptToWindow(QSizeF(1800, 1000));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_DOUBLE_EQ(scale.w(100), 150);
  EXPECT_DOUBLE_EQ(scale.h(100), 125);
  EXPECT_DOUBLE_EQ(scale.sp(16), 24);  // the width factor, although the height one is smaller
  // The same window size again must not emit the signal, so listeners are not made to lay out
  // again for nothing.
  scale.adaptToWindow(QSizeF(1800, 1000));
  EXPECT_EQ(changed.count(), 1);  // nothing changed
  // The factors are now 1 across and 2 down, and text still follows the width, so sp(16) stays 16.
  scale.adaptToWindow(QSizeF(1200, 1600));
  EXPECT_DOUBLE_EQ(scale.sp(16), 16);  // nor the larger height factor
  // A design size of zero cannot be divided by; the factor becomes 1 and lengths pass through
  // unscaled.
  scale.setDesignSize(QSizeF(0, 0));
  EXPECT_DOUBLE_EQ(scale.w(10), 10);  // no division by zero
}

TEST(ThemeMode, StartsLightFollowsChoiceAndOverrides) {
  // The starting value is read from a fresh object, because the shared instance may already have
  // been changed by other code in the process.
  EXPECT_EQ(LumaverilThemeMode().brightness(), LumaverilBrightness::light);
  LumaverilThemeMode& mode = LumaverilThemeMode::instance();
  const LumaverilBrightness before = mode.brightness();
  QSignalSpy spy(&mode, &LumaverilThemeMode::brightnessChanged);
  mode.setBrightness(LumaverilBrightness::dark);
  EXPECT_TRUE(lvTokens() == dark());
  mode.setBrightness(LumaverilBrightness::dark);
  // The second write stores the brightness already in force and still emits, unlike the screen
  // scale, which stays silent when nothing changes. Listeners must cope with a signal that brings
  // no new value.
  EXPECT_EQ(spy.count(), 2);  // every write notifies

  QWidget outer;
  auto* inner = new QWidget(&outer);
  EXPECT_TRUE(lvTokens(inner) == dark());
  // An override set on a widget also applies to its children and takes precedence over the shared
  // mode. Setting it to nullopt removes it, and the lookup falls back to the mode.
  setLumaverilBrightnessOverride(&outer, LumaverilBrightness::light);
  EXPECT_TRUE(lvTokens(inner) == light());
  setLumaverilBrightnessOverride(&outer, std::nullopt);
  EXPECT_TRUE(lvTokens(inner) == dark());
  mode.setBrightness(LumaverilBrightness::light);
  EXPECT_TRUE(lvTokens(inner) == light());
  // Later tests read the same instance. The checks above are all of the non-fatal kind, so this
  // line is reached even after a failure; an ASSERT placed before it could leave the changed
  // brightness behind.
  mode.setBrightness(before);
}

// The weight defaults to Medium. Sizes are given in logical pixels and stored in points at a ratio
// of 0.75, so 12 becomes 9.
TEST(TextStyles, MonoStyleAndWeights) {
  const LumaverilTextStyle style = lumaverilMonoStyle(QColor(Qt::red), 12);
  EXPECT_EQ(style.font.weight(), QFont::Medium);
  EXPECT_EQ(style.color, QColor(Qt::red));
  EXPECT_FALSE(style.font.fixedPitch());
  EXPECT_EQ(style.font.families(), lumaverilFont(12).families());  // the brand face, not a monospace
  EXPECT_DOUBLE_EQ(style.font.pointSizeF(), 9);  // 12 logical pixels
  EXPECT_EQ(lumaverilMonoStyle(QColor(Qt::red), 12, QFont::Bold).font.weight(), QFont::Bold);
  EXPECT_EQ(lumaverilEmphasisWeight(), QFont::DemiBold);
  EXPECT_EQ(lumaverilStrongWeight(), QFont::Bold);
  EXPECT_TRUE(lumaverilFont(13).families().contains(QStringLiteral("Noto Sans CJK SC")));
}

// Every digit must take the same width, so that a changing number does not shift the text beside
// it, while letters stay proportional. A fixed-pitch font would meet the first demand and fail the
// second.
TEST(TextStyles, MonoStyleHasTabularFiguresInAProportionalFace) {
  const QString digits = QStringLiteral("0123456789");
  // The empty entry stands for a call without a weight, so the default argument is measured too;
  // it shows as -1 in the trace.
  for (const std::optional<QFont::Weight> weight :
       {std::optional<QFont::Weight>(), std::optional(QFont::Normal), std::optional(QFont::DemiBold),
        std::optional(QFont::Bold)}) {
    for (const double size : {11.0, 13.5, 30.0}) {
      SCOPED_TRACE(QStringLiteral("weight %1 size %2").arg(weight ? int(*weight) : -1).arg(size).toStdString());
      const QFont font = weight ? lumaverilMonoStyle(QColor(), size, *weight).font : lumaverilMonoStyle(QColor(), size).font;
      const QFontMetricsF metrics(font);
      const double zero = metrics.horizontalAdvance(digits.at(0));
      // Without this, a font that reports no width for its digits would pass the comparison below
      // with nothing but zeros.
      EXPECT_GT(zero, 0);
      for (const QChar digit : digits) EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(digit), zero) << digit.toLatin1();
      // Letters keep their own widths.
      EXPECT_FALSE(QFontInfo(font).fixedPitch());
      EXPECT_LT(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('M')));
    }
  }
}

}  // namespace

#include "core/theme/lumaveril_theme_builder.h"

namespace {

// The scale is built once with fixed sizes, so the width of a case affects only the
// ResponsiveHelper values and not the factors. That keeps the two influences on a size apart.
TEST(ThemeBuilder, ColoursAndScaledTextStylesByBrightnessAndWidth) {
  LumaverilScreenScale scale(QSizeF(1200, 800), QSizeF(1800, 1000));  // width x1.5, height x1.25
  struct Case {
    LumaverilBrightness brightness;
    double width;
    double titleLarge, titleMedium, body, topBar;
    quint32 onPrimary, snackBar, barrier;
  };
  // The widths 1200, 800 and 500 stand for desktop, tablet and mobile. The top bar is 96 high on
  // mobile and 104 on the other two, before scaling. The colours are written with alpha in the
  // highest byte, as QColor::rgba() returns them.
  const Case cases[] = {
      {LumaverilBrightness::dark, 1200, 24, 18, 15, 104, 0xFF111212, 0xE82D302F, 0x85000000},
      {LumaverilBrightness::light, 800, 22, 17, 14, 104, 0xFFFFFFFF, 0xF0ECEBE6, 0x3D141517},
      {LumaverilBrightness::light, 500, 20, 16, 14, 96, 0xFFFFFFFF, 0xF0ECEBE6, 0x3D141517},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const LumaverilTheme theme = LumaverilTheme::build(c.brightness, ResponsiveHelper(c.width), scale);
    const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(c.brightness);
    // Font sizes follow the width factor (1.5), heights the height factor.
    EXPECT_DOUBLE_EQ(theme.titleLarge.font.pointSizeF(), c.titleLarge * 1.5 * 0.75);
    EXPECT_DOUBLE_EQ(theme.titleMedium.font.pointSizeF(), c.titleMedium * 1.5 * 0.75);
    EXPECT_DOUBLE_EQ(theme.bodyMedium.font.pointSizeF(), c.body * 1.5 * 0.75);
    // The large body text is one unit above the normal one, and the unit is added before scaling:
    // (15 + 1) * 1.5 * 0.75 = 18 points on a desktop.
    EXPECT_DOUBLE_EQ(theme.bodyLarge.font.pointSizeF(), (c.body + 1) * 1.5 * 0.75);
    EXPECT_DOUBLE_EQ(theme.topBarHeight, c.topBar * 1.25);
    EXPECT_EQ(theme.titleLarge.font.weight(), QFont::DemiBold);
    EXPECT_EQ(theme.titleLarge.color, t.textPrimary);
    EXPECT_EQ(theme.bodyMedium.color, t.textSecondary);
    EXPECT_EQ(theme.bodySmall.color, t.textMuted);
    EXPECT_EQ(theme.onPrimary.rgba(), c.onPrimary);
    EXPECT_EQ(theme.snackBarBackground.rgba(), c.snackBar);
    EXPECT_EQ(theme.dialogBarrier.rgba(), c.barrier);
    EXPECT_EQ(theme.palette.color(QPalette::Window), t.canvas);
    EXPECT_EQ(theme.palette.color(QPalette::Highlight), t.accent);
    // Qt keeps separate colours for disabled widgets, so the muted text colour has to be set for
    // that group explicitly.
    EXPECT_EQ(theme.palette.color(QPalette::Disabled, QPalette::Text), t.textMuted);
  }
}

}  // namespace

namespace {

// The CJK face ships Regular, Medium and Bold (no SemiBold): w500 takes Medium, the emphasis
// weight w600 takes the nearest heavier face, Bold.
TEST(ThemeFonts, WeightsResolveToTheFacesChosenForThem) {
  struct Case {
    QFont::Weight weight;
    const char* style;
  };
  // Emphasis and strong are different weights but end at the same Bold face here, so in this font
  // the two look alike.
  const Case cases[] = {{QFont::Normal, "Regular"},
                        {QFont::Medium, "Medium"},
                        {lumaverilEmphasisWeight(), "Bold"},
                        {lumaverilStrongWeight(), "Bold"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weight);
    // QFontInfo reports the face the system actually picked, whereas QFont would only repeat the
    // requested weight.
    const QFontInfo info(lumaverilFont(13, c.weight));
    // On a machine without this family Qt substitutes another one, whose style names say nothing
    // about the choice. The skip leaves the whole test, not just the current case. Only the start
    // of the name is compared, so any regional variant is accepted.
    if (!info.family().startsWith(QStringLiteral("Noto Sans CJK"))) GTEST_SKIP() << "Noto Sans CJK is not installed";
    EXPECT_EQ(info.styleName().toStdString(), c.style);
  }
}

}  // namespace
