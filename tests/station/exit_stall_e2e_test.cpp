// The program itself ended inside the private test network while the controller misbehaves during
// the exit: a one-arm simulated controller at the controller's end, the program on a virtual X
// server of its own, the arm put away from its initial pose. The arm's state frames stop (the link
// stays open) at three points of the exit's park; the controller restarts after a window-close
// park that failed; its stop or its disable never confirms. Each way out still sends the arm its
// stop and its disable over the open link, ends within its bound with the exit code the README's
// table gives, and ends its log with one entry that says of the arm only what was confirmed, never
// that a window or a link is kept, with nothing logged after it. An arm that cannot be parked
// (its frames stopped before the window's close or a signal, its link blipping in the park) is
// sent its stop and disable at once and again when its link or state returns, and a second arm's
// park does not wait for it; a second signal right after the first, and a signal during a connect,
// never leave the arm enabled.

#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

namespace {

using e2e_program::ask;
using e2e_program::E2eProgram;
using testing_support::E2eProcess;
using testing_support::waitUntil;
using namespace std::chrono_literals;

const QRegularExpression kExitSimOk(QStringLiteral("(^|\n)ok\n"));
const QString kExitArm = QStringLiteral("（左臂，序列号 SIMARM0001）");

// The simulated controller and the program with its arm connected and put away from its initial
// pose by `pose` (six angles), for one way of ending the program.
struct ExitRun {
  E2eProcess sim;
  E2eProgram program;
  QString pose;

  ExitRun(const testing_support::E2eNetwork& network, const char* mdnsName, QString armPose)
      : sim(QStringLiteral(ARM_SIM_PROGRAM),
            {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000e9",
             "--mdns", "--mdns-name", mdnsName}),
        program(QStringLiteral(PALOMET_PROGRAM)),
        pose(std::move(armPose)) {}

  // Empty when ready, else what went wrong.
  std::string ready() {
    if (!sim.process()->waitForStarted()) return "the simulator did not start";
    if (!program.started()) return "Xvfb or the program did not start";
    if (!program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) return sim.output().toStdString() + program.report();
    if (!ask(sim, QStringLiteral("pose 1 ") + pose, kExitSimOk)) return "the arm was not moved away: " + sim.output().toStdString();
    return {};
  }
  bool command(const QString& line) { return ask(sim, line, kExitSimOk).has_value(); }
  void signal(int number) { ::kill(static_cast<pid_t>(program.process().processId()), number); }
  // The program ends by itself: the test's own bound is far above the exit's.
  bool ended() { return program.process().waitForFinished(180000); }
  // The program has taken its first signal.
  bool taken(const char* name) {
    const std::string line = "[EXIT] " + std::string(name) + ": parking the arms";
    return waitUntil([&] { return program.printedInAll().find(line) != std::string::npos; }, 60s);
  }
  // What runs on the arm ("operation move_once RUNNING", "operation none, last move_once SUCCEEDED").
  QString operation() {
    return ask(sim, QStringLiteral("operation 1"), QRegularExpression(QStringLiteral("operation [^\n]*"))).value_or(QString());
  }
  QString status() {
    return ask(sim, QStringLiteral("status"), QRegularExpression(QStringLiteral("arm 1 [^\n]*"))).value_or(QString());
  }
  bool disabled() { return status().contains(QStringLiteral(", DISABLED, ")); }
  // The arm's stop-and-disable was confirmed by a fresh frame (the program's journal says so).
  bool confirmedDisabled() { return program.journalHas(QStringLiteral("\"phase\":\"disabled_confirmed\"")); }
  // How far the arm stands from its initial pose (the largest joint's difference), or -1.
  double away() {
    const e2e_program::SimJoints at = e2e_program::simJoints(sim);
    if (at.joints.size() != 6 || at.initial.size() != 6) return -1;
    double most = 0;
    for (std::size_t i = 0; i < 6; ++i) most = std::max(most, std::abs(at.joints[i] - at.initial[i]));
    return most;
  }
  std::string failure() { return "\nsimulator: " + sim.output().toStdString() + "\nprogram: " + program.logs(); }

