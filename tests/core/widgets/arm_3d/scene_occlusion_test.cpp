/*
 * Follows rectangles from panels to the 3D scene they cover. Obstacles report their visible part
 * in window coordinates to the scope's registry, which notifies the viewports, and each viewport
 * hears the overlaps in its own coordinates. The reports travel as posted events, so a test
 * changes the geometry, calls settle() and only then reads the result. The later tests place the
 * same parts in ArmControlWorkspace, which puts its panels over the scene when wide and below it
 * when narrow, and check the focus scope around scene content. The last one saves pictures of the
 * workspace in both themes.
 */
#include "core/widgets/arm_3d/scene_occlusion.h"

#include "core/widgets/arm_3d/arm_control_workspace.h"
#include "core/widgets/arm_3d/arm_scene_focus_scope.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace {

using testing_support::spinFor;
using testing_support::waitUntil;

// Lets the posted measurements and notifications run until nothing is left to do. Each step
// (a measurement, the registry's notification, the viewport's measurement, a glass surface's
// backdrop capture) is an event posted by the step before it: rounds of the event loop run the
// chain to its end however slow the machine is, where a fixed time could end it half way.
void settle() {
  for (int round = 0; round < 20; ++round) QCoreApplication::processEvents();
}

QWidget* block(QWidget* parent, QRect geometry) {
  auto* w = new QWidget(parent);
  w->setGeometry(geometry);
  return w;
}

// A window with a scope, and a viewport that records every list it hears.
struct Stage {
  // The window is declared first because the scope's initialiser takes it as parent; scope and
  // viewport are then its children and are deleted with it.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  SceneOcclusionScope* scope = new SceneOcclusionScope(window.get());
  SceneViewport* viewport = nullptr;
  std::vector<QList<QRectF>> heard;

  // The callback captures this, so a Stage has to stay where it was built. Tests that don't need
  // its viewport pass a tiny rectangle to keep it away from their panels.
  explicit Stage(QRect viewportGeometry = {100, 100, 400, 300}, QSize size = {800, 600}) {
    window->resize(size);
    viewport = new SceneViewport(new QWidget(), [this](const QList<QRectF>& list) { heard.push_back(list); },
                                 window.get());
    viewport->setGeometry(viewportGeometry);
  }
  SceneOcclusionRegistry& registry() { return *scope->registry(); }
  // An empty list means either that nothing was heard yet or that the last report was empty; tests
  // that must tell these apart look at the size of heard.
  QList<QRectF> last() const { return heard.empty() ? QList<QRectF>{} : heard.back(); }
};

TEST(SceneOcclusionTest, APanelInAScrollAreaReportsOnlyItsVisiblePart) {
  Stage stage;
  auto* scroll = new QScrollArea(stage.window.get());
  scroll->setGeometry(0, 0, 300, 200);
  // Without a frame or scroll bars the visible area is exactly 300 × 200 at the window's origin,
  // so a panel's window position is its content position minus the scroll value.
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget();
  content->resize(300, 1000);
  auto* panel = new SceneObstacle(new QLabel(QStringLiteral("面板")), content);
  panel->setGeometry(0, 100, 200, 100);
  scroll->setWidget(content);
  stage.window->show();
  settle();
  EXPECT_EQ(stage.registry().rectFor(panel), QRectF(0, 100, 200, 100));
  // Over the viewport from (100, 100): its corner (0, 0) to (100, 100).
  EXPECT_EQ(stage.last(), (QList<QRectF>{QRectF(0, 0, 100, 100)}));

  // The panel spans 100..200 in the content. Scrolled by 150 it lies at -50..50, of which 0..50 is
  // visible, and that ends above the viewport's top edge at 100.
  scroll->verticalScrollBar()->setValue(150);  // half scrolled out at the top
  settle();
  EXPECT_EQ(stage.registry().rectFor(panel), QRectF(0, 0, 200, 50));
  EXPECT_TRUE(stage.last().isEmpty());  // no longer reaches the viewport

  // At 400 the panel lies at -300..-200. An obstacle with no visible part loses its entry
  // altogether instead of keeping an empty rectangle, and scrolling back must register it again.
  scroll->verticalScrollBar()->setValue(400);  // completely out
  settle();
  EXPECT_EQ(stage.registry().entryCount(), 0);
  scroll->verticalScrollBar()->setValue(0);
  settle();
  EXPECT_EQ(stage.registry().rectFor(panel), QRectF(0, 100, 200, 100));
}

