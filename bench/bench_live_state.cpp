// Live state of two arms streaming 500 state frames a second each, received by the application's
// links and followed by the state listener into the providers (with the arms' coordinators and a
// page's watchers attached, as in the running application), beside a bare WebSocket client of
// each arm receiving the same frames from the same simulated controller. For both, over 10 s:
// this process's share of one core, the lateness of a 1 ms timer on the event loop (p50, p99),
// and the frames that never reached the receiver (gaps in the arms' state sequence numbers).
// The `arm_sim` program runs in its own process on loopback.
//
// PALOMET_BENCH_SECONDS shortens the measuring window.

#include "bench/arm_sim_process.h"
#include "bench/bench_pairs.h"
#include "core/providers/robot_latency_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/text/json.h"
#include "tests/support/fake_robot_link.h"
#include "tests/support/sim_connect.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Json = platform::ordered_json;

constexpr int kRateHz = 500;

using bench::spin;
using bench::spinUntil;

std::chrono::milliseconds window() { return bench::measuredWindow(std::chrono::seconds(10)); }

// Frames missing from one arm's sequence: the gaps between the numbers seen.
struct SequenceGaps {
  std::optional<std::int64_t> last;
  std::int64_t missing = 0;
  std::int64_t seen = 0;
  void see(std::int64_t seq) {
    if (last && seq > *last + 1) missing += seq - *last - 1;
    if (!last || seq > *last) last = seq;
    ++seen;
  }
};

// What one receiver did over the window.
struct Measurement {
  double cpuPercent = 0.0;
  double lateP50Ms = 0.0;
  double lateP99Ms = 0.0;
  double lateMaxMs = 0.0;
  std::int64_t dropped = 0;
  double framesPerSecond = 0.0;
};

// Runs the loop for the window with a 1 ms timer re-armed at every firing; `counts` gives the
// frames seen and missing so far.
template <typename Counts>
Measurement measure(Counts counts) {
  std::vector<double> lateness;
  lateness.reserve(20000);
  QElapsedTimer sinceArmed;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setSingleShot(true);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    lateness.push_back(static_cast<double>(sinceArmed.nsecsElapsed()) * 1e-6 - 1.0);
    sinceArmed.start();
    tick.start(1);
  });
  const auto [seenBefore, missingBefore] = counts();
  const double cpuBefore = bench::cpuSeconds(getpid());
  QElapsedTimer wall;
  wall.start();
  sinceArmed.start();
  tick.start(1);
  spin(window());
  tick.stop();
  const double seconds = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
  const auto [seenAfter, missingAfter] = counts();
  Measurement m;
  m.cpuPercent = (bench::cpuSeconds(getpid()) - cpuBefore) / seconds * 100.0;
  std::sort(lateness.begin(), lateness.end());
  const auto at = [&](double q) {
    return lateness.empty() ? 0.0 : std::max(0.0, lateness[static_cast<std::size_t>(q * static_cast<double>(lateness.size() - 1))]);
  };
  m.lateP50Ms = at(0.50);
  m.lateP99Ms = at(0.99);
  m.lateMaxMs = at(1.0);
  m.dropped = missingAfter - missingBefore;
  m.framesPerSecond = static_cast<double>(seenAfter - seenBefore) / seconds;
  return m;
}

// What the shell and a control page keep watched while arms are connected.
std::vector<platform::Subscription> watchLikeTheApplication(platform::ProviderContainer& container) {
  std::vector<platform::Subscription> watches;
  watches.push_back(container.listen(core::robotStateListenerProvider, [](const std::monostate&) {}));
  watches.push_back(container.listen(core::activeArmCommandCoordinatorProvider, [](const auto&) {}));
  watches.push_back(container.listen(core::activeJointStatesProvider, [](const auto&) {}));
  watches.push_back(container.listen(core::activeEndEffectorPoseProvider, [](const auto&) {}));
  watches.push_back(container.listen(core::activeArmConnectionStatusProvider, [](const auto&) {}));
  watches.push_back(container.listen(core::activeStateHzProvider, [](const auto&) {}));
  return watches;
}

