// The program itself inside the private test network against the simulated controller program,
// watched through its diagnostics run and its log as a person would watch them:
// - a block program's long joint move at the slowest speed runs to its end, and a move the
//   controller holds is stopped when its wait runs out, the page leaving "运行中"; a run whose
//   link the controller closes mid-move has that move stopped once the link is back;
// - after a link blip, a state stall and a runtime restart (and five blips and five stalls in a
//   row), the pose and joint pages take a command within a second of fresh state;
// - a controller that restarts, whatever its outage, gets the arm selected again, which the log
//   and the screen say; another controller at the arm's address is said so, once in the log, and
//   the arm is back by itself once its own controller answers again.
// - a state stall mid-trajectory whose state comes back ends the run with what that state shows.

#include "core/models/block_program.h"
#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using e2e_program::ask;
using e2e_program::E2eProgram;
using e2e_program::startArmSim;
using testing_support::E2eProcess;
using testing_support::waitUntil;
using namespace std::chrono_literals;

const QRegularExpression kRrSimOk(QStringLiteral("(^|\n)ok\n"));
const QRegularExpression kRrStatusLine(QStringLiteral("arm 1 [^\n]*\n"));

// What a failed check shows: the screen (saved as `screenshot`), the simulator's output, the
// notices so far and the program's controls and texts.
std::string rrFailure(E2eProgram& program, E2eProcess& sim, const char* screenshot) {
  return "\nscreen: " + program.screenshot(QString::fromLatin1(screenshot)).toStdString() + "\nsimulator: " +
         sim.output().toStdString() + "\nnotices: " + program.notices().join(u'|').toStdString() + program.report();
}

// The program's own time of a snapshot.
std::optional<QDateTime> rrShotTime(const platform::ordered_json& ui) {
  const QDateTime at = QDateTime::fromString(QString::fromStdString(ui.value("utc", std::string())), Qt::ISODateWithMs);
  return at.isValid() ? std::optional<QDateTime>(at) : std::nullopt;
}
bool rrEnabledIn(const platform::ordered_json& ui, const std::string& id) {
  const platform::ordered_json control = e2e_program::controlWithId(ui, id);
  return control.is_object() && control.value("enabled", false);
}
QString rrTextIn(const platform::ordered_json& ui, const std::string& id) {
  const platform::ordered_json record = e2e_program::recordWithId(ui, "texts", id);
  return record.is_object() ? QString::fromStdString(record.value("text", std::string())) : QString();
}
// Every message of the program's log file.
QStringList rrLogMessages(E2eProgram& program) {
  QStringList messages;
  for (const QString& line : program.logFile().split(u'\n', Qt::SkipEmptyParts)) {
    try {
      messages << QString::fromStdString(platform::ordered_json::parse(line.toStdString()).value("message", std::string()));
    } catch (const std::exception&) {
    }
  }
  return messages;
}
qsizetype rrLogged(E2eProgram& program, const QString& part) {
  const QStringList messages = rrLogMessages(program);
  return std::count_if(messages.begin(), messages.end(), [&](const QString& m) { return m.contains(part); });
}

// ---- A block program's moves ----------------------------------------------------------------

