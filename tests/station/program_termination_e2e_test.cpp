// The program itself ended by the system inside the private test network: a one-arm simulated
// controller advertises itself at the controller's end; the program, on a virtual X server of its
// own, lists it and its connect button is clicked (found through the diagnostics run's ui.json);
// the arm is put away from its initial pose; then the program is ended as a session or a person
// ends it: SIGTERM (as from `kill`, the terminal's Ctrl+C or the end of the session) parks and
// disables the arm before it ends with exit code 0; a second signal right after the first (a
// session end's SIGTERM then SIGHUP, a closed terminal's two SIGHUPs) skips the return move but
// not the stop and the disable; a display that goes away first leaves the arm disabled too. The
// log file on disk says each time why the arm was left as it is, and ends with one entry that
// says of the arm what the simulator shows (the window's close and SIGINT as well).

#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <csignal>
#include <optional>
#include <thread>

#include <signal.h>

namespace {

using e2e_program::ask;
using e2e_program::E2eProgram;
using testing_support::E2eProcess;
using namespace std::chrono_literals;

TEST(ProgramTerminationE2eTest, SigtermParksAndDisablesTheConnectedArmAndExitsWithCodeZero) {
  E2E_PROGRAM_OR_SKIP(network);

  // The controller, with the program's own ports (the program cannot be pointed elsewhere).
  E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                 {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000e8",
                  "--mdns", "--mdns-name", "arm-sim-termination"});
  ASSERT_TRUE(sim.process()->waitForStarted());

  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const QRegularExpression statusLine(QStringLiteral("arm 1 [^\n]*\n"));

  // The listed arm's connect button is clicked until the controller has the program as its client.
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001")))
      << sim.output().toStdString() << program.report();

  // The arm stands away from its initial pose.
  ASSERT_TRUE(
      ask(sim, QStringLiteral("pose 1 0.1 -0.3 0.7 0 -0.4 0.25"), QRegularExpression(QStringLiteral("(^|\n)ok\n"))))
      << sim.output().toStdString();

  // The system asks the program to end.
  program.process().terminate();
  ASSERT_TRUE(program.process().waitForFinished(120000)) << "the program did not end";
  // The program's own log says why a park did not happen.
  const std::string output = program.logs();
  EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(program.process().exitCode(), 0) << output;

  // The arm is back at its initial pose and disabled, and no client is left.
  const std::optional<QString> status = ask(sim, QStringLiteral("status"), statusLine);
  ASSERT_TRUE(status.has_value()) << sim.output().toStdString();
  EXPECT_TRUE(status->contains(QStringLiteral(", DISABLED, "))) << status->toStdString();
  EXPECT_TRUE(status->contains(QStringLiteral(" 0 bridge client(s)"))) << status->toStdString();
  const std::optional<QString> pose =
      ask(sim, QStringLiteral("pose 1"), QRegularExpression(QStringLiteral("joints ([^;]*); initial ([^\n]*)\n")));
  ASSERT_TRUE(pose.has_value()) << sim.output().toStdString();
  const QRegularExpressionMatch angles =
      QRegularExpression(QStringLiteral("joints ([^;]*); initial ([^\n]*)")).match(*pose);
  const QStringList joints = angles.captured(1).split(u' ');
  const QStringList initial = angles.captured(2).split(u' ');
  ASSERT_EQ(joints.size(), 6) << pose->toStdString();
  ASSERT_EQ(initial.size(), 6) << pose->toStdString();
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(joints[i].toDouble(), initial[i].toDouble(), 1e-6) << "joint " << i + 1;
}

// The arm's line of the simulator's status ("arm 1 ..., DISABLED, ..., 0 bridge client(s)").
std::optional<QString> terminationArmStatus(E2eProcess& sim) {
  return ask(sim, QStringLiteral("status"), QRegularExpression(QStringLiteral("arm 1 [^\n]*\n")));
}

// The simulated controller and the program with its arm connected and put 0.25 rad away from its
// initial pose, for one way of ending the program.
struct ProgramWithMovedArm {
  E2eProcess sim;
  E2eProgram program;

  explicit ProgramWithMovedArm(const testing_support::E2eNetwork& network)
      : sim(QStringLiteral(ARM_SIM_PROGRAM),
            {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000e8",
             "--mdns", "--mdns-name", "arm-sim-termination"}),
        program(QStringLiteral(PALOMET_PROGRAM)) {}

