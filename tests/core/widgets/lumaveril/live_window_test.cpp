// The design system in real windows: the gallery program shows its pages and a mock page on a
// virtual X server (its own xvfb-run child, platform xcb), captures the screen, and this test
// compares sampled pixels with the token colours in both themes. The screenshots stay in the
// test output folder ("live-window", one per gtest shard).

#include "core/theme/lumaveril_theme_builder.h"
#include "core/theme/lumaveril_theme_tokens.h"
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"
#include "core/widgets/widget_test_support.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace {

using Json = nlohmann::json;

// One captured scene. Images that shots.json does not list for it stay null, and pixel() then
// answers with its marker colour.
struct Shot {
  std::string name;
  LumaverilBrightness brightness = LumaverilBrightness::light;
  QImage image;
  QImage bare;   // the same scene with its sampled glass surfaces hidden
  QImage under;  // the scene before the dialog or popup opened
  // Named rectangles in the pixel coordinates of the screenshot.
  std::map<std::string, QRect> marks;

  // An unknown key gives an empty rectangle instead of a failure, so a test whose checks could
  // pass on one has to assert that it is not empty.
  QRect mark(const std::string& key) const {
    const auto it = marks.find(key);
    return it == marks.end() ? QRect() : it->second;
  }
};

// Runs the gallery program once for the whole suite.
class LiveWindowTest : public ::testing::Test {
 protected:
  // Leaves its outcome in the static strings below instead of reporting it here; SetUp turns them
  // into a skip or a failure for each test.
  static void SetUpTestSuite() {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty()) {
      skipReason() = "xvfb-run is not installed (scripts/setup.sh installs the xvfb package)";
      return;
    }
    const QString root = qEnvironmentVariable("PALOMET_TEST_OUTPUT", QDir::temp().filePath(QStringLiteral("palomet-test")));
    // Each gtest shard that holds some of these tests runs the gallery itself: one folder per
    // shard, or one run wipes the screenshots the other is reading.
    QString folder = QStringLiteral("live-window");
    const QString shardIndex = qEnvironmentVariable("GTEST_SHARD_INDEX");
    // Without sharding the variable is empty and the folder is "live-window"; shard 2 writes to
    // "live-window-shard2".
    if (!shardIndex.isEmpty()) folder += QStringLiteral("-shard") + shardIndex;
    QDir dir(QDir(root).filePath(folder));
    // Images of an earlier run must not be loaded as if this run had made them, so the folder is
    // emptied and then created again.
    dir.removeRecursively();
    dir.mkpath(QStringLiteral("."));
    outputDir() = dir.path();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));  // a real window, not offscreen
    child.setProcessEnvironment(env);
    // With both channels merged, the failure text below also carries what the gallery wrote to
    // standard error.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The -a option lets xvfb-run pick a free display number, so shards running side by side do
    // not fight over one server.
    child.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1600x4200x24"),
                          QStringLiteral(LUMAVERIL_GALLERY_BIN), QStringLiteral("--live-shots"), dir.path()});
    // The bound only catches a gallery that hangs: a sanitized build beside busy loops takes
    // minutes for what takes seconds on a quiet machine.
    if (!child.waitForFinished(300000)) {
      child.kill();
      // Waits for the killed process to end, so that the QProcess is not destroyed while its child
      // still runs.
      child.waitForFinished();
      failure() = "the gallery did not finish under xvfb-run";
      return;
    }
    // The exit code means something only after a normal exit, so a crash is recognised by the
    // status.
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
      failure() = "the gallery failed under xvfb-run: " + child.readAll().toStdString();
      return;
    }
    QFile file(dir.filePath(QStringLiteral("shots.json")));
    if (!file.open(QIODevice::ReadOnly)) {
      failure() = "no shots.json";
      return;
    }
    const Json doc = Json::parse(file.readAll().toStdString());
    platformName() = doc.value("platform", "");
    // Gives a null image when the shot has no such key. The others are converted to one format,
    // whatever the file was stored in.
    auto load = [&dir](const Json& shot, const char* key) {
      return shot.contains(key) ? QImage(dir.filePath(QString::fromStdString(shot[key].get<std::string>())))
                                      .convertToFormat(QImage::Format_ARGB32)
                                : QImage();
    };
    for (const Json& s : doc["shots"]) {
      Shot shot;
      shot.name = s["name"].get<std::string>();
      // Any theme other than "dark" is taken as light.
      shot.brightness = s["theme"] == "dark" ? LumaverilBrightness::dark : LumaverilBrightness::light;
      shot.image = load(s, "file");
      shot.bare = load(s, "bare");
      shot.under = load(s, "under");
      for (auto it = s["marks"].begin(); it != s["marks"].end(); ++it) {
        const Json& r = it.value();
        // The four numbers are x, y, width and height. QRect counts its last pixel as inside: x 10
        // and width 30 give right() 39, which is why the tests add 1 to step outside a surface.
        shot.marks[it.key()] = QRect(r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>());
      }
      // The key is read before the assignment moves the shot, so the name is still there. A
      // repeated name would replace the earlier shot.
      shots()[shot.name] = std::move(shot);
    }
  }

  void SetUp() override {
    // The skip has to come first: without xvfb-run the platform name was never filled in, and the
    // check below would report a failure instead.
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    ASSERT_TRUE(failure().empty()) << failure();
    ASSERT_EQ(platformName(), "xcb") << "the screenshots must come from a real X window";
  }

  // An unknown name fails the test but still returns a reference to a lasting empty shot, so the
  // caller can go on without a null check.
  static const Shot& shot(const std::string& name) {
    const auto it = shots().find(name);
    if (it == shots().end()) {
      static const Shot none;
      ADD_FAILURE() << "no shot " << name << " (see " << outputDir().toStdString() << ")";
      return none;
    }
    EXPECT_FALSE(it->second.image.isNull()) << name;
    return it->second;
  }

  // gtest makes a new fixture object for each test, so what the one gallery run produced is held
  // in function statics, built on first use.
  static std::string& skipReason() {
    static std::string reason;
    return reason;
  }
  static std::string& failure() {
    static std::string text;
    return text;
  }
  static std::string& platformName() {
    static std::string name;
    return name;
  }
  static QString& outputDir() {
    static QString dir;
    return dir;
  }
  static std::map<std::string, Shot>& shots() {
    static std::map<std::string, Shot> all;
    return all;
  }
};