// The inner frame's "state_seq" read straight from the wrapper's text, without decoding it.
std::optional<std::int64_t> sequenceOf(const QString& text) {
  static const QLatin1String key(R"(state_seq\":)");
  const qsizetype at = text.indexOf(key);
  if (at < 0) return std::nullopt;
  std::int64_t value = 0;
  qsizetype i = at + key.size();
  bool any = false;
  for (; i < text.size() && text[i].isDigit(); ++i) {
    value = value * 10 + text[i].digitValue();
    any = true;
  }
  return any ? std::optional<std::int64_t>(value) : std::nullopt;
}

Measurement bareClients(bench::ArmSimProcess& sim) {
  struct Client {
    QWebSocket socket;
    SequenceGaps gaps;
  };
  std::unique_ptr<Client> clients[2];
  for (int arm = 0; arm < 2; ++arm) {
    clients[arm] = std::make_unique<Client>();
    Client* c = clients[arm].get();
    QObject::connect(&c->socket, &QWebSocket::textMessageReceived, [c](const QString& text) {
      if (const auto seq = sequenceOf(text)) c->gaps.see(*seq);
    });
    sim.openBareBridgeClient(c->socket, arm);
  }
  spinUntil([&] { return clients[0]->gaps.seen > 0 && clients[1]->gaps.seen > 0; });
  spin(500ms);
  const Measurement m = measure([&] {
    return std::pair{clients[0]->gaps.seen + clients[1]->gaps.seen, clients[0]->gaps.missing + clients[1]->gaps.missing};
  });
  for (auto& c : clients) c->socket.close();
  spin(200ms);
  return m;
}

// The connect step for one arm, then nothing but the live state.
QCoro::Task<void> connectArm(platform::ProviderContainer& container, bench::ArmSimProcess& sim, int arm,
                             std::vector<core::RobotCommunicatorPtr>& links) {
  testing_support::SimArmAddress address;
  address.slot = arm == 0 ? core::ArmSlot::left : core::ArmSlot::right;
  address.bridgePort = sim.bridgePort(arm);
  address.serial = bench::ArmSimProcess::serial(arm);
  address.armId = arm == 0 ? QStringLiteral("left_arm") : QStringLiteral("right_arm");
  core::RobotCommunicatorPtr link;
  co_await testing_support::connectSimArm(container, address, [&](const core::RobotCommunicatorPtr& opened) {
    link = opened;
    links.push_back(opened);
  });
  core::startLinkHeartbeat(*link, address.serial, container);
}

Measurement liveState(bench::ArmSimProcess& sim) {
  platform::ProviderContainer container;
  std::vector<platform::Subscription> watches = watchLikeTheApplication(container);
  std::map<QString, SequenceGaps> gaps;
  watches.push_back(container.listen(core::armSessionStatusByArmIdProvider, [&gaps](const auto& statuses) {
    for (const auto& [armId, status] : statuses) {
      SequenceGaps& g = gaps[armId];
      if (status.phase == core::ArmConnectionPhase::operational && (!g.last || status.stateSeq != *g.last)) {
        g.see(status.stateSeq);
      }
    }
  }));
  std::vector<core::RobotCommunicatorPtr> links;
  int connected = 0;
  for (int arm = 0; arm < 2; ++arm) {
    platform::detach([&, arm]() -> QCoro::Task<void> {
      co_await connectArm(container, sim, arm, links);
      ++connected;
    });
  }
  spinUntil([&] { return connected == 2; });
  // Both coordinators exist, as they do once pages have used them.
  container.read(core::armCommandCoordinatorForArmIdProvider(QStringLiteral("left_arm")));
  container.read(core::armCommandCoordinatorForArmIdProvider(QStringLiteral("right_arm")));
  spin(500ms);
  const Measurement m = measure([&] {
    std::int64_t seen = 0;
    std::int64_t missing = 0;
    for (const auto& [armId, g] : gaps) {
      seen += g.seen;
      missing += g.missing;
    }
    return std::pair{seen, missing};
  });
  watches.clear();
  bool disposed = false;
  platform::detach([&]() -> QCoro::Task<void> {
    co_await container.disposeAsync();
    for (const auto& link : links) co_await link->dispose();
    disposed = true;
  });
  spinUntil([&] { return disposed; });
  return m;
}

