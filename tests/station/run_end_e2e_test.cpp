// The program itself inside the private test network, watched through its diagnostics run as a
// person would watch it, while a run on the arm is cut short at the controller's end: the arm's
// state frames stop in the middle of a pose-page trajectory (the link stays open), and the
// controller's runtime restarts in the middle of a teaching replay. Each run ends saying why: the
// stalled trajectory with the banner over the page and the arm that may still be moving, never
// "not sent"; the replay with the restart notice, once.

#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using e2e_program::ask;
using e2e_program::E2eProgram;
using testing_support::E2eProcess;
using testing_support::waitUntil;
using namespace std::chrono_literals;

const QRegularExpression kRunEndSimOk(QStringLiteral("(^|\n)ok\n"));

// Every visible text of one snapshot.
QStringList runEndTexts(const platform::ordered_json& ui) {
  QStringList texts;
  for (const auto& record : ui.value("texts", platform::ordered_json::array())) {
    texts << QString::fromStdString(record.value("text", std::string()));
  }
  return texts;
}
qsizetype runEndCount(const QStringList& texts, const QString& text) {
  return std::count(texts.begin(), texts.end(), text);
}

TEST(RunEndE2eTest, AStallMidTrajectoryShowsTheBannerAndEndsSayingTheArmMayStillMove) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                 {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000f1",
                  "--mdns", "--mdns-name", "arm-sim-stall"});
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const auto failure = [&] {
    return "\nscreen: " + program.screenshot(QStringLiteral("run-end-stall-failure.png")).toStdString() +
           "\nsimulator: " + sim.output().toStdString() + "\nnotices: " + program.notices().join(u'|').toStdString() +
           program.report();
  };
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << failure();

  const std::string slider = "key:pose.axis.x";
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.pose", [&] { return program.enabled(slider); }))
      << failure();

  // Three turns of a circle around the arm's own place, at the slow preset.
  ASSERT_TRUE(e2e_program::startPoseCircle(program)) << failure();
  // (The arm is on its way: its stop is not confirmed while it moves.)
  const auto moving = [&] {
    const QString status =
        ask(sim, QStringLiteral("status"), QRegularExpression(QStringLiteral("arm 1 [^\n]*"))).value_or(QString());
    return !status.isEmpty() && !status.contains(QStringLiteral(", CONFIRMED, "));
  };
  ASSERT_TRUE(waitUntil(moving, 30s)) << failure();

  // Mid-run the arm's state frames stop; the link stays open. The banner over the page says that
  // the state timed out and the arm may still be moving, and the run ends saying the same of
  // itself (seen once is enough: the notice goes after a while).
  ASSERT_TRUE(ask(sim, QStringLiteral("frames 1 off"), kRunEndSimOk)) << failure();
  bool bannerSeen = false;
  bool endSeen = false;
  QStringList notSent;
  ASSERT_TRUE(waitUntil(
      [&] {
        const platform::ordered_json ui = program.ui();
        const platform::ordered_json link = e2e_program::recordWithId(ui, "texts", "key:fault.link");
        const QString banner =
            link.is_object() ? QString::fromStdString(link.value("text", std::string())) : QString();
        bannerSeen = bannerSeen || (banner.contains(QStringLiteral("状态超时")) && banner.contains(QStringLiteral("可能仍在运动")));
        for (const QString& said : runEndTexts(ui)) {
          endSeen = endSeen || (said.startsWith(QStringLiteral("执行错误")) && said.contains(QStringLiteral("状态反馈中断")) &&
                                said.contains(QStringLiteral("可能仍在运动")));
          if (said.contains(QStringLiteral("命令没有发送"))) notSent << said;
        }
        return bannerSeen && endSeen;
      },
      20s))
      << "banner " << bannerSeen << ", end " << endSeen << failure();
  // For review: the page as the operator sees it now.
  program.screenshot(QStringLiteral("run-end-stall.png"));
  EXPECT_TRUE(notSent.isEmpty()) << notSent.join(u'|').toStdString();
  for (const QString& notice : program.notices()) {
    EXPECT_FALSE(notice.contains(QStringLiteral("命令没有发送"))) << notice.toStdString();
  }

  // The frames flow again: the banner goes and the page takes input again.
  ASSERT_TRUE(ask(sim, QStringLiteral("frames 1 on"), kRunEndSimOk)) << failure();
  EXPECT_TRUE(waitUntil([&] { return !program.text("key:fault.link").has_value() && program.enabled(slider); }, 30s))
      << failure();
}

