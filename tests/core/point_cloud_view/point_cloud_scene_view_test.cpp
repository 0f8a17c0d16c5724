// The point-cloud view on llvmpipe: what it shows without a scene, which clouds a new input
// loads again, a new input during a reload, a missing file, framing, sizes, a hidden tab,
// disposal during the host's initialisation, and an idle view.

#include "tests/core/point_cloud_view/point_cloud_view_fixture.h"

#include "core/utils/ply_point_cloud_loader.h"
#include "core/widgets/arm_3d/scene_occlusion.h"
#include "platform/async/detach.h"
#include "platform/async/shared_result.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/rasteriser_memory.h"
#include "platform/scene/scene_renderer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QTabWidget>
#include <QTimer>
#include <QTest>

#include <algorithm>

namespace core::testing {
namespace {

using testing_support::spinFor;
using testing_support::waitUntil;

TEST_F(PointCloudViewTest, WithoutASceneThePlaceholderShowsAndNoHostIsMade) {
  struct Case {
    const char* name;
    std::optional<QString> scene;
    std::optional<QString> cluster;
  };
  const Case cases[] = {
      {"no scene path", std::nullopt, std::nullopt},
      {"empty scene path", QString(), std::nullopt},
      {"blanks only", QStringLiteral("  \t "), std::nullopt},
      {"a cluster alone", QStringLiteral(" "), QStringLiteral("cluster.ply")},
  };
  for (const Case& c : cases) {
    PointCloudSceneViewParams p = params();
    p.scenePath = c.scene;
    if (c.cluster) p.clusterPath = path(*c.cluster);
    makeView({480, 320}, p);
    ASSERT_TRUE(waitUntil([&] { return view->placeholderText() == PointCloudSceneView::kNoSceneMessage; })) << c.name;
    spinFor(std::chrono::milliseconds(60));
    EXPECT_EQ(state()._viewer, nullptr) << c.name;
    EXPECT_FALSE(view->placeholderIsError()) << c.name;
    view.reset();
  }
}

// The legend's header is a button named by its text from the start: before any scene (when it
// holds no entries yet) the UI snapshot names it by that text, never by an empty one.
TEST_F(PointCloudViewTest, TheLegendHeaderIsNamedBeforeAnyScene) {
  PointCloudSceneViewParams p = params();
  p.scenePath = std::nullopt;
  makeView({480, 320}, p);
  ASSERT_TRUE(waitUntil([&] { return view->placeholderText() == PointCloudSceneView::kNoSceneMessage; }));
  auto* header = view->findChild<QAbstractButton*>(PointCloudSceneView::kLegendHeaderKey);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->text(), QStringLiteral("图例  0 项"));
}

TEST_F(PointCloudViewTest, ANewVersionReloadsEveryCloudAndANewClusterOnlyTheClusterEachReframing) {
  PointCloudSceneViewParams p = params();
  p.clusterPath = path("cluster.ply");
  p.alignedModelPath = path("model.ply");
  makeView({480, 320}, p);
  ASSERT_TRUE(ready());
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().loadedCloudPaths,
            (std::vector<QString>{path("scene.ply"), path("cluster.ply"), path("model.ply")}));
  EXPECT_EQ(state().cameraFramings, 1);
  EXPECT_EQ(view->placeholderText(), QString());

  // The camera looks at the content's box (the scene's table, the block and the model) from
  // where the clouds' points fill the view's 480 × 320.
  const PointCloudBounds bounds = *state()._effectiveBounds();
  EXPECT_NEAR(bounds.maxDimension, 0.4, 1e-4);  // the table's width along y (display z)
  const std::vector<platform::scene::Vector3> framing = state()._framingPoints();
  EXPECT_GT(framing.size(), 3000u) << "samples of the three clouds";
  const PointCloudCameraPlacement placement =
      pointCloudCameraPlacementForPoints(framing, bounds.center, 50, 480.0 / 320);
  const auto& eye = viewer()->camera()->position;
  EXPECT_NEAR(eye.x, placement.eye.x, 1e-5);
  EXPECT_NEAR(eye.y, placement.eye.y, 1e-5);
  EXPECT_NEAR(eye.z, placement.eye.z, 1e-5);
  EXPECT_NEAR(viewer()->camera()->near, placement.near, 1e-6);
  EXPECT_NEAR(viewer()->camera()->far, placement.far, 1e-4);