// ---- One frame, in process ----------------------------------------------------------------
//
// The work per state frame on the event loop, without sockets: the link's frame as text is
// decoded once for all its subscribers (the floor), then followed into the providers with the
// arm's coordinator and a page's watchers attached.

// The text of an arm's state frame as the simulator sends it, with "state_seq" left to fill in.
struct FrameText {
  QString head;
  QString tail;
  static FrameText make(const QString& connectionId) {
    Json inner = bench::firstSimArm()->nextStateFrame(connectionId.toStdString(), 1'000'000);
    inner["state_seq"] = 123456789;
    Json wrapper{{"type", "state_frame"}, {"bridge_connection_id", connectionId.toStdString()}, {"frame", inner.dump()}};
    const QString text = QString::fromStdString(wrapper.dump());
    const QLatin1String marker(R"(state_seq\":123456789)");
    const qsizetype at = text.indexOf(marker) + marker.size() - 9;
    return FrameText{text.left(at), text.mid(at + 9)};
  }
  // A fresh text (its own buffer, as each frame off a socket has) with sequence `seq`.
  QString with(std::int64_t seq) const { return head + QString::number(seq) + tail; }
};

core::ArmConnection benchConnection() {
  core::ArmConnection c;
  c.slot = core::ArmSlot::left;
  c.serial = QStringLiteral("SIMARM0001");
  c.armId = QStringLiteral("left_arm");
  c.resource = QStringLiteral("left_arm");
  c.connectionId = QStringLiteral("0123456789abcdef0123456789abcdef");
  c.stateEpoch = QStringLiteral("epoch");
  c.runtimeId = QStringLiteral("0123456789abcdef0123456789abcdef");
  return c;
}

void BM_FrameDecodedOnce(benchmark::State& state) {
  const auto link = std::make_shared<testing_support::FakeRobotLink>();
  const FrameText frame = FrameText::make(benchConnection().connectionId);
  std::int64_t decoded = 0;
  platform::Subscription one =
      link->stateStream().listenFrames([&decoded](const core::RobotStateFramePtr& frame) { decoded += frame->isState(); });
  std::int64_t seq = 0;
  for (auto _ : state) link->injectText(frame.with(++seq));
  benchmark::DoNotOptimize(decoded);
}
BENCHMARK(BM_FrameDecodedOnce);

// One frame from the link into the providers, with the application's watches and `watchers`
// more: pages' derived values of the active arm's joints, pose and status. Counts how often a
// page's value of the joints is worked out again per frame.
void frameIntoProviders(benchmark::State& state, int watchers) {
  const auto link = std::make_shared<testing_support::FakeRobotLink>();
  core::ArmConnection connection = benchConnection();
  const FrameText frame = FrameText::make(connection.connectionId);
  // The sequence and epoch of the frames to come belong to the session.
  const Json inner = Json::parse(Json::parse(frame.with(1).toStdString())["frame"].get<std::string>());
  connection.stateEpoch = QString::fromStdString(inner["state_epoch"].get<std::string>());
  connection.runtimeId = QString::fromStdString(inner["runtime_id"].get<std::string>());
  platform::ProviderContainer container;
  core::writeOperationalArm(container, connection, link);
  std::vector<platform::Subscription> watches = watchLikeTheApplication(container);
  std::int64_t jointRecomputes = 0;
  std::vector<std::unique_ptr<platform::Provider<double>>> derived;
  for (int i = 0; i < watchers; ++i) {
    switch (i % 3) {
      case 0:
        derived.push_back(std::make_unique<platform::Provider<double>>([&jointRecomputes](platform::Ref& ref) {
          ++jointRecomputes;
          const core::JointStates joints = ref.watch(core::activeJointStatesProvider);
          return joints.empty() ? 0.0 : joints.begin()->second.position;
        }));
        break;
      case 1:
        derived.push_back(std::make_unique<platform::Provider<double>>([](platform::Ref& ref) {
          const auto pose = ref.watch(core::activeEndEffectorPoseProvider);
          return pose ? pose->x : 0.0;
        }));
        break;
      default:
        derived.push_back(std::make_unique<platform::Provider<double>>([](platform::Ref& ref) {
          return ref.watch(core::activeArmOperationalProvider) ? 1.0 : 0.0;
        }));
        break;
    }
    watches.push_back(container.listen(*derived.back(), [](const double&) {}));
  }
  std::int64_t seq = 0;
  link->injectText(frame.with(++seq));
  jointRecomputes = 0;
  for (auto _ : state) link->injectText(frame.with(++seq));
  const auto status = container.read(core::armSessionStatusByArmIdProvider).value(connection.armId);
  if (!status || status->stateSeq != seq) state.SkipWithError("frames were not taken");
  const int jointWatchers = (watchers + 2) / 3;
  if (jointWatchers > 0) {
    state.counters["joint_recomputes_per_frame_and_watcher"] =
        static_cast<double>(jointRecomputes) / static_cast<double>(state.iterations()) / jointWatchers;
  }
}

