// A held capability package writing 256 MiB to its standard output as fast as it can: the rate
// at which the plugin manager drains it (10 MiB kept in the runtime log, the rest dropped) and
// the longest the event loop went without turning meanwhile (a 2 ms timer runs beside it),
// beside the same program piped into a plain reader ("cat" to /dev/null) in the same run.
// The sample package leaves "output.done" in its state folder once its last write returned: then
// at most a pipe's worth of bytes is still unread.
// Both sides are timed from the start of the program to that marker. The manager's start goes on
// beside the drain and is awaited after it, outside the timing: it waits for the package's health
// address, whose first probe comes before the package listens and whose next one comes a fixed
// pause later (350 ms, longer than the whole drain), and that pause is not drain time.
// Goal: at least half the plain reader's rate, no stall over 20 ms.

#include "bench_pairs.h"
#include "bench_peers.h"

#include "core/services/workstation/workstation_plugin_manager_service.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "tools/plugin_pack/plugin_pack.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

const qint64 kOutputBytes = bench::smokeOr<qint64>(256LL * 1024 * 1024, 16LL * 1024 * 1024);
const QString kId = QStringLiteral("noisy-plugin");

[[noreturn]] void failWith(const QString& what) { throw std::runtime_error(what.toStdString()); }

quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

struct Rig {
  QTemporaryDir folder;
  QByteArray previousHome = qgetenv("HOME");
  quint16 port = freePort();
  std::unique_ptr<core::WorkstationPluginManagerService> service;

  QString path(const QString& relative) const { return folder.filePath(relative); }
  QString stateDir() const { return path(QStringLiteral("home/.kestrix/state/")) + kId; }

  Rig() {
    QDir(folder.path()).mkpath(QStringLiteral("home"));
    qputenv("HOME", path(QStringLiteral("home")).toUtf8());
    const QByteArray entry =
        tools::samplePluginEntryJson(port, {QStringLiteral("--stdout-bytes"), QString::number(kOutputBytes)});
    const QString bundle = path(QStringLiteral("bundle"));
    tools::writeSamplePluginFolder(bundle, kId, QStringLiteral("1.0.0"), QStringLiteral(SAMPLE_PLUGIN_PROGRAM), entry);
    core::WorkstationPluginPackageInfo package;
    package.localDirectory = bundle;
    package.entry = core::WorkstationPluginEntry::fromJson(platform::decodeJson(entry));
    core::WorkstationPluginPlatformChannel channel;
    channel.defaultPackage = package;
    core::WorkstationPluginManifest manifest;
    manifest.pluginId = kId;
    manifest.name = kId;
    manifest.version = QStringLiteral("1.0.0");
    manifest.platforms = {{QStringLiteral("linux"), channel}};
    core::WorkstationPluginManagerService::Options options;
    options.platformKey = QStringLiteral("linux");
    service = std::make_unique<core::WorkstationPluginManagerService>(options);
    testing_support::runTask(service->installPlugin(manifest), 120s);
  }
  ~Rig() {
    if (service) testing_support::runTask(service->dispose(), 60s);
    service.reset();
    qputenv("HOME", previousHome);
  }

  QString doneMarker() const { return stateDir() + QStringLiteral("/output.done"); }
};

LazyRig<Rig> theRig;

// The longest stalls until the package's process is held (registry, probe, fork, exec) and from
// then until its last write returned (the log emptied, the drain); the longest whole start (up to
// the healthy package recorded).
qint64 worstStartStall = 0;
qint64 worstStall = 0;
qint64 longestStart = 0;