  // Styles as loaded: file colours on the scene, the cluster's own amber, render orders.
  EXPECT_TRUE(points(PointCloudSource::scene)->material->vertexColors);
  EXPECT_FALSE(points(PointCloudSource::cluster)->material->vertexColors);
  EXPECT_EQ(points(PointCloudSource::scene)->renderOrder, 1);
  EXPECT_EQ(points(PointCloudSource::cluster)->renderOrder, 3);
  EXPECT_EQ(points(PointCloudSource::alignedModel)->renderOrder, 2);

  // A new version key: all three again, each a new object.
  // (held, so that a new cloud cannot take an old one's address)
  const auto sceneBefore = state().cloud(PointCloudSource::scene).points;
  const auto clusterBefore = state().cloud(PointCloudSource::cluster).points;
  const auto modelBefore = state().cloud(PointCloudSource::alignedModel).points;
  p.versionKey = QStringLiteral("v2");
  view->setParams(p);
  ASSERT_TRUE(waitUntil([&] { return state().loadedCloudPaths.size() == 6; }));
  ASSERT_TRUE(idle());
  EXPECT_NE(points(PointCloudSource::scene), sceneBefore.get());
  EXPECT_NE(points(PointCloudSource::cluster), clusterBefore.get());
  EXPECT_NE(points(PointCloudSource::alignedModel), modelBefore.get());
  EXPECT_EQ(sceneBefore->parent(), nullptr) << "the old scene cloud left the scene";
  for (const auto& slot : state()._clouds) EXPECT_EQ(slot.source->versionKey, QStringLiteral("v2"));
  EXPECT_EQ(state().cameraFramings, 2);

  // Only the cluster path changes: the scene and the model stay, the camera is framed again.
  const auto scene = state().cloud(PointCloudSource::scene).points;
  const auto model = state().cloud(PointCloudSource::alignedModel).points;
  p.clusterPath = QStringLiteral("  ") + path("cluster2.ply") + QStringLiteral(" ");
  view->setParams(p);
  ASSERT_TRUE(waitUntil([&] { return state().cameraFramings == 3; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().loadedCloudPaths.size(), 7u);
  EXPECT_EQ(state().loadedCloudPaths.back(), path("cluster2.ply"));
  EXPECT_EQ(points(PointCloudSource::scene), scene.get());
  EXPECT_EQ(points(PointCloudSource::alignedModel), model.get());
  EXPECT_EQ(state().cloud(PointCloudSource::cluster).source->path, path("cluster2.ply"));

  // Dropping the cluster takes it out of the scene and the legend.
  p.clusterPath.reset();
  view->setParams(p);
  ASSERT_TRUE(waitUntil([&] { return points(PointCloudSource::cluster) == nullptr; }));
  const std::vector<QString> labels = legendLabels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), QStringLiteral("选中聚类")), 0);
}

