// Hand frames from the headset peer over loopback through the VR page's server, the hand-to-arm
// mapping, the latest-only sender, the streaming target session and the coordinator, to the
// simulated controller in this process (real time, two arms, the left hand following): the delay
// from a frame's send to the simulator's receipt of the "move_once" that carries it (p50, p99).
//
// Two runs: frames one at a time (each after the previous target was accepted), and a 90 Hz
// stream with the controller holding each answer 5 ms (targets sent and superseded; whether every
// sent target was the newest frame the page had at its dispatch). The floor, measured in the same
// run: the same frame's bytes over a bare WebSocket to a bare server that sends a target-sized
// JSON text over a second bare WebSocket, to its receipt.
//
// Which frame a target carries: the left hand moves 10 µm along x per frame from its zero, so the
// target's x tells the frame.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "bench_sim_rig.h"
#include "bench_smoke.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/vr_providers.h"
#include "core/screens/vr/vr_teleoperation_screen_state.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"
#include "tools/vr_headset/vr_headset.h"

namespace {

using namespace std::chrono_literals;
using bench::percentile;
using bench::spinUntil;
using Json = platform::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr double kStep = 1e-5;  // metres per frame along x
const int kOneAtATime = bench::smokeOr(300, 20);
const int kStreamFrames = bench::smokeOr(450, 45);  // 5 s at 90 Hz
constexpr double kStreamHz = 90.0;
constexpr std::chrono::milliseconds kSlowReply{5};

double micros(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// A network with nothing to list or announce: the page serves on loopback only.
class QuietNetwork final : public core::VrNetwork {
 public:
  QCoro::Task<std::vector<core::VrNetworkInterface>> interfaces() const override { co_return {}; }
  QCoro::Task<std::unique_ptr<core::VrDatagramSocket>> bindDiscoverySocket() const override {
    throw core::VrNetworkError(QStringLiteral("no beacon in the benchmark"));
    co_return std::unique_ptr<core::VrDatagramSocket>();
  }
};

// The floor: frame bytes over one bare WebSocket to a server that relays a target-sized text over
// a second bare WebSocket to another server.
class Relay {
 public:
  explicit Relay(QString targetText) : targetText_(std::move(targetText)) {
    QObject::connect(&sink_, &QWebSocketServer::newConnection, [this] {
      QWebSocket* peer = sink_.nextPendingConnection();
      QObject::connect(peer, &QWebSocket::textMessageReceived, peer,
                       [this](const QString&) { receivedAt_ = std::chrono::steady_clock::now(); });
    });
    sink_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&front_, &QWebSocketServer::newConnection, [this] {
      QWebSocket* peer = front_.nextPendingConnection();
      QObject::connect(peer, &QWebSocket::binaryMessageReceived, peer,
                       [this](const QByteArray&) { onward_.sendTextMessage(targetText_); });
    });
    front_.listen(QHostAddress::LocalHost, 0);
    onward_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(sink_.serverPort())));
    client_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(front_.serverPort())));
    spinUntil([this] {
      return onward_.state() == QAbstractSocket::ConnectedState && client_.state() == QAbstractSocket::ConnectedState;
    });
  }

  double relayMicros(const QByteArray& frame) {
    receivedAt_.reset();
    const SteadyTime start = std::chrono::steady_clock::now();
    client_.sendBinaryMessage(frame);
    spinUntil([&] { return receivedAt_.has_value(); });
    return receivedAt_ ? micros(start, *receivedAt_) : 0.0;
  }

 private:
  QString targetText_;
  QWebSocketServer front_{QStringLiteral("front"), QWebSocketServer::NonSecureMode};
  QWebSocketServer sink_{QStringLiteral("sink"), QWebSocketServer::NonSecureMode};
  QWebSocket client_;
  QWebSocket onward_;
  std::optional<SteadyTime> receivedAt_;
};

// Sees every streamed target at the moment the coordinator dispatches it: the diagnostics
// recorder's "target_input" (a target handed to a target session, with its input id) and
// "target_dispatch" (that input going out on the link), both recorded synchronously.
class DispatchWatch final : public core::GuiDiagnostics {
 public:
  explicit DispatchWatch(std::function<void(const Json& target)> onDispatch) : onDispatch_(std::move(onDispatch)) {}
  static void install(const std::shared_ptr<DispatchWatch>& watch) { setCurrent(watch); }
  static void uninstall(const DispatchWatch* watch) { clearCurrent(watch); }

  void record(const QString& kind, Json data) noexcept override {
    try {
      if (kind == QLatin1String("target_input")) {
        targets_[data.at("input_id").get<std::int64_t>()] = data.at("target");
      } else if (kind == QLatin1String("target_dispatch")) {
        const auto found = targets_.find(data.at("input_id").get<std::int64_t>());
        if (found == targets_.end()) return;
        onDispatch_(found->second);
        targets_.erase(found);
      }
    } catch (...) {
    }
  }
  QCoro::Task<void> close() override {
    clearCurrent(this);
    co_return;
  }