  // The log ends with the exit's one entry: "程序退出（<way>，退出码 <code>）：" and the arm's
  // words (or words that begin so, `whole` false), nothing after it, and no word of anything kept.
  void expectTheLastEntry(const QString& way, int code, const QString& armWords, bool whole = true) {
    const QString last = program.lastLogMessage();
    const QString expected = QStringLiteral("程序退出（") + way + QStringLiteral("，退出码 ") + QString::number(code) +
                             QStringLiteral("）：Sim Left") + kExitArm + armWords;
    if (whole) {
      EXPECT_EQ(last, expected) << failure();
    } else {
      EXPECT_TRUE(last.startsWith(expected)) << last.toStdString() << failure();
    }
    EXPECT_EQ(program.logFile().count(QStringLiteral("\"message\":\"程序退出（")), 1) << failure();
    EXPECT_FALSE(last.contains(QStringLiteral("保留"))) << last.toStdString();
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit) << failure();
    EXPECT_EQ(program.process().exitCode(), code) << failure();
  }
};

const QString kExitNoFreshState = QStringLiteral("未收到当前机械臂完整、新鲜的停止或失能反馈。");

// The arm's state frames stop (the link stays open) at the start of the park a SIGTERM begins, in
// the middle of its move back, and once the arm has arrived (when the disable reaches the
// controller). Each time the program sends the disable all the same: the simulator shows the arm
// disabled with no client left, the program ends with the code of an arm left unconfirmed, and its
// last entry says that the stop and the disable were not confirmed, the disable taken.
TEST(ExitStallE2eTest, StateFramesStoppingDuringTheParkStillEndWithTheDisableSent) {
  E2E_PROGRAM_OR_SKIP(network);
  struct Row {
    const char* name;
    std::function<bool(ExitRun&)> stall;  // sends the signal too
  };
  const Row rows[] = {
      {"at the start of the park",
       [](ExitRun& run) {
         if (!run.command(QStringLiteral("frames 1 off"))) return false;
         run.signal(SIGTERM);
         return run.taken("SIGTERM");
       }},
      {"in the middle of the move back",
       [](ExitRun& run) {
         const double start = run.away();
         run.signal(SIGTERM);
         // (A second into the move: it has covered a part of its way.)
         return run.taken("SIGTERM") &&
                waitUntil([&] { return run.operation().contains(QStringLiteral("move_once RUNNING")); }, 60s) &&
                waitUntil([&] { return run.away() < start * 0.8; }, 60s) && run.command(QStringLiteral("frames 1 off"));
       }},
      {"after the arm arrived",
       [](ExitRun& run) {
         if (!run.command(QStringLiteral("stop-frames-on disable"))) return false;
         run.signal(SIGTERM);
         return run.taken("SIGTERM");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExitRun run(network, "arm-sim-exit-stall", QStringLiteral("1.1 -0.3 0.7 0 -0.4 0"));
    const std::string problem = run.ready();
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(row.stall(run)) << run.failure();
    ASSERT_TRUE(run.ended()) << "the program did not end" << run.failure();

    const QString status = run.status();
    EXPECT_TRUE(status.contains(QStringLiteral(", DISABLED, "))) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral(" 0 bridge client(s)"))) << status.toStdString();
    run.expectTheLastEntry(QStringLiteral("终止信号 SIGTERM"), 4,
                           QStringLiteral("未确认停止失能（停止未确认；失能指令已被接受，失能状态未确认：") + kExitNoFreshState +
                               QStringLiteral("）"));
  }
}

