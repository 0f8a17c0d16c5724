// A stream of 1,000 joint targets at 500 Hz through a target session into the simulated
// controller on loopback (real time, the arm moving): how many targets were sent and how many
// were dropped as superseded, and the delay from each sent target's update to the arm's
// acceptance of it (p50, p99), beside the floors of one target's round trip with nothing in
// flight and of a bare WebSocket echo, measured in the same run with the ratios.
//
// Which update a dispatch and an acceptance belong to comes from the session's own target-input
// ids (a diagnostics recorder that keeps only the ids is installed for the run).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "bench_sim_rig.h"
#include "bench_smoke.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"

namespace {

using namespace std::chrono_literals;
using bench::percentile;
using bench::spinUntil;
using Json = platform::ordered_json;

const int kTargets = bench::smokeOr(1000, 50);
constexpr double kRateHz = 500.0;
// An arm that takes longer to answer than the input's period, so that targets queue up.
constexpr std::chrono::milliseconds kSlowReply{5};

// Keeps the input id of each target input and dispatch, with the time it was recorded.
class IdRecorder final : public core::GuiDiagnostics {
 public:
  std::map<std::int64_t, qint64> inputAt;      // input id -> ns
  std::map<QString, std::int64_t> dispatched;  // request id -> input id
  const QElapsedTimer* clock = nullptr;

  void record(const QString& kind, Json data) noexcept override {
    if (kind == QStringLiteral("target_input")) {
      inputAt[data["input_id"].get<std::int64_t>()] = clock->nsecsElapsed();
    } else if (kind == QStringLiteral("target_dispatch")) {
      dispatched[QString::fromStdString(data["request_id"].get<std::string>())] = data["input_id"].get<std::int64_t>();
    }
  }
  QCoro::Task<void> close() override { co_return; }
  static std::shared_ptr<IdRecorder> install() {
    auto recorder = std::make_shared<IdRecorder>();
    setCurrent(recorder);
    return recorder;
  }
};

struct Rig : testing_support::SimArms {
  std::shared_ptr<core::RobotCommunicator> link;
  std::shared_ptr<core::ArmCommandCoordinator> coordinator;
  std::shared_ptr<IdRecorder> recorder = IdRecorder::install();
  QElapsedTimer clock;
  bench::EchoPair echo;

  // Acceptances as the coordinator reports them: the accepted input and when.
  std::vector<std::pair<std::int64_t, qint64>> acceptances;

  struct Stream {
    std::vector<double> delayMicros;  // of each sent target, from its update to its acceptance
    std::int64_t sent = 0;
    std::int64_t dropped = 0;
    double finalErrorRad = 0.0;  // the arm's distance from the last target once it stopped
  };
  Stream quickArm;  // the simulator answers at once
  Stream slowArm;   // the simulator answers each target after kSlowReply
  std::vector<double> idleMicros;
  std::vector<double> idleSlowMicros;
  std::vector<double> echoMicros;

  Rig() {
    clock.start();
    recorder->clock = &clock;
    // At 200 frames a second the simulator's clock ticks every millisecond.
    if (!start({.stateRateHz = 200.0, .armCount = 1})) std::abort();
    const testing_support::SimArmLink opened = testing_support::runTask(openSession(0));
    link = opened.link;
    coordinator = core::ArmCommandCoordinator::create(
        link, opened.connection, [] { return true; }, {},
        [this](const core::ArmCommandResult& result) {
          const auto input = recorder->dispatched.find(result.requestId);
          if (input != recorder->dispatched.end()) acceptances.emplace_back(input->second, clock.nsecsElapsed());
        });
  }

  ~Rig() { testing_support::runTask(coordinator->dispose()); }

  Json target(double delta) const { return jointTarget(0, delta); }
  static QString owner() { return QStringLiteral("tessel_gui:bench:teleop"); }

  // 1,000 targets at 500 Hz on a slow sine sweep of joint 1, each update made on time.
  Stream stream() {
    Stream out;
    auto session = core::ArmTargetSession::create(coordinator, owner(), Json{{"speed_scale", 1.0}});
    const std::size_t acceptedBefore = acceptances.size();
    const std::int64_t firstInput = recorder->inputAt.empty() ? 1 : recorder->inputAt.rbegin()->first + 1;
    const qint64 periodNs = static_cast<qint64>(1e9 / kRateHz);
    const qint64 start = clock.nsecsElapsed();
    double last = 0.0;
    int failures = 0;
    for (int i = 0; i < kTargets; ++i) {
      const qint64 due = start + periodNs * i;
      spinUntil([&] { return clock.nsecsElapsed() >= due; });
      last = 0.25 * std::sin(2.0 * M_PI * 0.5 * i / kRateHz);
      platform::detach([&failures](QCoro::Task<core::ArmCommandResult> update) -> QCoro::Task<void> {
        try {
          co_await std::move(update);
        } catch (const core::ArmCommandException&) {
          ++failures;
        }
      }(session->update(target(last))));
    }
    bool flushed = false;
    platform::detach([&]() -> QCoro::Task<void> {
      co_await session->flush();
      flushed = true;
    });
    spinUntil([&] { return flushed; });
    if (failures != 0) std::fprintf(stderr, "%d updates failed\n", failures);

    std::set<std::int64_t> sent;
    for (std::size_t i = acceptedBefore; i < acceptances.size(); ++i) {
      const auto& [input, acceptedAt] = acceptances[i];
      if (input < firstInput) continue;
      sent.insert(input);
      out.delayMicros.push_back(static_cast<double>(acceptedAt - recorder->inputAt.at(input)) / 1000.0);
    }
    out.sent = static_cast<std::int64_t>(sent.size());
    out.dropped = kTargets - out.sent;

    bool arrived = false;
    platform::detach([&]() -> QCoro::Task<void> {
      co_await session->waitUntilComplete();
      arrived = true;
    });
    spinUntil([&] { return arrived; });
    out.finalErrorRad = std::abs(sim->arm(0).jointPositions()[0] - (sim->arm(0).initialPose()[0] + last));
    return out;
  }

