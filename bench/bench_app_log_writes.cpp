// The application log under a burst: 1,000 entries added one a turn (as the link observers add
// them) while "gui.jsonl" holds 2 MiB and every change rewrites it, beside the same burst with
// the file off (a memory-only log). The loop runs a probe that fires on every turn; the counter
// "longest_stall_ms" is the longest gap between two firings, that is the longest time state
// frames, the watchdog and the stop button would have waited. Goal: no stall over 5 ms. On a
// loaded machine the gaps also hold time the thread was not running at all, so the counter
// "longest_turn_cpu_ms" gives the most processor time the loop's thread spent between two
// firings (the work the loop itself did).

#include "bench/bench_smoke.h"
#include "core/services/app/app_log_service.h"
#include "platform/async/detach.h"
#include "platform/text/json.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include <time.h>

namespace {

const int kBurst = bench::smokeOr(1000, 50);

// Runs the loop until `task` has ended.
void runToEnd(QCoro::Task<void> task) {
  bool done = false;
  QEventLoop loop;
  platform::detach([](QCoro::Task<void> inner, bool& done, QEventLoop& loop) -> QCoro::Task<void> {
    co_await std::move(inner);
    done = true;
    loop.quit();
  }(std::move(task), done, loop));
  if (!done) loop.exec();
}

qint64 threadCpuNanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Stalls {
  double wallMillis = 0;
  double cpuMillis = 0;
};

std::map<std::string, Stalls> longestStalls;

// One burst; returns the longest gaps between two turns.
Stalls burst(core::AppLogService& log) {
  const QString text(1900, QLatin1Char('m'));
  QEventLoop loop;
  QElapsedTimer clock;
  QTimer probe;
  probe.setInterval(0);
  int added = 0;
  bool flushed = false;
  bool flushing = false;
  qint64 last = 0;
  qint64 longest = 0;
  qint64 lastCpu = threadCpuNanos();
  qint64 longestCpu = 0;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    const qint64 cpu = threadCpuNanos();
    longest = std::max(longest, now - last);
    longestCpu = std::max(longestCpu, cpu - lastCpu);
    last = now;
    lastCpu = cpu;
    if (added < kBurst) {
      log.info(QStringLiteral("connection"), QString::number(added++) + text,
               {{QStringLiteral("serial"), platform::toJsonString(QStringLiteral("SIMARM0001"))}});
      return;
    }
    if (!flushing) {
      // Probing goes on until the last rewrite has ended.
      flushing = true;
      platform::detach([](core::AppLogService& log, bool& flushed) -> QCoro::Task<void> {
        co_await log.flush();
        flushed = true;
      }(log, flushed));
    }
    if (flushed) loop.quit();
  });
  clock.start();
  probe.start();
  loop.exec();
  probe.stop();
  return {static_cast<double>(longest) / 1e6, static_cast<double>(longestCpu) / 1e6};
}

void runBursts(benchmark::State& state, bool writing) {
  Stalls longest;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    core::AppLogService log;
    if (writing) runToEnd(log.enablePersistence(dir.path()));
    // A full log: 1,000 entries of about 2 KiB, so that every rewrite is the whole 2 MiB.
    const QString filler(2000, QLatin1Char('f'));
    for (int i = 0; i < core::AppLogService::kEntryCap; ++i) log.info(QStringLiteral("connection"), filler);
    runToEnd(log.flush());
    state.ResumeTiming();
    const Stalls stalls = burst(log);
    longest.wallMillis = std::max(longest.wallMillis, stalls.wallMillis);
    longest.cpuMillis = std::max(longest.cpuMillis, stalls.cpuMillis);
    state.PauseTiming();
    runToEnd(log.dispose());
    state.ResumeTiming();
  }
  state.counters["longest_stall_ms"] = longest.wallMillis;
  state.counters["longest_turn_cpu_ms"] = longest.cpuMillis;
  longestStalls[writing ? "with the file" : "without the file"] = longest;
}

void BM_BurstWithTheLogFile(benchmark::State& state) { runBursts(state, true); }
BENCHMARK(BM_BurstWithTheLogFile)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond);

void BM_BurstWithoutTheLogFile(benchmark::State& state) { runBursts(state, false); }
BENCHMARK(BM_BurstWithoutTheLogFile)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-40s %20s %24s\n", (std::to_string(kBurst) + " entries one a turn, 2 MiB log").c_str(),
              "longest stall (ms)", "longest turn, CPU (ms)");
  for (const auto& [name, stalls] : longestStalls) {
    std::printf("%-40s %20.2f %24.2f\n", name.c_str(), stalls.wallMillis, stalls.cpuMillis);
  }
  const auto with = longestStalls.find("with the file");
  const auto without = longestStalls.find("without the file");
  if (with != longestStalls.end() && without != longestStalls.end()) {
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-40s %19.2fx %23.2fx\n", "ratio, with the file to without", ratio(with->second.wallMillis, without->second.wallMillis),
                ratio(with->second.cpuMillis, without->second.cpuMillis));
  }
  std::printf("goal: no stall over 5 ms with the file\n");
  benchmark::Shutdown();
  return 0;
}
