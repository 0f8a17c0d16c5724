// A hand-eye calibration as a person makes it, end to end in the private test network: the
// program on a virtual X server of its own at the application's end, the simulated controller
// with its vision runtimes on the real ports at the controller's end. The arm is connected from
// the connection page, the camera page shows the end camera's picture, the function panel's
// "手眼标定" opens the calibration, which runs from the start of a session to "新的标定结果已生效";
// the exit leaves the arm holding, the calibration runtime stopped, and the camera page's picture
// comes back.

#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <gtest/gtest.h>

namespace {

using e2e_program::E2eProgram;
using e2e_program::simAnswer;
using e2e_program::simOperation;
using e2e_program::startArmSim;
using testing_support::E2eProcess;
using testing_support::waitUntil;
using namespace std::chrono_literals;

// The simulated controller with its vision runtimes (its camera offers the calibration, whose
// runtime finds the board in no sample until told), advertised as `mdnsName`.
E2eProcess heStartSim(const testing_support::E2eNetwork& network, const char* controllerId, const char* mdnsName) {
  return startArmSim(network, controllerId, mdnsName,
                     {"--vision", "--camera-capabilities", "rgb_preview,hand_eye_calibration", "--exec",
                      "calibration samples 0"});
}
QString heCalibration(E2eProcess& sim) { return simAnswer(sim, QStringLiteral("calibration 1"), "calibration [^\n]*"); }

// From any page: the function panel's entry opens the calibration, until its start is enabled (its
// runtime has come up).
bool heOpenCalibration(E2eProgram& program) {
  return program.clickUntil("key:shell.navigation.apps", [&] { return !program.control("key:app.hand-eye").is_null(); }) &&
         program.clickUntil("key:app.hand-eye", [&] { return !program.control("key:handeye.start").is_null(); }) &&
         waitUntil([&] { return program.control("key:handeye.start").value("enabled", false); }, 60s);
}
// "退出标定", confirmed, until the page has gone.
bool heLeaveCalibration(E2eProgram& program) {
  return program.clickUntil("key:handeye.exit",
                            [&] { return !program.control("key:handeye.exit-dialog.confirm").is_null(); }) &&
         program.clickUntil("key:handeye.exit-dialog.confirm",
                            [&] { return program.control("key:handeye.exit-dialog.confirm").is_null(); }) &&
         waitUntil([&] { return program.control("key:handeye.exit").is_null(); }, 60s);
}

TEST(HandEyeCalibrationE2eTest, AVisitFromTheFunctionPanelAppliesAResultAndTheCameraPreviewComesBack) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = heStartSim(network, "rdk-00000000000000e9", "arm-sim-hand-eye");
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001")))
      << sim.output().toStdString() << program.report();
  const auto failure = [&] { return "\n" + sim.output().toStdString() + program.report(); };

  // The camera page shows the end camera's picture, and the controller keeps serving new ones.
  const QString live = QStringLiteral("画面正常，支持小窗查看。");
  const auto served = [&] {
    return simAnswer(sim, QStringLiteral("camera served"), "camera served \\d+").section(u' ', 2).toLongLong();
  };
  const auto previewRuns = [&] {
    if (!waitUntil([&] { return program.text("key:camera.status.summary") == live; }, 60s)) return false;
    const qint64 shown = served();
    return waitUntil([&] { return served() >= shown + 10; }, 30s);
  };
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.camera", [&] {
    return !program.control("key:camera.refresh").is_null();
  })) << failure();
  ASSERT_TRUE(previewRuns()) << failure();

  // The function panel's entry opens the calibration; its runtime comes up and the arm is put
  // into zero gravity for the visit.
  ASSERT_TRUE(heOpenCalibration(program)) << failure();
  EXPECT_TRUE(heCalibration(sim).startsWith(QStringLiteral("calibration running, session closed"))) << failure();
  EXPECT_EQ(simOperation(sim), "operation start_gravity_compensation RUNNING");

  // A session starts; the runtime takes a sample the board is found in, which allows the solve;
  // its result is applied.
  ASSERT_TRUE(program.clickUntil("key:handeye.start", [&] {
    return heCalibration(sim).startsWith(QStringLiteral("calibration running, session open"));
  })) << failure();
  // (The page opens the runtime's event channel once its session has started and its samples have
  // been read: a sample taken between the two is not shown, so the runtime takes one until the
  // page shows it.)
  const auto solvable = [&] { return program.control("key:handeye.solve").value("enabled", false); };
  for (int attempt = 0; attempt < 5 && !solvable(); ++attempt) {
    ASSERT_EQ(simAnswer(sim, QStringLiteral("calibration sample accepted"), "ok|error[^\n]*"), QStringLiteral("ok"))
        << failure();
    waitUntil(solvable, 10s);
  }
  ASSERT_TRUE(program.clickUntil("key:handeye.solve", [&] {
    return program.control("key:handeye.apply").value("enabled", false);
  })) << failure();
  ASSERT_TRUE(program.clickUntil("key:handeye.apply", [&] {
    return heCalibration(sim).endsWith(QStringLiteral("1 applied result(s)"));
  })) << failure();
  // The page's message at its top says so.
  ASSERT_TRUE(waitUntil(
      [&] {
        if (program.showsText(QStringLiteral("新的标定结果已生效"))) return true;
        program.scroll(false);
        return false;
      },
      30s))
      << failure();
  EXPECT_EQ(heCalibration(sim).toStdString(), "calibration running, session open, 1 applied result(s)");

  // The exit, confirmed: the page goes, the session and the runtime are ended and the arm holds.
  ASSERT_TRUE(heLeaveCalibration(program)) << failure();
  EXPECT_EQ(heCalibration(sim).toStdString(), "calibration stopped, session closed, 1 applied result(s)");
  EXPECT_EQ(simOperation(sim), "operation none, last enable_hold SUCCEEDED");
  EXPECT_TRUE(simAnswer(sim, QStringLiteral("status"), "arm 1 [^\n]*").contains(QStringLiteral("ALL_ENABLED"))) << failure();

  // The camera page's picture comes back.
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.camera", [&] {
    return !program.control("key:camera.refresh").is_null();
  })) << failure();
  EXPECT_TRUE(previewRuns()) << failure();
}