void BM_ManagerDrain(benchmark::State& state) {
  Rig* r = theRig.get();
  if (r == nullptr) {
    state.SkipWithError(theRig.failure().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    QFile::remove(r->doneMarker());
    StallMonitor startStall;
    StallMonitor drainStall;
    state.ResumeTiming();
    startStall.start();
    QElapsedTimer startClock;
    startClock.start();
    // The start runs on while the output is drained.
    QCoro::Task<core::InstalledWorkstationPluginRecord> start = r->service->startPlugin(kId);
    bool held = false;
    const auto startedOrOver = [&] {
      if (!held && (r->service->isRunningHere(kId) || start.isReady())) {
        held = true;
        startStall.stop();
        drainStall.start();
      }
      return QFileInfo::exists(r->doneMarker()) || (start.isReady() && !r->service->isRunningHere(kId));
    };
    try {
      if (!testing_support::waitUntil(startedOrOver, 300s)) failWith(QStringLiteral("the package did not finish writing"));
      drainStall.stop();
      state.PauseTiming();
      // A start that failed ends the wait early; its error is the benchmark's.
      testing_support::runTask(std::move(start), 120s);
      longestStart = std::max(longestStart, startClock.elapsed());
      if (!QFileInfo::exists(r->doneMarker())) failWith(QStringLiteral("the package ended before its last write"));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    worstStartStall = std::max(worstStartStall, startStall.worstMillis());
    worstStall = std::max(worstStall, drainStall.worstMillis());
    testing_support::runTask(r->service->stopPlugin(kId), 60s);
    const qint64 kept = QFileInfo(r->stateDir() + QStringLiteral("/logs/runtime.log")).size();
    if (kept != core::kPluginRuntimeLogMaxBytes) state.SkipWithError("the runtime log does not hold 10 MiB");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kOutputBytes);
  state.counters["stall_ms"] = double(worstStall);
  state.counters["start_stall_ms"] = double(worstStartStall);
  state.counters["start_ms"] = double(longestStart);
}

// The same program and output, read by "cat" into /dev/null.
void BM_FloorPlainReader(benchmark::State& state) {
  Rig* r = theRig.get();
  if (r == nullptr) {
    state.SkipWithError(theRig.failure().c_str());
    return;
  }
  const QString floorState = r->path(QStringLiteral("floor-state"));
  const quint16 port = freePort();
  for (auto _ : state) {
    state.PauseTiming();
    QDir(floorState).removeRecursively();
    QProcess writer;
    QProcess reader;
    writer.setStandardOutputProcess(&reader);
    reader.setStandardOutputFile(QStringLiteral("/dev/null"));
    reader.start(QStringLiteral("cat"), {});
    state.ResumeTiming();
    writer.start(QStringLiteral(SAMPLE_PLUGIN_PROGRAM),
                 {QStringLiteral("--port"), QString::number(port), QStringLiteral("--state"), floorState,
                  QStringLiteral("--stdout-bytes"), QString::number(kOutputBytes)});
    if (!testing_support::waitUntil([&] { return QFileInfo::exists(floorState + QStringLiteral("/output.done")); }, 300s)) {
      state.SkipWithError("the plain reader's writer did not finish");
      break;
    }
    state.PauseTiming();
    writer.kill();
    writer.waitForFinished();
    reader.waitForFinished();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kOutputBytes);
}

BENCHMARK(BM_ManagerDrain)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorPlainReader)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  theRig.reset();
  const auto time = [&](const char* name) {
    const auto found = reporter.nanos.find(std::string(name) + "/real_time");
    return found == reporter.nanos.end() ? 0.0 : found->second;
  };
  const double managed = time("BM_ManagerDrain");
  const double plain = time("BM_FloorPlainReader");
  const auto rate = [](double nanos) { return nanos > 0 ? (kOutputBytes / 1048576.0) / (nanos / 1e9) : 0.0; };
  std::printf("\n%lld MiB of output: manager %.0f MiB/s, plain reader %.0f MiB/s, ratio %.2fx (goal >= 0.50x); "
              "longest loop stall while draining %lld ms (goal <= 20), while starting %lld ms; longest start %lld ms\n",
              static_cast<long long>(kOutputBytes >> 20), rate(managed), rate(plain), plain > 0 && managed > 0 ? plain / managed : 0.0,
              static_cast<long long>(worstStall), static_cast<long long>(worstStartStall),
              static_cast<long long>(longestStart));
  benchmark::Shutdown();
  return 0;
}