// Inner starts at (60, 60) in the window and reaches x = 460. Outer covers all of it but is its
// ancestor, so it must not count as an obstacle; the legend is its child and does count, at its
// own position.
TEST(SceneOcclusionTest, AnAncestorPanelIsNoObstacleButAPanelInsideTheViewportIs) {
  Stage stage({0, 0, 10, 10});
  auto* outer = new SceneObstacle(nullptr, stage.window.get());
  outer->setGeometry(50, 50, 500, 400);
  std::vector<QList<QRectF>> heard;
  auto* inner = new SceneViewport(nullptr, [&](const QList<QRectF>& list) { heard.push_back(list); }, outer);
  inner->setGeometry(10, 10, 400, 300);
  auto* legend = new SceneObstacle(nullptr, inner);
  legend->setGeometry(300, 250, 80, 40);
  // Touching only: its left edge is the inner viewport's right edge.
  auto* beside = new SceneObstacle(nullptr, stage.window.get());
  beside->setGeometry(460, 60, 50, 50);
  stage.window->show();
  settle();
  // All three panels are registered, so leaving out the ancestor and the touching neighbour is
  // decided for each viewport, not when panels report.
  EXPECT_EQ(stage.registry().entryCount(), 3);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard.back(), (QList<QRectF>{QRectF(300, 250, 80, 40)}));
}

TEST(SceneOcclusionTest, AHiddenPageDropsItsPanelsAndTheListShrinks) {
  Stage stage({0, 0, 800, 600});
  auto* dock = new SceneObstacle(nullptr, stage.window.get());  // the shell's, over every page
  dock->setGeometry(0, 560, 800, 40);
  auto* pages = new QStackedWidget(stage.window.get());
  pages->setGeometry(0, 0, 800, 600);
  pages->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* first = new QWidget();
  auto* second = new QWidget();
  pages->addWidget(first);
  pages->addWidget(second);
  auto* panel = new SceneObstacle(nullptr, first);
  panel->setGeometry(16, 16, 240, 300);
  stage.window->show();
  settle();
  EXPECT_EQ(stage.last(), (QList<QRectF>{QRectF(0, 560, 800, 40), QRectF(16, 16, 240, 300)}));

  // The count is taken before the switch so that the check below catches a second, redundant
  // report as well as a missing one.
  const std::size_t before = stage.heard.size();
  pages->setCurrentWidget(second);  // the first page stays alive, not shown
  settle();
  EXPECT_EQ(stage.registry().entryCount(), 1);
  ASSERT_EQ(stage.heard.size(), before + 1);
  EXPECT_EQ(stage.last(), (QList<QRectF>{QRectF(0, 560, 800, 40)}));
  pages->setCurrentWidget(first);
  settle();
  EXPECT_EQ(stage.last().size(), 2);
}

TEST(SceneOcclusionTest, EqualReportsNotifyOnceAndAStillLayoutSettles) {
  Stage stage;
  auto* panel = new SceneObstacle(nullptr, stage.window.get());
  panel->setGeometry(80, 80, 100, 100);
  stage.window->show();
  settle();
  // The spy is attached after the first settle(), so the notifications of the initial layout are
  // not counted.
  QSignalSpy notifications(&stage.registry(), &SceneOcclusionRegistry::changed);
  const std::size_t heard = stage.heard.size();
  settle();
  EXPECT_EQ(notifications.count(), 0);  // once still, nothing more arrives
  EXPECT_EQ(stage.heard.size(), heard);

  // The first argument identifies the entry, so this key adds a second one beside the panel's own.
  // Its rectangle ends at (4, 6), far from the viewport at (100, 100), which lets the registry
  // change while the viewport's list stays equal.
  QWidget key;
  stage.registry().update(&key, panel, QRectF(1, 2, 3, 4));
  stage.registry().update(&key, panel, QRectF(1, 2, 3, 4));
  stage.registry().update(panel, panel, stage.registry().rectFor(panel));  // unchanged
  settle();
  EXPECT_EQ(notifications.count(), 1);
  stage.registry().remove(&key);
  // Removing a key that is already gone is allowed and adds no notification.
  stage.registry().remove(&key);
  settle();
  EXPECT_EQ(notifications.count(), 2);
  EXPECT_EQ(stage.heard.size(), heard);  // the viewport's list never changed

  panel->move(120, 120);  // several moves before the frame: one measurement, one notification
  panel->move(130, 130);
  settle();
  EXPECT_EQ(notifications.count(), 3);
  // Window position (130, 130) minus the viewport's origin (100, 100) gives (30, 30).
  EXPECT_EQ(stage.last(), (QList<QRectF>{QRectF(30, 30, 100, 100)}));
}

