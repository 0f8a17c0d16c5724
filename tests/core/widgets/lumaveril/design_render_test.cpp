/*
 * Paints the surfaces, dialogs, pills and toasts over a striped backdrop and checks their pixels,
 * colours and geometry, and how often costly work is done. The brightness is usually pinned on the
 * window or host, and the children take their theme from it, so both themes run without touching
 * the application's own. Widgets are placed by hand rather than by a window layout. Captures and
 * shadows may appear only after the event loop has run, so tests wait for a counter or spin
 * briefly before they grab an image. Two tests also save pictures to the artefact directory.
 */
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/design_test_support.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "platform/testing/test_support.h"

#include <nlohmann/json.hpp>

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

using design_test::distinctColours;
using design_test::imageOf;
using testing_support::waitUntil;

namespace {

// A plain backdrop with stripes, so that glass over it has something to blur.
class Stripes : public QWidget {
 public:
  explicit Stripes(QWidget* parent) : QWidget(parent) {}

 protected:
  // Covers the whole area with the canvas colour, then draws a stripe 16 wide every 40 pixels,
  // leaving 24 of canvas between. The tokens are looked up at paint time, so the stripes follow a
  // brightness set on the window.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const LumaverilThemeTokens& t = lvTokens(this);
    p.fillRect(rect(), t.canvas);
    for (int x = 0; x < width(); x += 40) p.fillRect(QRect(x, 0, 16, height()), t.accent);
  }
};

// Pairs a name for failure messages with a factory. Each call of make returns a new widget without
// a parent, and the caller has to give it one so that it is deleted.
struct Maker {
  const char* name;
  std::function<QWidget*()> make;
};

// Nothing is built here but the list: widgets come into being when make is called, once for each
// theme and size. The entries that use label or surface capture them by value, because those
// locals are gone by the time the factories run.
std::vector<Maker> components() {
  auto label = [](const char* text) {
    return new LumaverilLabel(QString::fromUtf8(text), lumaverilFont(13), LumaverilLabel::primary());
  };
  auto surface = [label](LumaverilSurfaceTier tier) {
    LumaverilGlassSurfaceOptions o;
    o.tier = tier;
    o.padding = QMargins(12, 12, 12, 12);
    return new LumaverilGlassSurface(label("面板内容"), o);
  };
  return {
      {"glass", [=] { return surface(LumaverilSurfaceTier::opticalGlass); }},
      {"card", [=] { return surface(LumaverilSurfaceTier::cleanCard); }},
      {"modal", [=] { return surface(LumaverilSurfaceTier::modalSolid); }},
      {"frame",
       [] {
         LumaverilDialogFrameOptions o;
         o.title = QStringLiteral("暂时不能开始重播");
         o.subtitle = QStringLiteral("SN 0042-A7");
         o.tone = LumaverilTone::warning;
         o.showToneIcon = true;
         o.body = lumaverilDialogMessage(QStringLiteral("请先选择一条轨迹，再开始重播。"));
         o.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [] {}),
                      LumaverilDialogButton::primary(QStringLiteral("知道了"), [] {})};
         return new LumaverilDialogFrame(o);
       }},
      {"button", [] { return LumaverilDialogButton::primary(QStringLiteral("知道了"), [] {}); }},
      {"inset", [=] { return new LumaverilInsetBox(label("建议先连接设备，再开始重播。")); }},
      {"pill",
       [] {
         LumaverilStatusPillOptions o;
         o.tone = LumaverilTone::success;
         o.dot = true;
         return new LumaverilStatusPill(QStringLiteral("已连接"), o);
       }},
      {"progress",
       [] {
         LumaverilProgressDialogOptions o;
         o.title = QStringLiteral("固件升级中");
         o.statusText = QStringLiteral("1.2.0 → 1.3.0");
         o.progress = 0.42;
         o.detail = QStringLiteral("正在写入固件");
         o.warningText = QStringLiteral("升级期间请勿断电或拔出网线，完成后控制器将自动重启。");
         o.busyLabel = QStringLiteral("升级进行中…");
         return new LumaverilProgressDialog(o);
       }},
      {"json",
       [] {
         // Each inner pair starts with a string, so the library reads the outer list as an object,
         // and ordered_json keeps the keys in the order written.
         nlohmann::ordered_json data = {{"state", "CONFIRMED"}, {"speed", 0.15}, {"ok", true}};
         return new LumaverilJsonCodeView(data);
       }},
      {"toast", [] { return new LumaverilToastPill(QStringLiteral("已复制 3 条日志"), LumaverilTone::success, QColor(0x16A34A)); }},
  };
}