TEST(MoveWaitE2eTest, ALongSlowBlockMoveRunsToItsEndAndAHeldOneIsStoppedWhenItsWaitRunsOut) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = startArmSim(network, "rdk-00000000000000d1", "arm-sim-long-move");
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const auto failure = [&] { return rrFailure(program, sim, "move-wait-failure.png"); };
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << failure();

  // Two programs at "安全": joint 1 turned 2.8 rad from where it stands, and 0.3 rad.
  const std::vector<double> initial = e2e_program::simJoints(sim).initial;
  ASSERT_EQ(initial.size(), 6u) << sim.output().toStdString();
  const double far = initial[0] + 2.8 <= 3.1 ? initial[0] + 2.8 : initial[0] - 2.8;
  QTemporaryDir files;
  ASSERT_TRUE(files.isValid());
  const auto write = [&](const char* name, const char* title, double target) {
    const core::Program made(QStringLiteral("1700000000001"), QString::fromUtf8(title), QStringLiteral("operator"),
                             std::nullopt,
                             {core::Block(QStringLiteral("1"), core::BlockType::setSpeed, platform::ordered_json{{"mode", "safe"}}),
                              core::Block(QStringLiteral("2"), core::BlockType::moveJoint,
                                          platform::ordered_json{{"jointId", 1}, {"position", target}})});
    QFile out(files.filePath(QString::fromLatin1(name)));
    const QByteArray bytes = QByteArray::fromStdString(made.serializeUtf8());
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
  };
  ASSERT_TRUE(write("far.arm", "远转", far));
  ASSERT_TRUE(write("held.arm", "卡住", far - (far > initial[0] ? 0.3 : -0.3)));

  const auto visible = [&](const char* id) {
    const platform::ordered_json control = program.control(id);
    return !control.is_null() && control.value("visible", false);
  };
  const auto noticed = [&](qsizetype after, const QString& start, std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
          const QStringList notices = program.notices();
          for (qsizetype i = after; i < notices.size(); ++i) {
            if (notices[i].startsWith(start)) return true;
          }
          return false;
        },
        limit);
  };
  const auto open = [&](const char* name, const QString& notice) {
    const qsizetype before = program.notices().size();
    if (!program.clickWhenEnabled("key:blocks.open")) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!program.focusDialog(attempt == 0 ? 30s : 10s)) return attempt > 0 && noticed(before, notice, 60s);
      program.type(QString(), {QStringLiteral("ctrl+a")});
      program.type(files.filePath(QString::fromLatin1(name)), {QStringLiteral("Return")});
      if (noticed(before, notice, 10s)) return waitUntil([&] { return !program.dialogShown(); }, 30s);
      if (!program.dialogShown()) return noticed(before, notice, 60s);
    }
    return false;
  };
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.apps", [&] { return visible("key:app.blocks"); })) << failure();
  ASSERT_TRUE(program.clickUntil("key:app.blocks", [&] { return visible("key:blocks.run"); })) << failure();

  // 1. The long move runs to its end: 15 s and more at the simulator's speed, past the old 10 s.
  ASSERT_TRUE(open("far.arm", QStringLiteral("程序已加载: 远转"))) << failure();
  qsizetype seen = program.notices().size();
  ASSERT_TRUE(program.clickWhenEnabled("key:blocks.run")) << failure();
  ASSERT_TRUE(noticed(seen, QStringLiteral("程序执行完成"), 90s)) << failure();
  for (qsizetype i = seen; i < program.notices().size(); ++i) {
    EXPECT_FALSE(program.notices()[i].startsWith(QStringLiteral("执行错误"))) << program.notices()[i].toStdString();
  }
  EXPECT_NEAR(e2e_program::simJoints(sim).joints.at(0), far, 1e-3) << failure();

  // 2. The controller holds the next move (its joints crawl): the wait runs out, the arm is sent a
  //    stop that it confirms, the text says so, and the page leaves "运行中".
  ASSERT_TRUE(ask(sim, QStringLiteral("slow 1 400"), kRrSimOk)) << failure();
  ASSERT_TRUE(open("held.arm", QStringLiteral("程序已加载: 卡住"))) << failure();
  seen = program.notices().size();
  ASSERT_TRUE(program.clickWhenEnabled("key:blocks.run")) << failure();
  const QString stopped =
      QStringLiteral("执行错误: 动作未在时限内完成，已向机械臂发送停止，设备已确认停止；后续步骤已停止。");
  ASSERT_TRUE(noticed(seen, stopped, 60s)) << failure();
  EXPECT_TRUE(waitUntil([&] { return visible("key:blocks.run") && !visible("key:blocks.stop"); }, 10s)) << failure();
  const QString operation =
      ask(sim, QStringLiteral("operation 1"), QRegularExpression(QStringLiteral("operation [^\n]*"))).value_or(QString());
  EXPECT_TRUE(operation.contains(QStringLiteral("CANCELED"))) << operation.toStdString();
  EXPECT_TRUE(ask(sim, QStringLiteral("status"), kRrStatusLine).value_or(QString()).contains(QStringLiteral(", CONFIRMED, ")))
      << failure();
  EXPECT_GE(rrLogged(program, stopped.mid(QStringLiteral("执行错误: ").size())), 1) << rrLogMessages(program).join(u'\n').toStdString();
  ASSERT_TRUE(ask(sim, QStringLiteral("slow 1 1"), kRrSimOk)) << failure();
}