// A point outside the image, or a null image, gives transparent magenta instead of an invalid
// read. distance() ignores alpha, so it is compared as plain magenta.
QColor pixel(const QImage& image, QPoint p) {
  return image.valid(p) ? image.pixelColor(p) : QColor(255, 0, 255, 0);
}

std::string text(const QColor& c) { return c.name(QColor::HexArgb).toStdString(); }

// The largest difference in one channel, not a sum: (10, 20, 30) against (12, 15, 30) gives 5. The
// tolerances in the tests are therefore levels per channel.
int distance(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The weights add up to 1, so the result stays on the 0 to 255 scale of the channels.
double luma(const QColor& c) { return 0.299 * c.red() + 0.587 * c.green() + 0.114 * c.blue(); }

// Reports without stopping the test, so one run shows every sample of a scene that is off.
void expectNear(const QColor& actual, const QColor& expected, int tolerance, const std::string& what) {
  EXPECT_LE(distance(actual, expected), tolerance)
      << what << ": got " << text(actual) << ", expected " << text(expected);
}

const char* themeName(LumaverilBrightness b) { return b == LumaverilBrightness::dark ? "dark" : "light"; }

// The glass gradient at `p` of `surface`, over what the screen shows there without the surface.
QColor glassOver(const Shot& s, const QRect& surface, QPoint p, const QColor& top, const QColor& bottom) {
  // Takes the centre of the pixel row: in a surface 100 pixels high the first row lies at 0.005
  // and the last at 0.995, never quite at either end colour.
  const double fraction = (p.y() - surface.top() + 0.5) / surface.height();
  // The gradient is mixed first and then laid over the bare capture, because the glass is
  // translucent and its colour on screen depends on what lies behind it.
  return lumaverilComposite(lumaverilLerpColor(top, bottom, fraction), pixel(s.bare, p));
}

TEST_F(LiveWindowTest, GlassShowsItsFillOverThePageBehindInsidePlainContainers) {
  for (const char* theme : {"dark", "light"}) {
    const Shot& s = shot(std::string("mock-") + theme);
    const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(s.brightness);
    SCOPED_TRACE(theme);
    const QRect glass = s.mark("mock.glass");
    const QPoint inGlass(glass.left() + glass.width() * 35 / 100, glass.center().y());
    expectNear(pixel(s.image, inGlass), glassOver(s, glass, inGlass, t.glassTop, t.glassBottom), 6, "glass fill");
    const QRect banner = s.mark("mock.banner.surface");
    const QPoint inBanner(banner.right() - 40, banner.center().y());
    expectNear(pixel(s.image, inBanner), glassOver(s, banner, inBanner, t.glassStrongTop, t.glassStrongBottom), 6,
               "banner fill");
  }
  // The gallery's pages force their brightness on a light application.
  const Shot& g = shot("gallery");
  // This single capture holds pages of both themes, so the tokens follow the loop and the mark
  // prefix, not the brightness of the shot.
  for (const LumaverilBrightness b : {LumaverilBrightness::dark, LumaverilBrightness::light}) {
    const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(b);
    const std::string prefix = std::string(themeName(b)) + "/";
    SCOPED_TRACE(prefix);
    const QRect glass = g.mark(prefix + "gallery.surface.glass");
    const QPoint p(glass.right() - 20, glass.center().y());
    expectNear(pixel(g.image, p), glassOver(g, glass, p, t.glassTop, t.glassBottom), 6, "gallery glass fill");
  }
}

// Darkening by a shadow along a line leaving `edge` in direction `step`: screen without the
// surface minus screen with it.
std::vector<double> shadowProfile(const Shot& s, QPoint edge, QPoint step, int length) {
  std::vector<double> d;
  // Both ends are included, so a length of 85 gives 86 samples and the index is the distance from
  // the edge in pixels.
  for (int k = 0; k <= length; ++k) {
    const QPoint p = edge + step * k;
    // Bare minus shown: positive where the surface's shadow darkens the page, near zero where it
    // does not reach.
    d.push_back(luma(pixel(s.bare, p)) - luma(pixel(s.image, p)));
  }
  return d;
}

// Needs at least three samples, as index 2 is the reference for the shadow's strength and the
// first two are left out of the checks.
void expectFadingShadow(const std::vector<double>& d, double atEdge, const std::string& what) {
  EXPECT_GE(d[2], atEdge) << what << ": no shadow next to the surface";
  for (size_t k = 2; k + 1 < d.size(); ++k) {
    // The allowed step grows with the shadow: a strength of 10 permits 5 between neighbours, while
    // a strength of 4 still permits 3. A shadow cut off at a container's edge would show as a
    // larger jump.
    EXPECT_LE(std::abs(d[k + 1] - d[k]), std::max(3.0, d[2] * 0.5)) << what << ": hard step at " << k << " pixels";
  }
  // The last sample lies as far out as the profile goes; a remainder there means the shadow is
  // wider than expected or was never drawn to its end.
  EXPECT_LE(std::abs(d.back()), 1.5) << what << ": the shadow has not faded out";
}

TEST_F(LiveWindowTest, ShadowFadesOutFullyAtALayoutEdge) {
  for (const char* theme : {"dark", "light"}) {
    const Shot& s = shot(std::string("mock-") + theme);
    SCOPED_TRACE(theme);
    const QRect flush = s.mark("mock.flush");
    // With equal rectangles the container leaves no margin, so the shadow measured below has to be
    // drawn outside it.
    ASSERT_EQ(flush, s.mark("mock.flush.box")) << "the surface must fill its container";
    // A dark page has less brightness to lose, so the same check needs a lower threshold there.
    const double atEdge = s.brightness == LumaverilBrightness::dark ? 2.5 : 6;
    expectFadingShadow(shadowProfile(s, QPoint(flush.center().x(), flush.bottom() + 1), QPoint(0, 1), 85), atEdge,
                       "below");
    // The shadow may be weaker at the side than below: half the threshold, 3 in light and 1.25 in
    // dark.
    expectFadingShadow(shadowProfile(s, QPoint(flush.right() + 1, flush.center().y()), QPoint(1, 0), 85), atEdge / 2,
                       "beside");
  }
}

TEST_F(LiveWindowTest, StandardWidgetsTakeTheTokenColours) {
  for (const char* theme : {"dark", "light"}) {
    const Shot& s = shot(std::string("mock-") + theme);
    const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(s.brightness);
    const LumaverilSliderTheme slider = LumaverilSliderTheme::forTokens(t);
    const LumaverilScrollBarTheme bar = LumaverilScrollBarTheme::forTokens(t);
    SCOPED_TRACE(theme);
    const QColor panel = t.modal;  // the widgets sit on a solid modal panel
    // The inset colour is laid over the panel first, since the screen shows the blend and not the
    // token itself.
    const QColor field = lumaverilComposite(t.inset, panel);

    const QRect input = s.mark("mock.input");
    expectNear(pixel(s.image, QPoint(input.right() - 16, input.center().y())), field, 5, "input fill");
    // The row at top() is the border line itself, so this sample reads the border and not the
    // fill.
    expectNear(pixel(s.image, QPoint(input.center().x(), input.top())), t.border, 12, "input border");
    const QRect focused = s.mark("mock.input.focused");
    expectNear(pixel(s.image, QPoint(focused.center().x(), focused.top())), t.accent, 20, "focused input border");
    const QRect combo = s.mark("mock.combo");
    expectNear(pixel(s.image, QPoint(combo.center().x() + 100, combo.center().y())), field, 5, "combo box fill");
    const QRect divider = s.mark("mock.divider");
    // Picks the middle row, the upper one when the height is even: height 1 gives offset 0, height
    // 3 or 4 gives offset 1.
    expectNear(pixel(s.image, QPoint(divider.center().x(), divider.top() + (divider.height() - 1) / 2)), t.border, 4,
               "divider");
    const QRect button = s.mark("mock.button.default");
    expectNear(pixel(s.image, QPoint(button.left() + 6, button.center().y())), t.actionFill, 6, "default button");

    const QRect thumb = s.mark("mock.scroll.thumb");
    const QRect track = s.mark("mock.scroll.bar");
    // An empty rectangle would put the samples at a meaningless point, so the test stops here.
    ASSERT_FALSE(thumb.isEmpty());
    expectNear(pixel(s.image, thumb.center()), lumaverilComposite(bar.thumb, panel), 5, "scroll bar thumb");
    // Near the lower end of the bar, where the thumb must not reach, the plain panel has to show:
    // the track adds no visible colour.
    expectNear(pixel(s.image, QPoint(track.center().x(), track.bottom() - 2)), panel, 3, "scroll bar track");

    // Of the slider marks only the top left corner is used, as the point to sample.
    expectNear(pixel(s.image, s.mark("mock.slider.active").topLeft()), slider.activeTrack, 6, "slider active track");
    expectNear(pixel(s.image, s.mark("mock.slider.inactive").topLeft()), slider.inactiveTrack, 6,
               "slider inactive track");
    // The disabled active track is blended with the panel before comparing, unlike the other
    // slider colours here.
    expectNear(pixel(s.image, s.mark("mock.slider.disabled.active").topLeft()),
               lumaverilComposite(slider.disabledActiveTrack, panel), 6, "disabled slider active track");
    expectNear(pixel(s.image, s.mark("mock.slider.disabled.inactive").topLeft()), slider.disabledInactiveTrack, 6,
               "disabled slider inactive track");
  }
}

// The glyph pixel closest to `colour` inside `rect`.
int closestTo(const QImage& image, const QRect& rect, const QColor& colour) {
  // 255 is the largest distance two colours can have, so an empty rectangle returns it unchanged.
  int best = 255;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    // Antialiasing mixes most glyph pixels with the background, so only the best match says which
    // colour the text was drawn in.
    for (int x = rect.left(); x <= rect.right(); ++x) best = std::min(best, distance(pixel(image, QPoint(x, y)), colour));
  }
  return best;
}

