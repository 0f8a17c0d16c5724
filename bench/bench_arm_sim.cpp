// State frames the simulated controller actually delivers per arm, with two arms, at 50, 500 and
// 1000 frames a second, and the simulator's share of one core while it does. The `arm_sim`
// program runs in its own process on loopback; two bare WebSocket clients (one per arm) count
// what arrives. Each rate is printed beside the rate asked for, and the CPU share beside its
// floor: the cost of building and encoding the same frames without sockets, measured here.
//
// PALOMET_BENCH_SECONDS sets the measured window (default 3 s).

#include "bench/arm_sim_process.h"
#include "bench/bench_smoke.h"
#include "tools/arm_sim/sim_arm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWebSocket>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Json = arm_sim::Json;

using bench::cpuSeconds;
using bench::spin;

// Seconds of CPU to build and encode one state frame for one client, as the simulator does.
double frameFloorSeconds() {
  const std::unique_ptr<arm_sim::SimArm> arm = bench::firstSimArm();
  const std::string connectionId = arm_sim::randomHex(16);
  constexpr int kFrames = 3000;
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    Json inner = arm->nextStateFrame(std::string(), i * 1'000'000LL);
    inner["bridge_connection_id"] = connectionId;
    Json wrapper{{"type", "state_frame"}, {"bridge_connection_id", connectionId}, {"frame", inner.dump()}};
    bytes += QString::fromStdString(wrapper.dump()).size();
  }
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kFrames;
}

// What each rate delivered: frames a second per arm beside the rate asked for, and the CPU share
// beside its floor.
struct Delivery {
  double leftRatio = 0.0;
  double rightRatio = 0.0;
  double cpuPercent = 0.0;
  double floorPercent = 0.0;
};
std::map<int, Delivery> deliveries;

struct Client {
  QWebSocket socket;
  long long frames = 0;
  bool hello = false;
};

void BM_ArmSimDeliveredFrames(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const double floorPerFrame = frameFloorSeconds();
  for (auto _ : state) {
    bench::ArmSimProcess program;
    if (!program.start(rate)) {
      state.SkipWithError("arm_sim did not start");
      return;
    }
    if (!program.selectArms()) {
      state.SkipWithError("no control link");
      return;
    }
    std::unique_ptr<Client> clients[2];
    for (int arm = 0; arm < 2; ++arm) {
      clients[arm] = std::make_unique<Client>();
      Client* c = clients[arm].get();
      QObject::connect(&c->socket, &QWebSocket::textMessageReceived, [c](const QString& text) {
        if (text.startsWith(QLatin1String(R"({"type":"state_frame")"))) {
          ++c->frames;
        } else if (text.contains(QLatin1String("session_hello"))) {
          c->hello = true;
        }
      });
      program.openBareBridgeClient(c->socket, arm);
    }
    if (!bench::spinUntil([&] { return clients[0]->hello && clients[1]->hello; })) {
      state.SkipWithError("no session hello");
      return;
    }
    spin(std::chrono::milliseconds(300));  // settle
    const long long before[2] = {clients[0]->frames, clients[1]->frames};
    const double cpuBefore = cpuSeconds(program.processId());
    QElapsedTimer wall;
    wall.start();
    spin(bench::measuredWindow(std::chrono::seconds(3)));
    const double seconds = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
    const double cpu = cpuSeconds(program.processId()) - cpuBefore;
    const double left = static_cast<double>(clients[0]->frames - before[0]) / seconds;
    const double right = static_cast<double>(clients[1]->frames - before[1]) / seconds;
    const double share = cpu / seconds;
    const double floorShare = floorPerFrame * rate * 2;
    state.SetIterationTime(seconds);
    state.counters["asked_hz"] = rate;
    state.counters["left_hz"] = left;
    state.counters["right_hz"] = right;
    state.counters["left_ratio"] = left / rate;
    state.counters["right_ratio"] = right / rate;
    state.counters["cpu_pct"] = share * 100.0;
    state.counters["floor_pct"] = floorShare * 100.0;
    state.counters["cpu_vs_floor"] = floorShare > 0 ? share / floorShare : 0.0;
    deliveries[rate] = Delivery{left / rate, right / rate, share * 100.0, floorShare * 100.0};
    for (auto& c : clients) c->socket.abort();
  }
}
void rates(benchmark::internal::Benchmark* b) {
  for (const int rate : bench::smokeRun() ? std::vector<int>{500} : std::vector<int>{50, 500, 1000}) b->Arg(rate);
}
BENCHMARK(BM_ArmSimDeliveredFrames)->Apply(rates)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-10s %14s %14s %12s %12s %12s\n", "asked (Hz)", "left/asked", "right/asked", "CPU (%)",
              "floor (%)", "CPU/floor");
  for (const auto& [rate, d] : deliveries) {
    std::printf("%-10d %13.2fx %13.2fx %12.2f %12.2f %11.2fx\n", rate, d.leftRatio, d.rightRatio, d.cpuPercent,
                d.floorPercent, d.floorPercent > 0 ? d.cpuPercent / d.floorPercent : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
