/*
 * Renders a set of widgets offscreen and checks that they paint something, then tests the
 * blurred-path shadow and the gallery built from the same kinds of widget. A table of named
 * factories feeds a parameterised test, which picks a factory by index, builds the widget small or
 * large, forces a theme on it and grabs an image. The gallery tests build the page and the window,
 * write the screenshots and read them back from disk. Large renders and gallery screenshots land
 * in the shared artefact folder.
 */
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_brand_logo.h"
#include "core/widgets/lumaveril/lumaveril_dot_matrix_clock.h"
#include "core/widgets/lumaveril/lumaveril_dot_matrix_logo.h"
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"
#include "core/widgets/lumaveril/lumaveril_interactive_scale.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"
#include "core/widgets/shell/placeholder_screen.h"
#include "platform/testing/test_support.h"
#include "tests/core/widgets/widget_test_support.h"
#include "tools/gallery/gallery_page.h"

#include <QPainter>

#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// A painted block to wrap in the interactive scale.
class Block : public QWidget {
 public:
  // A bare QWidget has no valid size hint, so the fixed size is what gives the block its extent.
  explicit Block(QSize size) { setFixedSize(size); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The 2-pixel inset leaves a border unpainted: an 8x8 block gets a 4x4 accent square, so two
    // colours can show even at the small size.
    p.fillRect(rect().adjusted(2, 2, -2, -2), lvTokens(this).accent);
  }
};

struct RenderCase {
  const char* name;
  // Returns a new widget without a parent, so the caller must take ownership.
  std::function<QWidget*(bool large)> make;
};

LumaverilSlidingPillToggle* toggle(bool large) {
  LumaverilSlidingPillToggleConfig c;
  // The large case also switches the toggle on, so the two sizes cover both values.
  c.value = large;
  c.leftIcon = lumaverilGlyphIcon(LumaverilGlyph::sun, Qt::gray);
  c.rightIcon = lumaverilGlyphIcon(LumaverilGlyph::moon, Qt::gray);
  c.segmentWidth = large ? 30 : 12;
  c.height = large ? 36 : 14;
  c.toggleKey = QStringLiteral("shell.theme-toggle");
  return new LumaverilSlidingPillToggle(c);
}

// Parameters are the row in renderCases(), large or small, and the theme, in the order that
// Combine supplies them below.
class ComponentRender : public ::testing::TestWithParam<std::tuple<int, bool, LumaverilBrightness>> {};

const std::vector<RenderCase>& renderCases() {
  // Built once on first use. The position of a row is its test parameter, so reordering rows
  // changes which component an index in a test name refers to.
  static const std::vector<RenderCase> cases = {
      {"brand_logo", [](bool large) { return new LumaverilBrandLogo(large ? 48 : 12); }},
      {"dot_matrix_logo", [](bool large) { return new LumaverilDotMatrixLogo(large ? 128 : 6); }},
      {"dot_matrix_clock",
       [](bool large) {
         return new LumaverilDotMatrixClock(large ? QStringLiteral("59:59.9") : QStringLiteral("1"), large ? 9 : 1,
                                            large ? 3 : 0.5, QColor(Qt::red));
       }},
      {"studio_backdrop", [](bool) { return new LumaverilStudioBackdrop(); }},
      {"section_label",
       [](bool large) {
         return new LumaverilSectionLabel(QStringLiteral("分区标题"), nullptr, large, large ? 28.0 : 8.0);
       }},
      {"sliding_pill_toggle", [](bool large) { return toggle(large); }},
      {"placeholder_screen", [](bool) { return new PlaceholderScreen(QStringLiteral("请先连接设备")); }},
      {"interactive_scale",
       [](bool large) { return new LumaverilInteractiveScale(new Block(large ? QSize(300, 120) : QSize(8, 8))); }},
      {"pulse_dot", [](bool large) { return new LumaverilPulseDot(Qt::green, large ? 40 : 3, true); }},
      {"spinner", [](bool large) { return new LumaverilSpinner(large ? 96 : 8, large ? 6 : 1, Qt::red); }},
      {"slider",
       [](bool large) {
         auto* s = new LumaverilSlider();
         s->setValue(40);
         s->setFixedSize(large ? QSize(600, 40) : QSize(34, 21));
         return s;
       }},
  };
  return cases;
}

TEST_P(ComponentRender, PaintsSomethingAtSmallAndLargeSizes) {
  const auto [index, large, brightness] = GetParam();
  // at() throws on an index past the table instead of reading beyond it.
  const RenderCase& c = renderCases().at(static_cast<size_t>(index));
  SCOPED_TRACE(c.name);
  // Declared before the widget, so it is in force while the widget is built and is destroyed after
  // it.
  LumaverilMotionOverride still(false);
  std::unique_ptr<QWidget> widget(c.make(large));
  setLumaverilBrightnessOverride(widget.get(), brightness);
  // Components that fill their space get a small or a large box.
  if (widget->minimumWidth() == 0 || !widget->sizeHint().isValid()) {
    widget->resize(large ? QSize(900, 600) : QSize(60, 40));
  } else {
    // Qt clamps a resize to the minimum and maximum size, so the slider fixed at 34x21 keeps that
    // size whatever its hint says.
    widget->resize(widget->sizeHint());
  }
  // Must be set before show(): the widget then goes through Qt's normal show steps without
  // appearing on the desktop.
  widget->setAttribute(Qt::WA_DontShowOnScreen);
  widget->show();
  const QImage image = widget_test::imageOf(widget.get());
  ASSERT_FALSE(image.isNull());
  // A widget that painted nothing would give a single flat colour, so two colours are the least
  // that proves painting.
  EXPECT_GT(widget_test::distinctColours(image), 1) << "uniform image";
  // The file name holds component and theme but no size, so saving small renders too would
  // overwrite these.
  if (large) {
    const QString file = testing_support::artefactDir().filePath(
        QStringLiteral("component-%1-%2.png")
            .arg(QLatin1String(c.name), brightness == LumaverilBrightness::dark ? "dark" : "light"));
    EXPECT_TRUE(image.save(file));
  }
}