TEST_F(PointCloudViewTest, ANewInputDuringAReloadKeepsWhatItsSlotStillWantsAndLoadsTheRestAfterIt) {
  makeView({480, 320}, params(path("scene2.ply")));
  ASSERT_TRUE(ready());
  ASSERT_TRUE(idle());
  state().loadedCloudPaths.clear();
  // `next` starts a reload in the sync after the next frame; `then` comes right after that sync,
  // while the reload waits on the worker for its first file.
  auto during = [&](const PointCloudSceneViewParams& next, const PointCloudSceneViewParams& then) {
    view->setParams(next);
    state().build();
    ASSERT_TRUE(state()._sceneSyncScheduled);
    bool changed = false;
    platform::scene::FrameScheduler::instance().addPostFrameCallback([&] {
      EXPECT_TRUE(state()._reloadInFlight);
      view->setParams(then);
      changed = true;
    });
    ASSERT_TRUE(waitUntil([&] { return changed; }));
    ASSERT_TRUE(idle());
  };

  // Same scene, another cluster: the scene in flight is kept, the first cluster never loads.
  PointCloudSceneViewParams first = params();
  first.clusterPath = path("cluster.ply");
  PointCloudSceneViewParams second = first;
  second.clusterPath = path("cluster2.ply");
  during(first, second);
  EXPECT_EQ(state().loadedCloudPaths, (std::vector<QString>{path("scene.ply"), path("cluster2.ply")}));
  EXPECT_EQ(state().cloud(PointCloudSource::scene).source->path, path("scene.ply"));
  EXPECT_EQ(state().cloud(PointCloudSource::cluster).source->path, path("cluster2.ply"));
  EXPECT_EQ(points(PointCloudSource::scene)->parent(), viewer()->scene().get());

  // A new version, and while its scene loads another scene: the loading one is dropped unshown
  // and the other comes with the cluster.
  state().loadedCloudPaths.clear();
  PointCloudSceneViewParams third = second;
  third.versionKey = QStringLiteral("v2");
  PointCloudSceneViewParams fourth = third;
  fourth.scenePath = path("scene2.ply");
  during(third, fourth);
  EXPECT_EQ(state().loadedCloudPaths,
            (std::vector<QString>{path("scene.ply"), path("scene2.ply"), path("cluster2.ply")}));
  EXPECT_EQ(state().cloud(PointCloudSource::scene).source->path, path("scene2.ply"));
  int clouds = 0;
  for (const auto& child : viewer()->scene()->children()) clouds += child->kind() == platform::scene::NodeKind::points;
  EXPECT_EQ(clouds, 2) << "scene2 and its cluster, no stale cloud";
  EXPECT_FALSE(view->placeholderIsError());
}

TEST_F(PointCloudViewTest, AMissingClusterFileShowsItsErrorUntilTheInputsChange) {
  PointCloudSceneViewParams p = params();
  p.clusterPath = path("missing.ply");
  makeView({480, 320}, p);
  ASSERT_TRUE(waitUntil([&] { return view->placeholderIsError() && !view->placeholderText().isEmpty(); },
                        std::chrono::seconds(20)));
  const QString text = view->placeholderText();
  EXPECT_TRUE(text.startsWith(QStringLiteral("点云加载失败: "))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("点云文件不存在"))) << text.toStdString();
  EXPECT_TRUE(text.contains(path("missing.ply"))) << text.toStdString();
  EXPECT_NE(points(PointCloudSource::scene), nullptr) << "the scene loaded before the cluster failed";
  ASSERT_TRUE(waitUntil([&] { return !state()._renderingActive && !viewer()->ticker()->isActive(); }));
  const std::uint64_t renders = state().renderCount;

  // The same inputs again (a rebuild of the caller) keep the error; nothing renders.
  view->setParams(p);
  spinFor(std::chrono::milliseconds(150));
  EXPECT_EQ(view->placeholderText(), text);
  EXPECT_EQ(state().renderCount, renders);

  // Other inputs clear it and the scene shows again.
  p.clusterPath = path("cluster.ply");
  view->setParams(p);
  ASSERT_TRUE(waitUntil([&] { return view->placeholderText().isEmpty() && points(PointCloudSource::cluster); },
                        std::chrono::seconds(20)));
  EXPECT_FALSE(view->placeholderIsError()) << "the error's mark went with its text";
  ASSERT_TRUE(idle());
  EXPECT_GT(state().renderCount, renders);
}