 private:
  std::function<void(const Json& target)> onDispatch_;
  std::map<std::int64_t, Json> targets_;
};

struct Rig : testing_support::SimArms {
  QTemporaryDir folder;
  std::unique_ptr<platform::ProviderContainer> container;
  platform::Subscription live;
  std::shared_ptr<DispatchWatch> dispatches;
  std::shared_ptr<core::VRTeleoperationScreenState> page;
  vr_headset::VrHeadset headset;
  double zeroX = 0.0;     // the left arm's x at the zero
  int frame = 0;          // the newest frame sent (its left hand at frame × kStep)
  int handledFrame = 0;   // the newest frame the page has handled
  std::map<int, SteadyTime> sentAt;
  // Receipts of "move_once" by the simulator: the frame each carries and when.
  std::vector<std::pair<int, SteadyTime>> receipts;
  int staleDispatches = 0;  // targets dispatched while the page had a newer frame
  std::string moveText;     // one "move_once" request as the controller received it

  struct Run {
    std::vector<double> delays;
    int frames = 0;
    int sent = 0;
    int stale = 0;
  };
  Run oneAtATime;
  Run stream;
  std::vector<double> relay;

  Rig() {
    if (!start({.stateRateHz = 200.0, .armCount = 2})) std::abort();
    container = std::make_unique<platform::ProviderContainer>(
        std::vector<platform::Override>{core::applicationSupportFolderProvider.overrideWithValue(folder.path())});
    live = container->listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    for (int arm : {0, 1}) testing_support::runTask(connectArm(*container, arm), 20s);
    spinUntil([&] { return container->read(core::endEffectorPoseBySlotProvider).size() == 2; }, 10s);

    sim->observeBridgeRequests([this](int arm, const Json& request, SteadyTime received) {
      if (arm != 0 || request.value("method", "") != "move_once") return;
      if (moveText.empty()) moveText = request.dump();
      const int index = frameOf(request["params"]["target"]["position_m"][0].get<double>());
      receipts.emplace_back(index, received);
    });
    // Each target's frame is checked at its dispatch, synchronously (the transport's own event
    // stream is delivered a turn later, when newer frames may already have been handled).
    dispatches = std::make_shared<DispatchWatch>([this](const Json& target) {
      const Json* x = nullptr;
      try {
        x = &target.at("position_m").at(0);
      } catch (...) {
        return;
      }
      if (frameOf(x->get<double>()) != handledFrame) ++staleDispatches;
    });
    DispatchWatch::install(dispatches);

    core::VrLinkOptions options;
    options.port = 0;
    options.bindAddress = QHostAddress::LocalHost;
    options.network = std::make_shared<QuietNetwork>();
    page = core::VRTeleoperationScreenState::create(*container, options, nullptr);
    page->onHandData = [this](const Json& hand) {
      if (hand.value("side", "") == "left") handledFrame = frameOf(zeroX + hand.value("x", 0.0));
    };
    page->initState();
    spinUntil([&] { return page->hasServer(); });
    headset.connectTo(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(page->port())));
    spinUntil([&] { return headset.welcome().has_value(); });
    bool on = false;
    platform::detach([](std::shared_ptr<core::VRTeleoperationScreenState> state, bool* done) -> QCoro::Task<void> {
      co_await state->_onVrEnabledChanged(true);
      *done = true;
    }(page, &on));
    spinUntil([&] { return on; }, 10s);
    // Follow and grip with the left hand; only the left hand is sent from here.
    headset.sendRight = false;
    headset.pressA(true);
    headset.left().grip = 1.0;
    headset.sendHands();
    spinUntil([&] { return container->read(core::vrZeroEefPoseProvider(QStringLiteral("left"))).has_value(); });
    zeroX = (*container->read(core::vrZeroEefPoseProvider(QStringLiteral("left"))))["x"].get<double>();
    spinUntil([&] { return !receipts.empty(); });  // the zero's own target
    spinUntil([] { return false; }, 200ms);
  }

  ~Rig() {
    page->dispose();
    spinUntil([&] { return !page->stopping(); }, 15s);
    DispatchWatch::uninstall(dispatches.get());
    live.cancel();
    testing_support::runTask(container->disposeAsync());
    disposeLinks();
  }

  int frameOf(double x) const { return static_cast<int>(std::lround((x - zeroX) / kStep)); }

  void sendFrame() {
    ++frame;
    headset.left().posX = frame * kStep;
    sentAt[frame] = std::chrono::steady_clock::now();
    headset.sendHands();
  }

  // The frame's bytes as the headset sends them.
  QByteArray frameBytes() { return vr_headset::packJson(vr_headset::handFrame(1, 0.0, headset.left(), std::nullopt)); }

  std::shared_ptr<core::ArmTargetSession> session() const {
    const auto& sessions = page->targetSessions();
    const auto found = sessions.find(core::ArmSlot::left);
    return found == sessions.end() ? nullptr : found->second;
  }

  Run run(int frames, std::optional<double> rateHz) {
    Run out;
    const std::size_t firstReceipt = receipts.size();
    const int firstFrame = frame + 1;
    const int staleBefore = staleDispatches;
    const SteadyTime start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      if (rateHz) {
        const SteadyTime due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(i / *rateHz));
        spinUntil([&] { return std::chrono::steady_clock::now() >= due; });
        sendFrame();
      } else {
        const auto session = this->session();
        const std::optional<Json> before = session ? session->lastOperationId() : std::nullopt;
        const std::size_t receiptsBefore = receipts.size();
        sendFrame();
        spinUntil([&] { return receipts.size() > receiptsBefore; });
        // Accepted: nothing in flight before the next frame.
        spinUntil([&] {
          const auto now = this->session();
          return now && now->lastOperationId() != before;
        });
      }
    }
    spinUntil([] { return false; }, 300ms);  // the last answers
    for (std::size_t i = firstReceipt; i < receipts.size(); ++i) {
      const auto& [index, at] = receipts[i];
      if (index < firstFrame) continue;
      ++out.sent;
      out.delays.push_back(micros(sentAt.at(index), at));
    }
    out.frames = frames;
    out.stale = staleDispatches - staleBefore;
    return out;
  }
};