// Range excludes its end, giving indices 0 to 10 for the 11 rows, and 11 x 2 x 2 = 44 tests. A new
// row goes untested until the 11 is raised.
INSTANTIATE_TEST_SUITE_P(AllComponents, ComponentRender,
                         ::testing::Combine(::testing::Range(0, 11), ::testing::Bool(),
                                            ::testing::Values(LumaverilBrightness::dark, LumaverilBrightness::light)));

// A blurred shadow keeps the colour inside, fades to half at the edge and to nothing three
// sigmas out, the same on every side, at any pixel ratio.
TEST(BlurredPath, SoftEdgeAroundTheShape) {
  for (const double dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    // At ratio 2 the image has 200x200 pixels, while painting still uses 100x100 logical units.
    QImage image(QSize(100, 100) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainterPath square;
    square.addRect(30, 30, 40, 40);
    {
      // The painter's scope ends before any pixel is read, so painting on the image is finished by
      // then.
      QPainter p(&image);
      lumaverilPaintBlurredPath(p, square, QColor(0, 0, 0, 200), 3.5, QPointF(0, 1));
    }
    // Takes logical coordinates: at ratio 2, x = 69.5 reads pixel column 139.
    auto alphaAt = [&](double x, double y) { return qAlpha(image.pixel(QPoint(int(x * dpr), int(y * dpr)))); };
    // The 30 to 70 square is shifted down by 1, so its shadow spans 31 to 71 vertically and is
    // centred on (50, 51). Half of alpha 200 gives the 100 expected at the edges.
    EXPECT_NEAR(alphaAt(50, 51), 200, 2);
    EXPECT_NEAR(alphaAt(30, 51), 100, 25);
    EXPECT_NEAR(alphaAt(69.5, 51), 100, 25);
    EXPECT_NEAR(alphaAt(50, 31), 100, 25);
    EXPECT_NEAR(alphaAt(50, 70.5), 100, 25);
    // Three sigmas are 10.5, so the shadow ends near x = 19.5 on the left and y = 81.5 at the
    // bottom; 19 and 82 lie just outside.
    EXPECT_LE(alphaAt(19, 51), 3);
    EXPECT_LE(alphaAt(50, 82), 3);
    // At ratio 1 these read the pixels centred on 26.5 and 73.5, both 3.5 outside their edge.
    EXPECT_NEAR(alphaAt(26, 51), alphaAt(73.5, 51), 6);
  }
}

TEST(Gallery, ShowsTheComponentsAndWritesBothThemes) {
  std::unique_ptr<QWidget> page(lumaveril_gallery::buildGalleryPage(LumaverilBrightness::dark));
  EXPECT_EQ(page->objectName(), QStringLiteral("gallery.page.dark"));
  EXPECT_EQ(page->findChildren<LumaverilSlidingPillToggle*>(QStringLiteral("shell.theme-toggle")).size(), 4);
  EXPECT_FALSE(page->findChildren<LumaverilDotMatrixClock*>().isEmpty());
  EXPECT_FALSE(page->findChildren<LumaverilPulseDot*>().isEmpty());
  EXPECT_FALSE(page->findChildren<LumaverilSpinner*>().isEmpty());
  EXPECT_FALSE(page->findChildren<PlaceholderScreen*>().isEmpty());
  // Asks a nested spinner rather than the page, which shows that the page's theme reaches its
  // descendants.
  EXPECT_EQ(lvTokens(page->findChild<LumaverilSpinner*>()).brightness, LumaverilBrightness::dark);

  std::unique_ptr<QWidget> window(lumaveril_gallery::buildGalleryWindow());
  ASSERT_NE(window->findChild<QWidget*>(QStringLiteral("gallery.page.dark")), nullptr);
  ASSERT_NE(window->findChild<QWidget*>(QStringLiteral("gallery.page.light")), nullptr);

  const QStringList files = lumaveril_gallery::writeGalleryScreenshots(testing_support::artefactDir());
  // Stops the test here, since the indexing below needs both entries: dark first, then light.
  ASSERT_EQ(files.size(), 2);
  QImage dark(files[0]);
  QImage light(files[1]);
  ASSERT_FALSE(dark.isNull());
  ASSERT_FALSE(light.isNull());
  EXPECT_EQ(dark.width(), lumaveril_gallery::kPageWidth * static_cast<int>(dark.devicePixelRatio()));
  EXPECT_GT(dark.height(), 600);
  EXPECT_GT(widget_test::distinctColours(dark), 32);
  // The two themes start from different canvases.
  EXPECT_NE(dark.pixelColor(2, 2), light.pixelColor(2, 2));
  // Pixel (2, 2) lies near the corner, where the canvas is expected to show; each channel
  // comparison goes through near() with a tolerance of 3.
  EXPECT_TRUE(widget_test::near(dark.pixelColor(2, 2), LumaverilThemeTokens::dark().canvas, 3));
  EXPECT_TRUE(widget_test::near(light.pixelColor(2, 2), LumaverilThemeTokens::light().canvas, 3));
}

TEST(Gallery, UnwritableFolderIsAnError) {
  // A returned list, even an empty one, fails this check; the error has to arrive as a
  // std::runtime_error or a type derived from it.
  EXPECT_THROW(lumaveril_gallery::writeGalleryScreenshots(QDir(QStringLiteral("/nonexistent/gallery"))),
               std::runtime_error);
}

}  // namespace
