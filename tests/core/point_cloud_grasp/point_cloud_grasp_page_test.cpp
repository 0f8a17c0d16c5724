// The point-cloud grasp page offscreen against the simulated controller's capture runtime and the
// workstation service peer: the whole workflow from the health check to the fit with the 3D view,
// the refusals, the busy rules, the reset rules and the live picture.

#include "tests/core/point_cloud_grasp/grasp_page_fixture.h"

#include "core/scene/point_cloud_scene_content.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"
#include "platform/text/numbers.h"
#include "tests/support/camera_frame_checks.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

namespace grasp_page {
namespace {

// Drives the grasp page as a user would, by typing into fields and pressing buttons found by key,
// and checks three sides of the outcome: the widgets, the page's state, and the requests the
// service peer and the controller simulator recorded. A scan feeds the reconstruction, that feeds
// the segmentation, and the chosen cluster plus a model file feed the fit, so the tests run the
// steps in this order. Faults placed on the service's paths hold back, refuse or replace its
// replies. Other tests follow the live picture as the connected arm changes, and the last checks
// the text and address helpers without a page.
QString textOf(QWidget* root, const QString& key) {
  QWidget* widget = byKey(root, key);
  if (widget == nullptr) return QStringLiteral("<none>");
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  return widget->property("text").toString();
}

// Shown and not hidden by an ancestor.
bool shown(QWidget* root, const QString& key) {
  // isVisibleTo asks whether the widget would be visible if root were, so the answer does not
  // depend on the page itself being on screen. A missing widget counts as not shown, so a false
  // result does not tell missing from hidden.
  QWidget* widget = byKey(root, key);
  return widget != nullptr && widget->isVisibleTo(root);
}

// The steps build on one another: each stage's result is asserted before the next one uses it, and
// the cluster chosen and the paths returned along the way are compared again after the fit.
TEST_F(GraspPageTest, AGraspRunsFromTheHealthCheckToTheFitWithTheSceneClusterAndFitFrame) {
  connect();
  PointCloudGraspScreen* p = open(true);
  // Before any step: only the field and the check; no results, no tiles.
  EXPECT_FALSE(shown(p, QStringLiteral("grasp.health-pill")));
  // Stricter than shown(): the tile must not exist yet, where a merely hidden one would also
  // satisfy shown() being false.
  EXPECT_EQ(byKey(p, QStringLiteral("grasp.tile.open3d")), nullptr);
  EXPECT_TRUE(shown(p, QStringLiteral("grasp.results-empty")));
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.robot")), serial(0) + QStringLiteral(" @ 127.0.0.1"));
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.runtime.value")), QStringLiteral("已连接"));
  EXPECT_FALSE(enabled(QStringLiteral("grasp.reconstruct")));
  EXPECT_FALSE(enabled(QStringLiteral("grasp.fit")));

  step(QStringLiteral("grasp.check-service"));
  EXPECT_EQ(state().notice(), QStringLiteral("本地工作站服务已就绪"));
  EXPECT_EQ(byKey<LumaverilStatusPill>(p, QStringLiteral("grasp.health-pill"))->label(), QStringLiteral("已就绪"));
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.tile.open3d.value")), QStringLiteral("已安装"));
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.tile.session.value")), QStringLiteral("无"));
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.tile.stage.value")), QStringLiteral("尚未开始"));

  // The count of 3 comes back in the notice, in the number of gallery tiles and in the frame
  // metric below, so those expectations change together with it.
  type(QStringLiteral("grasp.count"), QStringLiteral("3"));
  type(QStringLiteral("grasp.interval"), QStringLiteral("0.05"));
  type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
  step(QStringLiteral("grasp.scan"));
  ASSERT_EQ(state().error(), std::nullopt);
  EXPECT_EQ(state().notice(), QStringLiteral("扫描完成，共保存 3 帧"));
  // The capture runtime was started with the arm's serial, and the service got it as the hint.
  EXPECT_TRUE(sim->vision()->events().contains(QStringLiteral("control start_capture_runtime ") + serial(0)));
  EXPECT_EQ(lastBodyTo(kScanPath)["sessionHint"], serial(0).toStdString());
  EXPECT_EQ(lastBodyTo(kScanPath)["deviceBaseUrl"],
            QStringLiteral("http://127.0.0.1:%1").arg(sim->vision()->capturePort()).toStdString());
  // The gallery shows the service's pictures.
  for (int index = 0; index < 3; ++index) {
    QWidget* tile = byKey(p, QStringLiteral("grasp.gallery.%1").arg(index));
    ASSERT_NE(tile, nullptr) << index;
    // Waits for either outcome, so a picture that fails to load is reported by the expectation
    // below straight away instead of using up the waiting time.
    ASSERT_TRUE(waitUntil([&] { return tile->property("loaded").toBool() || tile->property("broken").toBool(); }))
        << index;
    EXPECT_TRUE(tile->property("loaded").toBool()) << index << " shows a picture that cannot be loaded";
  }
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.metric.采集帧数.value")), QStringLiteral("3"));
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.tile.stage.value")), QStringLiteral("已完成扫描采集"));
  // With a scan alone the result card shows its title only, the 3D card no tiles.
  EXPECT_FALSE(shown(p, QStringLiteral("grasp.results-empty")));
  EXPECT_EQ(byKey(p, QStringLiteral("grasp.metric.点云点数")), nullptr);

  step(QStringLiteral("grasp.reconstruct"));
  ASSERT_EQ(state().error(), std::nullopt);
  EXPECT_EQ(state().notice(), QStringLiteral("重建完成，点数 6000"));
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.view-caption")), QStringLiteral("拖拽旋转视角，滚轮缩放点云。"));
  // Pins the six numbers and their order as they go out in the request; a change to the box the
  // page sends has to be made here too.
  EXPECT_EQ(lastBodyTo(kReconstructPath)["gripperExclusionBoxMm"], Json::array({-110.0, 115.0, 10.0, 100.0, 0.0, 165.0}));

  step(QStringLiteral("grasp.segment"));
  ASSERT_EQ(state().error(), std::nullopt);
  ASSERT_TRUE(state().segmentationResult());
  // A copy, because the paths of this segmentation are still compared with the view after the
  // cluster choice and the fit have changed the state.
  const core::PointCloudSegmentationResult segmentation = *state().segmentationResult();
  EXPECT_EQ(state().notice(), QStringLiteral("分割完成，共识别 3 个聚类"));
  // Ranks count from 1 while the combo box and the clusters vector count from 0: rank 1 is index 0
  // and clusters[0], and rank 2, chosen further down, is index 1 and clusters[1].
  EXPECT_EQ(state().selectedClusterRank(), 1) << "the first cluster is chosen";
  auto* clusters = byKey<LumaverilComboBox>(p, QStringLiteral("grasp.cluster"));
  ASSERT_EQ(clusters->count(), 3);
  EXPECT_EQ(clusters->currentIndex(), 0);
  EXPECT_TRUE(clusters->itemText(0).startsWith(QStringLiteral("聚类 1 | ")));
  EXPECT_TRUE(clusters->itemText(0).contains(QStringLiteral(" pts | center=(")));

  core::PointCloudSceneView* view = p->sceneView();
  ASSERT_NE(view, nullptr);
  // The view takes its scene and its version key from the segmentation result, and its highlighted
  // cluster from the rank chosen in the state.
  EXPECT_EQ(view->params().scenePath, segmentation.sceneSegmentedPath);
  EXPECT_EQ(view->params().versionKey, segmentation.generatedAt);
  EXPECT_EQ(view->params().clusterPath, segmentation.clusters[0].path);
  EXPECT_TRUE(view->params().showArmModel);

  // Another cluster, then the model file (a cancelled dialog changes nothing).
  clusters->setCurrentIndex(1);
  // Qt emits activated for a user's choice and not for setCurrentIndex, so the signal is sent by
  // hand to stand for the click.
  emit clusters->activated(1);
  EXPECT_EQ(state().selectedClusterRank(), 2);
  EXPECT_EQ(view->params().clusterPath, segmentation.clusters[1].path);
  // The dialog's answer has to be set before the button is pressed, since the press is what asks
  // for it; nullopt stands for a cancelled dialog.
  dialog->answer(std::nullopt);
  press(QStringLiteral("grasp.pick-model"));
  ASSERT_TRUE(waitUntil([&] { return dialog->requests().size() == 1; }));
  // The wait above ends when the dialog has been asked, which may be before the page has handled
  // the answer. Without this pause the empty path could be seen simply because nothing had been
  // processed yet.
  testing_support::spinFor(20ms);
  EXPECT_EQ(state().modelPathText(), QString());
  EXPECT_EQ(dialog->requests()[0].title, QStringLiteral("选择已知物体模型"));
  EXPECT_EQ(dialog->requests()[0].extensions, core::PointCloudGraspScreenState::kModelExtensions);
  dialog->answer(modelPath());
  press(QStringLiteral("grasp.pick-model"));
  ASSERT_TRUE(waitUntil([&] { return state().modelPathText() == modelPath(); }));
  EXPECT_EQ(byKey<QLineEdit>(p, QStringLiteral("grasp.model-path"))->text(), modelPath());

  step(QStringLiteral("grasp.fit"));
  ASSERT_EQ(state().error(), std::nullopt);
  ASSERT_TRUE(state().poseFitResult());
  // Rank 2 is the choice made above and not the rank 1 set by the segmentation, so this proves
  // that the selection reaches the request.
  EXPECT_EQ(lastBodyTo(kFitPath)["clusterRank"], 2);
  EXPECT_EQ(lastBodyTo(kFitPath)["modelPath"], modelPath().toStdString());
  EXPECT_EQ(state().notice(),
            QStringLiteral("ICP 完成，fitness=") + platform::toFixed(state().poseFitResult()->finalFitness, 3));
  EXPECT_EQ(state().selectedClusterRank(), 2) << "the fit keeps the choice";
  // After the fit the highlighted cluster is the file named by the fit result, no longer the path
  // taken from the segmentation's cluster list.
  EXPECT_EQ(view->params().clusterPath, state().poseFitResult()->targetClusterPath);
  ASSERT_TRUE(view->params().fitMatrix);
  EXPECT_EQ(view->params().fitMatrix->size(), 4u);
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.tile.stage.value")), QStringLiteral("已完成位姿拟合"));
  EXPECT_EQ(textOf(p, QStringLiteral("grasp.metric.ICP Fitness.value")),
            platform::toFixed(state().poseFitResult()->finalFitness, 3));

  // The view draws the scene, the highlighted cluster and the fit frame.
  core::PointCloudSceneViewState& drawn = view->state();
  // The parameters checked above are in place before the clouds are loaded, hence the wait. The
  // cluster's source path is compared as well because the cloud of an earlier choice would also
  // have points.
  ASSERT_TRUE(waitUntil([&] {
    const auto& cluster = drawn.cloud(core::PointCloudSource::cluster);
    return drawn.cloud(core::PointCloudSource::scene).points && cluster.points && cluster.source &&
           cluster.source->path == state().poseFitResult()->targetClusterPath && !drawn._overlayGroups.empty();
  }, 60s));
  EXPECT_EQ(drawn.cloud(core::PointCloudSource::scene).source->path, segmentation.sceneSegmentedPath);
  EXPECT_EQ(view->placeholderText(), QString());
}

// Refusals set the error only, in the order the steps check them, and send nothing.
TEST_F(GraspPageTest, RefusalsComeInOrderAndSendNothing) {
  connect();
  open();
  step(QStringLiteral("grasp.check-service"));
  const std::size_t sent = service.requests().size();
  // The first test finds the reconstruct and fit buttons disabled while their input is missing, so
  // the steps are run directly on the state here; a press could not reach these refusals.
  runTask(state()._runReconstruction());
  EXPECT_EQ(state().error(), QStringLiteral("请先完成扫描"));
  EXPECT_EQ(state().notice(), QStringLiteral("本地工作站服务已就绪")) << "a refusal keeps the notice";
  runTask(state()._runSegmentation());
  EXPECT_EQ(state().error(), QStringLiteral("请先完成点云重建"));
  runTask(state()._runPoseFit());
  EXPECT_EQ(state().error(), QStringLiteral("请先完成聚类分割"));
  EXPECT_EQ(service.requests().size(), sent);

  // A segmentation without clusters chooses none: the fit refuses, then without a model too.
  service.execute(QStringLiteral("grasp clusters none"));
  type(QStringLiteral("grasp.count"), QStringLiteral("1"));
  type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
  step(QStringLiteral("grasp.scan"));
  step(QStringLiteral("grasp.reconstruct"));
  step(QStringLiteral("grasp.segment"));
  ASSERT_TRUE(state().segmentationResult());
  EXPECT_EQ(state().selectedClusterRank(), std::nullopt);
  EXPECT_FALSE(enabled(QStringLiteral("grasp.cluster")));
  // With no cluster in the result no rank is selected, yet the press still gets through to the
  // step, which refuses because of the missing cluster before it looks at the model.
  press(QStringLiteral("grasp.fit"));
  EXPECT_EQ(state().error(), QStringLiteral("请先选择一个聚类"));
  service.execute(QStringLiteral("grasp clusters all"));
  // Segmenting again with clusters present selects the first one, which gets the fit past the
  // cluster check and on to the model check.
  step(QStringLiteral("grasp.segment"));
  // Three blanks count as no model file, so the path is judged without its surrounding blanks.
  type(QStringLiteral("grasp.model-path"), QStringLiteral("   "));
  press(QStringLiteral("grasp.fit"));
  EXPECT_EQ(state().error(), QStringLiteral("请先选择模型文件"));
  EXPECT_EQ(requestsTo(kFitPath), 0);
  EXPECT_TRUE(state().segmentationResult()) << "refusals leave the results";

  // An arm without an address, then one without a serial: refused before any request.
  const std::size_t before = service.requests().size();
  const int controls = sim->vision()->events().size();
  runTask(state()._startScan(core::TextMap{{QStringLiteral("serial"), serial(0)}}));
  EXPECT_EQ(state().error(), QStringLiteral("当前没有可用的机器人 IP"));
  // The address is present this time, so the refusal comes from the serial, where two blanks are
  // treated like a missing value.
  runTask(state()._startScan(core::TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                                           {QStringLiteral("serial"), QStringLiteral("  ")}}));
  EXPECT_EQ(state().error(), QStringLiteral("当前机器人缺少序列号（serial），无法启动抓取采集"));
  EXPECT_EQ(service.requests().size(), before);
  EXPECT_EQ(sim->vision()->events().size(), controls) << "nothing reaches the controller";
  EXPECT_FALSE(state().busy());
}

// While a step runs: the listed controls are disabled, the fields stay editable, presses do
// nothing; a new service address drops the step's late reply and leaves the page idle.
TEST_F(GraspPageTest, WhileBusyPressesDoNothingAndANewAddressDropsTheLateReply) {
  connect();
  open();
  type(QStringLiteral("grasp.count"), QStringLiteral("1"));
  type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
  step(QStringLiteral("grasp.check-service"));
  step(QStringLiteral("grasp.scan"));
  PathFault stall;
  // Keeps the reconstruction's reply from completing, so the page stays busy for as long as the
  // checks below need.
  stall.kind = PathFault::Kind::stallHead;
  service.addFault(kReconstructPath, stall);
  press(QStringLiteral("grasp.reconstruct"));
  ASSERT_TRUE(state().busy());
  EXPECT_EQ(state().busyMessage(), QStringLiteral("正在重建 base 点云..."));
  // Waits until the service has received the request, so that the count taken further down already
  // includes it and a later increase could come only from a dropped press.
  ASSERT_TRUE(waitUntil([&] { return requestsTo(kReconstructPath) == 1; }));
  for (const char* key : {"grasp.check-service", "grasp.scan", "grasp.reconstruct", "grasp.segment", "grasp.fit",
                          "grasp.pick-model", "grasp.cluster"}) {
    EXPECT_FALSE(enabled(QString::fromLatin1(key))) << key;
  }
  for (const char* key : {"grasp.service-url", "grasp.count", "grasp.interval", "grasp.settle", "grasp.model-path"}) {
    EXPECT_TRUE(enabled(QString::fromLatin1(key))) << key;
    // A line edit can be enabled and still refuse typing, so being editable needs both checks.
    EXPECT_FALSE(byKey<QLineEdit>(page.get(), QString::fromLatin1(key))->isReadOnly()) << key;
  }
  EXPECT_TRUE(shown(page.get(), QStringLiteral("grasp.busy")));
  EXPECT_EQ(textOf(page.get(), QStringLiteral("grasp.busy-message")), QStringLiteral("正在重建 base 点云..."));
  const std::size_t sent = service.requests().size();
  // These calls go straight to the state, past the disabled buttons, and show that the steps
  // themselves also turn away a second start while one is running.
  runTask(state()._refreshHealth());
  runTask(state()._runReconstruction());
  EXPECT_EQ(service.requests().size(), sent) << "a press while busy is dropped";
  EXPECT_TRUE(state().busy());

  // A blank typed after the address changes nothing.
  append(QStringLiteral("grasp.service-url"), QStringLiteral(" "));
  EXPECT_TRUE(state().busy());
  EXPECT_TRUE(state().health());
  // Another address: the health, the results and the running step's outcome are gone.
  service.clearAllFaults();
  // A trailing slash already makes a different address, even though it leads to the same peer;
  // that is enough to drop the health, the results and the running step at once.
  type(QStringLiteral("grasp.service-url"), service.baseUrl() + QStringLiteral("/"));
  EXPECT_FALSE(state().busy());
  EXPECT_EQ(state().health(), std::nullopt);
  EXPECT_EQ(state().scanResult(), std::nullopt);
  EXPECT_EQ(state().busyMessage(), std::nullopt);
  EXPECT_FALSE(shown(page.get(), QStringLiteral("grasp.busy")));
  // The stalled request ends (the peer drops it when its step is answered by a time-out or
  // never); nothing it brings back lands.
  service.stop();
  testing_support::spinFor(200ms);
  EXPECT_EQ(state().reconstructionResult(), std::nullopt);
  EXPECT_EQ(state().error(), std::nullopt);
  EXPECT_FALSE(state().busy());
}

// A health that is not ready is not announced as ready: its message, else its status, is the
// intro card's error; the pill shows the status in the warning tone.
TEST_F(GraspPageTest, AHealthThatIsNotReadyShowsItsMessageOrStatus) {
  open();
  struct Row {
    const char* name;
    Json health;
    std::optional<QString> notice;
    std::optional<QString> error;
    QString pill;
    LumaverilTone tone;
  };
  // The first row is ready although open3dReady is false, so that flag does not decide readiness.
  // In the third, "ok" is the string "true" and not a boolean, and the page warns with the status.
  // An empty object has neither message nor status and falls back to "unknown".
  const Row rows[] = {
      {"ready", Json{{"ok", true}, {"status", "ready"}, {"open3dReady", false}}, QStringLiteral("本地工作站服务已就绪"),
       std::nullopt, QStringLiteral("已就绪"), LumaverilTone::success},
      {"with a message", Json{{"ok", false}, {"status", "degraded"}, {"message", "Open3D 未安装"}}, std::nullopt,
       QStringLiteral("Open3D 未安装"), QStringLiteral("degraded"), LumaverilTone::warning},
      {"status alone", Json{{"ok", "true"}, {"status", "starting"}}, std::nullopt, QStringLiteral("starting"),
       QStringLiteral("starting"), LumaverilTone::warning},
      {"nothing", Json::object(), std::nullopt, QStringLiteral("unknown"), QStringLiteral("unknown"), LumaverilTone::warning},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the previous row's replacement, so that each check sees one reply body and not two
    // competing ones.
    service.clearAllFaults();
    PathFault replace;
    replace.kind = PathFault::Kind::setMember;
    replace.value = row.health;
    service.addFault(kHealthPath, replace);
    step(QStringLiteral("grasp.check-service"));
    EXPECT_EQ(state().notice(), row.notice);
    EXPECT_EQ(state().error(), row.error);
    auto* pill = byKey<LumaverilStatusPill>(page.get(), QStringLiteral("grasp.health-pill"));
    EXPECT_EQ(pill->label(), row.pill);
    EXPECT_EQ(pill->options().tone, row.tone);
    EXPECT_EQ(shown(page.get(), QStringLiteral("grasp.error")), row.error.has_value());
  }
  // Relies on the last row being the empty object: with no open3dReady in the reply the tile reads
  // unknown, and without a message there is no message widget. A row added after it would change
  // both.
  EXPECT_EQ(textOf(page.get(), QStringLiteral("grasp.tile.open3d.value")), QStringLiteral("未知"));
  EXPECT_EQ(textOf(page.get(), QStringLiteral("grasp.health-message")), QStringLiteral("<none>"));
}

TEST_F(GraspPageTest, TheScanFieldsFallBackAndASecondScanContinuesTheSession) {
  connect();
  open();
  // The service refuses at once: only the request's body matters here.
  PathFault refuse;
  refuse.kind = PathFault::Kind::status;
  refuse.status = 503;
  service.addFault(kScanPath, refuse);
  // None of the three texts is a usable number: "acht" is a word, "0,5" has a comma for its
  // decimal point and the last is empty. The request then carries the defaults 8, 0.8 and 0.3.
  type(QStringLiteral("grasp.count"), QStringLiteral("acht"));
  type(QStringLiteral("grasp.interval"), QStringLiteral("0,5"));
  type(QStringLiteral("grasp.settle"), QString());
  step(QStringLiteral("grasp.scan"));
  EXPECT_EQ(state().error(), QStringLiteral("点云抓取服务请求失败: HTTP 503"));
  Json body = lastBodyTo(kScanPath);
  EXPECT_EQ(body["count"], 8);
  EXPECT_EQ(body["intervalSeconds"], 0.8);
  EXPECT_EQ(body["settleSeconds"], 0.3);
  EXPECT_EQ(body["sessionId"], nullptr) << "the first scan continues nothing";

  service.clearAllFaults();
  // Blanks around a number are accepted: " 2 " is sent as 2 and does not fall back to 8.
  type(QStringLiteral("grasp.count"), QStringLiteral(" 2 "));
  type(QStringLiteral("grasp.interval"), QStringLiteral("0.02"));
  type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
  step(QStringLiteral("grasp.scan"));
  ASSERT_TRUE(state().scanResult());
  const QString session = state().scanResult()->sessionId;
  // Puts a reconstruction in place so that the second scan has something to clear; without it the
  // last expectation would hold from the start.
  step(QStringLiteral("grasp.reconstruct"));
  step(QStringLiteral("grasp.scan"));
  body = lastBodyTo(kScanPath);
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["sessionId"], session.toStdString());
  EXPECT_EQ(state().scanResult()->sessionId, session);
  // The session's total, not the last scan's: 2 frames from the first scan and 2 from the second
  // make 4.
  EXPECT_EQ(state().scanResult()->captureCount, 4);
  EXPECT_EQ(state().reconstructionResult(), std::nullopt) << "a new scan clears what came after";
}

