// VR teleoperation as a person runs it, end to end in the private test network: the program on a
// virtual X server of its own at the application's end; the simulated controller (one arm) and
// the headset program, which finds the VR page by its discovery beacon, at the controller's end.
// The arm is connected from the connection page and the VR page opened from the function panel;
// the page's switch turns VR on (the arm holds), the headset's hand follows with its grip held
// and the arm's end effector moves with it; the switch turns VR off again, and the arm is left
// stopped and disabled, in no mode.

#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>

namespace {

using e2e_program::E2eProgram;
using e2e_program::simAnswer;
using e2e_program::simOperation;
using e2e_program::startArmSim;
using testing_support::E2eProcess;
using testing_support::waitUntil;
using namespace std::chrono_literals;

QString vrStatus(E2eProcess& sim) { return simAnswer(sim, QStringLiteral("status"), "arm 1 [^\n]*"); }

// From any page: the function panel opens the VR page.
bool vrOpenPage(E2eProgram& program) {
  return program.clickUntil("key:shell.navigation.apps", [&] { return !program.control("key:app.vr").is_null(); }) &&
         program.clickUntil("key:app.vr", [&] { return !program.control("key:vr.enable.switch").is_null(); });
}
// The headset program starts; it finds the page by its beacon and joins (the page says so).
bool vrJoinHeadset(E2eProcess& headset, E2eProgram& program) {
  headset = E2eProcess(QStringLiteral(VR_HEADSET_PROGRAM), {QStringLiteral("--discover")});
  return headset.process()->waitForStarted() &&
         waitUntil(
             [&] {
               return program.text("key:vr.link.text").value_or(QString()).startsWith(QStringLiteral("VR 已连接 · "));
             },
             60s);
}

TEST(VrTeleoperationE2eTest, TheSwitchTurnsVrOnTheArmFollowsTheHeadsetAndOffLeavesItStopped) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = startArmSim(network, "rdk-00000000000000ea", "arm-sim-vr");
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001")))
      << sim.output().toStdString() << program.report();

  E2eProcess headset;
  // The end effector's place at the controller (none when it did not answer).
  const auto eef = [&]() -> std::optional<std::array<double, 3>> {
    const QStringList words = simAnswer(sim, QStringLiteral("eef 1"), "eef [^\n]*").split(u' ');
    if (words.size() != 4) return std::nullopt;
    return std::array<double, 3>{words[1].toDouble(), words[2].toDouble(), words[3].toDouble()};
  };
  const auto failure = [&] {
    return "\nsimulator: " + sim.output().toStdString() +
           "\nheadset: " + (headset.process() ? headset.output().toStdString() : "") + program.report();
  };
  const auto shows = [&](const char* id, const QString& text) { return program.text(id) == text; };

  // The function panel opens the VR page; its server and beacon are up.
  ASSERT_TRUE(vrOpenPage(program)) << failure();
  EXPECT_TRUE(waitUntil([&] {
    return program.text("key:vr.link.text").value_or(QString()).startsWith(QStringLiteral("VR 未连接"));
  })) << failure();

  // The headset finds the page by its beacon and joins.
  ASSERT_TRUE(vrJoinHeadset(headset, program)) << failure();
  EXPECT_EQ(simOperation(sim), "operation none") << failure();

  // VR on: the arm holds.
  ASSERT_TRUE(program.clickWhenEnabled("key:vr.enable.switch")) << failure();
  ASSERT_TRUE(waitUntil([&] { return simOperation(sim).find("enable_hold") != std::string::npos; }, 30s)) << failure();
  ASSERT_TRUE(waitUntil([&] { return program.control("key:vr.enable.switch").value("value", false); }, 30s))
      << failure();

  // The right hand (the selected one) follows with its grip held, then moves 2 cm along y.
  const std::optional<std::array<double, 3>> start = eef();
  ASSERT_TRUE(start.has_value()) << failure();
  headset.send(QStringLiteral("hands right"));
  headset.send(QStringLiteral("follow right"));
  headset.send(QStringLiteral("grip right 1"));
  ASSERT_TRUE(waitUntil(
      [&] {
        return shows("key:vr.keys.follow.status", QStringLiteral("跟踪中")) &&
               shows("key:vr.keys.grip.status", QStringLiteral("已握持"));
      },
      30s))
      << failure();
  for (int i = 0; i < 10; ++i) headset.send(QStringLiteral("move right 0 0.002 0"));
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto now = eef();
        return now && std::abs((*now)[1] - ((*start)[1] + 0.02)) < 2e-3 && std::abs((*now)[0] - (*start)[0]) < 2e-3 &&
               std::abs((*now)[2] - (*start)[2]) < 2e-3;
      },
      30s))
      << failure();
  EXPECT_TRUE(shows("key:vr.view.zero", QStringLiteral("零点已锁定"))) << failure();

  // The grip let go, VR off: the arm is stopped and disabled, and nothing runs on it.
  headset.send(QStringLiteral("grip right 0"));
  ASSERT_TRUE(waitUntil([&] { return shows("key:vr.keys.grip.status", QStringLiteral("已松开")); }, 30s)) << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:vr.enable.switch")) << failure();
  ASSERT_TRUE(waitUntil([&] { return simOperation(sim).rfind("operation none", 0) == 0; }, 30s)) << failure();
  ASSERT_TRUE(waitUntil([&] { return vrStatus(sim).contains(QStringLiteral(", DISABLED, CONFIRMED, ")); }, 30s))
      << failure();
  EXPECT_FALSE(program.control("key:vr.enable.switch").value("value", true)) << failure();
  const std::optional<std::array<double, 3>> stopped = eef();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_NEAR((*stopped)[1], (*start)[1] + 0.02, 2e-3);
}