  // Empty when ready, else what went wrong.
  std::string ready() {
    if (!sim.process()->waitForStarted()) return "the simulator did not start";
    if (!program.started()) return "Xvfb or the program did not start";
    if (!program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) return sim.output().toStdString() + program.report();
    if (!ask(sim, QStringLiteral("pose 1 0.1 -0.3 0.7 0 -0.4 0.25"), QRegularExpression(QStringLiteral("(^|\n)ok\n")))) {
      return "the arm was not moved away: " + sim.output().toStdString();
    }
    return {};
  }
  void signal(int number) { ::kill(static_cast<pid_t>(program.process().processId()), number); }
  bool ended() { return program.process().waitForFinished(120000); }
};

// Whether the simulator has its arm at its initial pose.
bool terminationArmAtInitialPose(E2eProcess& sim) {
  const e2e_program::SimJoints at = e2e_program::simJoints(sim);
  return e2e_program::jointsNear(at.joints, at.initial);
}

// The window's close answered with "确定", and Ctrl+C's SIGINT: the arm is parked and disabled,
// the program ends with exit code 0, and the log's last entry names the way and says the arm is
// back at its initial pose and disabled, as the simulator shows it.
TEST(ProgramTerminationE2eTest, WindowCloseAndSigintEndTheLogWithTheArmsConfirmedState) {
  E2E_PROGRAM_OR_SKIP(network);
  struct Row {
    const char* way;
    std::function<bool(ProgramWithMovedArm&)> end;
  };
  const Row rows[] = {
      {"窗口关闭",
       [](ProgramWithMovedArm& run) {
         // (Answered once the question has gone, or the program with it.)
         const auto answered = [&] {
           return run.program.process().state() == QProcess::NotRunning ||
                  run.program.control("key:shell.exit-confirm").is_null();
         };
         return run.program.requestClose() && run.program.clickWhenEnabled("key:shell.exit-confirm") &&
                testing_support::waitUntil(answered, 60s);
       }},
      {"终止信号 SIGINT",
       [](ProgramWithMovedArm& run) {
         run.signal(SIGINT);
         return true;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.way);
    ProgramWithMovedArm run(network);
    const std::string problem = run.ready();
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(row.end(run)) << run.program.report();
    ASSERT_TRUE(run.ended()) << "the program did not end";
    const std::string output = run.program.logs();
    EXPECT_EQ(run.program.process().exitCode(), 0) << output;

    const std::optional<QString> status = terminationArmStatus(run.sim);
    ASSERT_TRUE(status.has_value()) << run.sim.output().toStdString();
    EXPECT_TRUE(status->contains(QStringLiteral(", DISABLED, "))) << status->toStdString();
    EXPECT_TRUE(status->contains(QStringLiteral(" 0 bridge client(s)"))) << status->toStdString();
    EXPECT_TRUE(terminationArmAtInitialPose(run.sim)) << run.sim.output().toStdString();
    const QString last = run.program.lastLogMessage();
    EXPECT_TRUE(last.startsWith(QStringLiteral("程序退出（") + QString::fromUtf8(row.way) + QStringLiteral("，退出码 0）：")))
        << last.toStdString() << output;
    EXPECT_TRUE(last.endsWith(QStringLiteral("（左臂，序列号 SIMARM0001）已回初始位并失能"))) << last.toStdString();
  }
}

// A second signal while the exit runs: within moments of the first, it may skip the return move,
// never the stop and the disable. The program ends with 128 + that signal's number once the arm
// confirmed, the arm stands disabled with no client left, and the log on disk holds both signals'
// entries and the confirmation.
TEST(ProgramTerminationE2eTest, ASecondSignalRightAfterTheFirstStillStopsAndDisablesTheArm) {
  E2E_PROGRAM_OR_SKIP(network);
  struct Case {
    int first;
    int second;
    std::chrono::milliseconds gap;
    const char* firstName;
  };
  for (const Case& row : {Case{SIGTERM, SIGHUP, std::chrono::milliseconds(0), "SIGTERM"},
                          Case{SIGHUP, SIGHUP, std::chrono::milliseconds(50), "SIGHUP"}}) {
    SCOPED_TRACE(std::string(row.firstName) + " then SIGHUP");
    ProgramWithMovedArm run(network);
    const std::string problem = run.ready();
    ASSERT_TRUE(problem.empty()) << problem;

    run.signal(row.first);
    // Signals pending together are delivered lowest number first (SIGHUP before SIGTERM): the
    // second goes once the program has taken the first.
    const std::string taken = "[EXIT] " + std::string(row.firstName) + ": parking the arms";
    ASSERT_TRUE(testing_support::waitUntil([&] { return run.program.printedInAll().find(taken) != std::string::npos; }, 60s))
        << run.program.logs();
    if (row.gap.count() > 0) std::this_thread::sleep_for(row.gap);  // the second signal's delay is the case
    run.signal(row.second);
    ASSERT_TRUE(run.ended()) << "the program did not end";
    const std::string output = run.program.logs();
    EXPECT_EQ(run.program.process().exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(run.program.process().exitCode(), 128 + SIGHUP) << output;

    const std::optional<QString> status = terminationArmStatus(run.sim);
    ASSERT_TRUE(status.has_value()) << run.sim.output().toStdString();
    EXPECT_TRUE(status->contains(QStringLiteral(", DISABLED, "))) << status->toStdString();
    EXPECT_TRUE(status->contains(QStringLiteral(" 0 bridge client(s)"))) << status->toStdString();

    const QString log = run.program.logFile();
    EXPECT_TRUE(log.contains(QStringLiteral("收到终止信号 ") + QString::fromLatin1(row.firstName) +
                             QStringLiteral("，机械臂回初始位并失能后退出")))
        << output;
    EXPECT_TRUE(log.contains(QStringLiteral("再次收到终止信号 SIGHUP，跳过回初始位，停止失能（至多 10 秒）后退出"))) << output;
    EXPECT_TRUE(log.contains(QStringLiteral("退出前所有机械臂已停止并失能"))) << output;
    // Nothing claims the window and the links were kept.
    EXPECT_FALSE(log.contains(QStringLiteral("已保留窗口与连接"))) << output;
    // The last entry says what the simulator shows: disabled; back at its initial pose only if it is.
    const QString last = run.program.lastLogMessage();
    EXPECT_TRUE(last.startsWith(QStringLiteral("程序退出（终止信号 ") + QString::fromLatin1(row.firstName) +
                                QStringLiteral("，再次收到终止信号 SIGHUP，退出码 129）：")))
        << last.toStdString() << output;
    const QString stopped = QStringLiteral("（左臂，序列号 SIMARM0001）已停止并失能，未确认回初始位");
    const QString parked = QStringLiteral("（左臂，序列号 SIMARM0001）已回初始位并失能");
    if (terminationArmAtInitialPose(run.sim)) {
      EXPECT_TRUE(last.endsWith(parked) || last.endsWith(stopped)) << last.toStdString();
    } else {
      EXPECT_TRUE(last.endsWith(stopped)) << last.toStdString();
    }
  }
}

// The display goes away under the program (a session end that stops the X server before any
// signal): the toolkit ends the process (exit code 1), but the arm is stopped and disabled over
// its open link first, and the log on disk says so.
TEST(ProgramTerminationE2eTest, ALostDisplayStopsAndDisablesTheArmBeforeTheProcessEnds) {
  E2E_PROGRAM_OR_SKIP(network);
  ProgramWithMovedArm run(network);
  const std::string problem = run.ready();
  ASSERT_TRUE(problem.empty()) << problem;

  run.program.stopDisplay();
  ASSERT_TRUE(run.ended()) << "the program did not end";
  const std::string output = run.program.logs();
  EXPECT_EQ(run.program.process().exitCode(), 1) << output;

  const std::optional<QString> status = terminationArmStatus(run.sim);
  ASSERT_TRUE(status.has_value()) << run.sim.output().toStdString();
  EXPECT_TRUE(status->contains(QStringLiteral(", DISABLED, "))) << status->toStdString();
  EXPECT_TRUE(status->contains(QStringLiteral(" 0 bridge client(s)"))) << status->toStdString();
  const QString log = run.program.logFile();
  EXPECT_TRUE(log.contains(QStringLiteral("显示连接已断开，程序即将结束：先停止并失能所有机械臂"))) << output;
  EXPECT_TRUE(log.contains(QStringLiteral("退出前所有机械臂已停止并失能"))) << output;
  const QString last = run.program.lastLogMessage();
  EXPECT_TRUE(last.startsWith(QStringLiteral("程序退出（显示连接断开，退出码 1）："))) << last.toStdString() << output;
  EXPECT_TRUE(last.endsWith(QStringLiteral("（左臂，序列号 SIMARM0001）已停止并失能，未确认回初始位"))) << last.toStdString();
}

}  // namespace