// Two themes, ten components and two sizes make 40 windows. The small size is tighter than most
// content wants, the large one roomier. A failed ASSERT ends the whole test, while a failed colour
// count lets the remaining combinations run.
TEST(DesignRender, EveryComponentPaintsAtSmallAndLargeSizes) {
  // Keeps animations off until the end of the test, so that no component is grabbed partway
  // through a transition.
  LumaverilMotionOverride still(false);
  for (const LumaverilBrightness b : {LumaverilBrightness::dark, LumaverilBrightness::light}) {
    for (const Maker& m : components()) {
      for (const QSize size : {QSize(60, 34), QSize(720, 420)}) {
        SCOPED_TRACE(std::string(m.name) + (b == LumaverilBrightness::dark ? " dark " : " light ") +
                     std::to_string(size.width()));
        QWidget window;
        // Leaves 80 pixels on each side of the component, which is placed at (80, 80): for 60 × 34
        // the window is 220 × 194.
        window.resize(size + QSize(160, 160));
        setLumaverilBrightnessOverride(&window, b);
        // Created before the component is given to the window, so it lies beneath it in the
        // stacking order.
        auto* backdrop = new Stripes(&window);
        backdrop->setGeometry(window.rect());
        QWidget* component = m.make();
        // From here the window owns the component and deletes it at the end of the round. This
        // comes before window.show(), which then shows the component too; a child added to a
        // visible window would need a show of its own.
        component->setParent(&window);
        // Qt holds a widget's geometry within its minimum and maximum size. Lifting both limits
        // lets the component take exactly the size under test, which the image size check below
        // relies on.
        component->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        component->setMinimumSize(0, 0);
        component->setGeometry(QRect(QPoint(80, 80), size));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        testing_support::spinFor(std::chrono::milliseconds(5));
        const QImage image = imageOf(component);
        // The image is measured in device pixels, so at a ratio of 2 the 60 × 34 component must
        // give 120 × 68.
        ASSERT_EQ(image.size(), size * image.devicePixelRatio());
        EXPECT_GT(distinctColours(image), 3);
      }
    }
  }
}