// A block run whose link the controller closes in the middle of a long move (the program opens it
// again a second later, on the same runtime): the run ends saying so; once the link is back, the
// move the run left in force is stopped within 2 s, which the page and the log say, and the
// notice that the arm may still be moving is gone once it stands still.
TEST(MoveWaitE2eTest, ABlockRunEndedByALinkBlipHasItsMoveStoppedOnceTheLinkIsBack) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = startArmSim(network, "rdk-00000000000000d6", "arm-sim-blip-run");
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const auto failure = [&] { return rrFailure(program, sim, "blip-run-failure.png"); };
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << failure();

  // A program at "安全": joint 1 turned 2.8 rad from where it stands (about 19 s at that speed).
  const std::vector<double> initial = e2e_program::simJoints(sim).initial;
  ASSERT_EQ(initial.size(), 6u) << sim.output().toStdString();
  const double far = initial[0] + 2.8 <= 3.1 ? initial[0] + 2.8 : initial[0] - 2.8;
  QTemporaryDir files;
  ASSERT_TRUE(files.isValid());
  const core::Program made(QStringLiteral("1700000000002"), QStringLiteral("远转"), QStringLiteral("operator"), std::nullopt,
                           {core::Block(QStringLiteral("1"), core::BlockType::setSpeed, platform::ordered_json{{"mode", "safe"}}),
                            core::Block(QStringLiteral("2"), core::BlockType::moveJoint,
                                        platform::ordered_json{{"jointId", 1}, {"position", far}})});
  {
    QFile out(files.filePath(QStringLiteral("far.arm")));
    const QByteArray bytes = QByteArray::fromStdString(made.serializeUtf8());
    ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
  }
  const auto noticed = [&](qsizetype after, const QString& notice, std::chrono::milliseconds limit) {
    return waitUntil([&] { return program.notices().mid(after).contains(notice); }, limit);
  };
  const auto visible = [&](const char* id) {
    const platform::ordered_json control = program.control(id);
    return !control.is_null() && control.value("visible", false);
  };
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.apps", [&] { return visible("key:app.blocks"); })) << failure();
  ASSERT_TRUE(program.clickUntil("key:app.blocks", [&] { return visible("key:blocks.run"); })) << failure();
  qsizetype seen = program.notices().size();
  ASSERT_TRUE(program.clickWhenEnabled("key:blocks.open")) << failure();
  ASSERT_TRUE(program.focusDialog()) << failure();
  program.type(QString(), {QStringLiteral("ctrl+a")});
  program.type(files.filePath(QStringLiteral("far.arm")), {QStringLiteral("Return")});
  ASSERT_TRUE(noticed(seen, QStringLiteral("程序已加载: 远转"), 60s)) << failure();
  ASSERT_TRUE(waitUntil([&] { return !program.dialogShown(); }, 30s)) << failure();

  // The run's move is under way: the controller closes the arm's link.
  seen = program.notices().size();
  ASSERT_TRUE(program.clickWhenEnabled("key:blocks.run")) << failure();
  ASSERT_TRUE(waitUntil(
      [&] { return std::abs(e2e_program::simJoints(sim).joints.at(0) - initial[0]) > 0.15; }, 30s))
      << failure();
  ASSERT_TRUE(ask(sim, QStringLiteral("close 1"), kRrSimOk)) << failure();
  ASSERT_TRUE(noticed(seen, QStringLiteral("执行错误: 与机械臂的连接已断开，程序已停止；机械臂可能仍在运动，请在现场确认。"), 10s))
      << failure();

  // The link is back: the first snapshot with fresh state after one without, then the arm
  // standing still.
  const auto fresh = [&](const platform::ordered_json& ui) {
    return rrTextIn(ui, "key:shell.status.connection").endsWith(QStringLiteral(" Hz")) &&
           !e2e_program::recordWithId(ui, "texts", "key:fault.link").is_object();
  };
  ASSERT_TRUE(waitUntil([&] { return !fresh(program.ui()); }, 10s)) << failure();
  std::optional<QDateTime> backAt;
  ASSERT_TRUE(waitUntil(
      [&] {
        const platform::ordered_json ui = program.ui();
        if (fresh(ui)) backAt = rrShotTime(ui);
        return backAt.has_value();
      },
      30s))
      << failure();
  std::optional<QDateTime> stillAt;
  ASSERT_TRUE(waitUntil(
      [&] {
        if (ask(sim, QStringLiteral("status"), kRrStatusLine).value_or(QString()).contains(QStringLiteral(", CONFIRMED, "))) {
          stillAt = QDateTime::currentDateTimeUtc();
        }
        return stillAt.has_value();
      },
      30s))
      << failure();
  EXPECT_LE(backAt->msecsTo(*stillAt), 2000) << failure();
  EXPECT_GT(std::abs(e2e_program::simJoints(sim).joints.at(0) - far), 0.5) << "the move ran on towards its end";
  EXPECT_TRUE(e2e_program::simOperation(sim).find("CANCELED") != std::string::npos) << e2e_program::simOperation(sim);
  const QString stopped = QStringLiteral("连接已恢复，程序中断时仍在执行的动作已停止，设备已确认。");
  EXPECT_TRUE(noticed(seen, stopped, 10s)) << failure();
  EXPECT_EQ(rrLogged(program, stopped), 1) << rrLogMessages(program).join(u'\n').toStdString();
  // Nothing says any more that the arm may still be moving.
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const auto& record : program.ui().value("texts", platform::ordered_json::array())) {
          if (QString::fromStdString(record.value("text", std::string())).contains(QStringLiteral("可能仍在运动"))) return false;
        }
        return true;
      },
      5s))
      << failure();
  program.screenshot(QStringLiteral("blip-run-stopped.png"));
}

