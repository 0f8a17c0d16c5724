#pragma once

// The station's full shell with an arm connected over a fake link (status bar, navigation dock,
// the current page), in a folder of its own and with the update check pointed at a closed
// loopback port, for benchmarks that measure something of the real window. Made on first use by
// `shellBenchStage<Stage>()`, ended by `endShellBenchStage<Stage>()` before the application
// object goes.

#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "tests/station/shell_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSize>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace bench {

// Runs the event loop for `ms` milliseconds (timers, queued calls, paints).
inline void runLoopFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class ShellBenchStage {
 public:
  // `motion`: whether animations run (an operator's desktop) or stand still.
  ShellBenchStage(QSize size, bool motion) : motion_(motion) {
    std::vector<platform::Override> overrides;
    overrides.push_back(core::productAppSpecProvider.overrideWithValue(core::defaultStationProductAppSpec()));
    overrides.push_back(core::appLogServiceProvider.overrideWithValue(log));
    overrides.push_back(core::diagnosticEnvironmentProvider.overrideWithValue(shell_test::updateManifestEnvironment(
        QUrl(QStringLiteral("https://127.0.0.1:%1/gui-halvorn/current/manifest.json").arg(shell_test::closedLoopbackPort())))));
    overrides.push_back(core::applicationSupportFolderProvider.overrideWithValue(folder.path()));
    scope = std::make_unique<platform::ProviderScope>(std::move(overrides));
    shell = station::MyApp::build().createState();
    shell->resize(size);
    shell->show();
    link = std::make_shared<testing_support::FakeRobotLink>();
    core::writeOperationalArm(scope->container(),
                              core::testing_fakes::testArmConnection(core::ArmSlot::left, QStringLiteral("SIMARM0001"),
                                                                     QStringLiteral("arm-1")),
                              link);
    shell_test::settle(40);
  }
  // The first start's tour lies over the window: skipped, as an operator would.
  void skipFirstStartTour() {
    if (QWidget* skip = shell_test::byKey(shell, QStringLiteral("onboarding.welcome.skip"))) shell_test::click(skip);
    shell_test::settle(40);
  }
  virtual ~ShellBenchStage() {
    delete shell.data();
    shell_test::settle();
  }
  ShellBenchStage(const ShellBenchStage&) = delete;
  ShellBenchStage& operator=(const ShellBenchStage&) = delete;

 private:
  LumaverilMotionOverride motion_;

 public:
  QTemporaryDir folder;
  std::shared_ptr<core::AppLogService> log = std::make_shared<core::AppLogService>();
  std::unique_ptr<platform::ProviderScope> scope;
  QPointer<ControlAppShellState> shell;
  std::shared_ptr<testing_support::FakeRobotLink> link;
};

template <class Stage>
std::unique_ptr<Stage>& shellBenchStageSlot() {
  static std::unique_ptr<Stage> s;
  return s;
}
template <class Stage>
Stage& shellBenchStage() {
  auto& slot = shellBenchStageSlot<Stage>();
  if (!slot) slot = std::make_unique<Stage>();
  return *slot;
}
template <class Stage>
void endShellBenchStage() {
  shellBenchStageSlot<Stage>().reset();
}

}  // namespace bench