// The live picture: frames repaint the viewport alone; a reconnect of the same arm clears the
// results and starts the picture anew; no address or no serial: no picture.
TEST_F(GraspPageTest, ThePreviewFollowsTheCaptureTarget) {
  open();
  auto* viewport = page->previewViewport();
  EXPECT_EQ(viewport->centerText(), QStringLiteral("请先连接机械臂，再进入视觉抓取"));
  EXPECT_FALSE(state().previewTimerActive());

  connect();
  ASSERT_TRUE(waitUntil([&] { return viewport->picturesShown() >= 1; }, 20s));
  // No scan has been run in this test, so it is the live picture itself that had the capture
  // runtime started.
  EXPECT_TRUE(sim->vision()->events().contains(QStringLiteral("control start_capture_runtime ") + serial(0)));
  EXPECT_EQ(viewport->badgeText(), QStringLiteral("抓取实时画面"));
  // Taken after the first picture, so that the refreshes caused by connecting are already counted
  // and the next three pictures must add none.
  const int refreshes = page->refreshCount();
  const int pictures = viewport->picturesShown();
  ASSERT_TRUE(waitUntil([&] { return viewport->picturesShown() >= pictures + 3; }, 20s));
  EXPECT_EQ(page->refreshCount(), refreshes) << "a frame repaints the viewport alone";

  // The same arm reconnected: a new state epoch is a new target.
  type(QStringLiteral("grasp.count"), QStringLiteral("1"));
  type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
  step(QStringLiteral("grasp.scan"));
  ASSERT_TRUE(state().scanResult());
  const std::int64_t generation = state().previewGeneration();
  core::ArmConnection again = connection;
  // The epoch is the one field that differs from the first connection; address, serial and link
  // stay the same, so the reset below can only come from it.
  again.stateEpoch += QStringLiteral("-2");
  core::writeOperationalArm(*container, again, newestLink[0]);
  EXPECT_EQ(state().scanResult(), std::nullopt);
  EXPECT_GT(state().previewGeneration(), generation);
  ASSERT_TRUE(waitUntil([&] { return state().previewFrame().bytes.has_value(); }, 20s));

  // No address: the picture stops and none shows; an address without a serial: none either.
  const std::optional<core::TextMap> robot = container->read(core::selectedRobotProvider);
  ASSERT_TRUE(robot);
  // Builds its map from the full robot read above, so the second round lacks the serial alone and
  // has its address back.
  const auto without = [&](const QString& key) {
    core::TextMap map;
    for (const auto& entry : *robot) {
      if (entry.first != key) map.push_back(entry);
    }
    return map;
  };
  for (const QString& key : {QStringLiteral("ip"), QStringLiteral("serial")}) {
    SCOPED_TRACE(key.toStdString());
    container->notifier(core::selectedRobotProvider).set(without(key));
    EXPECT_FALSE(state().previewTimerActive());
    EXPECT_EQ(state().previewFrame(), core::GraspPreviewFrame{});
    // Leaves time for a frame still under way from the former target to arrive; it must not bring
    // the picture back.
    testing_support::spinFor(150ms);
    EXPECT_FALSE(viewport->showsPicture());
    EXPECT_EQ(viewport->centerText(), QStringLiteral("等待抓取实时画面"));
  }
}

