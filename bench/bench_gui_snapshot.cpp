// One UI snapshot of the full shell (an arm connected: status bar, navigation dock, the current
// page), as the diagnostics scope takes it after every frame it asks for, beside the frame
// itself: a full paint of the same window into an image.

#include "bench/bench_pairs.h"
#include "core/services/diagnostics/gui_snapshot.h"
#include "tests/station/shell_test_support.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

struct ShellStage {
  ShellStage() {
    std::vector<platform::Override> overrides;
    overrides.push_back(core::productAppSpecProvider.overrideWithValue(core::defaultStationProductAppSpec()));
    overrides.push_back(core::appLogServiceProvider.overrideWithValue(log));
    overrides.push_back(core::diagnosticEnvironmentProvider.overrideWithValue(shell_test::updateManifestEnvironment(
        QUrl(QStringLiteral("https://127.0.0.1:%1/gui-halvorn/current/manifest.json").arg(shell_test::closedLoopbackPort())))));
    overrides.push_back(core::applicationSupportFolderProvider.overrideWithValue(folder.path()));
    scope = std::make_unique<platform::ProviderScope>(std::move(overrides));
    shell = station::MyApp::build().createState();
    shell->resize(1200, 800);
    shell->show();
    link = std::make_shared<testing_support::FakeRobotLink>();
    core::writeOperationalArm(scope->container(),
                              core::testing_fakes::testArmConnection(core::ArmSlot::left, QStringLiteral("SIMARM0001"),
                                                                     QStringLiteral("arm-1")),
                              link);
    shell_test::settle(40);
  }
  ~ShellStage() {
    delete shell.data();
    shell_test::settle();
  }

  LumaverilMotionOverride still{false};
  QTemporaryDir folder;
  std::shared_ptr<core::AppLogService> log = std::make_shared<core::AppLogService>();
  std::unique_ptr<platform::ProviderScope> scope;
  QPointer<ControlAppShellState> shell;
  std::shared_ptr<testing_support::FakeRobotLink> link;
};

// Made on first use, ended before the application object.
std::unique_ptr<ShellStage>& stageSlot() {
  static std::unique_ptr<ShellStage> s;
  return s;
}
ShellStage& stage() {
  if (!stageSlot()) stageSlot() = std::make_unique<ShellStage>();
  return *stageSlot();
}

void BM_SnapshotOfTheShell(benchmark::State& state) {
  QWidget* window = stage().shell;
  std::size_t controls = 0;
  for (auto _ : state) {
    platform::ordered_json body = core::collectGuiSnapshot(window);
    controls = body["controls"].size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["controls"] = static_cast<double>(controls);
}
BENCHMARK(BM_SnapshotOfTheShell)->Unit(benchmark::kMicrosecond);

void BM_FloorPaintOfTheShell(benchmark::State& state) {
  QWidget* window = stage().shell;
  for (auto _ : state) {
    QPixmap frame = window->grab();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_FloorPaintOfTheShell)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int code = bench::runWithFloors(argc, argv, {{"BM_SnapshotOfTheShell", "BM_FloorPaintOfTheShell"}});
  stageSlot().reset();
  std::fflush(stdout);
  return code;
}
