// A command's round trip through the arm command coordinator to the simulated controller on
// loopback (from send to the accepted reply), beside the floor of a bare WebSocket echo round
// trip to a server in the same process, both measured in the same run with their p50, p99 and
// ratio; and the coordinator's heap use per pending command.
//
// The peer (the same request written by a plain client to the simulator's second arm) gets no
// head start: its clock runs from before it builds and writes its request, its request id and
// sequence keep increasing across repeated runs (the controller answers a repeated id from its
// memory, and refuses a sequence that does not increase), every one of its replies must be an
// acceptance, and both arms' grippers rest at the target between commands, so that the
// controller does the same work for both sides.

#include "bench_sim_rig.h"
#include "bench_smoke.h"

#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <vector>

namespace {
// Bytes the allocator has handed out and not taken back (the process runs on one thread here).
long long liveHeapBytes() { return static_cast<long long>(mallinfo2().uordblks); }
}  // namespace

namespace {

using namespace std::chrono_literals;
using bench::percentile;
using bench::spinUntil;
using Json = platform::ordered_json;

// The simulated controller, one arm's coordinator on its bridge, and the echo pair.
struct Rig : testing_support::SimArms {
  std::shared_ptr<core::RobotCommunicator> link;
  std::shared_ptr<core::ArmCommandCoordinator> coordinator;
  bench::EchoPair echo;
  QWebSocket bareClient;  // a plain client of the simulator's bridge, without the coordinator
  QElapsedTimer clock;
  std::vector<double> commandMicros;
  std::vector<double> echoMicros;
  std::vector<double> bareMicros;
  QString echoFrame;

  Rig() {
    // The coordinator commands the first arm, the plain client the second. The grippers reach
    // their target within one step of the simulator: each command then finds its arm at rest.
    if (!start({.armCount = 2, .gripperVelocity = 1000.0})) std::abort();
    const testing_support::SimArmLink opened = testing_support::runTask(openSession(0));
    link = opened.link;
    coordinator = core::ArmCommandCoordinator::create(link, opened.connection, [] { return true; });

    bareClient.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(sim->bridgePort(1))));
    testing_support::waitUntil([this] { return bareClient.state() == QAbstractSocket::ConnectedState; });
    bareClient.sendTextMessage(QString::fromStdString(sim->arm(1).serial()));
    openBareSession();
    clock.start();
    // Open the session, move both grippers to the target, and take an echo frame as long as a
    // command's request.
    testing_support::runTask(coordinator->send(command(), owner()));
    bareRoundTrip();
    if (bareRejected != 0) {
      std::fprintf(stderr, "the plain client's first command was not accepted\n");
      std::abort();
    }
    echoFrame = QString(560, QLatin1Char('x'));
  }

  static Json command() { return Json{{"type", "set_gripper"}, {"target_pos", 0.5}}; }
  static QString owner() { return QStringLiteral("tessel_gui:bench:1"); }

  double commandRoundTrip() {
    bool done = false;
    double micros = 0.0;
    const qint64 start = clock.nsecsElapsed();
    platform::detach([&]() -> QCoro::Task<void> {
      co_await coordinator->send(command(), owner());
      micros = static_cast<double>(clock.nsecsElapsed() - start) / 1000.0;
      done = true;
    });
    spinUntil([&] { return done; });
    if (!done) {
      std::fprintf(stderr, "a command through the coordinator was not accepted\n");
      std::abort();
    }
    return micros;
  }

  double echoRoundTrip() { return echo.roundTripMicros(echoFrame); }

  // The first message holding `needle` that `socket` receives after sending `text`.
  QString exchange(QWebSocket& socket, const QString& text, const QString& needle) {
    return exchange(socket, needle, [&text] { return text; });
  }

  // The same for the text `write` makes, and the time from before it was made until the reply came.
  template <typename Write>
  QString exchange(QWebSocket& socket, const QString& needle, Write write, double* micros = nullptr) {
    QString reply;
    const qint64 start = clock.nsecsElapsed();
    const auto connection = QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& t) {
      if (!reply.isEmpty() || !t.contains(needle)) return;
      if (micros != nullptr) *micros = static_cast<double>(clock.nsecsElapsed() - start) / 1000.0;
      reply = t;
    });
    socket.sendTextMessage(write());
    spinUntil([&] { return !reply.isEmpty(); });
    QObject::disconnect(connection);
    return reply;
  }

  void openBareSession() {
    const arm_sim::SimArm& arm = sim->arm(1);
    const Json open = {{"protocol_version", 3},       {"type", "session_open"},  {"serial", arm.serial()},
                       {"resource", arm.resource()},   {"owner", "bench:plain"},  {"runtime_id", arm.runtimeId()},
                       {"request_id", "plain-open"}};
    const Json reply =
        Json::parse(exchange(bareClient, QString::fromStdString(open.dump()), QStringLiteral("plain-open")).toStdString());
    bareSessionId = reply.value("session_id", std::string());
    bareSecret = reply.value("resume_secret", std::string());
  }

  // The same command written by hand straight to the simulator (its second arm): what the
  // controller's side and the sockets cost without the coordinator. The request is built and
  // written inside the measured time, as the coordinator's is; its reply is found by its id.
  double bareRoundTrip() {
    const std::int64_t n = ++bareSeq;
    const QString needle = QStringLiteral("\"plain%1\"").arg(n);
    double micros = 0.0;
    const QString reply = exchange(bareClient, needle, [&] { return bareRequest(n); }, &micros);
    // Checked outside the measured time.
    if (!reply.contains(QLatin1String("\"result\":\"accepted\""))) ++bareRejected;
    return micros;
  }

  QString bareRequest(std::int64_t n) {
    const arm_sim::SimArm& arm = sim->arm(1);
    const std::string id = "plain" + std::to_string(n);
    const Json request = {{"protocol_version", 3},
                          {"type", "api_request"},
                          {"kind", "api_request"},
                          {"runtime_id", arm.runtimeId()},
                          {"session_id", bareSessionId},
                          {"resume_secret", bareSecret},
                          {"resource", arm.resource()},
                          {"serial", arm.serial()},
                          {"owner", "bench:plain"},
                          {"request_id", id},
                          {"request_seq", n},
                          {"anchor_id", arm.currentAnchor().id},
                          {"valid_for_ns", arm.settings().discreteTargetTtlNs},
                          {"method", "set_gripper"},
                          {"params", {{"target_pos", 0.5}}}};
    return QString::fromStdString(request.dump());
  }

  std::string bareSessionId;
  std::string bareSecret;
  std::int64_t bareSeq = 0;  // the plain client's last request sequence, across runs
  int bareRejected = 0;      // its replies that were no acceptance
};