// On a renderer that shades on the processor a frame draws at most kSoftwareCloudPoints of a
// cloud: a larger one is loaded as a subset of that many, framed by all of its points, and its values
// leave the process's memory once GL has them.
TEST_F(PointCloudViewTest, OnASoftwareRasteriserALargeCloudIsDrawnAsASubsetFramedByAllOfIt) {
  ASSERT_TRUE(writeCloudPly(path("large.ply"), blockPoints(1'000'000, 0.3f, 0.0f, 0.4f, 0.3f, 0.02f, 90, 90, 90, 7)));
  makeView({480, 320}, params(path("large.ply")));
  ASSERT_TRUE(ready());
  ASSERT_TRUE(idle());
  ASSERT_TRUE(viewer()->renderer()->softwareRasteriser()) << "these tests run on llvmpipe";
  // The memory that a frame of a whole subset draws in was readied at the set-up, off the loop.
  EXPECT_TRUE(waitUntil([] {
    return platform::scene::readiedRasteriserMemory() >=
           std::size_t(PointCloudSceneViewState::kSoftwareCloudPoints) * platform::scene::kRasteriserBytesPerPoint;
  }));
  const platform::scene::MeshGeometry& geometry = *points(PointCloudSource::scene)->geometry;
  // A quarter of the points: the limit exactly.
  EXPECT_EQ(geometry.drawCount(), 250'000);
  EXPECT_LE(geometry.drawCount(), PointCloudSceneViewState::kSoftwareCloudPoints);
  EXPECT_EQ(state().drawnScenePoints, 250'000u);
  const PlyPointCloudLoader::Decoded whole = PlyPointCloudLoader::readAndParse(path("large.ply"));
  EXPECT_EQ(*geometry.boundingBox, whole.box);
  EXPECT_EQ(*geometry.boundingSphere, whole.sphere);
  EXPECT_EQ(state()._cloudBounds()->box, whole.box);
  for (const auto& [name, attribute] : geometry.attributes()) {
    EXPECT_TRUE(attribute->array->disposed()) << name.toStdString() << " is still held after its upload";
  }
  // The cloud is on the picture.
  const QImage picture = frame();
  int lit = 0;
  for (int y = 0; y < picture.height(); y += 2) {
    for (int x = 0; x < picture.width(); x += 2) lit += picture.pixelColor(x, y).red() > 60 ? 1 : 0;
  }
  EXPECT_GT(lit, 2000);
}

TEST_F(PointCloudViewTest, TheSetUpBuildsTheProgramsOfEveryCloudStyleSoThatNoCloudsFrameBuildsOne) {
  // The scene's file is not there yet: the host sets up and the load fails.
  makeView({480, 320}, params(path("later.ply")));
  ASSERT_TRUE(ready());
  ASSERT_TRUE(waitUntil([&] { return state()._loadFailure.has_value(); }));
  const platform::scene::SceneRenderer& renderer = *viewer()->renderer();
  const int built = renderer.info().programs;
  EXPECT_GT(built, 0);
  ASSERT_TRUE(writeCloudPly(path("plain.ply"), blockPoints(3'000, 0.3f, 0.0f, 0.4f, 0.3f, 0.02f, 0, 0, 0, 8), false));
  // Scenes with and without colours, each with a cluster and an aligned model.
  for (const char* scene : {"scene.ply", "plain.ply"}) {
    PointCloudSceneViewParams p = params(path(scene));
    p.versionKey = QString::fromLatin1(scene);
    p.clusterPath = path("cluster.ply");
    p.alignedModelPath = path("model.ply");
    view->setParams(p);
    ASSERT_TRUE(waitUntil([&] {
      return std::all_of(state()._clouds.begin(), state()._clouds.end(),
                         [&](const auto& slot) { return slot.source && slot.source->versionKey == p.versionKey; }) &&
             state().drawnScenePoints > 0 && isIdle();
    })) << scene;
    EXPECT_EQ(view->placeholderText(), QString()) << scene;
    EXPECT_EQ(renderer.info().programs, built) << scene << ": its clouds' frame built a program";
  }
}

TEST_F(PointCloudViewTest, SmallViewsLayOutAt64PixelsAndSubPixelResizesAreIgnored) {
  makeView({40, 30}, params());
  ASSERT_TRUE(ready());
  ASSERT_TRUE(idle());
  ASSERT_TRUE(state()._lastRendererSize.has_value());
  EXPECT_EQ(*state()._lastRendererSize, QSizeF(64, 64));
  EXPECT_EQ(viewer()->renderer()->width(), 64);
  EXPECT_EQ(viewer()->renderer()->height(), 64);

  const std::int64_t generation = state()._sceneRender->requestedGeneration();
  state()._scheduleRendererResize(QSizeF(64.6, 64.9));
  EXPECT_FALSE(state()._rendererResizeScheduled);
  spinFor(std::chrono::milliseconds(60));
  EXPECT_EQ(state()._sceneRender->requestedGeneration(), generation);

  view->resize(300, 200);
  ASSERT_TRUE(waitUntil([&] { return state()._lastRendererSize == QSizeF(300, 200); }));
  EXPECT_EQ(viewer()->renderer()->width(), 300);
  EXPECT_FLOAT_EQ(viewer()->camera()->aspect, 1.5f);
  ASSERT_TRUE(idle());
  EXPECT_EQ(frame().size(), QSize(300, 200));
}

TEST_F(PointCloudViewTest, AHiddenTabStopsRenderingAndComingBackDraws) {
  QTabWidget tabs;
  tabs.resize(520, 380);
  view = std::make_unique<PointCloudSceneView>(params());
  tabs.addTab(view.get(), QStringLiteral("点云"));
  // The view goes with the fixture, not with the tabs.
  struct Detach {
    std::unique_ptr<PointCloudSceneView>& view;
    ~Detach() {
      if (view) view->setParent(nullptr);
    }
  } detach{view};
  tabs.addTab(new QWidget, QStringLiteral("其他"));
  tabs.show();
  ASSERT_TRUE(ready());
  ASSERT_TRUE(idle());
  const std::uint64_t renders = state().renderCount;

  tabs.setCurrentIndex(1);
  ASSERT_TRUE(waitUntil([&] { return !state()._tickerEnabled && !state()._renderingActive; }));
  // A change while hidden asks for a frame but draws none.
  PointCloudSceneViewParams p = view->params();
  p.fitMatrix = blockFitMatrix();
  view->setParams(p);
  ASSERT_TRUE(waitUntil([&] { return state()._overlayGroups.size() == 1; }));
  spinFor(std::chrono::milliseconds(150));
  EXPECT_FALSE(viewer()->ticker()->isActive());
  EXPECT_EQ(state().renderCount, renders);
  EXPECT_TRUE(state()._sceneRender->needsRender());

  tabs.setCurrentIndex(0);
  ASSERT_TRUE(waitUntil([&] { return state().renderCount > renders; }));
  ASSERT_TRUE(idle());
}

TEST_F(PointCloudViewTest, TheContentIsKeptClearOfThePanelsOverTheView) {
  // In the shell the panels report to the occlusion scope; the view hears them as obstacles.
  QWidget page;
  new SceneOcclusionScope(&page);
  page.resize(360, 240);
  view = std::make_unique<PointCloudSceneView>(params(), &page);
  view->setGeometry(0, 0, 360, 240);
  // The view goes with the fixture, not with the page.
  struct Detach {
    std::unique_ptr<PointCloudSceneView>& view;
    ~Detach() {
      if (view) view->setParent(nullptr);
    }
  } detach{view};
  page.show();
  ASSERT_TRUE(ready());
  ASSERT_TRUE(waitUntil([&] { return state()._obstacles.size() == 2; }));
  ASSERT_TRUE(idle());
  // The content as the camera frames it (zoom 1, no view window) would lie under a panel; the fit
  // in force moves it out of both.
  platform::scene::PerspectiveCamera& camera = *viewer()->camera();
  camera.zoom = 1;
  camera.clearViewOffset();
  camera.updateMatrixWorld(true);
  double left = 1, top = 1, right = 0, bottom = 0;
  for (const auto& corner : state()._framingPoints()) {
    const auto ndc = camera.project(corner);
    left = std::min(left, (ndc.x + 1) / 2.0);
    right = std::max(right, (ndc.x + 1) / 2.0);
    top = std::min(top, (1 - ndc.y) / 2.0);
    bottom = std::max(bottom, (1 - ndc.y) / 2.0);
  }
  const QRectF framed(QPointF(left, top), QPointF(right, bottom));
  const QRectF fitted = state()._fit.transform(framed);
  auto pixels = [](const QRectF& r) { return QRectF(r.left() * 360, r.top() * 240, r.width() * 360, r.height() * 240); };
  bool underAPanel = false;
  for (const QRectF& panel : state()._obstacles) {
    underAPanel = underAPanel || pixels(framed).intersects(panel);
    EXPECT_FALSE(pixels(fitted).intersects(panel))
        << "fitted " << pixels(fitted).left() << "," << pixels(fitted).top() << " " << pixels(fitted).width() << "x"
        << pixels(fitted).height() << " panel " << panel.left() << "," << panel.top() << " " << panel.width() << "x"
        << panel.height();
  }
  EXPECT_TRUE(underAPanel) << "framed " << pixels(framed).left() << "," << pixels(framed).top() << " "
                           << pixels(framed).width() << "x" << pixels(framed).height();
}

TEST_F(PointCloudViewTest, AViewDisposedBeforeItsHostInitialisesNeverSetsItUp) {
  makeView({320, 240}, params());
  ASSERT_NE(state()._viewer, nullptr) << "the first layout makes the host";
  std::shared_ptr<PointCloudViewer> host = state()._viewer;
  view.reset();
  EXPECT_TRUE(host->disposeRequested());
  ASSERT_TRUE(waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
  spinFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(host->setupStarted());
  EXPECT_FALSE(host->viewer().mounted());
}

TEST(PointCloudViewerHost, ADisposeAskedDuringInitialisationRunsWhenItEnds) {
  for (const bool setupFails : {false, true}) {
    auto release = std::make_shared<platform::SharedResult<void>>();  // the set-up waits for it
    bool entered = false;
    platform::scene::SceneViewer::Options options;
    options.size = QSize(64, 64);
    options.setup = [&, release](platform::scene::SceneViewer&) -> QCoro::Task<void> {
      entered = true;
      co_await release->wait();
      if (setupFails) throw std::runtime_error("set-up failed");
    };
    std::shared_ptr<PointCloudViewer> host = PointCloudViewer::create(options);
    std::optional<bool> failed;
    platform::detach([host, &failed]() -> QCoro::Task<void> {
      try {
        co_await host->initialise();
        failed = false;
      } catch (...) {
        failed = true;
      }
    });
    ASSERT_TRUE(waitUntil([&] { return entered; }, std::chrono::seconds(20)));
    EXPECT_TRUE(host->initialising());
    host->dispose();
    EXPECT_TRUE(host->disposeRequested());
    EXPECT_FALSE(host->viewer().closing()) << "not closed while its initialisation runs";
    release->complete();
    ASSERT_TRUE(waitUntil([&] { return failed.has_value(); }));
    EXPECT_EQ(*failed, setupFails) << "a failure is passed on";
    EXPECT_FALSE(host->initialising());
    EXPECT_TRUE(host->viewer().closing());
    ASSERT_TRUE(waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
    EXPECT_TRUE(host->viewer().disposed());
  }
}

TEST_F(PointCloudViewTest, AnIdleViewDrawsNothingAndOrbitingDraws) {
  // The smaller scene: every frame of the damping below is drawn by the software renderer.
  makeView({480, 320}, params(path("scene2.ply")));
  ASSERT_TRUE(ready());
  ASSERT_TRUE(idle());
  const std::uint64_t renders = state().renderCount;
  EXPECT_GE(renders, 1u);
  spinFor(std::chrono::milliseconds(250));
  EXPECT_EQ(state().renderCount, renders);
  EXPECT_FALSE(platform::scene::FrameScheduler::instance().frameScheduled());

  // A drag on the view turns the camera: frames run until the damping has settled.
  ASSERT_NE(state()._orbitControls, nullptr);
  const platform::scene::Vector3 before = viewer()->camera()->position;
  QWidget* input = viewer()->display();
  QTest::mousePress(input, Qt::LeftButton, {}, QPoint(200, 160));
  QMouseEvent move(QEvent::MouseMove, QPointF(260, 170), input->mapToGlobal(QPointF(260, 170)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(input, &move);
  QTest::mouseRelease(input, Qt::LeftButton, {}, QPoint(260, 170));
  // The damping settles within a number of frames (about 170 for this drag), not of seconds: on a
  // busy machine each frame takes the software renderer 100 ms and more. A view still drawing
  // long after that never settles.
  const std::uint64_t released = state().renderCount;
  constexpr std::uint64_t kSettleFrames = 400;
  ASSERT_TRUE(waitUntil([&] { return isIdle() || state().renderCount > released + kSettleFrames; },
                        std::chrono::minutes(3)));
  ASSERT_TRUE(isIdle()) << state().renderCount - released << " frames since the release";
  EXPECT_GT(state().renderCount, renders + 1);
  EXPECT_NE(viewer()->camera()->position, before);
  EXPECT_FALSE(state()._userInteracting);
}

}  // namespace
}  // namespace core::testing
