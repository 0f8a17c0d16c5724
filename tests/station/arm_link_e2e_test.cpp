// The program itself inside the private test network, watched through its diagnostics run's
// ui.json as a person would watch it: an arm whose state frames stop or whose link ends (in the
// middle of a trajectory run) is shown so in the status bar and on the pose page (the page's
// controls disabled, the banner saying why, the run's end naming the lost link) within the link's
// state time-out, and everything follows again once frames flow on a live link;
// two controllers whose arms share one arm id, both in the left side: the second is refused
// before anything of the first is touched, and the first stays followed (its lost link comes
// back, the exit parks and disables it); with the second put in the right side they are two
// arms: both connected, named apart, each commanded on its own controller, both parked and
// disabled by the exit, which the log's last entry says of each.

#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using e2e_program::ask;
using e2e_program::E2eProgram;
using testing_support::E2eProcess;
using namespace std::chrono_literals;

const QRegularExpression kLinkSimOk(QStringLiteral("(^|\n)ok\n"));
const QRegularExpression kLinkSimStatusLine(QStringLiteral("arm 1 [^\n]*\n"));

QString linkShownText(E2eProgram& program, const std::string& id) { return program.text(id).value_or(QString()); }

// In one snapshot: whether the control `id` is shown disabled, and the keyed text `id`.
bool linkDisabledIn(const platform::ordered_json& ui, const std::string& id) {
  const platform::ordered_json control = e2e_program::controlWithId(ui, id);
  return control.is_object() && !control.value("enabled", true);
}
QString linkTextIn(const platform::ordered_json& ui, const std::string& id) {
  const platform::ordered_json record = e2e_program::recordWithId(ui, "texts", id);
  return record.is_object() ? QString::fromStdString(record.value("text", std::string())) : QString();
}

// The time from `since` to the program's own time stamp of the first snapshot (of those read
// while waiting) for which `shown` holds: the test's own pace on a busy machine does not count.
template <typename Shown>
std::optional<qint64> linkShownAfter(E2eProgram& program, const QDateTime& since, Shown shown,
                                     std::chrono::milliseconds limit) {
  std::optional<qint64> after;
  testing_support::waitUntil(
      [&] {
        const platform::ordered_json ui = program.ui();
        if (!shown(ui)) return false;
        const QDateTime at = QDateTime::fromString(QString::fromStdString(ui.value("utc", std::string())), Qt::ISODateWithMs);
        if (at.isValid()) after = since.msecsTo(at);
        return true;
      },
      limit);
  return after;
}