TEST_F(LiveWindowTest, JsonStringsTakeTheColoursOfTheThemeInForce) {
  const QColor darkString = lumaverilJsonStringColor(LumaverilThemeTokens::dark());
  const QColor lightString = lumaverilJsonStringColor(LumaverilThemeTokens::light());
  struct Case {
    std::string shot;
    std::string mark;
    bool dark;
  };
  const Case cases[] = {{"mock-dark", "mock.json.string", true},
                        {"mock-light", "mock.json.string", false},
                        // A dark page over a light application: the view was built before it was placed.
                        {"gallery", "dark/gallery.json.string", true},
                        {"gallery", "light/gallery.json.string", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot + " " + c.mark);
    const Shot& s = shot(c.shot);
    const QRect rect = s.mark(c.mark);
    // Without this an empty rectangle would give 255 and the check against the other theme's
    // colour would pass with no pixel read.
    ASSERT_FALSE(rect.isEmpty());
    const QColor wanted = c.dark ? darkString : lightString;
    const QColor other = c.dark ? lightString : darkString;
    EXPECT_LE(closestTo(s.image, rect, wanted), 24) << "no glyph in " << text(wanted);
    // The first check alone could pass for a view that mixes both sets; this one requires that no
    // pixel comes near the other theme's string colour.
    EXPECT_GT(closestTo(s.image, rect, other), 40) << "glyphs in the other set's " << text(other);
  }
}