// The shorter side decides for shadow and rim: 2 × 50 casts no shadow although it is tall, while 3
// × 3 does; 50 × 6 has no rim, while 7 × 7 has one.
TEST(GlassSurface, EffectsLeftOutOnTinySurfaces) {
  EXPECT_FALSE(LumaverilGlassSurface::shadowDrawnFor(QSizeF(2, 50)));
  EXPECT_TRUE(LumaverilGlassSurface::shadowDrawnFor(QSizeF(3, 3)));
  EXPECT_FALSE(LumaverilGlassSurface::rimDrawnFor(QSizeF(50, 6)));
  EXPECT_TRUE(LumaverilGlassSurface::rimDrawnFor(QSizeF(7, 7)));
  struct Case {
    QSizeF size;
    double radius;
    std::optional<QLineF> glint;
  };
  // The glint is inset equally at both ends by an amount taken from the radius, at least 5 and at
  // most 0.22 of the width. Once that cap drops below 5 there is no glint: width 22 gives 4.84 and
  // none, width 23 gives 5.06 and a line from 5.06 to 23 − 5.06 = 17.94.
  const Case cases[] = {
      {{22, 40}, 16, std::nullopt},              // 0.22 x 22 < 5
      {{23, 40}, 16, QLineF(5.06, 1.1, 17.94, 1.1)},  // the inset is capped at 0.22 x 23
      {{100, 40}, 16, QLineF(9.75, 1.1, 90.25, 1.1)},  // inset 15 x 0.65
      {{100, 40}, 0, QLineF(5, 1.1, 95, 1.1)},   // inset clamped up to 5
      {{40, 40}, 100, std::nullopt},             // inset 8.8 -> 31.2 - 8.8 > 10 ... see below
      {{6, 40}, 16, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.width());
    const auto glint = LumaverilGlassSurface::specularGlint(c.size, c.radius);
    // Width 40 is checked by its own numbers here, and the continue passes over the comparison
    // with the table entry.
    if (c.size.width() == 40) {
      // 0.22 x 40 = 8.8 caps the inset; the line runs 8.8 .. 31.2 (22.4 long).
      ASSERT_TRUE(glint.has_value());
      EXPECT_NEAR(glint->x1(), 8.8, 1e-9);
      EXPECT_NEAR(glint->x2(), 31.2, 1e-9);
      continue;
    }
    // Once this holds, the result and the expectation are either both set or both empty, so
    // testing glint alone is enough before both are dereferenced.
    ASSERT_EQ(glint.has_value(), c.glint.has_value());
    if (glint) {
      EXPECT_NEAR(glint->x1(), c.glint->x1(), 1e-9);
      EXPECT_NEAR(glint->x2(), c.glint->x2(), 1e-9);
      EXPECT_DOUBLE_EQ(glint->y1(), 1.1);
    }
  }
}

TEST(GlassSurface, RadiusAndBorderDefaults) {
  LumaverilGlassSurface glass;
  setLumaverilBrightnessOverride(&glass, LumaverilBrightness::dark);
  EXPECT_DOUBLE_EQ(glass.effectiveRadius(), 16);
  // The tolerance leaves room for alpha kept in 8-bit steps: 0.92 × 255 = 234.6 becomes 235, which
  // reads back as 0.9216.
  EXPECT_NEAR(glass.effectiveBorderColor().alphaF(), 0.92, 0.002);
  setLumaverilBrightnessOverride(&glass, LumaverilBrightness::light);
  EXPECT_NEAR(glass.effectiveBorderColor().alphaF(), 0.96, 0.002);
  glass.setBorderColor(QColor::fromRgba(0x80FF0000));
  EXPECT_EQ(glass.effectiveBorderColor().rgba(), 0x80FF0000u);  // used unchanged
  glass.setTier(LumaverilSurfaceTier::cleanCard);
  // Clearing the explicit colour brings the default back, and for a clean card that is the theme's
  // border colour. The light set applies because the light override is still in place.
  glass.setBorderColor(std::nullopt);
  EXPECT_EQ(glass.effectiveBorderColor(), LumaverilThemeTokens::light().border);
}

