// Glass surfaces and the JSON view inside ordinary layouts: what lies behind a surface, where
// its shadow is drawn, and the JSON view's colours and height after it is placed.

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/design_test_support.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/gpu/tessel_angle_texture_view.h"
#include "platform/testing/test_support.h"

#include <nlohmann/json.hpp>

#include <QPainter>
#include <QScreen>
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
  // Where the backdrop covers the shape, the glass's opaque body draws it.
  QWidget* body = bar->findChild<QWidget*>(QStringLiteral("lumaveril.glass.body"), Qt::FindDirectChildrenOnly);
  if (body != nullptr) body->installEventFilter(&counter);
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
    EXPECT_GT(counter.paints[bar] + counter.paints[body], 0) << c.where;  // the glass beneath the spot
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

// A live picture (as the 3D view is): opaque, drawn anew at every step.
class LivePicture : public QWidget {
 public:
  explicit LivePicture(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }
  void step() {
    ++frame_;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    for (int x = 0; x < width(); x += 20) {
      p.fillRect(QRect(x, 0, 20, height()), QColor::fromHsv((x + frame_ * 37) % 360, 120, 200));
    }
  }

 private:
  int frame_ = 0;
};

// Laid over a live picture, once its backdrop covers its shape, the inside of glass or of a clean
// card is opaque to Qt: a new picture beneath repaints none of the content on it, the surface
// looks as when it drew itself, and the window shows what a fresh rendering shows. Plain
// surfaces stay translucent.
TEST(GlassSurface, ItsInsideIsOpaqueOnceItsBackdropCoversItAndANewPictureBeneathRepaintsNoContent) {
  struct Row {
    const char* what;
    LumaverilSurfaceTier tier;
    bool overLivePicture;
    QRect geometry;
    bool opaque;
  } rows[] = {
      {"glass over a live picture", LumaverilSurfaceTier::opticalGlass, true, QRect(120, 90, 300, 200), true},
      // The blur takes in the transparent outside of the window here.
      {"glass at the window's edge", LumaverilSurfaceTier::opticalGlass, true, QRect(2, 2, 260, 150), true},
      {"card over a live picture", LumaverilSurfaceTier::cleanCard, true, QRect(120, 90, 300, 200), true},
      {"plain glass", LumaverilSurfaceTier::opticalGlass, false, QRect(120, 90, 300, 200), false},
      {"plain card", LumaverilSurfaceTier::cleanCard, false, QRect(120, 90, 300, 200), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto window = design_test::shownWindow(560, 400);
    auto* live = new LivePicture(window.get());
    live->setGeometry(window->rect());
    LumaverilGlassSurface::Options options;
    options.tier = row.tier;
    options.overLivePicture = row.overLivePicture;
    auto* surface = new LumaverilGlassSurface(nullptr, options, window.get());
    surface->setGeometry(row.geometry);
    auto* content = new PaintedPage(QColor(200, 40, 40), surface);
    content->setGeometry(60, 50, 80, 30);
    live->show();
    surface->show();
    content->show();
    if (row.tier == LumaverilSurfaceTier::opticalGlass || row.overLivePicture) {
      ASSERT_TRUE(waitUntil([&] { return surface->backdropCaptureCount() > 0; }));
    }
    QCoreApplication::processEvents();
    const QRegion opaque = surface->opaqueRegion();
    EXPECT_EQ(!opaque.isEmpty(), row.opaque);
    if (row.opaque) {
      EXPECT_TRUE(opaque.contains(surface->rect().center()));
      EXPECT_TRUE(opaque.contains(QPoint(surface->width() / 2, 0))) << "the straight sides are opaque to their edge";
      EXPECT_FALSE(opaque.contains(QPoint(0, 0))) << "the rounded corners are not";
      EXPECT_FALSE(opaque.contains(QPoint(surface->width() - 2, surface->height() - 2)));
    }

    struct PaintCounter : QObject {
      std::map<QObject*, int> paints;
      bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints[watched];
        return false;
      }
    } counter;
    live->installEventFilter(&counter);
    content->installEventFilter(&counter);
    for (int i = 0; i < 5; ++i) {
      const int before = counter.paints[live];
      live->step();
      ASSERT_TRUE(waitUntil([&] { return counter.paints[live] > before; }));
    }
    EXPECT_EQ(counter.paints[content] == 0, row.opaque) << counter.paints[content] << " repaints of the content";

    // What the window shows is what it renders, and the surface looks as when it drew itself.
    const QImage shown = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage rendered = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shown, rendered) << "a part of the window was left unpainted";
    if (QWidget* body = surface->findChild<QWidget*>(QStringLiteral("lumaveril.glass.body"))) {
      body->hide();
      EXPECT_EQ(window->grab().toImage().convertToFormat(QImage::Format_RGB32), rendered);
      body->show();
    }
  }
}

// The JSON view takes the colours of the set in force where it is placed, also when that set
// is forced or changed after it was built, and keeps all of its lines in a squeezing layout.
// Glass over a 3D view takes its backdrop again when the view shows its first picture, and when
// it shows one of a new size: a backdrop taken before holds the empty (black) view, or the
// picture of its old size.
TEST(GlassSurface, AViewBeneathThatShowsItsFirstPictureOrOneOfANewSizeIsTakenAgain) {
  auto window = design_test::shownWindow(400, 300);
  auto* view = new platform::TesselAngleTextureView(window.get());
  view->setGeometry(window->rect());
  LumaverilGlassSurface* surface = glassIn(window.get(), QRect(40, 40, 200, 120));
  view->show();
  surface->show();
  ASSERT_TRUE(waitUntil([&] { return surface->backdropCaptureCount() > 0 && !surface->blurredBackdrop().isNull(); }));
  const auto centre = [&] {
    const QImage& backdrop = surface->blurredBackdrop();
    return backdrop.pixelColor(backdrop.width() / 2, backdrop.height() / 2);
  };
  EXPECT_TRUE(widget_test::near(centre(), Qt::black, 4)) << centre().name().toStdString();

  const auto picture = [](QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
  };
  int captures = surface->backdropCaptureCount();
  view->showFrame(picture(view->size(), QColor(230, 232, 228)));
  ASSERT_TRUE(waitUntil([&] { return surface->backdropCaptureCount() > captures; })) << "the first picture";
  EXPECT_TRUE(widget_test::near(centre(), QColor(230, 232, 228), 4)) << centre().name().toStdString();

  captures = surface->backdropCaptureCount();
  view->showFrame(picture(view->size() / 2, QColor(40, 120, 200)));
  ASSERT_TRUE(waitUntil([&] { return surface->backdropCaptureCount() > captures; })) << "a picture of a new size";
  EXPECT_TRUE(widget_test::near(centre(), QColor(40, 120, 200), 4)) << centre().name().toStdString();
}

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