Rig* rig = nullptr;

void BM_FramesOneAtATime(benchmark::State& state) {
  for (auto _ : state) {
    rig->oneAtATime = rig->run(kOneAtATime, std::nullopt);
    state.SetIterationTime(percentile(rig->oneAtATime.delays, 0.5) / 1e6);
  }
}
BENCHMARK(BM_FramesOneAtATime)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

void BM_FloorBareRelay(benchmark::State& state) {
  Relay relay(QString::fromStdString(rig->moveText));
  const QByteArray frame = rig->frameBytes();
  for (auto _ : state) {
    const double delay = relay.relayMicros(frame);
    rig->relay.push_back(delay);
    state.SetIterationTime(delay / 1e6);
  }
}
BENCHMARK(BM_FloorBareRelay)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(bench::smokeOr(1000, 20));

void BM_Stream90HzSlowController(benchmark::State& state) {
  rig->sim->delayReplies("move_once", kSlowReply, -1, 0);
  for (auto _ : state) {
    rig->stream = rig->run(kStreamFrames, kStreamHz);
    state.SetIterationTime(percentile(rig->stream.delays, 0.5) / 1e6);
  }
  rig->sim->clearRequestFaults();
  state.counters["sent"] = rig->stream.sent;
  state.counters["superseded"] = rig->stream.frames - rig->stream.sent;
}
BENCHMARK(BM_Stream90HzSlowController)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto setup = std::make_unique<Rig>();
  rig = setup.get();
  benchmark::RunSpecifiedBenchmarks();

  const double floorP50 = percentile(rig->relay, 0.5);
  const double floorP99 = percentile(rig->relay, 0.99);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\n%-58s %10s %10s\n", "frame send to the controller's receipt (us)", "p50", "p99");
  std::printf("  %-56s %10.1f %10.1f\n", "floor: bare WebSocket relay", floorP50, floorP99);
  if (!rig->oneAtATime.delays.empty()) {
    const auto& run = rig->oneAtATime;
    const double p50 = percentile(run.delays, 0.5);
    const double p99 = percentile(run.delays, 0.99);
    std::printf("  %-56s %10.1f %10.1f\n", "frames one at a time", p50, p99);
    std::printf("    ratio to the floor: p50 %.2fx (aim at most 3x), p99 %.2fx (aim at most 5x); %d of %d frames sent\n",
                ratio(p50, floorP50), ratio(p99, floorP99), run.sent, run.frames);
  }
  if (!rig->stream.delays.empty()) {
    const auto& run = rig->stream;
    const double p50 = percentile(run.delays, 0.5);
    const double p99 = percentile(run.delays, 0.99);
    std::printf("  %-56s %10.1f %10.1f\n", "90 Hz stream, controller answering after 5 ms", p50, p99);
    std::printf("    %d frames: %d targets sent, %d superseded; p99 %s 7 ms (the answer time + 2 ms); "
                "%d targets dispatched while a newer frame was in\n",
                run.frames, run.sent, run.frames - run.sent, p99 < 7000.0 ? "under" : "NOT under", run.stale);
  }
  benchmark::Shutdown();
  setup.reset();
  rig = nullptr;
  return 0;
}
