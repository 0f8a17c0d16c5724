// Glass surfaces and the JSON view inside ordinary layouts: what lies behind a surface, where
// its shadow is drawn, and the JSON view's colours and height after it is placed.

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/design_test_support.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/testing/test_support.h"

#include <nlohmann/json.hpp>

#include <QPainter>
#include <QScrollArea>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>

using testing_support::waitUntil;

namespace {

// A page that paints itself one colour.
class PaintedPage : public QWidget {
 public:
  explicit PaintedPage(QColor colour, QWidget* parent = nullptr) : QWidget(parent), colour_(colour) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

 private:
  QColor colour_;
};

QWidget* plainIn(QWidget* parent, const QRect& geometry) {
  auto* w = new QWidget(parent);
  w->setGeometry(geometry);
  return w;
}

LumaverilGlassSurface* glassIn(QWidget* parent, const QRect& geometry) {
  auto* surface = new LumaverilGlassSurface(nullptr, {}, parent);
  surface->setGeometry(geometry);
  return surface;
}

// What lies behind glass is the page's painting, not the window colour of the plain
// containers in between (they paint nothing on screen).
TEST(GlassSurface, BackdropIsThePagesPaintingThroughPlainContainers) {
  auto window = design_test::shownWindow(400, 300);
  auto* page = new PaintedPage(QColor(20, 40, 200), window.get());
  page->setGeometry(window->rect());
  QWidget* container = plainIn(page, QRect(40, 40, 300, 200));
  QPalette grey = container->palette();
  grey.setColor(QPalette::Window, QColor(200, 200, 200));
  container->setPalette(grey);
  LumaverilGlassSurface* surface = glassIn(container, QRect(20, 20, 200, 120));
  page->show();
  container->show();
  surface->show();
  ASSERT_TRUE(waitUntil([&] { return surface->backdropCaptureCount() > 0 && !surface->blurredBackdrop().isNull(); }));
  const QImage& backdrop = surface->blurredBackdrop();
  const QColor centre = backdrop.pixelColor(backdrop.width() / 2, backdrop.height() / 2);
  EXPECT_TRUE(widget_test::near(centre, QColor(20, 40, 200), 4)) << centre.name().toStdString();
}

// A shadow is drawn by the nearest ancestor it fits in, climbing only through containers that
// paint nothing; it stops at a widget that paints and at a scroll view's viewport.
TEST(GlassSurface, ShadowHostIsTheNearestAncestorWithRoomThroughPlainContainers) {
  auto window = design_test::shownWindow(800, 600);
  auto* page = new PaintedPage(Qt::white, window.get());
  page->setGeometry(window->rect());
  QWidget* outer = plainIn(page, QRect(0, 0, 800, 600));
  QWidget* tight = plainIn(outer, QRect(200, 200, 300, 100));  // the surface fills it exactly
  LumaverilGlassSurface* flush = glassIn(tight, tight->rect());
  auto* painted = new PaintedPage(Qt::gray, outer);
  painted->setGeometry(20, 20, 160, 100);
  LumaverilGlassSurface* onPainted = glassIn(painted, QRect(0, 0, 160, 100));
  auto* scroll = new QScrollArea(outer);
  scroll->setGeometry(520, 20, 260, 300);
  auto* inner = new QWidget();
  inner->resize(240, 600);
  scroll->setWidget(inner);
  inner->setAutoFillBackground(false);  // as pages do, so that only the viewport stops the shadow
  LumaverilGlassSurface* scrolled = glassIn(inner, QRect(0, 0, 240, 80));
  page->show();
  outer->show();
  tight->show();
  painted->show();
  scroll->show();
  for (QWidget* w : std::initializer_list<QWidget*>{flush, onPainted, scrolled}) w->show();

  EXPECT_EQ(flush->shadowHost(), outer);  // not the container it fills
  EXPECT_EQ(onPainted->shadowHost(), painted);
  EXPECT_EQ(scrolled->shadowHost(), scroll->viewport());
  // Moving the tight container moves the shadow along.
  QWidget* shadow = outer->findChild<QWidget*>(QStringLiteral("lumaveril.glass.shadow"), Qt::FindDirectChildrenOnly);
  ASSERT_NE(shadow, nullptr);
  const QPoint before = shadow->pos();
  tight->move(tight->pos() + QPoint(10, 5));
  EXPECT_EQ(shadow->pos(), before + QPoint(10, 5));
}

// The shadow and the rim draw along the surface's edges only: a repaint over the surface's
// inside (a status dot's halo step in a bar) reaches neither widget, a repaint at an edge
// reaches both, and the surface looks exactly as when both took every repaint.
TEST(GlassSurface, ARepaintOverTheInsideReachesNeitherTheShadowNorTheRim) {
  auto window = design_test::shownWindow(600, 320);
  auto* page = new PaintedPage(QColor(210, 214, 222), window.get());
  page->setGeometry(window->rect());
  LumaverilGlassSurface* bar = glassIn(page, QRect(100, 100, 380, 52));
  auto* spot = new QWidget(bar);
  spot->setGeometry(160, 20, 11, 11);
  page->show();
  bar->show();
  spot->show();
  ASSERT_TRUE(waitUntil([&] { return bar->backdropCaptureCount() > 0 && !bar->blurredBackdrop().isNull(); }));
  QWidget* shadow = page->findChild<QWidget*>(QStringLiteral("lumaveril.glass.shadow"), Qt::FindDirectChildrenOnly);
  QWidget* rim = bar->findChild<QWidget*>(QStringLiteral("lumaveril.glass.rim"), Qt::FindDirectChildrenOnly);
  ASSERT_NE(shadow, nullptr);
  ASSERT_NE(rim, nullptr);

  struct PaintCounter : QObject {
    std::map<QObject*, int> paints;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints[watched];
      return false;
    }
  } counter;
  for (QWidget* w : {static_cast<QWidget*>(page), static_cast<QWidget*>(bar), shadow, rim, spot}) {
    w->installEventFilter(&counter);
  }
  const struct {
    const char* where;
    QPoint at;
    bool edge;
  } spots[] = {
      {"inside", QPoint(160, 20), false},
      {"inside, near the right end", QPoint(300, 30), false},
      {"on the top edge", QPoint(160, 0), true},
      {"in the left corner", QPoint(4, 20), true},
  };
  for (const auto& c : spots) {
    spot->move(c.at);
    QCoreApplication::processEvents();
    counter.paints.clear();
    spot->update();
    ASSERT_TRUE(waitUntil([&] { return counter.paints[spot] > 0; })) << c.where;
    EXPECT_GT(counter.paints[bar], 0) << c.where;  // the glass beneath the spot
    EXPECT_EQ(counter.paints[shadow] > 0, c.edge) << c.where;
    EXPECT_EQ(counter.paints[rim] > 0, c.edge) << c.where;
  }

