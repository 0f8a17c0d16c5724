// Shows the point-cloud view in a window over a grasp-sized scene written to a temporary folder.
//   point_cloud_view_demo [--dark] [--cluster] [--fit] [--arm] [--error] [--empty] [--legend-open]
//                         [--models DIR] [--size WxH] [--interleaved N] [--shot file.png]
// --cluster adds the block as the highlighted cluster, --fit its fit frame and a grasp frame with
// a ghost gripper, --arm the arm model (gripper variant, posed), --error a cluster file that does
// not exist, --empty no scene at all. --interleaved N makes the scene N points of the table and
// three blocks listed in turn (table, block, block, block, ...). --models reads the arm models from DIR instead of the
// compiled-in assets. With --shot it waits until the view is loaded and idle (or shows its
// placeholder), saves the screen's pixels under the window to the file and exits.

#include "core/models/device_config.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_style.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"
#include "platform/async/detached_tasks.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "tools/point_cloud_view_demo/grasp_scene.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

const platform::StateProvider<core::JointStates> demoJoints{core::JointStates{}};
const platform::StateProvider<core::DeviceConfig> demoConfig{core::DeviceConfig{}};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  auto option = [&](const QString& name) -> QString {
    const auto at = args.indexOf(name);
    return at > 0 && at + 1 < args.size() ? args[at + 1] : QString();
  };
  auto flag = [&](const char* name) { return args.contains(QString::fromLatin1(name)); };
  const QString shotFile = option(QStringLiteral("--shot"));
  const QString models = option(QStringLiteral("--models"));
  const QStringList size = option(QStringLiteral("--size")).split('x');

  installLumaverilApplicationTheme();
  LumaverilThemeMode::instance().setBrightness(flag("--dark") ? LumaverilBrightness::dark : LumaverilBrightness::light);
  platform::ProviderScope scope({
      core::activeJointStatesProvider.overrideWith([](platform::Ref& ref) { return ref.watch(demoJoints); }),
      core::deviceConfigProvider.overrideWith([](platform::Ref& ref) { return ref.watch(demoConfig); }),
  });
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::gripper;
  config.gripperModel = core::GripperModel::standardParallel;
  scope.container().notifier(demoConfig).set(config);
  core::JointStates joints;
  const double pose[6] = {0.25, -0.35, 0.7, 0.0, 0.55, 0.0};
  for (int j = 0; j < 6; ++j) joints[j + 1].position = pose[j];
  scope.container().notifier(demoJoints).set(joints);

  QTemporaryDir dir;
  const QString scenePath = dir.filePath(QStringLiteral("scene.ply"));
  const QString clusterPath = dir.filePath(QStringLiteral("cluster.ply"));
  const int interleaved = option(QStringLiteral("--interleaved")).toInt();
  const std::vector<point_cloud_demo::CloudPoint> scene = interleaved > 0
                                                              ? point_cloud_demo::interleavedScenePoints(interleaved)
                                                              : point_cloud_demo::graspScenePoints();
  if (!dir.isValid() || !point_cloud_demo::writeCloudPly(scenePath, scene) ||
      !point_cloud_demo::writeCloudPly(clusterPath, point_cloud_demo::graspBlockPoints())) {
    std::fprintf(stderr, "point_cloud_view_demo: cannot write the scene files\n");
    return 4;
  }

  core::PointCloudSceneViewParams params;
  params.container = &scope.container();
  if (!flag("--empty")) {
    params.scenePath = scenePath;
    params.versionKey = QStringLiteral("demo");
  }
  if (flag("--cluster")) params.clusterPath = clusterPath;
  if (flag("--error")) params.clusterPath = dir.filePath(QStringLiteral("missing_cluster.ply"));
  if (flag("--fit")) {
    params.fitMatrix = point_cloud_demo::graspBlockFitMatrix();
    core::SceneFrameOverlay grasp;
    grasp.label = QStringLiteral("抓取位姿");
    grasp.poseMatrix = core::PoseMatrixRows{{0, 0, 1, 0.5}, {0, 1, 0, 0.05}, {-1, 0, 0, 0.16}, {0, 0, 0, 1}};
    grasp.color = 0xFF3B82F6;
    grasp.showGhostGripper = true;
    grasp.gripperWidthMm = 50;
    params.overlayFrames = {grasp};
  }
  params.showArmModel = flag("--arm");
  if (!models.isEmpty()) {
    params.modelFile = [models](const QString& logical) { return models + "/" + QFileInfo(logical).fileName(); };
  }

  auto viewOwner = std::make_unique<core::PointCloudSceneView>(params);
  core::PointCloudSceneView& view = *viewOwner;
  // The view goes while the loop still serves its GPU release, which ends before the process.
  const auto closeView = [&viewOwner](int code) {
    viewOwner.reset();
    platform::drainDetachedTasks(std::chrono::seconds(3));
    return code;
  };
  // The page's canvas behind the view (the placeholder's inset fill is translucent).
  QPalette palette = view.palette();
  palette.setColor(QPalette::Window, lvTokens().canvas);
  view.setPalette(palette);
  view.setAutoFillBackground(true);
  view.setWindowTitle(QStringLiteral("点云 3D 视图"));
  view.resize(size.size() == 2 ? size[0].toInt() : 900, size.size() == 2 ? size[1].toInt() : 560);
  view.show();
  if (flag("--legend-open")) {
    QTimer::singleShot(300, &view, [&view] {
      if (auto* header = view.findChild<QAbstractButton*>(core::PointCloudSceneView::kLegendHeaderKey)) header->click();
    });
  }
  if (shotFile.isEmpty()) return closeView(app.exec());

  int status = 0;
  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    core::PointCloudSceneViewState& state = view.state();
    const bool exposed = view.windowHandle() && view.windowHandle()->isExposed();
    if (clock.elapsed() > 30000) {
      std::fprintf(stderr, "point_cloud_view_demo: the view did not settle: %s\n", qPrintable(view.placeholderText()));
      status = 3;
      QApplication::exit(status);
      return;
    }
    if (!exposed || clock.elapsed() < 1200) return;
    // The host's own loading text is no state to show: wait until it is set up.
    const QString shown = view.placeholderText();
    const bool placeholder = !shown.isEmpty() && shown != core::PointCloudSceneView::kHostLoadingMessage;
    if (!placeholder) {
      auto* viewer = state._viewer ? &state._viewer->viewer() : nullptr;
      if (!viewer || !state._hostReady() || state._reloadInFlight || state._armLoadInFlight) return;
      if (params.showArmModel && !state._armModel) return;
      if (state._sceneRender && state._sceneRender->needsRender()) return;
      if (viewer->ticker() && viewer->ticker()->isActive()) return;
      if (flag("--legend-open") != view.legendExpanded()) return;
    } else if (state._reloadInFlight) {
      return;
    }
    view.repaint();
    const QPoint origin = view.mapToGlobal(QPoint(0, 0));
    const bool saved = view.screen()->grabWindow(0, origin.x(), origin.y(), view.width(), view.height()).save(shotFile);
    std::printf("platform %s renders %llu placeholder \"%s\"\n", qPrintable(QGuiApplication::platformName()),
                static_cast<unsigned long long>(state.renderCount), qPrintable(view.placeholderText()));
    status = saved ? 0 : 2;
    QApplication::exit(status);
  });
  poll.start(50);
  const int code = app.exec();
  poll.stop();
  return closeView(status != 0 ? status : code);
}