  // One target with nothing in flight, from the update to the acceptance.
  double idleTargetRoundTrip(int n) {
    auto session = core::ArmTargetSession::create(coordinator, owner(), Json{{"speed_scale", 1.0}});
    const std::size_t before = acceptances.size();
    const qint64 start = clock.nsecsElapsed();
    platform::detach(session->update(target(n % 2 == 0 ? 0.01 : -0.01)));
    spinUntil([&] { return acceptances.size() > before; });
    return static_cast<double>(acceptances.back().second - start) / 1000.0;
  }

  double echoRoundTrip() { return echo.roundTripMicros(QString(560, QLatin1Char('x'))); }
};

Rig* rig = nullptr;

template <typename RoundTrip>
void measure(benchmark::State& state, std::vector<double>& samples, RoundTrip roundTrip) {
  int n = 0;
  for (auto _ : state) {
    const double micros = roundTrip(++n);
    samples.push_back(micros);
    state.SetIterationTime(micros / 1e6);
  }
}

// One iteration: the whole stream; its time is the median delay to acceptance.
void runStream(benchmark::State& state, Rig::Stream& out, std::chrono::milliseconds replyDelay) {
  if (replyDelay.count() > 0) rig->sim->delayReplies("move_once", replyDelay, -1);
  for (auto _ : state) {
    out = rig->stream();
    state.SetIterationTime(percentile(out.delayMicros, 0.5) / 1e6);
  }
  rig->sim->clearRequestFaults();
  state.counters["sent"] = static_cast<double>(out.sent);
  state.counters["superseded"] = static_cast<double>(out.dropped);
}

void idleTargets(benchmark::State& state, std::vector<double>& samples, std::chrono::milliseconds replyDelay) {
  if (replyDelay.count() > 0) rig->sim->delayReplies("move_once", replyDelay, -1);
  measure(state, samples, [](int n) { return rig->idleTargetRoundTrip(n); });
  rig->sim->clearRequestFaults();
}

void BM_TargetStream1000At500Hz(benchmark::State& state) { runStream(state, rig->quickArm, 0ms); }
BENCHMARK(BM_TargetStream1000At500Hz)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

void BM_FloorIdleTargetRoundTrip(benchmark::State& state) { idleTargets(state, rig->idleMicros, 0ms); }
BENCHMARK(BM_FloorIdleTargetRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(bench::smokeOr(500, 10));

void BM_TargetStream1000At500HzSlowArm(benchmark::State& state) { runStream(state, rig->slowArm, kSlowReply); }
BENCHMARK(BM_TargetStream1000At500HzSlowArm)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

void BM_FloorIdleTargetRoundTripSlowArm(benchmark::State& state) {
  idleTargets(state, rig->idleSlowMicros, kSlowReply);
}
BENCHMARK(BM_FloorIdleTargetRoundTripSlowArm)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(bench::smokeOr(100, 5));

void BM_FloorBareWebSocketEcho(benchmark::State& state) {
  measure(state, rig->echoMicros, [](int) { return rig->echoRoundTrip(); });
}
BENCHMARK(BM_FloorBareWebSocketEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(bench::smokeOr(2000, 20));

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto setup = std::make_unique<Rig>();
  rig = setup.get();
  benchmark::RunSpecifiedBenchmarks();

  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  // A line of samples; for a floor, with the ratios of the measurement to it.
  const auto line = [&](const char* name, const std::vector<double>& samples, const std::vector<double>* measured) {
    const double p50 = percentile(samples, 0.50);
    const double p99 = percentile(samples, 0.99);
    if (measured == nullptr) {
      std::printf("  %-62s %10.1f %10.1f\n", name, p50, p99);
    } else {
      std::printf("  %-62s %10.1f %10.1f %11.2fx %11.2fx\n", name, p50, p99, ratio(percentile(*measured, 0.50), p50),
                  ratio(percentile(*measured, 0.99), p99));
    }
  };
  const auto report = [&](const char* title, const Rig::Stream& stream, const std::vector<double>& idle) {
    if (stream.delayMicros.empty()) return;
    std::printf("\n%s: %d targets at %.0f Hz, %lld sent, %lld dropped as superseded; arm %.1e rad from the last\n",
                title, kTargets, kRateHz, static_cast<long long>(stream.sent), static_cast<long long>(stream.dropped),
                stream.finalErrorRad);
    std::printf("  %-62s %10s %10s %12s %12s\n", "delay (us)", "p50", "p99", "p50 ratio", "p99 ratio");
    line("update to the arm's acceptance, while streaming", stream.delayMicros, nullptr);
    if (!idle.empty()) line("floor: one target with nothing in flight", idle, &stream.delayMicros);
    if (!rig->echoMicros.empty())
      line("floor: bare WebSocket echo, same process", rig->echoMicros, &stream.delayMicros);
  };
  report("simulator answering at once", rig->quickArm, rig->idleMicros);
  report("simulator holding each answer 5 ms", rig->slowArm, rig->idleSlowMicros);
  benchmark::Shutdown();
  setup.reset();
  rig = nullptr;
  return 0;
}
