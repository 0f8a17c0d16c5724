/*
 * Tests the clock, the two logo marks and the studio backdrop in two steps: geometry and colour
 * functions are compared with worked numbers, then a widget is painted into an image by
 * widget_test::imageOf and single pixels are read back. The sample points follow from the same
 * geometry, so a changed pitch or ratio must be carried into the pixel coordinates as well. Where
 * a theme colour is expected in a picture, the test first pins the brightness on the widget
 * itself, so the result does not hang on the application's current theme.
 */
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_brand_logo.h"
#include "core/widgets/lumaveril/lumaveril_dot_matrix_clock.h"
#include "core/widgets/lumaveril/lumaveril_dot_matrix_logo.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "platform/testing/test_support.h"
#include "tests/core/widgets/widget_test_support.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace {

// One row of the table below: a text, the dot columns it takes, and the box width in pixels for
// dots of 4.5 with gaps of 1.8.
struct ClockCase {
  const char* text;
  int columns;
  double width;
};

// The width is columns times the pitch of 4.5 + 1.8 = 6.3, held between 24 and 400: 41 columns
// give 258.3. A digit takes 5 columns, ":" and "." take 2, and 2 more separate neighbours. The
// height is 7 rows × 6.3 = 44.1 whatever the text, even when it is empty.
TEST(DotMatrixClock, ColumnsAndBoxFollowTheTextAndStayWithinTheirBounds) {
  const ClockCase cases[] = {
      {"00:00.0", 41, 258.3},        // the teaching page's elapsed time
      {"12:34", 30, 189.0},          // 5+2+5+2+2+2+5+2+5
      {"", 0, 24.0},                 // empty text: the minimum width
      {"7", 5, 31.5},                //
      {".", 2, 24.0},                // 12.6 raised to the minimum
      {"A", 5, 31.5},                // outside the font: counts as "0"
      {"123456789012345", 103, 400.0},  // 648.9 capped
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.text);
    const QString text = QString::fromLatin1(c.text);
    EXPECT_EQ(LumaverilDotMatrixClock::columnCount(text), c.columns);
    const QSizeF box = LumaverilDotMatrixClock::boxSize(text, 4.5, 1.8);
    EXPECT_NEAR(box.width(), c.width, 1e-9);
    EXPECT_NEAR(box.height(), 44.1, 1e-9);
  }
}

TEST(DotMatrixClock, DotsSitOnThePitchAndAdvanceByGlyphWidthPlusTwo) {
  // "1" lights row 0 only in column 2.
  QList<QPointF> dots = LumaverilDotMatrixClock::dotCentres(QStringLiteral("1"), 4.5, 1.8);
  ASSERT_FALSE(dots.isEmpty());
  // A dot's centre is its column or row times the pitch plus half a dot, 4.5 / 2 = 2.25. Column 2
  // therefore lies at 12.6 + 2.25 = 14.85.
  EXPECT_NEAR(dots.first().x(), 2 * 6.3 + 2.25, 1e-9);
  EXPECT_NEAR(dots.first().y(), 2.25, 1e-9);
  EXPECT_EQ(dots.size(), 10);  // ..X.. .XX.. ..X.. x4 .XXX.

  // ":" after a digit starts at column 7: its dots are in column 7, rows 2 and 4.
  dots = LumaverilDotMatrixClock::dotCentres(QStringLiteral(":"), 4.5, 1.8);
  ASSERT_EQ(dots.size(), 2);
  // Dots come out glyph by glyph in text order, so skipping the ten dots of "1" leaves those of
  // ":". Its first column is 5 for the digit plus 2 for the space, hence 7.
  const QList<QPointF> after = LumaverilDotMatrixClock::dotCentres(QStringLiteral("1:"), 4.5, 1.8).mid(10);
  ASSERT_EQ(after.size(), 2);
  EXPECT_NEAR(after[0].x(), 7 * 6.3 + 2.25, 1e-9);
  EXPECT_NEAR(after[0].y(), 2 * 6.3 + 2.25, 1e-9);
  EXPECT_NEAR(after[1].y(), 4 * 6.3 + 2.25, 1e-9);

  // "." lights the bottom-left dot.
  dots = LumaverilDotMatrixClock::dotCentres(QStringLiteral("."), 4.5, 1.8);
  ASSERT_EQ(dots.size(), 1);
  EXPECT_NEAR(dots[0].y(), 6 * 6.3 + 2.25, 1e-9);
}