// The first half has no SceneOcclusionScope above its widgets, so the viewport's callback must
// stay silent although a panel lies over it.
TEST(SceneOcclusionTest, WithoutAScopeNothingIsReportedAndAGlassSurfaceTracksItself) {
  QWidget bare;
  bare.resize(300, 300);
  int calls = 0;
  auto* viewport = new SceneViewport(nullptr, [&](const QList<QRectF>&) { ++calls; }, &bare);
  viewport->setGeometry(0, 0, 300, 300);
  (new SceneObstacle(nullptr, &bare))->setGeometry(10, 10, 50, 50);
  bare.show();
  settle();
  EXPECT_EQ(calls, 0);

  Stage stage;
  LumaverilGlassSurface::Options options;
  // This option makes the surface report its own rectangle, with no SceneObstacle wrapped around
  // it. It spans 450..550 by 350..450 and the viewport ends at (500, 400), so a 50 × 50 corner
  // remains, at (350, 250) inside the viewport.
  options.sceneObstacle = true;
  auto* glass = new LumaverilGlassSurface(nullptr, options, stage.window.get());
  glass->setGeometry(450, 350, 100, 100);
  stage.window->show();
  settle();
  EXPECT_EQ(stage.last(), (QList<QRectF>{QRectF(350, 250, 50, 50)}));
}

// The middle is the width less both panels and their outer margins: 1000 - (16 + 240) - (264 + 16)
// = 464. A middle of exactly 240 is still wide. In the narrow layout the available height is the
// height less both insets, and the scene takes 0.45 of it, so 800 - 100 = 700 gives 315. Below 300
// available everything scrolls and the scene is 240 high.
TEST(ArmControlWorkspaceTest, TheLayoutTable) {
  ArmControlWorkspace::Options o;
  o.leftPanelWidth = 240;
  o.rightPanelWidth = 264;
  o.margin = 16;
  o.topInset = 50;
  o.bottomInset = 50;
  struct Row {
    const char* name;
    QSizeF size;
    bool narrow;
    bool everythingScrolls;
    QMarginsF insets;
    double sceneHeight;
  };
  const Row rows[] = {
      {"W 1000: middle 464", {1000, 800}, false, false, {256, 50, 280, 50}, 800},
      {"W 776: middle exactly 240", {776, 800}, false, false, {256, 50, 280, 50}, 800},
      {"W 700: middle 164", {700, 800}, true, false, {12, 12, 12, 12}, 315},
      {"available 300", {700, 400}, true, false, {12, 12, 12, 12}, 135},
      {"available 299", {700, 399}, true, true, {12, 12, 12, 12}, 240},
      {"available 0, tall scene clamp", {700, 60}, true, true, {12, 12, 12, 12}, 240},
      {"available 800, short scene clamp", {700, 900}, true, false, {12, 12, 12, 12}, 360},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The last two arguments are the heights of the left and right panel content, which the
    // unstretched panels take over below.
    const auto layout = ArmControlWorkspace::compute(o, row.size, 200, 100);
    EXPECT_EQ(layout.narrow, row.narrow);
    EXPECT_EQ(layout.everythingScrolls, row.everythingScrolls);
    EXPECT_EQ(layout.sceneInsets, row.insets);
    EXPECT_DOUBLE_EQ(layout.scene.height(), row.sceneHeight);
  }
  const auto wide = ArmControlWorkspace::compute(o, {1000, 800}, 200, 100);
  EXPECT_EQ(wide.leftPanel, QRectF(16, 50, 240, 200));
  EXPECT_EQ(wide.rightPanel, QRectF(720, 50, 264, 100));
  o.stretchRightPanel = true;
  // Stretched, the right panel ignores its content height of 100 and fills the space between the
  // insets: 800 - 50 - 50 = 700.
  EXPECT_EQ(ArmControlWorkspace::compute(o, {1000, 800}, 200, 100).rightPanel, QRectF(720, 50, 264, 700));
  const auto panelsScroll = ArmControlWorkspace::compute(o, {700, 400}, 200, 100);
  EXPECT_EQ(panelsScroll.scene, QRectF(16, 50, 668, 135));
  // The panels start one margin under the scene, at 50 + 135 + 16 = 201, and end at the bottom
  // inset: 400 - 50 - 201 = 149.
  EXPECT_EQ(panelsScroll.scroll, QRectF(16, 201, 668, 149));
}