// A window-close park whose arm's frames stopped in its move back keeps the window ("退出未完成");
// the controller restarts (its arm elsewhere), then SIGTERM ends the program: the arm is stopped
// and disabled on its new runtime, and the entry says so, never "已回初始位" from the move before.
TEST(ExitRestartE2eTest, ARestartAfterAFailedParkIsNotReportedBackAtItsInitialPose) {
  E2E_PROGRAM_OR_SKIP(network);
  ExitRun run(network, "arm-sim-exit-restart", QStringLiteral("1.1 -0.3 0.7 0 -0.4 0"));
  const std::string problem = run.ready();
  ASSERT_TRUE(problem.empty()) << problem;
  const double start = run.away();
  ASSERT_TRUE(run.program.requestClose()) << run.failure();
  ASSERT_TRUE(run.program.clickWhenEnabled("key:shell.exit-confirm")) << run.failure();
  ASSERT_TRUE(waitUntil([&] { return run.operation().contains(QStringLiteral("move_once RUNNING")); }, 60s)) << run.failure();
  ASSERT_TRUE(waitUntil([&] { return run.away() < start * 0.8; }, 60s)) << run.failure();
  ASSERT_TRUE(run.command(QStringLiteral("frames 1 off"))) << run.failure();
  ASSERT_TRUE(waitUntil([&] { return !run.program.control("key:shell.disconnect-keep").is_null(); }, 90s))
      << run.failure() << run.program.report();

  // The controller restarts with its arm disabled and away from home; its frames flow again.
  ASSERT_TRUE(run.command(QStringLiteral("pose 1 1.4 -0.3 0.7 0 -0.4 1.4"))) << run.failure();
  ASSERT_TRUE(ask(run.sim, QStringLiteral("restart 1"), QRegularExpression(QStringLiteral("(^|\n)ok runtime [0-9a-f]+\n"))))
      << run.failure();
  ASSERT_TRUE(run.command(QStringLiteral("frames 1 on"))) << run.failure();
  run.signal(SIGTERM);
  ASSERT_TRUE(run.ended()) << "the program did not end" << run.failure();

  const QString status = run.status();
  EXPECT_TRUE(status.contains(QStringLiteral(", DISABLED, "))) << status.toStdString();
  EXPECT_TRUE(status.contains(QStringLiteral(" 0 bridge client(s)"))) << status.toStdString();
  EXPECT_GT(run.away(), 1.0);
  run.expectTheLastEntry(QStringLiteral("窗口关闭，终止信号 SIGTERM"), 1, QStringLiteral("已停止并失能，未确认回初始位"));
}

// A controller that never confirms the disable (it leaves the arm enabled) or the stop: SIGTERM,
// the window's forced close ("强制退出（不回位）", then "已确认现场安全，仅关闭软件") and two
// signals each send the stop and the disable, end with the code of an arm left unconfirmed (the
// forced close too), and end the log with one entry that says how far the stop and the disable
// got, with nothing after it.
TEST(ExitUnconfirmedE2eTest, AStopOrDisableNeverConfirmedEndsWithTheCodeThatSaysSo) {
  E2E_PROGRAM_OR_SKIP(network);
  struct Row {
    const char* name;
    const char* fault;
    std::function<bool(ExitRun&)> end;
    QString way;
    QString words;
    const char* enabledState;
    bool whole = true;  // the words are the whole of the arm's, not their beginning
  };
  const QString stopped = QStringLiteral("未确认停止失能（已确认停止；失能指令已被接受，失能状态未确认：") + kExitNoFreshState +
                          QStringLiteral("）");
  const Row rows[] = {
      {"SIGTERM, the disable never confirmed", "disable-unconfirmed 1 on",
       [](ExitRun& run) {
         run.signal(SIGTERM);
         return true;
       },
       QStringLiteral("终止信号 SIGTERM"), stopped, ", ALL_ENABLED, "},
      {"the forced close, the disable never confirmed", "disable-unconfirmed 1 on",
       [](ExitRun& run) {
         return run.program.requestClose() && run.program.clickWhenEnabled("key:shell.exit-force") &&
                run.program.clickWhenEnabled("key:shell.force-exit-local-only", 60s);
       },
       QStringLiteral("窗口关闭"), stopped, ", ALL_ENABLED, "},
      {"two signals, the stop never confirmed", "stop-unconfirmed 1 on",
       [](ExitRun& run) {
         run.signal(SIGTERM);
         if (!run.taken("SIGTERM")) return false;
         run.signal(SIGTERM);
         return true;
       },
       // (Why the disable was not confirmed depends on which of the two stops ran out first.)
       QStringLiteral("终止信号 SIGTERM，再次收到终止信号 SIGTERM"),
       QStringLiteral("未确认停止失能（停止未确认；失能指令已被接受，失能状态未确认："), ", DISABLED, ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExitRun run(network, "arm-sim-exit-unconfirmed", QStringLiteral("0.1 -0.3 0.7 0 -0.4 0.25"));
    const std::string problem = run.ready();
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(run.command(QString::fromLatin1(row.fault))) << run.failure();
    ASSERT_TRUE(row.end(run)) << run.failure() << run.program.report();
    ASSERT_TRUE(run.ended()) << "the program did not end" << run.failure();
    const QString status = run.status();
    EXPECT_TRUE(status.contains(QString::fromLatin1(row.enabledState))) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral(" 0 bridge client(s)"))) << status.toStdString();
    run.expectTheLastEntry(row.way, 4, row.words, row.whole);
  }
}