// The live picture shows the capture runtime's whole frame on the panel's ground: a frame narrower
// than the panel (bands at the sides), wider (bands above and below) and of its shape. With
// PALOMET_CAMERA_SHOTS set to a folder, the first is saved there as 93-grasp-preview.png.
TEST_F(GraspPageTest, ThePreviewShowsTheWholeFrame) {
  connect();
  open();
  auto* viewport = page->previewViewport();
  ASSERT_TRUE(waitUntil([&] { return viewport->showsPicture(); }, 20s));
  const QSize area = viewport->size();
  const QString shots = qEnvironmentVariable("PALOMET_CAMERA_SHOTS");
  // For a panel of W by H, a frame of W by H/2 has twice the panel's aspect ratio, which forces
  // bands above and below, and the panel's own size leaves no band.
  for (const QSize frameSize : {QSize(640, 480), QSize(area.width(), area.height() / 2), area}) {
    SCOPED_TRACE(QStringLiteral("%1x%2 in %3x%4")
                     .arg(frameSize.width()).arg(frameSize.height()).arg(area.width()).arg(area.height())
                     .toStdString());
    sim->vision()->setFrameSize(frameSize.width(), frameSize.height());
    // The frame has come and its picture (decoded on the worker) has been painted.
    QImage shown;
    // Frames of the previous size may still arrive after the change, so the encoded bytes are
    // measured first. The widget is rendered inside the wait, before frameRect is compared, so the
    // image examined below comes from the same pass that met the condition.
    ASSERT_TRUE(waitUntil([&] {
      const core::GraspPreviewFrame& frame = state().previewFrame();
      if (!frame.bytes || QImage::fromData(*frame.bytes).size() != frameSize) return false;
      shown = testing_support::renderedWidget(viewport);
      return viewport->frameRect() == cameraFrameFitRect(frameSize, viewport->rect());
    }, 20s));
    testing_support::expectWholeFrame(viewport->frameRect(), frameSize, viewport->rect());
    testing_support::expectBandsAndEdges(shown, viewport->frameRect(), QColor(0x0B, 0x11, 0x1D));
    if (!shots.isEmpty() && frameSize == QSize(640, 480)) {
      testing_support::spinFor(300ms);
      QImage shot = viewport->grab().toImage();
      // On xcb the picture is read from the screen instead of being rendered by the widget. Window
      // 0 means the whole screen to grabWindow, hence the viewport's corner in global coordinates.
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        const QPoint at = viewport->mapToGlobal(QPoint(0, 0));
        shot = viewport->screen()->grabWindow(0, at.x(), at.y(), area.width(), area.height()).toImage();
      }
      QDir().mkpath(shots);
      EXPECT_TRUE(shot.save(shots + QStringLiteral("/93-grasp-preview.png")));
    }
  }
}

