// A teaching recording as a person makes it, end to end in the private test network, with the
// arm's link going in its middle: the program on a virtual X server of its own at the
// application's end, the simulated controller (one arm, a hand guiding it while its gravity
// compensation runs) at the controller's end. The controller closes the arm's link; the program
// brings it back about a second later. Meanwhile the page says that the recording ended and that
// the arm is still in zero gravity, and offers the frames; once the link is back the zero gravity
// is ended (the simulator shows no gravity compensation running) and the frames can be saved.

#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using e2e_program::ask;
using e2e_program::E2eProgram;
using testing_support::E2eProcess;
using testing_support::waitUntil;
using namespace std::chrono_literals;

TEST(TeachingE2eTest, ALinkBlipDuringARecordingEndsZeroGravityOnceTheLinkIsBackAndOffersTheFrames) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                 {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000eb",
                  "--mdns", "--mdns-name", "arm-sim-teaching", "--hand-guide",
                  "1 0.4 loop 0.3,-0.4,0.8,0,-0.4,0 0,-0.4,0.8,0,-0.4,0"});
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001")))
      << sim.output().toStdString() << program.report();

  const auto answer = [&](const QString& command, const char* pattern) {
    return ask(sim, command, QRegularExpression(QString::fromLatin1(pattern))).value_or(QString());
  };
  const auto operation = [&] { return answer(QStringLiteral("operation 1"), "operation [^\n]*"); };
  const auto gravityRuns = [&] { return operation().contains(QStringLiteral("start_gravity_compensation RUNNING")); };
  const auto failure = [&] { return "\nsimulator: " + sim.output().toStdString() + program.report(); };
  const auto noticed = [&](const QString& text) { return program.notices().contains(text); };

  // The teaching page from the function panel; the recording starts and the hand guides the arm.
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.apps", [&] { return !program.control("key:app.teaching").is_null(); }))
      << failure();
  ASSERT_TRUE(program.clickUntil("key:app.teaching", [&] { return !program.control("key:teaching.record").is_null(); }))
      << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:teaching.record")) << failure();
  ASSERT_TRUE(waitUntil([&] { return gravityRuns(); }, 30s)) << failure();
  ASSERT_TRUE(waitUntil(
      [&] {
        const QString points = program.text("key:teaching.points").value_or(QString());
        return points.endsWith(QStringLiteral(" pts")) && points.section(u' ', 0, 0).toInt() >= 20;
      },
      30s))
      << failure();

  // The controller closes the arm's link.
  sim.send(QStringLiteral("close 1"));
  const QString lost = QStringLiteral("与机械臂的连接已断开，示教录制已结束。机械臂仍处于零重力模式，连接恢复后将自动退出零重力模式。");
  // Until the zero gravity is over the page says that the arm is still in it.
  bool floating = false;
  const auto seen = [&] {
    floating = floating || program.text("key:teaching.gravity-notice").has_value();
    return true;
  };
  ASSERT_TRUE(waitUntil([&] { return seen() && noticed(lost); }, 30s)) << failure();
  // The recorded frames are offered for saving.
  ASSERT_TRUE(waitUntil([&] { return seen() && !program.control("key:teaching.save").is_null(); }, 30s)) << failure();

  // The link is back: the zero gravity is ended on the arm, and the page says so.
  ASSERT_TRUE(waitUntil([&] { return seen() && !gravityRuns(); }, 30s)) << failure();
  EXPECT_TRUE(floating) << "the page never said that the arm was still in zero gravity";
  EXPECT_TRUE(waitUntil([&] { return noticed(QStringLiteral("连接已恢复，机械臂已退出零重力模式")); }, 30s)) << failure();
  EXPECT_TRUE(waitUntil([&] { return !program.text("key:teaching.gravity-notice").has_value(); }, 30s)) << failure();
  EXPECT_TRUE(program.logFile().contains(lost)) << program.logs();

  // The offered frames are saved to the library.
  ASSERT_TRUE(program.clickWhenEnabled("key:teaching.save")) << failure();
  EXPECT_TRUE(waitUntil([&] { return !program.control("key:teaching.item.轨迹 1").is_null(); }, 30s)) << failure();
  EXPECT_FALSE(gravityRuns()) << operation().toStdString();
}

}  // namespace