// The arm's link blips, and later its state frames stall for 13 s, each while the headset's hand
// drives the arm: VR ends at once, the page warns while the arm's stop and disable cannot be
// confirmed, the arm is disabled as soon as the link or the state is back (the simulator shows it
// DISABLED), the warning goes, and VR starts again at once.
TEST(VrTeleoperationE2eTest, ALinkBlipAndAStateStallWhileFollowingEndWithTheArmDisabledAndVrStartsAgainAtOnce) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = startArmSim(network, "rdk-00000000000000ec", "arm-sim-vr-faults");
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001")))
      << sim.output().toStdString() << program.report();

  E2eProcess headset;
  const auto failure = [&] {
    return "\nsimulator: " + sim.output().right(3000).toStdString() +
           "\nheadset: " + (headset.process() ? headset.output().right(2000).toStdString() : "") +
           "\nnotices: " + program.notices().join(u'|').toStdString() + program.report() + "\nlogs: " + program.logs();
  };
  const auto shows = [&](const char* id, const QString& text) { return program.text(id) == text; };
  const auto switchOn = [&] { return program.control("key:vr.enable.switch").value("value", false); };
  const auto warning = [&] { return program.text("key:vr.stop.warning").has_value(); };
  // The arm took the hold of a VR run: enabled, its last operation the hold.
  const auto holds = [&] {
    return simOperation(sim).find("enable_hold") != std::string::npos && vrStatus(sim).contains(QStringLiteral("ALL_ENABLED"));
  };
  const QString zeroNotice = QStringLiteral("跟随零点已记录");

  ASSERT_TRUE(vrOpenPage(program)) << failure();
  ASSERT_TRUE(vrJoinHeadset(headset, program)) << failure();
  headset.send(QStringLiteral("hands right"));

  // VR on, the right hand following with its grip pressed anew, the headset streaming its frames.
  const auto follow = [&] {
    const qsizetype zeros = program.notices().count(zeroNotice);
    ASSERT_FALSE(switchOn());
    ASSERT_TRUE(program.clickWhenEnabled("key:vr.enable.switch")) << failure();
    ASSERT_TRUE(waitUntil([&] { return switchOn() && holds(); }, 30s)) << failure();
    headset.send(QStringLiteral("silence"));
    headset.send(QStringLiteral("grip right 0"));
    if (!shows("key:vr.keys.follow.status", QStringLiteral("跟踪中"))) headset.send(QStringLiteral("follow right"));
    headset.send(QStringLiteral("grip right 1"));
    ASSERT_TRUE(waitUntil(
        [&] {
          return shows("key:vr.keys.follow.status", QStringLiteral("跟踪中")) &&
                 shows("key:vr.view.zero", QStringLiteral("零点已锁定")) && program.notices().count(zeroNotice) == zeros + 1;
        },
        30s))
        << failure();
    headset.send(QStringLiteral("move right 0 0.002 0"));
    headset.send(QStringLiteral("script still 30"));
  };
  // VR has ended; the page warns while the arm's stop and disable are not confirmed, the arm ends
  // disabled once the link or the state is back, and the warning goes.
  const auto endsDisabled = [&](bool& warned, std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
          warned = warned || warning();
          return vrStatus(sim).contains(QStringLiteral(", DISABLED, CONFIRMED, ")) && !warning();
        },
        limit);
  };

  // 1. The controller closes the arm's link; the program opens it again a second later.
  ASSERT_NO_FATAL_FAILURE(follow());
  const qsizetype zerosBefore = program.notices().count(zeroNotice);
  sim.send(QStringLiteral("close 1"));
  bool warned = false;
  ASSERT_TRUE(waitUntil([&] { warned = warned || warning(); return !switchOn(); }, 30s)) << failure();
  ASSERT_TRUE(endsDisabled(warned, 60s)) << failure();
  EXPECT_TRUE(warned) << "no warning while the link was gone";
  EXPECT_EQ(program.notices().count(zeroNotice), zerosBefore) << "a zero was taken while VR ended";
  EXPECT_EQ(simOperation(sim).rfind("operation none", 0), 0u) << simOperation(sim);

  // 2. VR starts again at once; then the state frames stop for 13 s while the hand drives the arm.
  ASSERT_NO_FATAL_FAILURE(follow());
  QElapsedTimer stalled;
  stalled.start();
  sim.send(QStringLiteral("frames 1 off"));
  ASSERT_TRUE(waitUntil([&] { return !switchOn(); }, 30s)) << failure();
  warned = false;
  ASSERT_TRUE(waitUntil([&] { return warning(); }, 30s)) << "no warning while the state was gone" << failure();
  // The warning names the arm that may still be enabled; the switch looks and reports fenced.
  EXPECT_TRUE(program.text("key:vr.stop.warning").value_or(QString()).contains(QStringLiteral("（左臂）可能仍处于使能状态")))
      << failure();
  EXPECT_TRUE(waitUntil([&] { return !program.control("key:vr.enable.switch").value("enabled", true); }, 5s)) << failure();
  program.screenshot(QStringLiteral("vr-stall-fenced.png"));
  // The disable went out over the open link without a frame; nothing has confirmed it yet.
  EXPECT_TRUE(waitUntil([&] { return vrStatus(sim).contains(QStringLiteral(", DISABLED, ")); }, 10s)) << failure();
  EXPECT_TRUE(warning()) << "the warning went before a frame confirmed the disable";
  const QString banner = program.text("key:fault.command-error").value_or(QString());
  EXPECT_FALSE(banner.contains(QStringLiteral("窗口和连接已保留"))) << banner.toStdString();
  EXPECT_FALSE(program.notices().contains(QStringLiteral("机械臂正在执行断连屏障，已拒绝新的控制命令。")));
  waitUntil([&] { return stalled.elapsed() >= 13000; }, 30s);
  sim.send(QStringLiteral("frames 1 on"));
  ASSERT_TRUE(endsDisabled(warned, 60s)) << failure();
  EXPECT_EQ(program.notices().count(zeroNotice), zerosBefore + 1) << "only the one of the second run";

  // 3. And VR starts again at once.
  ASSERT_TRUE(program.clickWhenEnabled("key:vr.enable.switch")) << failure();
  ASSERT_TRUE(waitUntil([&] { return switchOn() && holds(); }, 30s)) << failure();
  headset.send(QStringLiteral("silence"));
  ASSERT_TRUE(program.clickWhenEnabled("key:vr.enable.switch")) << failure();
  EXPECT_TRUE(waitUntil([&] { return vrStatus(sim).contains(QStringLiteral(", DISABLED, CONFIRMED, ")); }, 30s)) << failure();
}