// A workspace with a recorded scene. The left panel is a glass surface that reports itself as an
// obstacle and the right one is a plain label, so the tests can tell a reporting panel from a
// silent one.
struct Workspace {
  QWidget* sceneWidget = nullptr;
  std::vector<QMarginsF> insets;
  LumaverilGlassSurface* left = nullptr;
  QWidget* right = nullptr;
  ArmControlWorkspace* workspace = nullptr;

  explicit Workspace(QWidget* parent) {
    ArmControlWorkspace::Options o;
    // The builder's margins and those of later sceneInsetsChanged signals go into one list, so its
    // first entry is what the scene was built with and its last is the current value.
    o.sceneBuilder = [this](const QMarginsF& first) {
      insets.push_back(first);
      sceneWidget = new QWidget();
      sceneWidget->setObjectName(QStringLiteral("scene"));
      return sceneWidget;
    };
    auto* leftContent = new QLabel(QStringLiteral("关节"));
    leftContent->setMinimumHeight(180);
    LumaverilGlassSurface::Options glass;
    glass.sceneObstacle = true;
    left = new LumaverilGlassSurface(leftContent, glass);
    right = new QLabel(QStringLiteral("状态"));
    right->setMinimumHeight(120);
    o.leftPanel = left;
    o.rightPanel = right;
    o.topInset = 20;
    o.bottomInset = 20;
    workspace = new ArmControlWorkspace(o, parent);
    QObject::connect(workspace, &ArmControlWorkspace::sceneInsetsChanged,
                     [this](const QMarginsF& m) { insets.push_back(m); });
  }
};

TEST(ArmControlWorkspaceTest, SwitchesToTheNarrowStackAndBackKeepingTheSceneAndPanels) {
  Stage stage({0, 0, 1, 1}, {1000, 700});
  Workspace w(stage.window.get());
  w.workspace->setGeometry(0, 0, 1000, 700);
  stage.window->show();
  settle();
  ASSERT_NE(w.sceneWidget, nullptr);
  EXPECT_FALSE(w.workspace->isNarrow());
  // Exactly one entry: the scene was built once, already with the wide insets, and no signal
  // repeated them. The widths come from the default options: 16 + 240 and 264 + 16.
  EXPECT_EQ(w.insets, (std::vector<QMarginsF>{{256, 20, 280, 20}}));
  EXPECT_EQ(w.left->geometry().topLeft(), QPoint(16, 20));
  EXPECT_EQ(w.right->geometry().topLeft(), QPoint(720, 20));
  EXPECT_EQ(w.sceneWidget->geometry(), QRect(0, 0, 1000, 700));

  // The scene's viewport hears the left panel (a glass obstacle) over it.
  auto* viewport = new SceneViewport(nullptr, {});
  auto* fill = new QVBoxLayout(w.sceneWidget);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(viewport);
  settle();
  // One obstacle, not two, because the right panel is a plain label that reports nothing.
  ASSERT_EQ(viewport->obstacles().size(), 1);
  EXPECT_EQ(viewport->obstacles().front().topLeft(), QPointF(16, 20));

  QWidget* const scene = w.sceneWidget;
  stage.window->resize(700, 700);
  w.workspace->setGeometry(0, 0, 700, 700);
  settle();
  EXPECT_TRUE(w.workspace->isNarrow());
  auto* scroll = w.workspace->findChild<QScrollArea*>(QStringLiteral("arm.workspace.narrow"));
  ASSERT_NE(scroll, nullptr);
  EXPECT_TRUE(scroll->isVisible());
  EXPECT_TRUE(scroll->widget()->isAncestorOf(w.left));
  EXPECT_TRUE(scroll->widget()->isAncestorOf(w.right));
  EXPECT_EQ(w.sceneWidget, scene);  // moved, never rebuilt
  // The width is 700 less two margins of 16; the height's base of 660 is 700 less the two insets
  // of 20.
  EXPECT_EQ(w.sceneWidget->geometry(), QRect(16, 20, 668, 297));  // 0.45 × 660
  EXPECT_EQ(w.left->width(), scroll->viewport()->width());  // the full width of the column
  EXPECT_EQ(w.insets.back(), QMarginsF(12, 12, 12, 12));
  EXPECT_TRUE(viewport->obstacles().isEmpty());  // the panels left the scene

  // Only 300 - 40 = 260 is available now, under the limit of 300, so the scene itself moves into
  // the scroll area's content at its height of 240.
  w.workspace->setGeometry(0, 0, 700, 300);  // everything scrolls
  settle();
  EXPECT_TRUE(scroll->widget()->isAncestorOf(w.sceneWidget));
  EXPECT_EQ(w.sceneWidget->height(), 240);

  w.workspace->setGeometry(0, 0, 1000, 700);
  stage.window->resize(1000, 700);
  settle();
  EXPECT_FALSE(w.workspace->isNarrow());
  EXPECT_FALSE(scroll->isVisible());
  // The scene was last inside the scroll area, which is now hidden; unless it is moved back to the
  // workspace it would be hidden too.
  EXPECT_EQ(w.sceneWidget->parentWidget(), w.workspace);
  EXPECT_EQ(w.sceneWidget->geometry(), QRect(0, 0, 1000, 700));
  EXPECT_EQ(w.left->geometry().topLeft(), QPoint(16, 20));
  EXPECT_EQ(w.left->width(), 240);
  EXPECT_EQ(w.insets.back(), QMarginsF(256, 20, 280, 20));
}