// Follows the capture count through three stages: it settles after the first showing, stays put
// over repaints and rises by one after a move.
TEST(GlassSurface, BackdropIsCapturedOncePerChangeAndBlurred) {
  auto window = design_test::shownWindow(600, 400);
  setLumaverilBrightnessOverride(window.get(), LumaverilBrightness::dark);
  auto* backdrop = new Stripes(window.get());
  backdrop->setGeometry(window->rect());
  // The window is already visible, and Qt keeps children added to a visible parent hidden until
  // they are shown themselves. The same goes for the glass below.
  backdrop->show();
  LumaverilGlassSurfaceOptions o;
  o.blurSigma = 8;
  auto* glass = new LumaverilGlassSurface(nullptr, o, window.get());
  glass->setGeometry(100, 100, 300, 160);
  glass->show();
  ASSERT_TRUE(waitUntil([&] { return glass->backdropCaptureCount() >= 1; }));
  // Lets captures still pending from the first showing finish, so that the count taken next is a
  // steady baseline.
  testing_support::spinFor(std::chrono::milliseconds(20));
  const int captures = glass->backdropCaptureCount();
  ASSERT_FALSE(glass->blurredBackdrop().isNull());

  // Repaints reuse the capture.
  for (int i = 0; i < 3; ++i) glass->repaint();
  // A capture requested by a repaint could arrive later through the event loop; this gives it time
  // to show up in the count.
  testing_support::spinFor(std::chrono::milliseconds(20));
  EXPECT_EQ(glass->backdropCaptureCount(), captures);

  // The capture shows the stripes beneath, softened: between the stripe and canvas colours.
  const QImage blurred = glass->blurredBackdrop().convertToFormat(QImage::Format_ARGB32);
  // The points below are in logical pixels and must be multiplied by this ratio to address the
  // image.
  const double dpr = blurred.devicePixelRatio();
  int mixed = 0;
  // Walks along the middle row of the 300 × 160 glass, across seven and a half stripe periods.
  // Sharp stripes would give just the two source colours and hardly any mixed pixel; more than
  // half the row has to lie between them. The comparison needs an accent with more red than the
  // canvas, as in the dark set.
  for (int x = 0; x < 300; ++x) {
    const QColor c = blurred.pixelColor(static_cast<int>(x * dpr), static_cast<int>(80 * dpr));
    const QColor canvas = LumaverilThemeTokens::dark().canvas, accent = LumaverilThemeTokens::dark().accent;
    if (c.red() > canvas.red() + 10 && c.red() < accent.red() - 10) ++mixed;
  }
  EXPECT_GT(mixed, 150);

  // A move asks for exactly one new capture.
  glass->move(120, 100);
  ASSERT_TRUE(waitUntil([&] { return glass->backdropCaptureCount() == captures + 1; }));
  // Reaching the expected count is not enough: this leaves time for a surplus second capture,
  // which the next check would then catch.
  testing_support::spinFor(std::chrono::milliseconds(20));
  EXPECT_EQ(glass->backdropCaptureCount(), captures + 1);
}

TEST(GlassSurface, ShadowLiesOutsideTheShapeOnly) {
  auto window = design_test::shownWindow(400, 300);
  setLumaverilBrightnessOverride(window.get(), LumaverilBrightness::light);
  // A plain white ground makes the shadow measurable: outside the card, whatever is darker than
  // pure white was cast by it.
  window->setAutoFillBackground(true);
  QPalette pal = window->palette();
  pal.setColor(QPalette::Window, Qt::white);
  window->setPalette(pal);
  LumaverilGlassSurfaceOptions o;
  o.tier = LumaverilSurfaceTier::cleanCard;
  o.emphasised = true;
  auto* card = new LumaverilGlassSurface(nullptr, o, window.get());
  card->setGeometry(100, 80, 200, 120);
  card->show();
  testing_support::spinFor(std::chrono::milliseconds(10));
  const QImage image = imageOf(window.get());
  const double dpr = image.devicePixelRatio();
  auto at = [&](int x, int y) { return image.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr)); };
  // The card spans y = 80 to 200, so this point is 8 pixels below its lower edge, and the one at y
  // = 20 is 60 above its top.
  EXPECT_LT(at(200, 80 + 120 + 8).lightness(), 255);  // shadow below the card
  EXPECT_EQ(at(200, 20), QColor(Qt::white));           // far away: nothing
  // Inside: the card fill over white, no shadow darkening it.
  const QColor inside = at(200, 140);
  const QColor fill = LumaverilThemeTokens::light().card;
  // Expected value of the card's colour laid over white by its alpha: fill × a + 255 × (1 − a). A
  // shadow drawn beneath a translucent card would make the result darker than this.
  EXPECT_NEAR(inside.red(), fill.red() * fill.alphaF() + 255 * (1 - fill.alphaF()), 3);
}