Rig* rig = nullptr;

// Each iteration's time is the round trip measured inside the exchange; the samples are kept for
// the percentiles.
template <typename RoundTrip>
void measure(benchmark::State& state, std::vector<double>& samples, RoundTrip roundTrip) {
  for (auto _ : state) {
    const double micros = roundTrip();
    samples.push_back(micros);
    state.SetIterationTime(micros / 1e6);
  }
}

void BM_PeerSameRequestByPlainClient(benchmark::State& state) {
  measure(state, rig->bareMicros, [] { return rig->bareRoundTrip(); });
}
BENCHMARK(BM_PeerSameRequestByPlainClient)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(bench::smokeOr(3000, 20));

void BM_CommandRoundTripThroughCoordinator(benchmark::State& state) {
  measure(state, rig->commandMicros, [] { return rig->commandRoundTrip(); });
}
BENCHMARK(BM_CommandRoundTripThroughCoordinator)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(bench::smokeOr(3000, 20));

void BM_FloorBareWebSocketEcho(benchmark::State& state) {
  measure(state, rig->echoMicros, [] { return rig->echoRoundTrip(); });
}
BENCHMARK(BM_FloorBareWebSocketEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(bench::smokeOr(3000, 20));

// Live heap per command waiting in the coordinator: the controller answers none of them, so one
// waits for its reply and the rest wait their turn on the serial chain.
double heapPerPendingCommand(int count) {
  rig->sim->dropReplies("set_gripper", -1, 0);
  spinUntil([] { return false; }, 50ms);
  int failed = 0;
  const long long before = liveHeapBytes();
  for (int i = 0; i < count; ++i) {
    platform::detach([&failed]() -> QCoro::Task<void> {
      try {
        co_await rig->coordinator->send(Rig::command(), Rig::owner());
      } catch (const core::ArmCommandException&) {
        ++failed;
      }
    });
  }
  const long long after = liveHeapBytes();
  testing_support::runTask(rig->coordinator->dispose());
  testing_support::waitUntil([&] { return failed == count; });
  return static_cast<double>(after - before) / count;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Rig setup;
  rig = &setup;
  benchmark::RunSpecifiedBenchmarks();

  const double commandP50 = percentile(setup.commandMicros, 0.50);
  const double commandP99 = percentile(setup.commandMicros, 0.99);
  const double echoP50 = percentile(setup.echoMicros, 0.50);
  const double echoP99 = percentile(setup.echoMicros, 0.99);
  const double plainP50 = percentile(setup.bareMicros, 0.50);
  const double plainP99 = percentile(setup.bareMicros, 0.99);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\n%-52s %10s %10s %12s %12s\n", "round trip (us)", "p50", "p99", "p50 ratio", "p99 ratio");
  std::printf("%-52s %10.1f %10.1f\n", "set_gripper through the coordinator to the simulator", commandP50, commandP99);
  std::printf("%-52s %10.1f %10.1f %11.2fx %11.2fx\n", "floor: bare WebSocket echo, same process", echoP50, echoP99,
              ratio(commandP50, echoP50), ratio(commandP99, echoP99));
  std::printf("%-52s %10.1f %10.1f %11.2fx %11.2fx\n", "peer: the same request by a plain client", plainP50,
              plainP99, ratio(commandP50, plainP50), ratio(commandP99, plainP99));
  if (setup.bareRejected != 0) {
    std::fprintf(stderr, "the plain client's request was not accepted %d times: the peer is no floor\n",
                 setup.bareRejected);
    return 1;
  }
  const int pending = bench::smokeOr(1000, 50);
  std::printf("\nheap per pending command (%d pending): %.0f bytes\n", pending, heapPerPendingCommand(pending));
  benchmark::Shutdown();
  rig = nullptr;
  return 0;
}