TEST(DotMatrixClock, CharactersOutsideTheFontUseTheGlyphOfZero) {
  for (const QString& other : {QStringLiteral("A"), QStringLiteral("-"), QStringLiteral("时")}) {
    EXPECT_EQ(LumaverilDotMatrixClock::dotCentres(other, 4.5, 1.8),
              LumaverilDotMatrixClock::dotCentres(QStringLiteral("0"), 4.5, 1.8));
  }
  // The glyphs of the ten digits are all different.
  QSet<QString> seen;
  // Joins the rows of each glyph into one string; two digits with the same pattern would collapse
  // into one set entry and leave fewer than ten.
  for (char d = '0'; d <= '9'; ++d) {
    QString joined;
    for (const char* row : LumaverilDotMatrixClock::glyphRows(QLatin1Char(d))) joined += QLatin1String(row);
    seen.insert(joined);
  }
  EXPECT_EQ(seen.size(), 10);
}

TEST(DotMatrixClock, WidgetTakesItsBoxCarriesItsTextAndPaintsInItsColour) {
  LumaverilDotMatrixClock clock(QStringLiteral("03:27.4"), 4.5, 1.8, QColor(Qt::red));
  EXPECT_EQ(clock.accessibleName(), QStringLiteral("03:27.4"));
  EXPECT_EQ(clock.size(), QSize(259, 45));  // 258.3 × 44.1 rounded up
  const QImage image = widget_test::imageOf(&clock);
  // Centre of the first lit dot of "0" (row 0, column 1).
  EXPECT_TRUE(widget_test::near(widget_test::pixelAt(image, 6.3 + 2.25, 2.25), QColor(Qt::red), 40));
  // Top-left corner of "0" is unlit.
  EXPECT_EQ(widget_test::pixelAt(image, 2.25, 2.25).alpha(), 0);
  // Changing the text resizes the widget at once: an empty text falls back to the minimum width of
  // 24 and keeps the height of 45.
  clock.setText(QString());
  EXPECT_EQ(clock.size(), QSize(24, 45));
  EXPECT_EQ(clock.accessibleName(), QString());
}

TEST(DotMatrixLogo, OpacitiesFallOffFromTheTopLeftAndSizeTheDots) {
  // Indexed by row, then column. The table is not symmetric, for instance 0.86 at (0, 2) but 0.88
  // at (2, 0), so swapped indices would be noticed.
  const double expected[4][4] = {
      {1.0, 0.96, 0.86, 0.74}, {0.96, 0.78, 0.56, 0.36}, {0.88, 0.54, 0.32, 0.18}, {0.78, 0.36, 0.2, 0.12}};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(LumaverilDotMatrixLogo::dotOpacity(r, c), expected[r][c]);
  }
  // Side 18.72 (the brand logo's fallback): cell 4.68.
  EXPECT_NEAR(LumaverilDotMatrixLogo::dotRadius(18.72, 0, 0), 0.28 * 4.68, 1e-9);
  // The radius is 0.28 of a cell, scaled by 0.78 + 0.22 × opacity. The faintest dot, at 0.12, is
  // still 0.8064 of full size, about 1.06 against 1.31 pixels.
  EXPECT_NEAR(LumaverilDotMatrixLogo::dotRadius(18.72, 3, 3), 0.28 * 4.68 * (0.78 + 0.22 * 0.12), 1e-9);
  // The arguments are row then column, while the point is x then y: row 2, column 1 gives x = 7.02
  // and y = 11.7.
  EXPECT_EQ(LumaverilDotMatrixLogo::dotCentre(18.72, 2, 1), QPointF(1.5 * 4.68, 2.5 * 4.68));

  setLumaverilBrightnessOverride(nullptr, std::nullopt);  // harmless on null
  // A side of 64 makes each cell 16 wide, so the first and last dots are centred on 8 and 56, and
  // (16, 16) is a corner where four cells meet.
  LumaverilDotMatrixLogo logo(64);
  setLumaverilBrightnessOverride(&logo, LumaverilBrightness::dark);
  const QImage image = widget_test::imageOf(&logo);
  const QColor ink = LumaverilThemeTokens::dark().textPrimary;
  const QColor topLeft = widget_test::pixelAt(image, 8, 8);
  const QColor bottomRight = widget_test::pixelAt(image, 56, 56);
  EXPECT_TRUE(widget_test::near(topLeft, ink, 4));
  EXPECT_NEAR(bottomRight.alphaF(), 0.12, 0.02);
  EXPECT_EQ(widget_test::pixelAt(image, 16, 16).alpha(), 0);  // between the dots
}

