// Importing a trajectory document just under the 10 MiB limit (about 160,000 frames in degrees)
// as the teaching page does: read with the limit, decode, check and convert the frames, add them
// to the library; beside the floor of decodeJson of the same bytes, measured in the same run with
// the ratio (aim: at most 2.5x). A second run imports through the page's state while a 5 ms
// timer ticks on the event loop and reports the longest gap between ticks: decoding runs aside,
// so the page never stalls for more than 100 ms.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench_pairs.h"
#include "core/communication/bounded_file_io.h"
#include "core/screens/teaching/trajectory_teaching_screen_state.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/trajectory/saved_trajectories.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"
#include "platform/text/json_decode.h"

namespace {

// A degrees document of as many frames as fit under the limit.
const QString& documentFile() {
  static QTemporaryDir dir;
  static const QString file = [] {
    std::string text = R"({"name": "bench", "units": {"angle": "deg", "time": "s"}, "points": [)";
    const std::size_t limit = bench::smokeOr<std::size_t>(static_cast<std::size_t>(core::kTrajectoryImportMaxBytes) - 64, 200'000);
    for (int i = 0; i < core::kJointTrajectoryMaxFrames; ++i) {
      const double t = i * 0.001;
      char frame[160];
      std::snprintf(frame, sizeof frame, "%s[%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]", i == 0 ? "" : ",", 30 * std::sin(t),
                    -20 + 10 * std::cos(t), 45 * std::sin(2 * t), 5.5, -30 + std::sin(t), 12.25 * std::cos(t));
      if (text.size() + std::strlen(frame) + 2 > limit) break;
      text += frame;
    }
    text += "]}";
    const QString path = QDir(dir.path()).filePath(QStringLiteral("bench.json"));
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    out.write(text.data(), static_cast<qint64>(text.size()));
    return path;
  }();
  return file;
}

void BM_ImportDocument(benchmark::State& state) {
  const QString file = documentFile();
  std::size_t frames = 0;
  for (auto _ : state) {
    platform::ProviderScope scope;
    const QString text = QCoro::waitFor(core::readStringWithLimit(file, core::kTrajectoryImportMaxBytes));
    const core::ImportedTrajectory imported = core::parseImportedTrajectory(text, QStringLiteral("x"));
    scope.container().notifier(core::savedTrajectoriesProvider)->addTrajectory(imported.name, imported.frames);
    frames = scope.container().read(core::savedTrajectoriesProvider).front().points->size();
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["bytes"] = static_cast<double>(QFile(file).size());
}
BENCHMARK(BM_ImportDocument)->Unit(benchmark::kMillisecond)->MinTime(bench::smokeOr(2.0, 0.01));

void BM_FloorDecodeJson(benchmark::State& state) {
  QFile in(documentFile());
  in.open(QIODevice::ReadOnly);
  const QByteArray bytes = in.readAll();
  for (auto _ : state) {
    const platform::ordered_json document = platform::decodeJson(bytes);
    benchmark::DoNotOptimize(&document);
  }
}
BENCHMARK(BM_FloorDecodeJson)->Unit(benchmark::kMillisecond)->MinTime(bench::smokeOr(2.0, 0.01));

// The page's own import, with the event loop's longest gap between 5 ms ticks.
void BM_ImportOnThePage(benchmark::State& state) {
  auto dialog = std::make_shared<platform::ScriptedOpenFileDialog>();
  platform::ProviderScope scope({core::openFileDialogProvider.overrideWithValue(std::shared_ptr<platform::OpenFileDialog>(dialog))});
  core::TrajectoryTeachingScreenState page(scope.container());
  page.setAttached(true);
  qint64 longestGap = 0;
  for (auto _ : state) {
    dialog->answer(documentFile());
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      longestGap = std::max(longestGap, sinceTick.restart());
    });
    ticker.start(5);
    QCoro::waitFor(page._importTrajectory());
    longestGap = std::max(longestGap, sinceTick.elapsed());
    ticker.stop();
  }
  if (scope.container().read(core::savedTrajectoriesProvider).empty()) state.SkipWithError("nothing imported");
  state.counters["longest_stall_ms"] = static_cast<double>(longestGap);
}
BENCHMARK(BM_ImportOnThePage)->Unit(benchmark::kMillisecond)->Iterations(bench::smokeOr(3, 1));

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return bench::runWithFloors(argc, argv, {{"BM_ImportDocument", "BM_FloorDecodeJson"}});
}