// The window's close after the arm's state frames stopped: the park cannot be done, and the arm is
// sent its stop and disable at once (before the failure's dialog shows, which says that they go
// out again until confirmed). Once the frames return, a fresh frame confirms the arm disabled while
// the dialog stands; a signal then ends the program with the arm stopped and disabled.
TEST(ExitFallbackE2eTest, AWindowCloseAfterTheFramesStoppedSendsTheDisableAtOnce) {
  E2E_PROGRAM_OR_SKIP(network);
  ExitRun run(network, "arm-sim-exit-close-stale", QStringLiteral("1.1 -0.3 0.7 0 -0.4 0"));
  const std::string problem = run.ready();
  ASSERT_TRUE(problem.empty()) << problem;
  ASSERT_TRUE(run.command(QStringLiteral("frames 1 off"))) << run.failure();
  ASSERT_TRUE(run.program.requestClose()) << run.failure();
  ASSERT_TRUE(run.program.clickWhenEnabled("key:shell.exit-confirm")) << run.failure();
  ASSERT_TRUE(waitUntil([&] { return !run.program.control("key:shell.disconnect-keep").is_null(); }, 60s))
      << run.failure() << run.program.report();
  // The disable went out before the dialog showed.
  EXPECT_TRUE(run.disabled()) << run.status().toStdString();
  EXPECT_GT(run.away(), 1.0);
  EXPECT_TRUE(run.program.showsTextContaining(QStringLiteral("未能回初始位的机械臂已发送停止和失能")))
      << run.program.report();
  run.program.screenshot(QStringLiteral("exit-fallback-dialog.png"));
  EXPECT_FALSE(run.confirmedDisabled());

  ASSERT_TRUE(run.command(QStringLiteral("frames 1 on"))) << run.failure();
  EXPECT_TRUE(waitUntil([&] { return run.confirmedDisabled(); }, 30s)) << run.failure();
  EXPECT_TRUE(waitUntil([&] { return run.program.showsTextContaining(QStringLiteral("设备报告机械臂已停止并失能")); }, 30s))
      << run.program.report();
  run.signal(SIGTERM);
  ASSERT_TRUE(run.ended()) << "the program did not end" << run.failure();
  EXPECT_TRUE(run.disabled()) << run.status().toStdString();
  run.expectTheLastEntry(QStringLiteral("窗口关闭，终止信号 SIGTERM"), 1, QStringLiteral("已停止并失能，未确认回初始位"));
}