// A page built again with the same cards (the connection page whenever discovery reports, a
// tab whenever it opens) casts the same shadows without blurring them anew; another theme
// computes its own.
TEST(GlassSurface, ACardBuiltAgainReusesItsShadow) {
  auto window = design_test::shownWindow(400, 300);
  setLumaverilBrightnessOverride(window.get(), LumaverilBrightness::light);
  LumaverilGlassSurfaceOptions o;
  o.tier = LumaverilSurfaceTier::cleanCard;
  const auto card = [&] {
    auto* surface = new LumaverilGlassSurface(nullptr, o, window.get());
    surface->setGeometry(90, 70, 213, 117);  // a size no other test uses
    surface->show();
    return surface;
  };
  // The counter is static and shared by the surfaces of the process, so the test counts from its
  // present value. That is also why the card's size has to be unusual: a shadow already rendered
  // for it elsewhere would keep the count from rising.
  const int before = LumaverilGlassSurface::shadowRenderCount();
  LumaverilGlassSurface* first = card();
  ASSERT_TRUE(waitUntil([&] { return LumaverilGlassSurface::shadowRenderCount() == before + 1; }));
  const QImage shown = imageOf(window.get());
  // Looks 8 pixels below the card to make sure the reference picture holds a shadow at all;
  // otherwise an equal picture later on would prove nothing about reuse.
  EXPECT_LT(shown.pixelColor(QPoint(196, 70 + 117 + 8) * shown.devicePixelRatio()).lightness(), 255);

  // Deleting the surface takes it out of the window at once, so the next card stands alone in the
  // same place. Matching the picture pixel for pixel shows that the shadow is drawn again, and the
  // unchanged count shows that it was not rendered again.
  delete first;
  card();
  ASSERT_TRUE(waitUntil([&] { return imageOf(window.get()) == shown; }));
  EXPECT_EQ(LumaverilGlassSurface::shadowRenderCount(), before + 1);

  setLumaverilBrightnessOverride(window.get(), LumaverilBrightness::dark);
  // One card is left in the window, so the change of theme adds exactly one render.
  ASSERT_TRUE(waitUntil([&] { return LumaverilGlassSurface::shadowRenderCount() == before + 2; }));
}

// The colours are asked of the widgets directly, so the host is never shown. Being children of it,
// they resolve their theme through its dark override.
TEST(InsetBoxAndPill, ToneColours) {
  QWidget host;
  setLumaverilBrightnessOverride(&host, LumaverilBrightness::dark);
  const LumaverilThemeTokens& t = LumaverilThemeTokens::dark();
  auto* neutral = new LumaverilInsetBox(nullptr, {}, &host);
  EXPECT_EQ(neutral->fillColor(), t.inset);
  EXPECT_NEAR(neutral->borderColor().alphaF(), 0.55, 0.002);
  LumaverilInsetBoxOptions warning;
  warning.tone = LumaverilTone::warning;
  auto* toned = new LumaverilInsetBox(nullptr, warning, &host);
  EXPECT_EQ(toned->fillColor(), lumaverilToneSoftColor(t, LumaverilTone::warning));
  // Tone and strength are checked apart: rgb() leaves the alpha out, so this line compares the hue
  // with the warning colour and the next one the opacity of 0.3.
  EXPECT_EQ(toned->borderColor().rgb(), t.warning.rgb());
  EXPECT_NEAR(toned->borderColor().alphaF(), 0.3, 0.002);

  LumaverilStatusPillOptions mono;
  mono.mono = true;
  auto* pill = new LumaverilStatusPill(QStringLiteral("1.2.0 → 1.3.0"), mono, &host);
  EXPECT_EQ(pill->labelColor(), t.textSecondary);
  EXPECT_NEAR(pill->borderColor().alphaF(), 0.6, 0.002);
  EXPECT_EQ(pill->labelFont(), lumaverilMonoStyle(QColor(), 12).font);
  LumaverilStatusPillOptions danger;
  danger.tone = LumaverilTone::danger;
  danger.dot = true;
  auto* dotted = new LumaverilStatusPill(QStringLiteral("故障"), danger, &host);
  EXPECT_EQ(dotted->labelColor(), t.danger);
  EXPECT_NEAR(dotted->borderColor().alphaF(), 0.28, 0.002);
  // Has the same text as the pill with the dot, so the text widths cancel out and the difference
  // is the dot plus its gap.
  LumaverilStatusPill plain(QStringLiteral("故障"), LumaverilStatusPillOptions{});
  EXPECT_EQ(dotted->sizeHint().width() - plain.sizeHint().width(), 12);  // dot 6 and gap 6
}