// ---- Links that come back --------------------------------------------------------------------

// After `outage` (the simulator's commands that make it), the page's control `control` is offered
// again within a second of the program's first snapshot with fresh state, and `command` clicked
// there reaches the arm; empty when so, else what went wrong.
std::string rrBackWithinASecond(E2eProgram& program, E2eProcess& sim, const QStringList& outage, const std::string& control,
                                const std::function<bool()>& command, const std::function<bool()>& reached) {
  const std::string chip = "key:shell.status.connection";
  const auto fresh = [&](const platform::ordered_json& ui) {
    return rrTextIn(ui, chip).endsWith(QStringLiteral(" Hz")) && !e2e_program::recordWithId(ui, "texts", "key:fault.link").is_object();
  };
  for (const QString& step : outage) {
    if (step == QStringLiteral("settle")) {
      // Gone, then fresh again.
      if (!waitUntil([&] { return !fresh(program.ui()); }, 10s)) return "the outage was never shown";
      continue;
    }
    if (!ask(sim, step, QRegularExpression(QStringLiteral("(^|\n)ok[^\n]*\n")))) return "the simulator took no " + step.toStdString();
  }
  std::optional<QDateTime> freshAt;
  std::optional<QDateTime> offeredAt;
  waitUntil(
      [&] {
        const platform::ordered_json ui = program.ui();
        const std::optional<QDateTime> at = rrShotTime(ui);
        if (!at) return false;
        if (!freshAt && fresh(ui)) freshAt = at;
        if (freshAt && rrEnabledIn(ui, control)) offeredAt = at;
        return offeredAt.has_value();
      },
      60s);
  if (!freshAt) return "no fresh state came back";
  if (!offeredAt) return "the control was never offered again";
  const qint64 after = freshAt->msecsTo(*offeredAt);
  // (The snapshot is renewed every 200 ms.)
  if (after > 1200) return "offered " + std::to_string(after) + " ms after fresh state";
  if (!program.clickWhenEnabled(control) || !command()) return "the command could not be given";
  if (!waitUntil(reached, 20s)) return "the command did not reach the arm";
  return {};
}