// A signal's exit during a teaching recording (the arm in zero gravity, a hand guiding it), 1.5 s
// after the arm's state frames stopped: the zero gravity is ended and the disable sent within 2 s
// of the signal, without a wait for a frame first.
TEST(ExitFallbackE2eTest, ASignalAfterTheFramesStoppedEndsZeroGravityAndDisablesWithinTwoSeconds) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                 {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000ed",
                  "--mdns", "--mdns-name", "arm-sim-exit-teaching", "--hand-guide",
                  "1 0.4 loop 0.3,-0.4,0.8,0,-0.4,0 0,-0.4,0.8,0,-0.4,0"});
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << sim.output().toStdString() << program.report();
  const auto operation = [&] {
    return ask(sim, QStringLiteral("operation 1"), QRegularExpression(QStringLiteral("operation [^\n]*"))).value_or(QString());
  };
  const auto status = [&] {
    return ask(sim, QStringLiteral("status"), QRegularExpression(QStringLiteral("arm 1 [^\n]*"))).value_or(QString());
  };
  const auto failure = [&] { return "\nsimulator: " + sim.output().toStdString() + "\nprogram: " + program.logs(); };
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.apps", [&] { return !program.control("key:app.teaching").is_null(); }))
      << failure();
  ASSERT_TRUE(program.clickUntil("key:app.teaching", [&] { return !program.control("key:teaching.record").is_null(); }))
      << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:teaching.record")) << failure();
  ASSERT_TRUE(waitUntil([&] { return operation().contains(QStringLiteral("start_gravity_compensation RUNNING")); }, 30s))
      << failure();

  ASSERT_TRUE(ask(sim, QStringLiteral("frames 1 off"), kExitSimOk)) << failure();
  QElapsedTimer stalled;
  stalled.start();
  waitUntil([&] { return stalled.elapsed() >= 1500; }, 10s);
  QElapsedTimer sinceSignal;
  sinceSignal.start();
  ::kill(static_cast<pid_t>(program.process().processId()), SIGTERM);
  ASSERT_TRUE(waitUntil(
      [&] {
        return !operation().contains(QStringLiteral("start_gravity_compensation RUNNING")) &&
               status().contains(QStringLiteral(", DISABLED, "));
      },
      30s))
      << failure();
  EXPECT_LE(sinceSignal.elapsed(), 2000) << failure();
  ASSERT_TRUE(program.process().waitForFinished(180000)) << failure();
  EXPECT_NE(program.process().exitCode(), 0) << failure();
}