// A panel whose content changes lays the workspace out again without repainting the other panel,
// and the panels stay above the scene (also after a round trip through the narrow layout).
TEST(ArmControlWorkspaceTest, APanelsContentChangeRepaintsNotTheOtherPanel) {
  Stage stage({0, 0, 1, 1}, {1000, 700});
  Workspace w(stage.window.get());
  w.workspace->setGeometry(0, 0, 1000, 700);
  stage.window->show();
  settle();
  // Counting begins after the first settle(), so the initial paints are left out.
  int rightPaints = 0;
  struct Counter : QObject {
    int* paints;
    explicit Counter(int* p) : paints(p) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++*paints;
      // Returning false passes the event on, so the label still paints as usual while it is
      // counted.
      return false;
    }
  } paints(&rightPaints);
  w.right->installEventFilter(&paints);
  auto* text = w.left->findChild<QLabel*>();
  ASSERT_NE(text, nullptr);
  for (const char* value : {"关节 1", "关节 2", "关节 3"}) {
    text->setText(QString::fromUtf8(value));
    settle();
  }
  EXPECT_EQ(rightPaints, 0);

  w.workspace->setGeometry(0, 0, 700, 700);
  settle();
  ASSERT_TRUE(w.workspace->isNarrow());
  w.workspace->setGeometry(0, 0, 1000, 700);
  settle();
  // childAt() returns the topmost visible widget at a point. If moving the scene between parents
  // had left it above a panel, the scene would be hit at the panel's centre. The cast gives both
  // list elements one type.
  for (QWidget* panel : {static_cast<QWidget*>(w.left), w.right}) {
    QWidget* hit = w.workspace->childAt(panel->geometry().center());
    EXPECT_TRUE(hit == panel || panel->isAncestorOf(hit));
  }
}

TEST(ArmSceneFocusScopeTest, DescendantsTakeFocusOnlyWhileTheirPageIsCurrent) {
  QWidget window;
  window.resize(400, 300);
  auto* outside = new QLineEdit(&window);
  auto* field = new QLineEdit();
  auto* scope = new ArmSceneFocusScope(field, &window);
  scope->setGeometry(0, 100, 400, 100);
  window.show();
  window.activateWindow();
  // hasFocus() is true only in the active window, so without activation the focus checks below
  // would fail for an unrelated reason.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_EQ(scope->focusPolicy(), Qt::NoFocus);
  field->setFocus();
  EXPECT_TRUE(field->hasFocus());

  // Gives the focus a known place outside the scope first, so that the refused setFocus() below
  // has somewhere definite to return to.
  outside->setFocus();
  auto* barrier = new QWidget(&window);  // an open dialog over the page
  barrier->setObjectName(QStringLiteral("lumaveril.dialog.barrier"));
  barrier->setGeometry(0, 0, 400, 300);
  barrier->show();
  EXPECT_FALSE(scope->pageIsCurrent());
  field->setFocus();
  EXPECT_FALSE(field->hasFocus());
  EXPECT_TRUE(outside->hasFocus());  // back where it came from

  // Hiding the barrier is enough; it still exists as a child of the window, so its visibility
  // decides and not its presence.
  barrier->hide();
  EXPECT_TRUE(scope->pageIsCurrent());
  field->setFocus();
  EXPECT_TRUE(field->hasFocus());
}

}  // namespace

