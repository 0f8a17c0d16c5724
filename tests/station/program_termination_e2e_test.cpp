// The program itself ended by the system inside the private test network: a one-arm simulated
// controller advertises itself at the controller's end; the program, on a virtual X server of its
// own, lists it and its connect button is clicked (found through the diagnostics run's ui.json);
// the arm is put away from its initial pose; then the program gets SIGTERM, as from `kill`, the
// terminal's Ctrl+C or the end of the session. It parks and disables the arm before it ends, with
// exit code 0.

#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

using e2e_program::ask;
using e2e_program::E2eProgram;
using testing_support::E2eProcess;
using namespace std::chrono_literals;

TEST(ProgramTerminationE2eTest, SigtermParksAndDisablesTheConnectedArmAndExitsWithCodeZero) {
  E2E_NETWORK_OR_SKIP(network);
  if (const QString missing = E2eProgram::missingTools(); !missing.isEmpty()) {
    GTEST_SKIP() << "needs " << missing.toStdString() << " (scripts/setup.sh installs xvfb and xdotool)";
  }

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

}  // namespace