TEST_F(GraspPageTest, HoveringTheSceneStopsTheListAndTheModelRowFollowsTheWidth) {
  open(false, QSize(1100, 900));
  auto* list = byKey<QScrollArea>(page.get(), QStringLiteral("grasp.list"));
  QWidget* scene = byKey(page.get(), QStringLiteral("grasp.scene"));
  ASSERT_NE(list, nullptr);
  // Sends one wheel event to the list's viewport and tells whether the list moved. The angle of
  // -240 is two notches of 120 downwards, the direction in which a list at its top can still
  // scroll.
  const auto wheel = [&] {
    const int before = list->verticalScrollBar()->value();
    QWheelEvent event(QPointF(50, 50), list->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list->viewport(), &event);
    return list->verticalScrollBar()->value() != before;
  };
  // Enter and Leave are sent by hand, so the result does not depend on where a real pointer is.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(scene, &enter);
  EXPECT_TRUE(state().pointerOverScene());
  EXPECT_FALSE(wheel()) << "the wheel zooms the cloud, the list stays";
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(scene, &leave);
  EXPECT_FALSE(state().pointerOverScene());
  // The same event now moves the list, which shows that it stood still before because of the hover
  // and not for want of something to scroll.
  EXPECT_TRUE(wheel());

  EXPECT_TRUE(page->modelRowSideBySide());
  page->resize(460, 900);
  testing_support::spinFor(50ms);
  EXPECT_FALSE(page->modelRowSideBySide());
}