// The workspace wide and narrow in both themes over a plain stand-in for the scene, saved for
// review. Under xvfb-run (QT_QPA_PLATFORM=xcb) the real window is captured from the screen.
class SceneStandIn : public QWidget {
 public:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 128, 136), 2, Qt::DashLine));
    p.drawRect(rect().adjusted(4, 4, -5, -5));
    p.setBrush(QColor(150, 158, 166));
    p.setPen(Qt::NoPen);
    const QPointF c = rect().center();
    // The shape is at most 180 high and otherwise leaves 20 above and below: a scene 200 high gets
    // a shape of 160.
    const double h = std::min(180.0, height() - 40.0);
    p.drawRoundedRect(QRectF(c.x() - 24, c.y() - h / 2, 48, h), 20, 20);
    p.setPen(QColor(90, 96, 104));
    p.drawText(rect().adjusted(12, 8, -12, -8), Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("3D 场景（示意）"));
  }
};

QWidget* panelContent(const QString& title, int rows, QColor text) {
  auto* content = new QWidget();
  // The colour is set once on the container; its labels inherit the palette when the layout makes
  // them its children.
  QPalette palette = content->palette();
  palette.setColor(QPalette::WindowText, text);
  content->setPalette(palette);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 16, 16, 16);
  auto* heading = new QLabel(title);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  column->addWidget(heading);
  for (int i = 1; i <= rows; ++i) column->addWidget(new QLabel(QStringLiteral("关节 %1    0.00°").arg(i)));
  // Takes up the spare height of a stretched panel, so the rows stay together at the top.
  column->addStretch(1);
  return content;
}

TEST(ArmControlWorkspaceTest, ScreenshotsWideAndNarrowInBothThemes) {
  const bool live = QGuiApplication::platformName() == QLatin1String("xcb");
  for (const auto brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    // The theme mode is one object shared by the whole process, which is why light is set again
    // after the loops.
    LumaverilThemeMode::instance().setBrightness(brightness);
    const QColor text = brightness == LumaverilBrightness::dark ? QColor(226, 228, 225) : QColor(28, 30, 32);
    // One size for each layout: wide, narrow with only the panels scrolling (760 - 48 = 712
    // available), and narrow with everything scrolling (300 - 48 = 252).
    for (const QSize size : {QSize(1100, 700), QSize(640, 760), QSize(640, 300)}) {
      auto window = std::make_unique<LumaverilStudioBackdrop>();
      auto* scope = new SceneOcclusionScope(window.get());
      ArmControlWorkspace::Options o;
      o.sceneBuilder = [](const QMarginsF&) { return new SceneStandIn(); };
      LumaverilGlassSurface::Options glass;
      glass.sceneObstacle = true;
      o.leftPanel = new LumaverilGlassSurface(panelContent(QStringLiteral("关节控制"), 6, text), glass);
      o.rightPanel = new LumaverilGlassSurface(panelContent(QStringLiteral("状态"), 3, text), glass);
      o.stretchRightPanel = true;
      o.topInset = 24;
      o.bottomInset = 24;
      auto* workspace = new ArmControlWorkspace(o);
      window->setChild(workspace);
      window->resize(size);
      window->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
      // A screen capture shows what the window system has actually drawn, which needs real time;
      // settle() only runs events already posted.
      if (live) spinFor(std::chrono::milliseconds(300));
      settle();
      // 776 is the least wide width with the default options: 256 + 240 + 280.
      EXPECT_EQ(workspace->isNarrow(), size.width() < 776);
      const QPixmap shot = live ? window->screen()->grabWindow(window->winId()) : window->grab();
      // Theme, size and capture kind are all in the name, so no picture overwrites another, for
      // example arm_workspace_dark_640x300_live.png.
      const QString name = QStringLiteral("arm_workspace_%1_%2x%3%4.png")
                               .arg(brightness == LumaverilBrightness::dark ? QStringLiteral("dark") : QStringLiteral("light"))
                               .arg(size.width())
                               .arg(size.height())
                               .arg(live ? QStringLiteral("_live") : QString());
      EXPECT_TRUE(shot.save(testing_support::artefactDir().filePath(name)));
      // Once the panels are still, the exchange has settled: nothing more is reported.
      QSignalSpy notifications(scope->registry(), &SceneOcclusionRegistry::changed);
      // Waiting for real time also catches a report started by a timer, which settle() could miss.
      spinFor(std::chrono::milliseconds(100));
      EXPECT_EQ(notifications.count(), 0);
      EXPECT_EQ(scope->registry()->entryCount(), size.height() < 400 ? 0 : 2) << name.toStdString();  // at 300 the panels lie below the fold
    }
  }
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}