TEST_F(LiveWindowTest, DialogHasItsBarrierSolidFillAndShadow) {
  for (const char* theme : {"dark", "light"}) {
    const Shot& s = shot(std::string("mock-") + theme + "-dialog");
    const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(s.brightness);
    SCOPED_TRACE(theme);
    // The values are ARGB: alpha 0x85 is 133 of 255, about 52 percent black in dark, and 0x3D is
    // 61, about 24 percent, in light. A channel of 200 under the dark barrier comes out near 96.
    const QColor barrier = QColor::fromRgba(t.isDark() ? 0x85000000 : 0x3D141517);
    // The point must lie outside the dialog and its shadow, because only the barrier is expected
    // over the earlier page there.
    const QPoint far(60, 700);
    expectNear(pixel(s.image, far), lumaverilComposite(barrier, pixel(s.under, far)), 3, "barrier");
    const QRect dialog = s.mark("dialog");
    ASSERT_FALSE(dialog.isEmpty());
    expectNear(pixel(s.image, QPoint(dialog.left() + 10, dialog.center().y())), t.modal, 3, "dialog fill");
    // Below the dialog its shadow darkens the barrier, fading out.
    const QPoint below(dialog.center().x(), dialog.bottom() + 3);
    // What the pixel would be with the barrier but no shadow, so the barrier's own darkening is
    // not counted as shadow.
    const double barrierOnly = luma(lumaverilComposite(barrier, pixel(s.under, below)));
    EXPECT_GE(barrierOnly - luma(pixel(s.image, below)), t.isDark() ? 1.5 : 5) << "no shadow under the dialog";
    const QPoint gone(dialog.center().x(), dialog.bottom() + 80);
    // At 80 pixels below the dialog only the barrier may be left, within 2 levels of brightness.
    EXPECT_NEAR(luma(pixel(s.image, gone)), luma(lumaverilComposite(barrier, pixel(s.under, gone))), 2);
  }
}