TEST(ArmLinkE2eTest, AStoppedStreamAndALostLinkAreShownAndEverythingFollowsAgainWhenTheyReturn) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                 {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000e9",
                  "--mdns", "--mdns-name", "arm-sim-link"});
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << sim.output().toStdString() << program.report();

  const std::string connection = "key:shell.status.connection";
  const std::string networkChip = "key:shell.status.network-value";
  const std::string slider = "key:pose.axis.x";
  const std::string banner = "key:fault.link";
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.pose", [&] { return program.enabled(slider); }))
      << program.report();
  const auto live = [&] {
    return linkShownText(program, connection).endsWith(QStringLiteral(" Hz")) && program.enabled(slider) &&
           !program.text(banner).has_value();
  };
  ASSERT_TRUE(testing_support::waitUntil(live, 20s)) << program.report();

  // The frames stop on a live link: "状态超时" (after the state time-out of 0.5 s and a watchdog
  // tick), the page disabled, the banner says why.
  const QDateTime stopped = QDateTime::currentDateTimeUtc();
  ASSERT_TRUE(ask(sim, QStringLiteral("frames 1 off"), kLinkSimOk)) << sim.output().toStdString();
  const std::optional<qint64> staleAfter = linkShownAfter(
      program, stopped,
      [&](const platform::ordered_json& ui) {
        return linkTextIn(ui, connection) == QStringLiteral("状态超时") && linkDisabledIn(ui, slider) &&
               linkTextIn(ui, banner).contains(QStringLiteral("状态超时"));
      },
      10s);
  ASSERT_TRUE(staleAfter.has_value()) << "not shown, or the snapshot without its time" << program.report();
  // (How soon is the watchdog's, proven on a clock moved by hand in its own test; here a busy
  // machine may hold the program's loop for seconds, so the time is only recorded.)
  ::testing::Test::RecordProperty("stale_shown_after_ms", static_cast<int>(*staleAfter));
  ASSERT_TRUE(ask(sim, QStringLiteral("frames 1 on"), kLinkSimOk)) << sim.output().toStdString();
  EXPECT_TRUE(testing_support::waitUntil(live, 10s)) << "frames back, the page still not" << program.report();

  // Three turns of a circle typed into the editor, at the slow preset, run on the arm.
  const std::string start = "key:path.start";
  ASSERT_TRUE(e2e_program::startPoseCircle(program)) << program.report();

  // Mid-run the controller closes the link; its next links name another serial, so the
  // program's attempts to open it again fail for now.
  ASSERT_TRUE(ask(sim, QStringLiteral("hello 1 wrong-serial"), kLinkSimOk)) << sim.output().toStdString();
  const QDateTime closed = QDateTime::currentDateTimeUtc();
  ASSERT_TRUE(ask(sim, QStringLiteral("close 1"), kLinkSimOk)) << sim.output().toStdString();
  const auto lostShown = [&](const platform::ordered_json& ui) {
    const QString said = linkTextIn(ui, banner);
    return linkTextIn(ui, connection) == QStringLiteral("未连接") && linkTextIn(ui, networkChip) == QStringLiteral("未连接") &&
           linkDisabledIn(ui, slider) && linkDisabledIn(ui, start) && said.contains(QStringLiteral("连接已断开")) &&
           said.contains(QStringLiteral("可能仍在运动"));
  };
  // The run's own notice says that the link went and that the arm may still be moving (seen once
  // is enough: the notice goes after a while).
  bool runEndSeen = false;
  const auto runEndShown = [&](const platform::ordered_json& ui) {
    for (const auto& record : ui.value("texts", platform::ordered_json::array())) {
      const QString said = QString::fromStdString(record.value("text", std::string()));
      runEndSeen = runEndSeen || (said.startsWith(QStringLiteral("执行错误")) && said.contains(QStringLiteral("连接中断")) &&
                                  said.contains(QStringLiteral("可能仍在运动")));
    }
    return runEndSeen;
  };
  const std::optional<qint64> lostAfter = linkShownAfter(
      program, closed, [&](const platform::ordered_json& ui) { return runEndShown(ui) && lostShown(ui); }, 10s);
  ASSERT_TRUE(lostAfter.has_value()) << "not shown, or the snapshot without its time" << program.report();
  ::testing::Test::RecordProperty("lost_shown_after_ms", static_cast<int>(*lostAfter));
  // It stays so while the controller does not serve the arm.
  testing_support::spinFor(3s);
  EXPECT_TRUE(lostShown(program.ui())) << program.report();

  // The controller serves the arm again: the program's next attempt brings the link back, and
  // with it the rate, the page and the banner, without a restart.
  ASSERT_TRUE(ask(sim, QStringLiteral("hello 1 normal"), kLinkSimOk)) << sim.output().toStdString();
  ASSERT_TRUE(testing_support::waitUntil(live, 30s)) << program.report();
  EXPECT_TRUE(program.enabled(start)) << program.report();
  EXPECT_TRUE(ask(sim, QStringLiteral("status"), kLinkSimStatusLine).value_or(QString()).contains(QStringLiteral(" 1 bridge client(s)")))
      << sim.output().toStdString();
}

const std::vector<double> kLinkZero(6, 0.0);