// Two arms, each of its own controller and away from its initial pose; the first one's state frames
// stop, and a SIGTERM 1.5 s later begins the exit: the stale arm is sent its disable within 2 s of
// the signal, and the healthy one is parked meanwhile, its move back begun well before the 10 s a
// wait for the stale arm's frame would take. Once its frames return (the second arm parked), the
// stale arm is confirmed stopped and disabled, and the program ends with the code of an arm that
// could not be parked.
TEST(ExitFallbackE2eTest, ASignalAfterOneArmsFramesStoppedDisablesItWhileTheOtherArmIsParked) {
  E2E_PROGRAM_OR_SKIP(network);
  ExitRun run(network, "arm-sim-exit-stale-first", QStringLiteral("1.1 -0.3 0.7 0 -0.4 0"));
  const std::string problem = run.ready();
  ASSERT_TRUE(problem.empty()) << problem;
  // The second controller's arm has the same arm id: the right side is chosen for it.
  E2eProcess other(QStringLiteral(ARM_SIM_PROGRAM),
                   {"-q", "--address", network.controllerIp2, "--arms", "1", "--controller-id", "rdk-00000000000000f3",
                    "--serial-prefix", "OTHERARM", "--mdns", "--mdns-name", "arm-sim-exit-healthy"});
  ASSERT_TRUE(other.process()->waitForStarted());
  const auto failure = [&] { return run.failure() + "\nsecond simulator: " + other.output().toStdString(); };
  ASSERT_TRUE(run.program.connectListedArmOnTheRight(other, QStringLiteral("OTHERARM0001"))) << failure() << run.program.report();
  ASSERT_TRUE(ask(other, QStringLiteral("pose 1 0.1 -0.3 0.7 0 -0.4 0.25"), kExitSimOk)) << failure();
  const std::vector<double> otherStart = e2e_program::simJoints(other).joints;
  ASSERT_FALSE(e2e_program::jointsNear(otherStart, e2e_program::simJoints(other).initial, 0.1)) << failure();
  const auto otherStatus = [&] {
    return ask(other, QStringLiteral("status"), QRegularExpression(QStringLiteral("arm 1 [^\n]*"))).value_or(QString());
  };

  ASSERT_TRUE(run.command(QStringLiteral("frames 1 off"))) << failure();
  QElapsedTimer stalled;
  stalled.start();
  waitUntil([&] { return stalled.elapsed() >= 1500; }, 10s);
  QElapsedTimer sinceSignal;
  sinceSignal.start();
  run.signal(SIGTERM);
  // When each simulator first showed it (milliseconds after the signal): the stale arm disabled,
  // the healthy one off its start pose.
  std::optional<qint64> staleDisabled;
  std::optional<qint64> otherMoving;
  ASSERT_TRUE(waitUntil(
      [&] {
        if (!staleDisabled && run.disabled()) staleDisabled = sinceSignal.elapsed();
        if (!otherMoving && !e2e_program::jointsNear(e2e_program::simJoints(other).joints, otherStart, 0.01)) {
          otherMoving = sinceSignal.elapsed();
        }
        return staleDisabled && otherMoving;
      },
      60s))
      << failure();
  EXPECT_LE(*staleDisabled, 2000) << failure();
  EXPECT_LE(*otherMoving, 5000) << failure();
  // The healthy arm is parked and disabled while the other one's frames are still stopped.
  ASSERT_TRUE(waitUntil(
      [&] {
        const e2e_program::SimJoints at = e2e_program::simJoints(other);
        return e2e_program::jointsNear(at.joints, at.initial) && otherStatus().contains(QStringLiteral(", DISABLED, "));
      },
      90s))
      << failure();
  EXPECT_NE(run.program.process().state(), QProcess::NotRunning) << failure();
  ASSERT_TRUE(run.command(QStringLiteral("frames 1 on"))) << failure();
  ASSERT_TRUE(run.ended()) << "the program did not end" << failure();

  const QString staleEnd = run.status();
  EXPECT_TRUE(staleEnd.contains(QStringLiteral(", DISABLED, "))) << staleEnd.toStdString();
  EXPECT_TRUE(staleEnd.contains(QStringLiteral(" 0 bridge client(s)"))) << staleEnd.toStdString();
  EXPECT_GT(run.away(), 1.0);
  const QString otherEnd = otherStatus();
  EXPECT_TRUE(otherEnd.contains(QStringLiteral(", DISABLED, "))) << otherEnd.toStdString();
  EXPECT_TRUE(otherEnd.contains(QStringLiteral(" 0 bridge client(s)"))) << otherEnd.toStdString();
  const e2e_program::SimJoints otherAt = e2e_program::simJoints(other);
  EXPECT_TRUE(e2e_program::jointsNear(otherAt.joints, otherAt.initial)) << failure();
  // (The entry's words for the first arm go on with the second one's.)
  run.expectTheLastEntry(QStringLiteral("终止信号 SIGTERM"), 1,
                         QStringLiteral("已停止并失能，未确认回初始位；Sim Left（右臂，序列号 OTHERARM0001）已回初始位并失能"));
}

// A link blip during the park of a signal's exit (the controller closes the arm's link and serves
// a new one at once): the program ends with the arm disabled on the reopened link.
TEST(ExitFallbackE2eTest, ALinkBlipDuringTheParkEndsWithTheArmDisabledOnTheReopenedLink) {
  E2E_PROGRAM_OR_SKIP(network);
  ExitRun run(network, "arm-sim-exit-blip", QStringLiteral("1.1 -0.3 0.7 0 -0.4 0"));
  const std::string problem = run.ready();
  ASSERT_TRUE(problem.empty()) << problem;
  run.signal(SIGTERM);
  ASSERT_TRUE(run.taken("SIGTERM")) << run.failure();
  ASSERT_TRUE(waitUntil([&] { return run.operation().contains(QStringLiteral("move_once RUNNING")); }, 60s)) << run.failure();
  ASSERT_TRUE(run.command(QStringLiteral("close 1"))) << run.failure();
  ASSERT_TRUE(run.ended()) << "the program did not end" << run.failure();
  EXPECT_TRUE(run.disabled()) << run.status().toStdString() << run.failure();
  EXPECT_TRUE(run.confirmedDisabled()) << run.failure();
  EXPECT_NE(run.program.process().exitCode(), 4) << run.failure();
}