TEST(LinkReturnE2eTest, ThePoseAndJointPagesTakeCommandsSoonAfterEveryKindOfOutage) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = startArmSim(network, "rdk-00000000000000d2", "arm-sim-outages");
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const auto failure = [&] { return rrFailure(program, sim, "link-return-failure.png"); };
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << failure();

  const auto operation = [&] {
    return ask(sim, QStringLiteral("operation 1"), QRegularExpression(QStringLiteral("operation [^\n]*"))).value_or(QString());
  };
  struct Outage {
    const char* name;
    QStringList steps;
  };
  QStringList fiveBlips;
  QStringList fiveStalls;
  for (int i = 0; i < 5; ++i) {
    fiveBlips << QStringLiteral("close 1") << QStringLiteral("settle");
    fiveStalls << QStringLiteral("frames 1 off") << QStringLiteral("settle") << QStringLiteral("frames 1 on");
  }
  const std::vector<Outage> outages = {
      {"a link blip", {QStringLiteral("close 1"), QStringLiteral("settle")}},
      {"a state stall", {QStringLiteral("frames 1 off"), QStringLiteral("settle"), QStringLiteral("frames 1 on")}},
      {"a runtime restart", {QStringLiteral("restart 1")}},
      {"five blips in a row", fiveBlips},
      {"five stalls in a row", fiveStalls},
  };

  // The pose page: a slider's key step sends a pose target.
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.pose", [&] { return program.enabled("key:pose.axis.x"); })) << failure();
  for (const Outage& outage : outages) {
    const QString before = operation();
    const std::string wrong = rrBackWithinASecond(
        program, sim, outage.steps, "key:pose.axis.x",
        [&] {
          program.type(QString(), {QStringLiteral("Down")});
          return true;
        },
        [&] { return operation() != before && operation().contains(QStringLiteral("move_once")); });
    EXPECT_EQ(wrong, "") << "pose page, " << outage.name << failure();
  }
  // After the restart the command error says nothing of a reconnect the arm does not need.
  for (const auto& record : program.ui().value("texts", platform::ordered_json::array())) {
    EXPECT_EQ(QString::fromStdString(record.value("text", std::string())).contains(QStringLiteral("请重新连接机械臂")), false);
  }

  // The joint page: "正常" takes the arm (a hold).
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.joints", [&] { return program.enabled("key:joint.mode.normal"); }))
      << failure();
  for (const Outage& outage : outages) {
    const QString before = operation();
    const std::string wrong = rrBackWithinASecond(
        program, sim, outage.steps, "key:joint.mode.normal", [] { return true; },
        [&] { return operation() != before && operation().contains(QStringLiteral("enable_hold")); });
    EXPECT_EQ(wrong, "") << "joint page, " << outage.name << failure();
  }
}