TEST(BrandLogo, FallsBackToTheDotMarkAndWordmarkWhenTheImageIsMissing) {
  // The missing file forces the fallback, whose sizes follow the height of 24: the mark is 0.78 ×
  // 24 = 18.72 and the text 0.62 × 24 = 14.88.
  LumaverilBrandLogo logo(24, nullptr, QStringLiteral("/nonexistent/logo.png"));
  EXPECT_TRUE(logo.showsFallback());
  EXPECT_NEAR(logo.fallbackMarkSize(), 18.72, 1e-9);
  EXPECT_NEAR(logo.fallbackTextSize(), 14.88, 1e-9);
  EXPECT_EQ(logo.height(), 24);
  EXPECT_GT(logo.width(), 18.72 + 8 + 20);  // mark, gap and a wordmark
  setLumaverilBrightnessOverride(&logo, LumaverilBrightness::light);
  const QImage image = widget_test::imageOf(&logo);
  // The first dot of the mark, drawn in the light set's text colour.
  const QColor firstDot = widget_test::pixelAt(image, 0.5 * 18.72 / 4, 12 - 18.72 / 2 + 0.5 * 18.72 / 4);
  EXPECT_GT(firstDot.alpha(), 150);
  // The dot is little more than a pixel in radius and may not cover this pixel fully, so the
  // colour is compared without its alpha, which was checked just above.
  EXPECT_TRUE(widget_test::near(QColor(firstDot.red(), firstDot.green(), firstDot.blue()),
                                LumaverilThemeTokens::light().textPrimary, 10));
  // The mark and gap end at 18.72 + 8 = 26.72; cropping from 28 leaves the wordmark alone to
  // supply the colours.
  EXPECT_GT(widget_test::distinctColours(image.copy(QRect(28, 0, image.width() - 28, image.height()))), 2);
}

using BrandLogoImage = testing_support::TempDirTest;

TEST_F(BrandLogoImage, TintsItsImageInThePrimaryTextColour) {
  QImage art(96, 48, QImage::Format_ARGB32);
  art.fill(Qt::transparent);
  {
    // The painter lives in its own block so that it has finished with the image before the file is
    // saved.
    QPainter p(&art);
    p.fillRect(QRect(0, 0, 48, 48), QColor(200, 30, 30));  // left half opaque, right half empty
  }
  const QString file = path(QStringLiteral("logo.png"));
  ASSERT_TRUE(art.save(file));
  LumaverilBrandLogo logo(24, nullptr, file);
  ASSERT_FALSE(logo.showsFallback());
  // The 96 × 48 picture keeps its 2:1 shape at height 24. Pixel (10, 12) thus falls in the opaque
  // half and (40, 12) in the empty one: the tint replaces the red but keeps the transparency.
  EXPECT_EQ(logo.size(), QSize(48, 24));
  setLumaverilBrightnessOverride(&logo, LumaverilBrightness::dark);
  const QImage image = widget_test::imageOf(&logo);
  EXPECT_TRUE(widget_test::near(widget_test::pixelAt(image, 10, 12), LumaverilThemeTokens::dark().textPrimary, 4));
  EXPECT_EQ(widget_test::pixelAt(image, 40, 12).alpha(), 0);
}

TEST(StudioBackdrop, GlowSitsALittleAboveTheMiddleOverTheCanvas) {
  const LumaverilThemeTokens& t = LumaverilThemeTokens::dark();
  const QRadialGradient g = LumaverilStudioBackdrop::gradient(QSizeF(400, 200), t);
  // For 400 × 200 the centre is (200, 94), raised by 6% of the half height, and the radius is 176.
  // The last two stops share the canvas colour, so the glow has faded out by 0.85 × 176 = 149.6.
  EXPECT_NEAR(g.center().x(), 200, 1e-9);
  EXPECT_NEAR(g.center().y(), 100 - 0.06 * 100, 1e-9);
  EXPECT_NEAR(g.radius(), 0.88 * 200, 1e-9);
  ASSERT_EQ(g.stops().size(), 4);
  EXPECT_EQ(g.stops()[0], QGradientStop(0.0, t.backdropCenter));
  EXPECT_EQ(g.stops()[1], QGradientStop(0.45, t.backdropMid));
  EXPECT_EQ(g.stops()[2], QGradientStop(0.85, t.canvas));
  EXPECT_EQ(g.stops()[3], QGradientStop(1.0, t.canvas));

  LumaverilStudioBackdrop backdrop;
  setLumaverilBrightnessOverride(&backdrop, LumaverilBrightness::light);
  backdrop.resize(400, 200);
  const QImage image = widget_test::imageOf(&backdrop);
  const LumaverilThemeTokens& light = LumaverilThemeTokens::light();
  EXPECT_TRUE(widget_test::near(widget_test::pixelAt(image, 200, 94), light.backdropCenter, 3));
  // The corner is about 220 from the centre, beyond the radius of 176, so plain canvas is expected
  // there.
  EXPECT_TRUE(widget_test::near(widget_test::pixelAt(image, 1, 1), light.canvas, 3));
}

}  // namespace