TEST_F(LiveWindowTest, PopupsTooltipsAndMenusTakeTheirThemeColours) {
  for (const char* theme : {"dark", "light"}) {
    const std::string base = std::string("mock-") + theme;
    const LumaverilThemeTokens& t =
        LumaverilThemeTokens::forBrightness(std::string(theme) == "dark" ? LumaverilBrightness::dark
                                                                          : LumaverilBrightness::light);
    SCOPED_TRACE(theme);
    const LumaverilTooltipTheme tip = LumaverilTooltipTheme::forTokens(t);
    const LumaverilPopupMenuTheme menu = LumaverilPopupMenuTheme::forTokens(t);
    // The menu background is blended with the canvas to get the solid colour expected on screen;
    // the combo box popup below is held to the same one.
    const QColor menuFill = lumaverilComposite(menu.background, t.canvas);

    const Shot& tipShot = shot(base + "-tooltip");
    const QRect tooltip = tipShot.mark("tooltip");
    ASSERT_FALSE(tooltip.isEmpty());
    // Halfway down the left side, a few pixels in, the rounded corners do not reach the sample.
    expectNear(pixel(tipShot.image, QPoint(tooltip.left() + 3, tooltip.center().y())), tip.background, 3, "tooltip");
    // Its corners are cut round: the page shows there.
    expectNear(pixel(tipShot.image, tooltip.topLeft()), pixel(tipShot.under, tooltip.topLeft()), 8, "tooltip corner");

    const Shot& menuShot = shot(base + "-menu");
    const QRect m = menuShot.mark("menu");
    ASSERT_FALSE(m.isEmpty());
    expectNear(pixel(menuShot.image, QPoint(m.left() + 2, m.center().y())), menuFill, 3, "menu panel");
    expectNear(pixel(menuShot.image, QPoint(m.center().x(), m.top())), menu.border, 12, "menu border");
    // The corner of the menu's rectangle has to match the capture taken before it opened, which
    // fails if the window paints a square background behind its rounded panel.
    expectNear(pixel(menuShot.image, m.topLeft()), pixel(menuShot.under, m.topLeft()), 8, "menu corner");

    const Shot& comboShot = shot(base + "-combo");
    const QRect popup = comboShot.mark("popup");
    ASSERT_FALSE(popup.isEmpty());
    // Sampled near the lower left of the popup, 14 pixels above its last row, to read the panel
    // fill and not its border.
    expectNear(pixel(comboShot.image, QPoint(popup.left() + 3, popup.bottom() - 14)), menuFill, 3, "combo popup");
  }
}

}  // namespace