// A second signal 50 ms after the first (the park has just begun): the stop and the disable go out
// and are confirmed, and the program ends with 128 + the second signal's number. The loaded suite
// runs this beside busy loops.
TEST(ExitSecondSignalE2eTest, ASecondSignalRightAfterTheFirstEndsWithTheArmDisabled) {
  E2E_PROGRAM_OR_SKIP(network);
  ExitRun run(network, "arm-sim-exit-second", QStringLiteral("0.1 -0.3 0.7 0 -0.4 0.25"));
  const std::string problem = run.ready();
  ASSERT_TRUE(problem.empty()) << problem;
  run.signal(SIGTERM);
  QElapsedTimer apart;
  apart.start();
  waitUntil([&] { return apart.elapsed() >= 50; }, 5s);
  run.signal(SIGHUP);
  ASSERT_TRUE(run.ended()) << "the program did not end" << run.failure();
  EXPECT_TRUE(run.disabled()) << run.status().toStdString() << run.failure();
  EXPECT_TRUE(run.status().contains(QStringLiteral(" 0 bridge client(s)"))) << run.status().toStdString();
  run.expectTheLastEntry(QStringLiteral("终止信号 SIGTERM，再次收到终止信号 SIGHUP"), 128 + SIGHUP, QString(), false);
}

// SIGTERM while a connect is under way, swept over the moments after "select_sn" started the arm's
// runtime (the arm enabled), with the state frames flowing and with them stopped before the first:
// the simulator never ends with the arm enabled, and an exit whose code is 0 never leaves one so.
// An exit that ended a connect before its hand-over names the arm in its last entry.
TEST(ExitConnectE2eTest, ASignalDuringAConnectNeverLeavesTheArmEnabled) {
  E2E_PROGRAM_OR_SKIP(network);
  struct Row {
    const char* name;
    bool framesOff;
    int delayMs;  // after the arm's runtime started
  };
  const Row rows[] = {{"at once", false, 0},    {"20 ms", false, 20},           {"150 ms", false, 150},
                      {"400 ms", false, 400},   {"frames stalled", true, 0},    {"frames stalled, 300 ms", true, 300}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExitRun run(network, "arm-sim-exit-connect", QString());
    ASSERT_TRUE(run.sim.process()->waitForStarted());
    ASSERT_TRUE(run.program.started());
    if (row.framesOff) ASSERT_TRUE(run.command(QStringLiteral("frames 1 off"))) << run.failure();
    // The connect button of the listed arm (a first start's guided tour skipped first).
    const std::string skip = "key:onboarding.welcome.skip";
    const std::string host = "key:discovery.host.SIMARM0001";
    ASSERT_TRUE(waitUntil(
        [&] {
          if (!run.program.control(skip).is_null()) run.program.clickWhenEnabled(skip, 5s);
          return !run.program.control(host).is_null() && run.program.control(skip).is_null();
        },
        90s))
        << run.program.report();
    ASSERT_TRUE(run.program.clickWhenEnabled(host)) << run.program.report();
    ASSERT_TRUE(waitUntil([&] { return run.status().contains(QStringLiteral("ALL_ENABLED")); }, 60s)) << run.failure();
    QElapsedTimer since;
    since.start();
    waitUntil([&] { return since.elapsed() >= row.delayMs; }, 5s);
    run.signal(SIGTERM);
    ASSERT_TRUE(run.ended()) << "the program did not end" << run.failure();
    const QString status = run.status();
    EXPECT_FALSE(status.contains(QStringLiteral("ALL_ENABLED"))) << status.toStdString() << run.failure();
    const int code = run.program.process().exitCode();
    if (code != 0) {
      EXPECT_TRUE(run.program.lastLogMessage().contains(QStringLiteral("SIMARM0001"))) << run.program.lastLogMessage().toStdString();
    }
    if (row.framesOff) EXPECT_NE(code, 0) << run.failure();
  }
}

}  // namespace