// Two one-arm controllers on the two addresses, both arms "left_arm" with no side configured.
// The second, connected through "输入 IP", is refused with a notice naming the first; nothing of
// the first changes (its link, its runtime, its pose, its enable state). The first stays followed:
// the controller closes its link, and the program opens it again; the exit then parks and
// disables it, and the log's last entry says so.
TEST(ArmLinkE2eTest, ASecondLeftArmIsRefusedAndTheFirstStaysFollowedUpToTheExit) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess first(QStringLiteral(ARM_SIM_PROGRAM),
                   {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000ec",
                    "--mdns", "--mdns-name", "arm-sim-holder"});
  E2eProcess second(QStringLiteral(ARM_SIM_PROGRAM),
                    {"-q", "--address", network.controllerIp2, "--arms", "1", "--controller-id", "rdk-00000000000000ed",
                     "--serial-prefix", "OTHERARM"});
  ASSERT_TRUE(first.process()->waitForStarted());
  ASSERT_TRUE(second.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const auto failure = [&] {
    return "\nscreen: " + program.screenshot(QStringLiteral("second-left-arm-failure.png")).toStdString() +
           "\nfirst: " + first.output().toStdString() + "\nsecond: " + second.output().toStdString() + program.report();
  };
  ASSERT_TRUE(program.connectListedArm(first, QStringLiteral("SIMARM0001"))) << failure();
  ASSERT_TRUE(ask(first, QStringLiteral("pose 1 0.1 -0.3 0.7 0 -0.4 0.25"), kLinkSimOk)) << failure();
  const std::optional<QString> firstBefore = ask(first, QStringLiteral("status"), kLinkSimStatusLine);
  ASSERT_TRUE(firstBefore && firstBefore->contains(QStringLiteral(" 1 bridge client(s)"))) << failure();
  const std::vector<double> jointsBefore = e2e_program::simJoints(first).joints;

  // "输入 IP" with the second controller's address: the arm is read, then "连接".
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.connection",
                                 [&] { return program.enabled("key:discovery.manual-ip"); }, 60s))
      << failure();
  ASSERT_TRUE(program.clickUntil("key:discovery.manual-ip", [&] { return program.enabled("key:discovery.ip-input"); }))
      << failure();
  const auto focused = [&] { return program.control("key:discovery.ip-input").value("has_focus", false); };
  ASSERT_TRUE(program.clickUntil("key:discovery.ip-input", focused)) << failure();
  for (int attempt = 0; attempt < 3 && program.field("key:discovery.ip-input", "value") != network.controllerIp2.toStdString();
       ++attempt) {
    program.type(QString(), {"ctrl+a"});
    program.type(network.controllerIp2);
    testing_support::waitUntil(
        [&] { return program.field("key:discovery.ip-input", "value") == network.controllerIp2.toStdString(); }, 5s);
  }
  ASSERT_TRUE(program.clickUntil("key:discovery.probe", [&] { return program.enabled("key:discovery.connect"); }))
      << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:discovery.connect")) << failure();

  // The refusal names the arm that holds the left side and the way to the right one.
  QString refusal;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        for (const QString& notice : program.notices()) {
          if (notice.startsWith(QStringLiteral("左臂已被 "))) refusal = notice;
        }
        return !refusal.isEmpty();
      },
      30s))
      << program.notices().join(u'|').toStdString() << failure();
  EXPECT_TRUE(refusal.contains(QStringLiteral("（序列号 SIMARM0001）占用"))) << refusal.toStdString();
  EXPECT_TRUE(refusal.contains(QStringLiteral("“设备配置”")) && refusal.contains(QStringLiteral("“右臂”"))) << refusal.toStdString();
  // Nothing of the first changed; the second has no client.
  EXPECT_EQ(ask(first, QStringLiteral("status"), kLinkSimStatusLine), firstBefore) << failure();
  EXPECT_TRUE(e2e_program::jointsNear(e2e_program::simJoints(first).joints, jointsBefore, 1e-6)) << failure();
  EXPECT_TRUE(ask(second, QStringLiteral("status"), kLinkSimStatusLine).value_or(QString()).contains(QStringLiteral(" 0 bridge client(s)")))
      << failure();

  // The controller closes the first arm's link: the program opens it again by itself.
  ASSERT_TRUE(ask(first, QStringLiteral("close 1"), kLinkSimOk)) << failure();
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return ask(first, QStringLiteral("status"), kLinkSimStatusLine).value_or(QString()).contains(QStringLiteral(" 1 bridge client(s)"));
      },
      30s))
      << "the lost link was not opened again" << failure();
  // The program has its state again (a link opened but not yet reporting is an arm the exit
  // only stops and disables).
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return program.logFile().count(QStringLiteral("\"message\":\"机械臂连接状态：已连接")) >= 2; }, 30s))
      << "the link's state did not come back" << failure();

  // The exit parks and disables it, and closes its link; the log's last entry says so.
  program.process().terminate();
  ASSERT_TRUE(program.process().waitForFinished(120000)) << "the program did not end";
  const std::string output = program.logs();
  EXPECT_EQ(program.process().exitCode(), 0) << output;
  const QString parked = ask(first, QStringLiteral("status"), kLinkSimStatusLine).value_or(QString());
  EXPECT_TRUE(parked.contains(QStringLiteral(", DISABLED, "))) << parked.toStdString();
  EXPECT_TRUE(parked.contains(QStringLiteral(" 0 bridge client(s)"))) << parked.toStdString();
  const e2e_program::SimJoints at = e2e_program::simJoints(first);
  EXPECT_TRUE(e2e_program::jointsNear(at.joints, at.initial)) << first.output().toStdString();
  const QString last = program.lastLogMessage();
  EXPECT_TRUE(last.startsWith(QStringLiteral("程序退出（终止信号 SIGTERM，退出码 0）："))) << last.toStdString();
  EXPECT_TRUE(last.endsWith(QStringLiteral("（左臂，序列号 SIMARM0001）已回初始位并失能"))) << last.toStdString();
}