TEST(RunEndE2eTest, ARestartMidReplayShowsTheRestartNoticeOnce) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                 {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000f2",
                  "--mdns", "--mdns-name", "arm-sim-restart"});
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const auto failure = [&] {
    return "\nscreen: " + program.screenshot(QStringLiteral("run-end-restart-failure.png")).toStdString() +
           "\nsimulator: " + sim.output().toStdString() + "\nnotices: " + program.notices().join(u'|').toStdString() +
           program.report();
  };
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << failure();

  // An 800-frame trajectory from the arm's initial pose, joint 1 turning slowly (40 s at full speed).
  const std::vector<double> initial = e2e_program::simJoints(sim).initial;
  ASSERT_EQ(initial.size(), 6u) << sim.output().toStdString();
  platform::ordered_json points = platform::ordered_json::array();
  for (int i = 0; i < 800; ++i) {
    platform::ordered_json frame = platform::ordered_json::array();
    for (int joint = 0; joint < 6; ++joint) frame.push_back(initial[static_cast<std::size_t>(joint)] + (joint == 0 ? 0.0005 * i : 0.0));
    points.push_back(std::move(frame));
  }
  QTemporaryDir files;
  ASSERT_TRUE(files.isValid());
  const QString path = files.filePath(QStringLiteral("restart-run.json"));
  {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    const platform::ordered_json document{{"name", "restart-run"}, {"points", points}, {"units", {{"angle", "rad"}, {"time", "s"}}}};
    out.write(QByteArray::fromStdString(document.dump()));
  }

  // Imported on the teaching page through its open dialog, chosen, replayed.
  const auto noticed = [&](const QString& text, std::chrono::milliseconds limit = 30s) {
    return waitUntil([&] { return program.notices().contains(text); }, limit);
  };
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.teaching", [&] { return program.enabled("key:teaching.import"); }))
      << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:teaching.import")) << failure();
  bool imported = false;
  // (Keys typed as the dialog comes up may reach none of its fields: typed again while it stays.)
  for (int attempt = 0; attempt < 3 && !imported; ++attempt) {
    // (A dialog that still showed when the import's answer was late may take the path as the next
    // attempt looks for it: then the answer comes without it.)
    if (attempt > 0 && !program.focusDialog(10s)) {
      imported = noticed(QStringLiteral("成功导入轨迹：restart-run (800 帧)"), 60s);
      break;
    }
    if (attempt == 0) ASSERT_TRUE(program.focusDialog()) << failure();
    program.type(QString(), {QStringLiteral("ctrl+a")});
    program.type(path, {QStringLiteral("Return")});
    imported = noticed(QStringLiteral("成功导入轨迹：restart-run (800 帧)"), 10s);
    if (!imported && !program.dialogShown()) break;
  }
  ASSERT_TRUE(imported) << failure();
  ASSERT_TRUE(program.clickUntil("key:teaching.item.restart-run", [&] { return program.enabled("key:teaching.replay"); }))
      << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:teaching.replay")) << failure();
  ASSERT_TRUE(noticed(QStringLiteral("开始重播轨迹"))) << failure();

  // The controller's runtime restarts while the frames stream: the replay ends with the restart
  // notice, and with no other word of its end.
  const qsizetype before = program.notices().size();
  ASSERT_TRUE(ask(sim, QStringLiteral("restart 1"), QRegularExpression(QStringLiteral("(^|\n)ok runtime [0-9a-f]+\n"))))
      << failure();
  const QString restarted = QStringLiteral("控制器运行时已重启，重播已结束。请确认机械臂状态后重新开始。");
  ASSERT_TRUE(noticed(restarted)) << failure();
  program.screenshot(QStringLiteral("run-end-restart.png"));  // for review
  // The replay's controls are back: nothing of it runs any more.
  ASSERT_TRUE(waitUntil([&] { return program.control("key:teaching.stop").is_null(); }, 30s)) << failure();
  const QStringList after = program.notices().mid(before);
  EXPECT_EQ(runEndCount(after, restarted), 1) << after.join(u'|').toStdString();
  EXPECT_EQ(after.size(), 1) << after.join(u'|').toStdString();
}

}  // namespace