// Screenshots for a person to look at: the components in both themes.
TEST(DesignRender, Screenshots) {
  LumaverilMotionOverride still(false);
  for (const LumaverilBrightness b : {LumaverilBrightness::dark, LumaverilBrightness::light}) {
    QWidget window;
    window.resize(900, 600);
    setLumaverilBrightnessOverride(&window, b);
    auto* backdrop = new Stripes(&window);
    backdrop->setGeometry(window.rect());

    LumaverilGlassSurfaceOptions glassOptions;
    glassOptions.padding = QMargins(16, 14, 16, 14);
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->addWidget(new LumaverilLabel(QStringLiteral("运行日志 · 光学玻璃"), lumaverilFont(18, QFont::DemiBold),
                                         LumaverilLabel::primary()));
    auto* pills = new QHBoxLayout();
    // The neutral tone shows the monospaced version label without a dot, the other four the dotted
    // state label, so one row covers both kinds of pill.
    for (auto tone : {LumaverilTone::neutral, LumaverilTone::info, LumaverilTone::success, LumaverilTone::warning,
                      LumaverilTone::danger}) {
      LumaverilStatusPillOptions po;
      po.tone = tone;
      po.dot = tone != LumaverilTone::neutral;
      po.mono = tone == LumaverilTone::neutral;
      pills->addWidget(new LumaverilStatusPill(tone == LumaverilTone::neutral ? QStringLiteral("v1.2.0")
                                                                               : QStringLiteral("已连接"),
                                               po));
    }
    pills->addStretch();
    column->addLayout(pills);
    column->addWidget(new LumaverilInsetBox(new LumaverilLabel(QStringLiteral("建议先连接设备，再执行程序。"),
                                                               lumaverilFont(12.5), LumaverilLabel::secondary())));
    auto* glass = new LumaverilGlassSurface(content, glassOptions, &window);
    glass->setGeometry(30, 30, 400, 190);

    LumaverilDialogFrameOptions fo;
    fo.title = QStringLiteral("清空 GUI 日志？");
    fo.tone = LumaverilTone::danger;
    fo.showToneIcon = true;
    fo.dividers = true;
    fo.body = lumaverilDialogMessage(QStringLiteral("这会清除当前 GUI 的本地日志记录，已导出的文件不受影响。"));
    fo.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [] {}),
                  LumaverilDialogButton::outlined(QStringLiteral("导出"), [] {}),
                  LumaverilDialogButton::danger(QStringLiteral("清空"), [] {}),
                  LumaverilDialogButton::primary(QStringLiteral("升级进行中…"), nullptr)};
    fo.maxWidth = 420;
    auto* frame = new LumaverilDialogFrame(fo, &window);
    // No layout manages the window, so the height has to be asked for. It depends on the width
    // because the text wraps, and the 420 here agrees with the maxWidth set above.
    frame->setGeometry(460, 30, 420, frame->heightForWidth(420));

    auto* pill = new LumaverilToastPill(QStringLiteral("已复制 3 条日志"), LumaverilTone::success,
                                        lumaverilToneColor(lvTokens(&window), LumaverilTone::success), QStringLiteral("撤销"),
                                        [] {}, &window);
    pill->setGeometry(QRect(QPoint(40, 300), pill->sizeHint()));
    auto* card = new LumaverilToastPill(
        QStringLiteral("导出失败：无法写入目标文件夹，请检查磁盘空间和写入权限后重试。"), LumaverilTone::danger,
        lumaverilToneColor(lvTokens(&window), LumaverilTone::danger), {}, {}, &window);
    // The long message is meant to wrap: the hint supplies the width, and the height is then
    // computed for that width instead of being taken from the hint.
    card->setGeometry(QRect(QPoint(40, 380), QSize(card->sizeHint().width(), card->heightForWidth(card->sizeHint().width()))));

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Without this wait the picture could be taken before the glass has captured the stripes
    // beneath it.
    ASSERT_TRUE(waitUntil([&] { return glass->backdropCaptureCount() > 0; }));
    testing_support::spinFor(std::chrono::milliseconds(30));
    const QImage image = imageOf(&window);
    // Just a guard against an empty or nearly empty picture; the look itself is left to the person
    // who opens the file. Each theme has its own file name, so the second round does not overwrite
    // the first.
    EXPECT_GT(distinctColours(image), 16);
    const QString name = b == LumaverilBrightness::dark ? QStringLiteral("design_components_dark.png")
                                                         : QStringLiteral("design_components_light.png");
    EXPECT_TRUE(image.save(testing_support::artefactDir().filePath(name)));
  }
}