void BM_FrameIntoProviders(benchmark::State& state) { frameIntoProviders(state, 0); }
BENCHMARK(BM_FrameIntoProviders);

void BM_FrameIntoProviders50Watchers(benchmark::State& state) { frameIntoProviders(state, 50); }
BENCHMARK(BM_FrameIntoProviders50Watchers);

void report(benchmark::State& state, const char* prefix, const Measurement& m) {
  const std::string p(prefix);
  state.counters[p + "cpu_pct"] = m.cpuPercent;
  state.counters[p + "late_p50_ms"] = m.lateP50Ms;
  state.counters[p + "late_p99_ms"] = m.lateP99Ms;
  state.counters[p + "dropped"] = static_cast<double>(m.dropped);
  state.counters[p + "frames_per_s"] = m.framesPerSecond;
}

std::optional<std::pair<Measurement, Measurement>> results;

void BM_LiveStateTwoArms500Hz(benchmark::State& state) {
  for (auto _ : state) {
    bench::ArmSimProcess sim;
    if (!sim.start(kRateHz) || !sim.selectArms()) {
      state.SkipWithError("arm_sim did not start");
      return;
    }
    QElapsedTimer wall;
    wall.start();
    const Measurement bare = bareClients(sim);
    const Measurement live = liveState(sim);
    state.SetIterationTime(static_cast<double>(wall.nsecsElapsed()) * 1e-9);
    report(state, "bare_", bare);
    report(state, "live_", live);
    state.counters["cpu_above_bare_pct"] = live.cpuPercent - bare.cpuPercent;
    state.counters["cpu_ratio"] = bare.cpuPercent > 0 ? live.cpuPercent / bare.cpuPercent : 0.0;
    results = std::pair{bare, live};
  }
}
BENCHMARK(BM_LiveStateTwoArms500Hz)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void printTable() {
  if (!results) return;
  const auto& [bare, live] = *results;
  const auto row = [](const char* name, double b, double l) {
    std::printf("%-34s %14.2f %14.2f %12.2f %8.2fx\n", name, b, l, l - b, b > 0 ? l / b : 0.0);
  };
  std::printf("\ntwo arms at %d Hz for %4.1f s  %14s %14s %12s %9s\n", kRateHz,
              std::chrono::duration<double>(window()).count(), "bare client", "live state", "difference", "ratio");
  row("CPU, % of one core", bare.cpuPercent, live.cpuPercent);
  row("loop lateness p50, ms", bare.lateP50Ms, live.lateP50Ms);
  row("loop lateness p99, ms", bare.lateP99Ms, live.lateP99Ms);
  row("loop lateness max, ms", bare.lateMaxMs, live.lateMaxMs);
  row("frames received per second", bare.framesPerSecond, live.framesPerSecond);
  row("frames dropped", static_cast<double>(bare.dropped), static_cast<double>(live.dropped));
  std::printf("aim: lateness p99 below 16 ms (%s), CPU under 3 points of one core above the bare client (%s)\n",
              live.lateP99Ms < 16.0 ? "met" : "missed", live.cpuPercent - bare.cpuPercent < 3.0 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int status = bench::runWithFloors(argc, argv,
                                          {{"BM_FrameIntoProviders", "BM_FrameDecodedOnce"},
                                           {"BM_FrameIntoProviders50Watchers", "BM_FrameDecodedOnce"}});
  std::printf("aim: a frame into the providers with 50 watchers under 10 us\n");
  printTable();
  return status;
}