TEST(GraspPageTexts, SessionLabelsStagesAndGalleryAddresses) {
  EXPECT_EQ(core::graspSessionLabel(QString()), QStringLiteral("无"));
  EXPECT_EQ(core::graspSessionLabel(QStringLiteral("abcdefghijkl")), QStringLiteral("abcdefghijkl"));
  // Twelve characters still fit whole; the thirteenth shortens the label to the first eight
  // followed by "...".
  EXPECT_EQ(core::graspSessionLabel(QStringLiteral("abcdefghijklm")), QStringLiteral("abcdefgh..."));
  EXPECT_EQ(core::graspStageText(true, true, false, false), QStringLiteral("已完成点云重建"));
  EXPECT_EQ(core::graspStageText(false, false, false, false), QStringLiteral("尚未开始"));
  // One address ends in a slash and the other has blanks around it; both must give the same
  // picture address, with a single slash before the path.
  for (const QString& base : {QStringLiteral("http://127.0.0.1:8893/"), QStringLiteral(" http://127.0.0.1:8893 ")}) {
    EXPECT_EQ(PointCloudGraspScreen::galleryPictureUrl(base, QStringLiteral("SN_0001"), 3),
              QStringLiteral("http://127.0.0.1:8893/api/point-cloud-grasp/session/SN_0001/capture/3/preview.jpg"));
  }
}

}  // namespace
}  // namespace grasp_page