// The counterpart for the progress dialog, the JSON view and the error banner, again one picture
// per theme.
TEST(DesignRender, FeedbackScreenshots) {
  LumaverilMotionOverride still(false);
  for (const LumaverilBrightness b : {LumaverilBrightness::dark, LumaverilBrightness::light}) {
    QWidget window;
    window.resize(960, 520);
    setLumaverilBrightnessOverride(&window, b);
    auto* backdrop = new Stripes(&window);
    backdrop->setGeometry(window.rect());
    LumaverilProgressDialogOptions o;
    o.title = QStringLiteral("固件升级中");
    o.statusText = QStringLiteral("1.2.0 → 1.3.0");
    o.progress = 0.42;
    o.detail = QStringLiteral("正在写入固件分区 2/3");
    o.warningText = QStringLiteral("升级期间请勿断电或拔出网线，完成后控制器将自动重启。");
    o.busyLabel = QStringLiteral("升级进行中…");
    auto* progress = new LumaverilProgressDialog(o, &window);
    progress->setGeometry(20, 20, 440, progress->heightForWidth(440));
    // The values cover a string, a number, an array, a boolean and null, so the picture shows how
    // the view renders each kind.
    nlohmann::ordered_json data = {{"state", "CONFIRMED"}, {"speed_scale", 0.15}, {"joints", {1, 2, 3}},
                                   {"ok", true}, {"note", nullptr}};
    auto* json = new LumaverilJsonCodeView(data, 300, &window);
    json->setGeometry(490, 20, 440, json->sizeHint().height());
    auto* banner = new LumaverilInlineBanner(
        new LumaverilLabel(QStringLiteral("机械臂指令失败：目标超出工作空间"), lumaverilFont(13), LumaverilLabel::primary()),
        LumaverilTone::danger, QMargins(12, 0, 12, 8), &window);
    banner->setGeometry(480, 300, 460, banner->sizeHint().height());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    testing_support::spinFor(std::chrono::milliseconds(30));
    const QImage image = imageOf(&window);
    EXPECT_GT(distinctColours(image), 16);
    EXPECT_TRUE(image.save(testing_support::artefactDir().filePath(
        b == LumaverilBrightness::dark ? QStringLiteral("design_feedback_dark.png") : QStringLiteral("design_feedback_light.png"))));
  }
}

}  // namespace
