#include "core/theme/lumaveril_screen_scale.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/lumaveril_theme_builder.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/lumaveril/lumaveril_animation_controller.h"
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_number_field.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_slider_thumb_shape.h"
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"
#include "core/widgets/lumaveril/lumaveril_style.h"
#include "core/widgets/shell/placeholder_screen.h"
#include "tests/core/widgets/widget_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

namespace {

LumaverilSlidingPillToggleConfig shellToggle(bool value, double segment = 26, double height = 32) {
  LumaverilSlidingPillToggleConfig c;
  c.value = value;
  c.leftIcon = lumaverilGlyphIcon(LumaverilGlyph::sun, Qt::black);
  c.rightIcon = lumaverilGlyphIcon(LumaverilGlyph::moon, Qt::black);
  c.segmentWidth = segment;
  c.height = height;
  c.toggleKey = QStringLiteral("shell.theme-toggle");
  return c;
}

TEST(SlidingPillToggle, TrackAndThumbFollowTheSegmentAndHeight) {
  const struct {
    double segment, height;
    QSize size;
  } cases[] = {{26, 32, QSize(57, 32)}, {30, 36, QSize(65, 36)}};
  for (const auto& c : cases) {
    LumaverilSlidingPillToggle off(shellToggle(false, c.segment, c.height));
    LumaverilSlidingPillToggle on(shellToggle(true, c.segment, c.height));
    EXPECT_EQ(off.size(), c.size);
    EXPECT_EQ(off.thumbRect(), QRectF(2.5, 2.5, c.segment, c.height - 5));
    EXPECT_EQ(on.thumbRect(), QRectF(2.5 + c.segment, 2.5, c.segment, c.height - 5));
    EXPECT_EQ(off.objectName(), QStringLiteral("shell.theme-toggle"));
  }
}

TEST(SlidingPillToggle, TapCallsTheCallbackAndTheThumbSlidesIn115Ms) {
  LumaverilMotionOverride motion(true);
  QWidget host;
  auto* layout = new QHBoxLayout(&host);
  int taps = 0;
  LumaverilSlidingPillToggleConfig config = shellToggle(false);
  config.onTap = [&taps] { ++taps; };
  auto* toggle = new LumaverilSlidingPillToggle(config);
  layout->addWidget(toggle);
  QObject::connect(toggle, &LumaverilSlidingPillToggle::tapped, toggle, [toggle] { toggle->setValue(!toggle->value()); });
  host.show();

  auto* keyed = host.findChild<QWidget*>(QStringLiteral("shell.theme-toggle"));
  ASSERT_EQ(keyed, toggle);
  QTest::mouseClick(keyed, Qt::LeftButton);
  EXPECT_EQ(taps, 1);
  EXPECT_TRUE(toggle->value());
  EXPECT_EQ(toggle->thumbPosition(), 0.0);  // starts where it stood
  toggle->slideAnimation()->advanceBy(30);
  EXPECT_GT(toggle->thumbPosition(), 0.3);
  EXPECT_LT(toggle->thumbPosition(), 1.0);
  toggle->slideAnimation()->advanceBy(85);
  EXPECT_EQ(toggle->thumbPosition(), 1.0);
  EXPECT_FALSE(toggle->slideAnimation()->isAnimating());

  // Reversing midway continues from where the thumb stands.
  toggle->setValue(false);
  toggle->slideAnimation()->advanceBy(20);
  const double midway = toggle->thumbPosition();
  toggle->setValue(true);
  EXPECT_DOUBLE_EQ(toggle->thumbPosition(), midway);

  // Hidden midway: the thumb goes straight to its side and nothing ticks.
  toggle->setValue(false);
  toggle->slideAnimation()->advanceBy(20);
  host.hide();
  EXPECT_FALSE(toggle->slideAnimation()->isTicking());
  EXPECT_EQ(toggle->thumbPosition(), 0.0);
  host.show();

  // A right click is not a tap.
  QTest::mouseClick(keyed, Qt::RightButton);
  EXPECT_EQ(taps, 1);
}

TEST(SlidingPillToggle, WithAnimationsDisabledTheThumbJumpsAndThePressDoesNotScale) {
  LumaverilMotionOverride motion(false);
  LumaverilSlidingPillToggle toggle(shellToggle(false));
  toggle.show();
  QTest::mousePress(&toggle, Qt::LeftButton);
  EXPECT_DOUBLE_EQ(toggle.currentScale(), 1.0);
  EXPECT_FALSE(toggle.animation()->isAnimating());
  QTest::mouseRelease(&toggle, Qt::LeftButton);
  toggle.setValue(true);
  EXPECT_EQ(toggle.thumbPosition(), 1.0);
  EXPECT_FALSE(toggle.slideAnimation()->isAnimating());
}

TEST(SlidingPillToggle, PressShrinksToThePressedScale) {
  LumaverilMotionOverride motion(true);
  LumaverilSlidingPillToggle toggle(shellToggle(false));
  toggle.show();
  QTest::mousePress(&toggle, Qt::LeftButton);
  EXPECT_TRUE(toggle.isPressed());
  toggle.animation()->advanceBy(55);
  EXPECT_DOUBLE_EQ(toggle.currentScale(), LumaverilSlidingPillToggle::kPressedScale);
  QTest::mouseRelease(&toggle, Qt::LeftButton);
  toggle.animation()->advanceBy(115);
  EXPECT_DOUBLE_EQ(toggle.currentScale(), 1.0);
}

TEST(SlidingPillToggle, PaintsTheThumbOnItsSideInTheGivenColours) {
  LumaverilSlidingPillToggleConfig config = shellToggle(true);
  config.leftIcon = QIcon();
  config.rightIcon = QIcon();
  config.trackColor = QColor(10, 10, 10);
  config.thumbColor = QColor(250, 250, 250);
  config.thumbShadowColor = QColor(Qt::transparent);
  LumaverilSlidingPillToggle toggle(config);
  const QImage image = widget_test::imageOf(&toggle);
  EXPECT_TRUE(widget_test::near(widget_test::pixelAt(image, 2.5 + 26 + 13, 16), QColor(250, 250, 250), 2));
  EXPECT_TRUE(widget_test::near(widget_test::pixelAt(image, 2.5 + 13, 16), QColor(10, 10, 10), 2));
}

TEST(SectionLabel, LongTextIsCutWithAnEllipsisAndTheTrailingComponentStaysWhole) {
  QWidget host;
  auto* layout = new QHBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* trailing = new QWidget();
  trailing->setFixedSize(60, 20);
  const QString text = QStringLiteral("一段很长很长的分区标题，超出可用宽度时必须以省略号截断显示");
  auto* label = new LumaverilSectionLabel(text, trailing);
  layout->addWidget(label);
  host.resize(200, 30);
  host.show();
  layout->activate();
  EXPECT_EQ(trailing->width(), 60);
  EXPECT_EQ(trailing->geometry().right(), label->width() - 1);
  EXPECT_NE(label->shownText(), text);
  EXPECT_TRUE(label->shownText().endsWith(QChar(0x2026)));
  EXPECT_FALSE(label->shownText().isEmpty());

  host.resize(1200, 30);
  layout->activate();
  EXPECT_EQ(label->shownText(), text);
}

TEST(SectionLabel, PlainProminentAndCustomSizes) {
  const struct {
    bool prominent;
    std::optional<double> size;
    double pixels;
    double spacing;
  } cases[] = {{false, std::nullopt, 11.5, 0.6}, {true, std::nullopt, 14.5, -0.15}, {true, 18.0, 18.0, -0.15},
               {false, 10.0, 10.0, 0.6}};
  for (const auto& c : cases) {
    LumaverilSectionLabel label(QStringLiteral("标题"), nullptr, c.prominent, c.size);
    const QFont font = label.textFont();
    EXPECT_NEAR(font.pointSizeF() / 0.75, c.pixels, 1e-6);
    EXPECT_EQ(font.weight(), QFont::DemiBold);
    EXPECT_NEAR(font.letterSpacing(), c.spacing, 0.02);  // stored in 1/64 pixel steps
  }
}

TEST(SliderThumbShape, PreferredSizeAndCoreColour) {
  EXPECT_EQ(LumaverilSliderThumbShape::themed(true).getPreferredSize(), QSizeF(17, 17));
  EXPECT_EQ(LumaverilSliderThumbShape(10, Qt::white, Qt::black).getPreferredSize(), QSizeF(24, 24));
  const LumaverilSliderThumbShape dark = LumaverilSliderThumbShape::themed(true);
  EXPECT_EQ(dark.ringColor().rgba(), 0xD9F5DFC2u);
  EXPECT_EQ(dark.shadowColor().rgba(), 0x70000000u);
  const LumaverilSliderThumbShape light = LumaverilSliderThumbShape::themed(false);
  EXPECT_EQ(light.ringColor().rgba(), 0xFCFFFFFFu);
  EXPECT_EQ(light.shadowColor().rgba(), 0x2E202326u);

  const QColor accent(223, 170, 112);
  const QColor disabled = lumaverilWithAlpha(accent, 0.56);
  EXPECT_EQ(LumaverilSliderThumbShape::coreColor({accent, disabled}, 1.0), accent);
  EXPECT_EQ(LumaverilSliderThumbShape::coreColor({accent, disabled}, 0.0), disabled);
  EXPECT_EQ(LumaverilSliderThumbShape::coreColor({accent, std::nullopt}, 0.0), accent);
}

TEST(SliderThumbShape, DisabledThumbKeepsRingAndShadowWithTheDisabledCore) {
  const LumaverilSliderThumbShape shape(6.5, QColor(0, 200, 0), QColor(0, 0, 0, 200));
  auto paint = [&](double enable) {
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    shape.paint(p, QPointF(20, 20), {QColor(200, 0, 0), QColor(0, 0, 200)}, enable);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
  };
  const QImage enabled = paint(1.0);
  const QImage disabledImage = paint(0.0);
  EXPECT_EQ(enabled.pixelColor(20, 20), QColor(200, 0, 0));
  EXPECT_EQ(disabledImage.pixelColor(20, 20), QColor(0, 0, 200));
  // The ring between radius − 0.5 and radius + 1.1, identical in both.
  EXPECT_EQ(enabled.pixelColor(26, 20), QColor(0, 200, 0));
  EXPECT_EQ(disabledImage.pixelColor(26, 20), QColor(0, 200, 0));
  // The shadow shows below the ring (centre 1.5 lower), not above it.
  EXPECT_LT(enabled.pixelColor(20, 29).red(), enabled.pixelColor(20, 11).red());
  EXPECT_EQ(enabled.pixelColor(20, 29), disabledImage.pixelColor(20, 29));
}

TEST(Slider, ClicksDragsAndKeysMoveTheValue) {
  LumaverilSlider slider;
  slider.setRange(0, 100);
  slider.resize(217, 24);  // 200 pixels of travel between the thumb's half-widths
  slider.show();
  QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(8 + 150, 12));
  EXPECT_EQ(slider.value(), 75);
  EXPECT_NEAR(slider.thumbCentre().x(), 8.5 + 150, 1e-9);

  QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(8, 12));
  EXPECT_EQ(slider.value(), 0);
  QTest::mouseMove(&slider, QPoint(500, 12));
  QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(500, 12));
  EXPECT_EQ(slider.value(), 100);  // past the end: clamped

  slider.setFocus();
  QTest::keyClick(&slider, Qt::Key_Left);
  EXPECT_EQ(slider.value(), 99);

  slider.setEnabled(false);
  QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(20, 12));
  EXPECT_EQ(slider.value(), 99);
}

// A wheel turned over the slider (a panel scrolled with the pointer resting on it) leaves the
// value, as the pointer and keys alone move it, and is left to what holds the slider.
TEST(Slider, AWheelLeavesTheValueToThePointerAndKeys) {
  LumaverilSlider slider;
  slider.setRange(0, 100);
  slider.setValue(50);
  slider.resize(217, 24);
  slider.show();
  for (const int delta : {-120, 120, -480}) {
    const QPointF at(100, 12);
    QWheelEvent wheel(at, slider.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&slider, &wheel);
    EXPECT_EQ(slider.value(), 50) << delta;
    EXPECT_FALSE(wheel.isAccepted()) << delta;
  }
}

// The same for a form's drop-down: scrolling a dialog with the pointer over it changes no setting.
TEST(Dropdown, AWheelChangesNoChoice) {
  std::vector<int> chosen;
  LumaverilDropdown dropdown(QStringLiteral("form.choice"), {{"a", "甲"}, {"b", "乙"}, {"c", "丙"}}, 1,
                             [&](int index) { chosen.push_back(index); });
  dropdown.resize(240, 44);
  dropdown.show();
  QComboBox* combo = dropdown.comboBox();
  for (const int delta : {-120, 120, 120}) {
    const QPointF at(60, 20);
    QWheelEvent wheel(at, combo->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(combo, &wheel);
    EXPECT_FALSE(wheel.isAccepted()) << delta;
  }
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_TRUE(chosen.empty());
}

TEST(Slider, DisabledSliderDrawsTheDisabledThumbCore) {
  LumaverilSlider slider;
  setLumaverilBrightnessOverride(&slider, LumaverilBrightness::light);
  slider.setRange(0, 10);
  slider.setValue(5);
  slider.resize(117, 24);
  const QPointF c = slider.thumbCentre();
  const QColor accent = LumaverilThemeTokens::light().accent;
  QImage enabled = widget_test::imageOf(&slider);
  EXPECT_TRUE(widget_test::near(widget_test::pixelAt(enabled, c.x(), c.y()), accent, 2));
  slider.setEnabled(false);
  QImage disabled = widget_test::imageOf(&slider);
  // The disabled core is the accent at alpha 0.56 over the white ring.
  const QColor expected(static_cast<int>(std::lround(0.56 * accent.red() + 0.44 * 255)),
                        static_cast<int>(std::lround(0.56 * accent.green() + 0.44 * 255)),
                        static_cast<int>(std::lround(0.56 * accent.blue() + 0.44 * 255)));
  EXPECT_TRUE(widget_test::near(widget_test::pixelAt(disabled, c.x(), c.y()), expected, 6))
      << widget_test::pixelAt(disabled, c.x(), c.y()).name().toStdString();
}

// The numeric field without focus: its text at its precision when the text holds more decimals
// (or an exponent), else as it is; from its start, cut with "…" where the field ends; the whole
// text in its tool tip; the value read from it is always the whole text.
TEST(NumberField, ShowsItsValueFromTheStartAtItsPrecision) {
  QWidget window;
  auto* layout = new QHBoxLayout(&window);
  auto* other = new QLineEdit();  // first in the focus chain: it takes the focus as the window shows
  auto* field = new LumaverilNumberField(QStringLiteral("结束"), QStringLiteral("4.71238898038469"), 6);
  field->setFixedWidth(160);
  layout->addWidget(other);
  layout->addWidget(field);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  other->setFocus(Qt::OtherFocusReason);
  ASSERT_FALSE(field->hasFocus());
  EXPECT_EQ(field->accessibleName(), QStringLiteral("结束"));
  struct Case {
    const char* text;
    std::optional<int> decimals;
    const char* resting;
  } cases[] = {
      {"4.71238898038469", 6, "4.712389"},
      {"4.71238898038469", 4, "4.7124"},
      {"-2.125", 2, "-2.13"},  // halves away from zero
      {"0.35", 4, "0.35"},
      {"-12.30", 2, "-12.30"},
      {"1e-7", 4, "0.0000"},
      {"3", 2, "3"},
      {"abc", 4, "abc"},  // not a number: as typed, for the operator to mend
      {"", 4, ""},
      {"4.71238898038469", std::nullopt, "4.71238898038469"},
  };
  for (const Case& c : cases) {
    field->setDecimals(c.decimals);
    field->setText(QString::fromLatin1(c.text));
    EXPECT_EQ(field->text(), QString::fromLatin1(c.text));
    EXPECT_EQ(field->restingText(), QString::fromLatin1(c.resting)) << c.text;
    EXPECT_EQ(field->toolTip(), QString::fromLatin1(c.text)) << c.text;
    EXPECT_EQ(field->cursorPosition(), 0) << c.text;
  }
  // Too long for the field even so: its start, cut with "…".
  field->setDecimals(std::nullopt);
  field->setText(QStringLiteral("123456789.123456789123456789"));
  EXPECT_TRUE(field->shownText().startsWith(QStringLiteral("1234"))) << field->shownText().toStdString();
  EXPECT_TRUE(field->shownText().endsWith(QStringLiteral("…"))) << field->shownText().toStdString();
  EXPECT_LE(field->fontMetrics().horizontalAdvance(field->shownText()), field->textRect().width());

  // Focused, the text as it is; the end of an edit stays until the focus goes, then the start shows.
  field->setDecimals(4);
  field->setText(QStringLiteral("4.71238898038469"));
  field->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(field->hasFocus());
  field->end(false);
  QTest::keyClicks(field, QStringLiteral("1"));
  EXPECT_EQ(field->text(), QStringLiteral("4.712388980384691"));
  EXPECT_EQ(field->shownText(), field->text());
  other->setFocus(Qt::TabFocusReason);
  ASSERT_FALSE(field->hasFocus());
  EXPECT_EQ(field->cursorPosition(), 0);
  EXPECT_EQ(field->shownText(), QStringLiteral("4.7124"));
  EXPECT_EQ(field->toolTip(), QStringLiteral("4.712388980384691"));
}

// The field's text takes the current theme's colours when it is drawn, also where a palette
// handed down from above still holds the theme before a switch (the text would be drawn dark on
// the dark fill).
TEST(NumberField, ItsTextFollowsTheThemeUnderAStalePalette) {
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  QWidget window;
  window.setPalette(lumaverilPalette(LumaverilThemeTokens::light()));  // fixed: no theme switch reaches it
  auto* layout = new QHBoxLayout(&window);
  auto* field = new LumaverilNumberField(QStringLiteral("结束"), QStringLiteral("4.71238898038469"), 4);
  layout->addWidget(field);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::dark);
  (void)widget_test::imageOf(&window);  // drawn once in the new theme
  EXPECT_EQ(field->palette().color(QPalette::Active, QPalette::Text), LumaverilThemeTokens::dark().textPrimary);
  EXPECT_EQ(field->palette().color(QPalette::Disabled, QPalette::Text), LumaverilThemeTokens::dark().textMuted);
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

TEST(PlaceholderScreen, ScaledSizesFollowTheScreenScaling) {
  LumaverilScreenScale& scale = LumaverilScreenScale::instance();
  const QSizeF design = scale.designSize();
  const QSizeF window = scale.windowSize();
  scale.setDesignSize({1200, 800});
  scale.setWindowSize({1200, 800});
  PlaceholderScreen::Metrics m = PlaceholderScreen::metrics(scale);
  EXPECT_DOUBLE_EQ(m.iconSize, 52);
  EXPECT_DOUBLE_EQ(m.iconGap, 18);
  EXPECT_DOUBLE_EQ(m.titleFontSize, 20);
  EXPECT_DOUBLE_EQ(m.titleGap, 10);
  EXPECT_DOUBLE_EQ(m.hintFontSize, 14);
  scale.setWindowSize({2400, 1600});
  m = PlaceholderScreen::metrics(scale);
  EXPECT_DOUBLE_EQ(m.iconGap, 36);
  EXPECT_DOUBLE_EQ(m.titleFontSize, 40);

  PlaceholderScreen page(QStringLiteral("请先连接设备"));
  EXPECT_EQ(page.title(), QStringLiteral("请先连接设备"));
  EXPECT_EQ(PlaceholderScreen::kHint, QStringLiteral("请先连接机械臂设备"));
  const QSize large = page.sizeHint();
  scale.setWindowSize({1200, 800});
  EXPECT_LT(page.sizeHint().height(), large.height());
  scale.setDesignSize(design);
  scale.setWindowSize(window);
}

}  // namespace

// The application style makes each standard icon once (a file dialog asks for a dozen each time
// it opens, and each costs a search of the icon theme when the theme lacks it); asked with a style
// option, it answers as Fusion does.
TEST(LumaverilStyleTest, EachStandardIconIsMadeOnce) {
  LumaverilStyle style;
  for (const QStyle::StandardPixmap icon : {QStyle::SP_DialogOpenButton, QStyle::SP_DialogCancelButton,
                                            QStyle::SP_FileDialogBack, QStyle::SP_DirIcon, QStyle::SP_FileIcon}) {
    const QIcon first = style.standardIcon(icon);
    EXPECT_EQ(style.standardIcon(icon).cacheKey(), first.cacheKey()) << int(icon);
  }
  EXPECT_NE(style.standardIcon(QStyle::SP_DirIcon).cacheKey(), style.standardIcon(QStyle::SP_FileIcon).cacheKey());
}