TEST(LinkReturnE2eTest, ARestartedControllerGetsTheArmSelectedAgainWhateverItsOutage) {
  E2E_PROGRAM_OR_SKIP(network);
  const QStringList arguments{"--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000d3",
                              "--mdns", "--mdns-name", "arm-sim-restarts"};
  auto sim = std::make_unique<E2eProcess>(QStringLiteral(ARM_SIM_PROGRAM), arguments);
  ASSERT_TRUE(sim->process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const auto failure = [&] { return rrFailure(program, *sim, "controller-restart-failure.png"); };
  ASSERT_TRUE(program.connectListedArm(*sim, QStringLiteral("SIMARM0001"))) << failure();
  const auto selected = [&] { return sim->output().contains(QStringLiteral("selected SIMARM0001")); };
  const auto served = [&] {
    return ask(*sim, QStringLiteral("status"), kRrStatusLine).value_or(QString()).contains(QStringLiteral(" 1 bridge client(s)"));
  };
  ASSERT_TRUE(waitUntil(selected, 10s)) << failure();

  // The controller ends and a fresh one comes up on the same address after each outage.
  const QString restartLog = QStringLiteral("控制器已重启，机械臂运行时随之停止，正在重新选择：");
  const QString reselectLog = QStringLiteral("控制器重启后已重新选择机械臂：");
  for (const auto downtime : {0ms, 300ms, 900ms, 2000ms}) {
    const qsizetype restarts = rrLogged(program, reselectLog);
    const qsizetype notices = program.notices().size();
    sim->stop();
    if (downtime > 0ms) testing_support::spinFor(downtime);  // the outage itself, not a wait for a result
    sim = std::make_unique<E2eProcess>(QStringLiteral(ARM_SIM_PROGRAM), arguments);
    ASSERT_TRUE(sim->process()->waitForStarted());
    EXPECT_TRUE(waitUntil([&] { return selected() && served(); }, 30s)) << "down " << downtime.count() << " ms" << failure();
    EXPECT_TRUE(waitUntil([&] { return rrLogged(program, reselectLog) == restarts + 1; }, 10s))
        << rrLogMessages(program).join(u'\n').toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
          const QStringList shown = program.notices();
          for (qsizetype i = notices; i < shown.size(); ++i) {
            if (shown[i].contains(QStringLiteral("的控制器已重启，已重新选择机械臂"))) return true;
          }
          return false;
        },
        10s))
        << "down " << downtime.count() << " ms" << failure();
  }
  EXPECT_EQ(rrLogged(program, restartLog), 4) << rrLogMessages(program).join(u'\n').toStdString();

  // Another controller answers at the arm's address: the link notice says why the arm is not back,
  // and the log once.
  sim->stop();
  QStringList other = arguments;
  other[other.indexOf(QStringLiteral("rdk-00000000000000d3"))] = QStringLiteral("rdk-00000000000000d4");
  sim = std::make_unique<E2eProcess>(QStringLiteral(ARM_SIM_PROGRAM), other);
  ASSERT_TRUE(sim->process()->waitForStarted());
  const QString why = QStringLiteral("该地址上应答的是另一台控制器（rdk-00000000000000d4），不是这台机械臂所属的控制器，"
                                     "不会在其上启动机械臂；这台机械臂所属的控制器重新应答后，连接会自动恢复。");
  EXPECT_TRUE(waitUntil([&] { return program.text("key:fault.link").value_or(QString()).endsWith(why); }, 30s)) << failure();
  testing_support::spinFor(3s);  // three more attempts of the reconnect
  EXPECT_EQ(rrLogged(program, why), 1) << rrLogMessages(program).join(u'\n').toStdString();
  EXPECT_FALSE(sim->output().contains(QStringLiteral("selected SIMARM0001")));
  // The arm's own controller did not restart: nothing says it did.
  EXPECT_EQ(rrLogged(program, restartLog), 4) << rrLogMessages(program).join(u'\n').toStdString();

  // The arm's own controller answers again: the arm is back by itself, as the notice said.
  sim->stop();
  sim = std::make_unique<E2eProcess>(QStringLiteral(ARM_SIM_PROGRAM), arguments);
  ASSERT_TRUE(sim->process()->waitForStarted());
  EXPECT_TRUE(waitUntil([&] { return selected() && served(); }, 10s)) << failure();
  EXPECT_TRUE(waitUntil([&] { return !program.text("key:fault.link").has_value(); }, 10s)) << failure();
}

TEST(LinkReturnE2eTest, AStallWhoseStateComesBackEndsTheTrajectoryWithWhatTheStateShows) {
  E2E_PROGRAM_OR_SKIP(network);
  E2eProcess sim = startArmSim(network, "rdk-00000000000000d5", "arm-sim-short-stall");
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM));
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  const auto failure = [&] { return rrFailure(program, sim, "short-stall-failure.png"); };
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001"))) << failure();
  ASSERT_TRUE(program.clickUntil("key:shell.navigation.pose", [&] { return program.enabled("key:pose.axis.x"); })) << failure();
  ASSERT_TRUE(e2e_program::startPoseCircle(program)) << failure();

  // The frames stop for 1.6 s and come back: the run ends, saying the state came back with the
  // arm at rest, not that it may still be moving.
  ASSERT_TRUE(ask(sim, QStringLiteral("frames 1 off"), kRrSimOk)) << failure();
  testing_support::spinFor(1600ms);  // the stall itself
  ASSERT_TRUE(ask(sim, QStringLiteral("frames 1 on"), kRrSimOk)) << failure();
  QString said;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& record : program.ui().value("texts", platform::ordered_json::array())) {
          const QString text = QString::fromStdString(record.value("text", std::string()));
          if (text.startsWith(QStringLiteral("执行错误")) && text.contains(QStringLiteral("状态反馈"))) said = text;
        }
        return !said.isEmpty();
      },
      30s))
      << failure();
  EXPECT_TRUE(said.contains(QStringLiteral("状态反馈曾中断"))) << said.toStdString();
  EXPECT_FALSE(said.contains(QStringLiteral("可能仍在运动"))) << said.toStdString();
  EXPECT_GE(rrLogged(program, QStringLiteral("状态反馈曾中断")), 1) << rrLogMessages(program).join(u'\n').toStdString();
  EXPECT_TRUE(ask(sim, QStringLiteral("status"), kRrStatusLine).value_or(QString()).contains(QStringLiteral(", CONFIRMED, ")))
      << failure();
}

}  // namespace