// The program is ended by SIGTERM while the calibration runs (the arm in zero gravity, the runtime
// holding the camera): the exit ends the visit as its own "退出标定" would (session closed, the arm
// back to its hold, the runtime stopped), then parks and disables the arm. The simulator reports
// the runtime stopped, and a new start of the program finds the camera free: its camera page shows
// the live picture.
TEST(HandEyeCalibrationE2eTest, SigtermDuringTheCalibrationStopsItsRuntimeAndTheNextStartFindsTheCameraFree) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = heStartSim(network, "rdk-00000000000000ea", "arm-sim-hand-eye-exit");
  ASSERT_TRUE(sim.process()->waitForStarted());

  {
    E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
    ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
    ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001")))
        << sim.output().toStdString() << program.report();
    const auto failure = [&] { return "\n" + sim.output().toStdString() + program.report(); };
    ASSERT_TRUE(heOpenCalibration(program)) << failure();
    ASSERT_TRUE(heCalibration(sim).startsWith(QStringLiteral("calibration running"))) << failure();

    program.process().terminate();
    ASSERT_TRUE(program.process().waitForFinished(120000)) << "the program did not end";
    const std::string output = program.logs();
    EXPECT_EQ(program.process().exitCode(), 0) << output;
    EXPECT_TRUE(heCalibration(sim).startsWith(QStringLiteral("calibration stopped"))) << heCalibration(sim).toStdString();
    const QString status = simAnswer(sim, QStringLiteral("status"), "arm 1 [^\n]*");
    EXPECT_TRUE(status.contains(QStringLiteral(", DISABLED, "))) << status.toStdString();
    EXPECT_TRUE(program.logFile().contains(QStringLiteral("退出前已结束控制器上的运行任务"))) << output;
  }

  // A new start: the camera is free, and the camera page shows its picture.
  E2eProgram again(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(again.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(again.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << sim.output().toStdString() << again.report();
  ASSERT_TRUE(again.clickUntil("key:shell.navigation.camera", [&] { return !again.control("key:camera.refresh").is_null(); }))
      << again.report();
  EXPECT_TRUE(waitUntil([&] { return again.text("key:camera.status.summary") == QStringLiteral("画面正常，支持小窗查看。"); }, 60s))
      << again.text("key:camera.status.summary").value_or(QString()).toStdString() << again.report();
}

// The controller's runtime for the arm restarts while the operator samples (the arm's zero gravity
// ends with it): the page says so and why, on screen and in the log, and leaving it through
// "退出标定" ends the visit without an error of the program.
TEST(HandEyeCalibrationE2eTest, ARuntimeRestartDuringSamplingIsSaidOnScreenAndInTheLogAndLeavingRaisesNothing) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = heStartSim(network, "rdk-00000000000000ed", "arm-sim-hand-eye-restart");
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001")))
      << sim.output().toStdString() << program.report();
  const auto failure = [&] { return "\n" + sim.output().toStdString() + program.report(); };

  ASSERT_TRUE(heOpenCalibration(program)) << failure();
  ASSERT_TRUE(program.clickUntil("key:handeye.start", [&] {
    return heCalibration(sim).startsWith(QStringLiteral("calibration running, session open"));
  })) << failure();
  ASSERT_EQ(simOperation(sim), "operation start_gravity_compensation RUNNING") << failure();

  sim.send(QStringLiteral("restart 1"));
  const QString restarted =
      QStringLiteral("控制器运行时已重启，零重力模式已结束。请确认机械臂状态后点击「刷新」继续标定，或退出标定。");
  // The page's message at its top says so (scrolled up to it).
  ASSERT_TRUE(waitUntil(
      [&] {
        if (program.text("key:handeye.error.text") == restarted) return true;
        program.scroll(false);
        return false;
      },
      30s))
      << failure();
  EXPECT_FALSE(program.showsText(QStringLiteral("采样中"))) << failure();
  EXPECT_TRUE(waitUntil([&] { return program.logFile().contains(restarted); }, 30s)) << program.logs();

  // Leaving: the visit ends (its session and runtime stopped), and nothing escapes as an error.
  ASSERT_TRUE(heLeaveCalibration(program)) << failure();
  EXPECT_TRUE(waitUntil([&] { return heCalibration(sim).startsWith(QStringLiteral("calibration stopped")); }, 30s)) << failure();
  EXPECT_EQ(simOperation(sim).find("start_gravity_compensation RUNNING"), std::string::npos);
  // The operator goes on to another page: no uncaught error was logged on the way.
  program.clickUntil("key:shell.navigation.apps", [&] { return !program.control("key:app.hand-eye").is_null(); });
  EXPECT_FALSE(program.logFile().contains(QStringLiteral("未捕获的 GUI 异常"))) << program.logs();
}

}  // namespace
