// Shows the live 3D arm view in a window, the arm following joint states that a timer moves.
//   arm_view_demo [--dark] [--gripper] [--still] [--models DIR] [--size WxH] [--shot file.png]
// --models reads arm.glb, arm_K5.glb and arm_K5L.glb from DIR instead of the compiled-in assets.
// With --shot it waits until the view has drawn the pose and is idle, saves the screen's pixels
// under the window to the file and exits.

#include "core/models/device_config.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/lumaveril/lumaveril_style.h"
#include "platform/async/detached_tasks.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_viewer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

const platform::StateProvider<core::JointStates> demoJoints{core::JointStates{}};
const platform::StateProvider<core::DeviceConfig> demoConfig{core::DeviceConfig{}};

core::JointStates poseAt(double t) {
  const double base[6] = {0.35, 0.55, -0.95, 0.2, 0.75, 0.3};
  core::JointStates states;
  for (int j = 0; j < 6; ++j) states[j + 1].position = base[j] + 0.25 * std::sin(t * 0.8 + j);
  return states;
}

// The view's GL resources are released by work that runs on the event loop (the viewer's close,
// then the texture deletions it hands on): after the loop has ended, it gets up to 2 s more.
void closeView(std::unique_ptr<core::Arm3DView> view) {
  view.reset();
  platform::drainDetachedTasks(std::chrono::seconds(2));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = app.arguments();
  auto option = [&](const QString& name) -> QString {
    const auto at = args.indexOf(name);
    return at > 0 && at + 1 < args.size() ? args[at + 1] : QString();
  };
  const QString shotFile = option(QStringLiteral("--shot"));
  const QString models = option(QStringLiteral("--models"));
  const QStringList size = option(QStringLiteral("--size")).split('x');
  const bool dark = args.contains(QStringLiteral("--dark"));
  // The arm holds its first pose: shots of two builds compare pixel for pixel.
  const bool still = args.contains(QStringLiteral("--still"));

  installLumaverilApplicationTheme();
  LumaverilThemeMode::instance().setBrightness(dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
  platform::ProviderScope scope({
      core::activeJointStatesProvider.overrideWith([](platform::Ref& ref) { return ref.watch(demoJoints); }),
      core::deviceConfigProvider.overrideWith([](platform::Ref& ref) { return ref.watch(demoConfig); }),
  });
  core::DeviceConfig config;
  if (args.contains(QStringLiteral("--gripper"))) {
    config.endEffectorType = core::EndEffectorType::gripper;
    config.gripperModel = core::GripperModel::standardParallel;
  }
  scope.container().notifier(demoConfig).set(config);
  scope.container().notifier(demoJoints).set(poseAt(0));

  core::Arm3DViewParams params;
  params.overlayInsets = QMarginsF(0, 0, 0, 0);
  if (!models.isEmpty()) {
    params.modelFile = [models](const QString& logical) { return models + "/" + QFileInfo(logical).fileName(); };
  }
  auto viewOwner = std::make_unique<core::Arm3DView>(params);
  core::Arm3DView& view = *viewOwner;
  view.setWindowTitle(QStringLiteral("3D 机械臂视图"));
  view.resize(size.size() == 2 ? size[0].toInt() : 960, size.size() == 2 ? size[1].toInt() : 640);
  view.show();

  // The joints move until the shot: the view follows them.
  QElapsedTimer clock;
  clock.start();
  QTimer motion;
  QObject::connect(&motion, &QTimer::timeout, [&] {
    scope.container().notifier(demoJoints).set(poseAt(clock.elapsed() / 1000.0));
  });
  if (!still) motion.start(20);

  int status = 0;
  if (!shotFile.isEmpty()) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      core::Arm3DViewState& state = view.state();
      auto* viewer = state._viewer.get();
      const bool exposed = view.windowHandle() && view.windowHandle()->isExposed();
      if (clock.elapsed() > 20000) {
        std::fprintf(stderr, "arm_view_demo: the view did not get ready: %s\n", qPrintable(state.placeholderText()));
        status = 3;
        QApplication::exit(status);
        return;
      }
      if (!exposed || !viewer || !viewer->mounted() || clock.elapsed() < 1500) return;
      if (motion.isActive()) {
        motion.stop();  // the last pose stays; wait for it to be drawn
        return;
      }
      if (state.renderNeeded() || (viewer->ticker() && viewer->ticker()->isActive())) return;
      view.repaint();
      const QPoint origin = view.mapToGlobal(QPoint(0, 0));
      const bool saved = view.screen()->grabWindow(0, origin.x(), origin.y(), view.width(), view.height()).save(shotFile);
      std::printf("platform %s renders %llu\n", qPrintable(QGuiApplication::platformName()),
                  static_cast<unsigned long long>(state.renderCount));
      status = saved ? 0 : 2;
      QApplication::exit(status);
    });
    poll.start(50);
    const int code = app.exec();
    poll.stop();
    motion.stop();
    closeView(std::move(viewOwner));
    return status != 0 ? status : code;
  }
  const int code = app.exec();
  motion.stop();
  closeView(std::move(viewOwner));
  return code;
}