  for (const auto brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    ASSERT_TRUE(waitUntil([&] { return !bar->blurredBackdrop().isNull(); }));
    QCoreApplication::processEvents();
    const QImage cut = window->grab().toImage();
    const QRegion shadowMask = shadow->mask();
    const QRegion rimMask = rim->mask();
    EXPECT_FALSE(shadowMask.isEmpty());
    EXPECT_FALSE(rimMask.isEmpty());
    shadow->clearMask();
    rim->clearMask();
    EXPECT_EQ(window->grab().toImage(), cut);
    shadow->setMask(shadowMask);
    rim->setMask(rimMask);
  }
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

// The JSON view takes the colours of the set in force where it is placed, also when that set
// is forced or changed after it was built, and keeps all of its lines in a squeezing layout.
TEST(JsonCodeView, ColoursFollowTheSetInForceAndHeightKeepsEveryLine) {
  nlohmann::ordered_json data = {{"serial", "RDK-00A1"}, {"joint_count", 6}, {"calibrated", true}};
  auto* view = new LumaverilJsonCodeView(data);
  auto stringColour = [view] {
    const qsizetype at = view->text().indexOf(QStringLiteral("\"RDK-00A1\""));
    QTextCursor cursor(view->editor()->document());
    cursor.setPosition(static_cast<int>(at) + 2);
    return cursor.charFormat().foreground().color();
  };
  auto window = design_test::shownWindow(500, 120);  // too low for the view
  auto* layout = new QVBoxLayout(window.get());
  layout->addWidget(view);
  layout->addWidget(new QWidget(), 1);
  for (const LumaverilBrightness b : {LumaverilBrightness::dark, LumaverilBrightness::light, LumaverilBrightness::dark}) {
    setLumaverilBrightnessOverride(window.get(), b);
    const LumaverilThemeTokens& t = LumaverilThemeTokens::forBrightness(b);
    EXPECT_EQ(view->colouredWith(), &t);
    EXPECT_EQ(stringColour(), lumaverilJsonStringColor(t));
  }
  setLumaverilBrightnessOverride(window.get(), std::nullopt);
  EXPECT_EQ(view->colouredWith(), &lvTokens());
  layout->activate();
  EXPECT_GE(view->height(), view->contentHeight() + 20);
  EXPECT_EQ(view->contentHeight(), static_cast<int>(std::ceil(5 * 1.55 * 12)));
}

}  // namespace