TEST(ArmLinkE2eTest, TwoControllersWhoseArmsShareAnArmIdAreBothConnectedCommandedAndParkedAtExit) {
  E2E_PROGRAM_OR_SKIP(network);
  // Two one-arm controllers on the two addresses; both arms are "left_arm" of the left side.
  E2eProcess first(QStringLiteral(ARM_SIM_PROGRAM),
                   {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000ea",
                    "--mdns", "--mdns-name", "arm-sim-first"});
  E2eProcess second(QStringLiteral(ARM_SIM_PROGRAM),
                    {"-q", "--address", network.controllerIp2, "--arms", "1", "--controller-id", "rdk-00000000000000eb",
                     "--serial-prefix", "OTHERARM", "--mdns", "--mdns-name", "arm-sim-second"});
  ASSERT_TRUE(first.process()->waitForStarted());
  ASSERT_TRUE(second.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const auto failure = [&] {
    return "\nscreen: " + program.screenshot(QStringLiteral("two-left-arms-failure.png")).toStdString() +
           "\nfirst: " + first.output().toStdString() + "\nsecond: " + second.output().toStdString() + program.report();
  };
  ASSERT_TRUE(program.connectListedArm(first, QStringLiteral("SIMARM0001"))) << failure();

  // The second arm goes to the right side in its device configuration (the list shows its side
  // taken until then), and connects from the list.
  ASSERT_TRUE(program.connectListedArmOnTheRight(second, QStringLiteral("OTHERARM0001"))) << failure();

  // Both are connected (one bridge client each) and listed in the status bar's arm selector.
  const std::string firstArm = "key:shell.arm-selector.arm.left_arm";
  const std::string secondArm = "key:shell.arm-selector.arm.left_arm@OTHERARM0001";
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return !program.control(firstArm).is_null() && !program.control(secondArm).is_null(); }, 30s))
      << failure();
  for (E2eProcess* sim : {&first, &second}) {
    EXPECT_TRUE(ask(*sim, QStringLiteral("status"), kLinkSimStatusLine).value_or(QString()).contains(QStringLiteral(" 1 bridge client(s)")))
        << sim->output().toStdString();
  }
  // Named apart: each selector segment and the device chip carry the arm's side.
  const auto shownName = [&](const std::string& id) {
    const platform::ordered_json control = program.control(id);
    return control.is_object() ? QString::fromStdString(control.value("label", std::string())) : QString();
  };
  EXPECT_TRUE(shownName(firstArm).endsWith(QStringLiteral(" · 左臂"))) << program.control(firstArm).dump();
  EXPECT_TRUE(shownName(secondArm).endsWith(QStringLiteral(" · 右臂"))) << shownName(secondArm).toStdString();
  EXPECT_NE(shownName(firstArm), shownName(secondArm));
  // The window's close asks about both arms; "取消" keeps everything.
  ASSERT_TRUE(program.requestClose()) << failure();
  const QString question = QStringLiteral("关闭应用前将依次使 2 台机械臂回初始位，随后失能并断开连接。确定关闭？");
  EXPECT_TRUE(testing_support::waitUntil([&] { return program.showsText(question); }, 30s)) << failure();
  ASSERT_TRUE(program.clickUntil("key:shell.exit-cancel", [&] { return program.control("key:shell.exit-cancel").is_null(); }))
      << failure();
  EXPECT_TRUE(linkShownText(program, "key:shell.status.device-value").endsWith(QStringLiteral(" · 右臂")))
      << linkShownText(program, "key:shell.status.device-value").toStdString();

  // Each arm, chosen in the selector (the chosen one is not offered again), is sent to its zero
  // pose from the joint page: its own simulator moves, the other stays.
  const auto jointsText = [](const std::vector<double>& joints) {
    std::string text;
    for (const double angle : joints) text += std::to_string(angle) + " ";
    return text;
  };
  // Empty when done; else the step that failed.
  const auto zeroFromJointPage = [&](const std::string& arm, E2eProcess& own, E2eProcess& other) -> std::string {
    const std::vector<double> otherBefore = e2e_program::simJoints(other).joints;
    if (!program.clickUntil(arm, [&] { return !program.enabled(arm); })) return "the arm was not chosen";
    // The page takes the arm (enabled as it was left) once "正常" is chosen; then "零位" is offered.
    if (!program.clickUntil("key:shell.navigation.joints", [&] { return program.enabled("key:joint.mode.normal"); }) ||
        !program.clickUntil("key:joint.mode.normal", [&] { return program.enabled("key:joint.zero"); })) {
      return "no 零位 on the joint page";
    }
    if (!program.clickUntil("key:joint.zero", [&] { return e2e_program::jointsNear(e2e_program::simJoints(own).joints, kLinkZero); }, 30s)) {
      return "its own arm is at " + jointsText(e2e_program::simJoints(own).joints);
    }
    // Near is not there: the arm's last thousandths of a radian (it may pass the target and come
    // back) end before the other arm is compared, or they would show in the next arm's check.
    if (!testing_support::waitUntil([&] { return e2e_program::jointsNear(e2e_program::simJoints(own).joints, kLinkZero, 1e-5); }, 30s)) {
      return "its own arm did not settle at zero: " + jointsText(e2e_program::simJoints(own).joints);
    }
    const std::vector<double> otherAfter = e2e_program::simJoints(other).joints;
    if (!e2e_program::jointsNear(otherAfter, otherBefore)) {
      return "the other arm went from " + jointsText(otherBefore) + "to " + jointsText(otherAfter);
    }
    return std::string();
  };
  ASSERT_TRUE(ask(first, QStringLiteral("pose 1 0.1 -0.3 0.7 0 -0.4 0.25"), kLinkSimOk)) << failure();
  ASSERT_FALSE(e2e_program::jointsNear(e2e_program::simJoints(first).joints, kLinkZero));
  ASSERT_FALSE(e2e_program::jointsNear(e2e_program::simJoints(second).joints, kLinkZero));
  ASSERT_EQ(zeroFromJointPage(secondArm, second, first), "") << failure();
  ASSERT_EQ(zeroFromJointPage(firstArm, first, second), "") << failure();

  // The exit parks and disables both arms and closes both links; the log's last entry names each
  // by side and serial.
  program.process().terminate();
  ASSERT_TRUE(program.process().waitForFinished(120000)) << "the program did not end";
  for (E2eProcess* sim : {&first, &second}) {
    const QString parked = ask(*sim, QStringLiteral("status"), kLinkSimStatusLine).value_or(QString());
    EXPECT_TRUE(parked.contains(QStringLiteral(", DISABLED, "))) << parked.toStdString();
    EXPECT_TRUE(parked.contains(QStringLiteral(" 0 bridge client(s)"))) << parked.toStdString();
    const e2e_program::SimJoints at = e2e_program::simJoints(*sim);
    EXPECT_TRUE(e2e_program::jointsNear(at.joints, at.initial)) << sim->output().toStdString();
  }
  const QString last = program.lastLogMessage();
  EXPECT_TRUE(last.startsWith(QStringLiteral("程序退出（终止信号 SIGTERM，退出码 0）："))) << last.toStdString();
  EXPECT_TRUE(last.contains(QStringLiteral("（左臂，序列号 SIMARM0001）已回初始位并失能"))) << last.toStdString();
  EXPECT_TRUE(last.contains(QStringLiteral("（右臂，序列号 OTHERARM0001）已回初始位并失能"))) << last.toStdString();
}

}  // namespace
