#pragma once

// For the benchmarks of the live 3D arm view (the view alone, the pages over it): the view's
// size from the options, the joints of a simulated arm moving at every 2 ms, and one window of
// the event loop measured in CPU time and frames.

#include "bench/arm_sim_process.h"
#include "bench/bench_smoke.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"
#include "tools/arm_sim/arm_simulator.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSize>
#include <QString>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

namespace bench {

// "--size=WxH" taken out of the arguments (before the benchmark library sees them), else
// PALOMET_BENCH_SIZE, else `size` as it is. False when the size given does not read.
inline bool takeSizeOption(int& argc, char** argv, QSize& size) {
  QString text = qEnvironmentVariable("PALOMET_BENCH_SIZE");
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size=", 7) == 0) {
      text = QString::fromLocal8Bit(argv[i] + 7);
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  if (text.isEmpty()) return true;
  const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^(\\d{2,5})x(\\d{2,5})$")).match(text);
  if (!match.hasMatch()) return false;
  size = QSize(match.captured(1).toInt(), match.captured(2).toInt());
  return true;
}

// While it lives (and is started), joints 1 to 3 of the simulator's first arm follow slow sine
// waves, set every 2 ms.
class JointSweep {
 public:
  explicit JointSweep(arm_sim::ArmSimulator& sim) : sim_(sim) {
    clock_.start();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      arm_geometry::JointVector q = sim_.arm(0).jointPositions();
      const double t = clock_.elapsed() / 1000.0;
      q[0] = 0.4 * std::sin(t);
      q[1] = 0.3 * std::sin(1.3 * t);
      q[2] = -0.5 + 0.3 * std::sin(0.7 * t);
      sim_.arm(0).setJointPositions(q);
    });
    timer_.setTimerType(Qt::PreciseTimer);
  }
  void start() { timer_.start(2); }

 private:
  arm_sim::ArmSimulator& sim_;
  QTimer timer_;
  QElapsedTimer clock_;
};

// One simulated arm in this process streaming 500 state frames a second, connected to
// `container` with the state listener running (kept by `live`). False, with the reason printed,
// when the simulator does not start.
inline bool startStreamingArm(testing_support::SimArms& arms, platform::ProviderContainer& container,
                              platform::Subscription& live) {
  QString error;
  if (!arms.start({.stateRateHz = 500.0, .armCount = 1}, &error)) {
    std::fprintf(stderr, "simulator: %s\n", qPrintable(error));
    return false;
  }
  live = container.listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  testing_support::runTask(arms.connectArm(container, 0));
  return true;
}

// One window: its wall time, the CPU time of this process (every thread) and the frames drawn.
struct FrameWindow {
  double seconds = 0;
  double cpuSeconds = 0;
  double cpuPercent = 0;
  std::uint64_t renders = 0;

  // CPU milliseconds per frame above what `floor` (a window without frames) used.
  std::optional<double> msPerFrameAbove(const FrameWindow& floor) const {
    if (renders == 0) return std::nullopt;
    return (cpuPercent - floor.cpuPercent) / 100.0 * seconds * 1000.0 / double(renders);
  }
};

// Runs the event loop for one window, the joints moving when `moving`; `frames` (when given)
// counts the frames drawn so far.
inline FrameWindow measureFrameWindow(arm_sim::ArmSimulator& sim, const std::function<std::uint64_t()>& frames,
                                      bool moving) {
  JointSweep motion(sim);
  if (moving) motion.start();
  const std::uint64_t before = frames ? frames() : 0;
  const double cpuBefore = cpuSeconds(getpid());
  QElapsedTimer wall;
  wall.start();
  spin(measuredWindow(std::chrono::seconds(5)));  // PALOMET_BENCH_SECONDS, 5 s by default
  FrameWindow m;
  m.seconds = wall.elapsed() / 1000.0;
  m.cpuSeconds = cpuSeconds(getpid()) - cpuBefore;
  m.cpuPercent = m.cpuSeconds / m.seconds * 100.0;
  m.renders = frames ? frames() - before : 0;
  return m;
}

}  // namespace bench