// VR following, the arm's state frames stop; with the page's warning up, "断开" is pressed and
// confirmed. The disconnect cannot park the arm (its stop-and-disable is pending) and says so; the
// operator keeps the connection. The page's pending stop-and-disable goes on: once the frames
// return, a fresh frame confirms the arm disabled within 2 s, and the warning stays until then.
TEST(VrTeleoperationE2eTest, ADisconnectDuringAStateStallKeepsThePagesStopAndDisableUntilConfirmed) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = startArmSim(network, "rdk-00000000000000ee", "arm-sim-vr-disconnect");
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << sim.output().toStdString() << program.report();
  E2eProcess headset;
  const auto failure = [&] {
    return "\nsimulator: " + sim.output().right(3000).toStdString() + program.report() + "\nlogs: " + program.logs();
  };
  const auto switchOn = [&] { return program.control("key:vr.enable.switch").value("value", false); };
  const auto warning = [&] { return program.text("key:vr.stop.warning").has_value(); };
  const auto confirmed = [&] { return program.journalHas(QStringLiteral("\"phase\":\"disabled_confirmed\"")); };

  ASSERT_TRUE(vrOpenPage(program)) << failure();
  ASSERT_TRUE(vrJoinHeadset(headset, program)) << failure();
  headset.send(QStringLiteral("hands right"));
  ASSERT_TRUE(program.clickWhenEnabled("key:vr.enable.switch")) << failure();
  ASSERT_TRUE(waitUntil([&] { return switchOn() && simOperation(sim).find("enable_hold") != std::string::npos; }, 30s))
      << failure();
  headset.send(QStringLiteral("follow right"));
  headset.send(QStringLiteral("grip right 1"));
  headset.send(QStringLiteral("script still 60"));

  sim.send(QStringLiteral("frames 1 off"));
  ASSERT_TRUE(waitUntil([&] { return !switchOn() && warning(); }, 30s)) << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:shell.disconnect")) << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:shell.disconnect-confirm")) << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:shell.disconnect-keep", 60s)) << failure();
  ASSERT_TRUE(waitUntil([&] { return program.control("key:shell.disconnect-keep").is_null(); }, 30s)) << failure();
  EXPECT_TRUE(warning()) << "the warning went although nothing confirmed the disable";
  EXPECT_FALSE(confirmed());
  const QString banner = program.text("key:fault.command-error").value_or(QString());
  EXPECT_FALSE(banner.contains(QStringLiteral("窗口和连接已保留"))) << banner.toStdString();

  sim.send(QStringLiteral("frames 1 on"));
  QElapsedTimer back;
  back.start();
  ASSERT_TRUE(waitUntil([&] { return confirmed() && vrStatus(sim).contains(QStringLiteral(", DISABLED, ")); }, 30s))
      << failure();
  EXPECT_LE(back.elapsed(), 2000) << failure();
  EXPECT_TRUE(waitUntil([&] { return !warning(); }, 30s)) << failure();
}

}  // namespace
