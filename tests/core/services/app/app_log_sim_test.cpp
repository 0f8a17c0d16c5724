// The application log's link observers against the simulated controller over loopback: a real
// link, real state frames, real transport events.

#include "core/communication/robot_communicator.h"
#include "core/communication/robot_transport_diagnostics.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "tests/support/sim_arms.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;
using testing_support::waitUntil;

class AppLogSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.steppedTime = true, .armCount = 1}, &error)) << error.toStdString();

    log.startCommandLogging();
    link = runTask(openBridge(0));
    frames = link->rawMessageStream().listen([this](const QString& text) {
      received.push_back(ordered_json::parse(text.toStdString()));
    });
    ASSERT_TRUE(waitUntil([&] { return !find("session_hello").is_null(); }));
  }
  void TearDown() override {
    disposeLinks();
    runTask(log.dispose());
  }

  // The newest received message of a type, or null.
  ordered_json find(const std::string& type) const {
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (it->is_object() && it->value("type", "") == type) return *it;
    }
    return ordered_json();
  }

  // Advances simulated time and waits until the newest state frame has been through the log's
  // observers (they hear the transport events on a later turn than the link's own listeners).
  void step(std::chrono::milliseconds duration = 40ms) {
    const std::int64_t before = sim->arm(0).stateSeq();
    sim->advance(duration);
    const std::int64_t seq = sim->arm(0).stateSeq();
    ASSERT_GT(seq, before);
    ASSERT_TRUE(waitUntil([&] {
      const ordered_json wrapper = find("state_frame");
      return !wrapper.is_null() && ordered_json::parse(wrapper["frame"].get<std::string>())["state_seq"] == seq;
    }));
    runTask(platform::nextTurn());
    runTask(platform::nextTurn());
  }

  // Sends one protocol frame on the link and waits for the reply with its request id.
  ordered_json request(ordered_json message) {
    const std::string id = "req-" + std::to_string(++requestCount);
    message["request_id"] = id;
    const std::size_t from = received.size();
    runTask(link->sendRawText(QString::fromStdString(message.dump())));
    ordered_json reply;
    EXPECT_TRUE(waitUntil([&] {
      for (std::size_t i = from; i < received.size(); ++i) {
        if (received[i].is_object() && received[i].value("request_id", "") == id) {
          reply = received[i];
          return true;
        }
      }
      return false;
    }));
    return reply;
  }

  QStringList logged(const QString& category) const {
    QStringList out;
    for (const AppLogEntry& e : log.entries()) {
      if (e.category == category) out << wireCode(e.level) + QLatin1Char(' ') + e.message;
    }
    return out;
  }

  AppLogService log;
  std::shared_ptr<RobotCommunicator> link;
  platform::Subscription frames;
  std::vector<ordered_json> received;
  int requestCount = 0;
};

TEST_F(AppLogSimTest, FaultFlagsAreLoggedOnceAndTheirClearingOnce) {
  step();
  EXPECT_TRUE(logged("device_fault").isEmpty());

  sim->setFaultFlags(0, 4);
  for (int i = 0; i < 5; ++i) step();
  const QString fault = QStringLiteral("error 驱动报告异常：反馈无效（4）");
  EXPECT_EQ(logged("device_fault"), QStringList{fault});

  // The driver stops asserting the bit; it stays latched (a changed fault, logged once more).
  sim->setFaultFlags(0, 0);
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(logged("device_fault"), (QStringList{fault, fault}));

  // An operator's recovery clears the latch.
  const ordered_json hello = find("session_hello");
  const ordered_json opened = request({{"protocol_version", 3},
                                       {"type", "session_open"},
                                       {"serial", sim->arm(0).serial()},
                                       {"resource", hello["resource"]},
                                       {"owner", "tessel_gui:test:1"},
                                       {"runtime_id", hello["runtime_id"]}});
  ASSERT_EQ(opened.value("result", ""), "accepted") << opened.dump();
  const ordered_json recovered = request({{"protocol_version", 3},
                                          {"type", "api_request"},
                                          {"kind", "api_request"},
                                          {"runtime_id", hello["runtime_id"]},
                                          {"session_id", opened["session_id"]},
                                          {"resume_secret", opened["resume_secret"]},
                                          {"resource", hello["resource"]},
                                          {"serial", sim->arm(0).serial()},
                                          {"owner", "tessel_gui:test:1"},
                                          {"request_seq", 1},
                                          {"method", "recover_fault"},
                                          {"params", ordered_json::object()}});
  ASSERT_EQ(recovered.value("result", ""), "accepted") << recovered.dump();
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(logged("device_fault"), (QStringList{fault, fault, "info 观察到控制器故障位清零"}));
  EXPECT_EQ(logged("arm_command"), QStringList{"info 控制器已准入指令"});
  AppLogEntry admitted;
  for (const AppLogEntry& e : log.entries()) {
    if (e.category == QLatin1String("arm_command")) admitted = e;
  }
  EXPECT_EQ(textMapValue(admitted.details, QStringLiteral("method")), QStringLiteral("recover_fault"));
  EXPECT_EQ(textMapValue(admitted.details, QStringLiteral("result")), QStringLiteral("ACCEPTED"));
  // The resume secret never reaches the log.
  for (const AppLogEntry& e : log.entries()) {
    for (const auto& [key, value] : e.details) {
      EXPECT_FALSE(value.contains(QString::fromStdString(opened["resume_secret"].get<std::string>()))) << key.toStdString();
    }
  }
}

TEST_F(AppLogSimTest, AStillArmsStateFramesPassTheLogWithoutBeingDecodedAgain) {
  // Subscribed after the log's observers: each record reaches this listener after them.
  std::vector<RobotTransportEventPtr> states;
  auto transport = RobotTransportDiagnostics::records().listen([&](const RobotTransportEventPtr& r) {
    if (r->decodedFrame() != nullptr && r->decodedFrame()->isState()) states.push_back(r);
  });
  // Records from `from` on whose JSON form (the frame decoded again and scrubbed) was made.
  const auto decodedAgain = [&](std::size_t from) {
    int count = 0;
    for (std::size_t i = from; i < states.size(); ++i) count += states[i]->hasJson() ? 1 : 0;
    return count;
  };
  // What is queued for the log's observers (a frame both pass by is not even queued for them):
  // this listener passes everything by, so it gets exactly what they get.
  std::vector<RobotTransportEventPtr> queuedRecords;
  auto queuedWatch = RobotTransportDiagnostics::listenPassingBy(
      [&](const RobotTransportEventPtr& r) { queuedRecords.push_back(r); }, [](const RobotTransportEvent&) { return true; });
  std::size_t queued = 0;
  // State frames among them since `queued`.
  const auto queuedSince = [&] {
    std::size_t count = 0;
    for (std::size_t i = queued; i < queuedRecords.size(); ++i) {
      const RobotTransportEventPtr& r = queuedRecords[i];
      if (r->decodedFrame() != nullptr && r->decodedFrame()->isState()) ++count;
    }
    return count;
  };
  for (int i = 0; i < 3; ++i) step();
  std::size_t from = states.size();
  queued = queuedRecords.size();
  for (int i = 0; i < 20; ++i) step();
  ASSERT_GE(states.size() - from, 20u);
  EXPECT_EQ(decodedAgain(from), 0);
  EXPECT_EQ(queuedSince(), 0u) << "still frames queued for the log";
  EXPECT_TRUE(logged("device_fault").isEmpty());

  // A fault is looked at (and logged) in its first frame; its repeats pass by. The frames that
  // came in the same burst behind a record the log wanted are queued behind it.
  sim->setFaultFlags(0, 4);
  from = states.size();
  queued = queuedRecords.size();
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(logged("device_fault"), QStringList{QStringLiteral("error 驱动报告异常：反馈无效（4）")});
  EXPECT_EQ(decodedAgain(from), 1);
  EXPECT_GE(queuedSince(), 1u);
  // Its repeats alone are not even queued.
  queued = queuedRecords.size();
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(queuedSince(), 0u) << "repeats of a filed fault queued for the log";
  // Cleared by the driver (latched: a changed fault), logged once more.
  sim->setFaultFlags(0, 0);
  queued = queuedRecords.size();
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(logged("device_fault").size(), 2);
  EXPECT_GE(queuedSince(), 1u);
}

TEST_F(AppLogSimTest, ANativeDiagnosticSentTwiceIsLoggedOnce) {
  arm_sim::SimDiagnostic diagnostic;
  diagnostic.layer = "com_layer";
  diagnostic.severity = "critical";
  diagnostic.code = "COM_IPC_FAILURE";
  diagnostic.canId = 3;
  diagnostic.arg0 = 5;
  const arm_sim::SimDiagnostic sent = sim->sendDiagnosticEvent(0, diagnostic);
  sim->sendDiagnosticEvent(0, sent);
  step();
  const QString ipc = QStringLiteral("critical 通信层共享内存异常：读取命令加锁、发布反馈解锁");
  EXPECT_EQ(logged("device_fault"), QStringList{ipc});
  // The next event of the same code has a new sequence: logged again.
  sim->sendDiagnosticEvent(0, diagnostic);
  step();
  EXPECT_EQ(logged("device_fault"), (QStringList{ipc, ipc}));
}

// A move sent through the arm's command coordinator, in real time.
TEST(AppLogCoordinatorSimTest, AMoveIsLoggedWhenAdmittedAndWhenItEnds) {
  testing_support::SimArms arms;
  QString error;
  ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = 1}, &error)) << error.toStdString();

  AppLogService log;
  log.startCommandLogging();
  const testing_support::SimArmLink arm = runTask(arms.openSession(0));
  const auto coordinator = ArmCommandCoordinator::create(arm.link, arm.connection, [] { return true; });

  const ArmCommandResult result =
      runTask(coordinator->send(arms.jointMove(0, 0.1), QStringLiteral("tessel_gui:manual_joint:1")));
  ASSERT_TRUE(result.operationId.has_value());

  std::vector<AppLogEntry> commands;
  EXPECT_TRUE(waitUntil([&] {
    commands.clear();
    for (const AppLogEntry& e : log.entries()) {
      if (e.category == QLatin1String("arm_command")) commands.push_back(e);
    }
    return commands.size() >= 2;
  }));
  ASSERT_EQ(commands.size(), 2u);
  const QString operationId = QString::fromStdString(result.operationId->dump());
  EXPECT_EQ(commands[0].level, AppLogLevel::info);
  EXPECT_EQ(commands[0].message, QStringLiteral("控制器已准入指令"));
  EXPECT_EQ(textMapValue(commands[0].details, QStringLiteral("method")), QStringLiteral("move_once"));
  EXPECT_EQ(textMapValue(commands[0].details, QStringLiteral("phase")), QStringLiteral("admission"));
  EXPECT_EQ(textMapValue(commands[0].details, QStringLiteral("result")), QStringLiteral("ACCEPTED"));
  EXPECT_EQ(textMapValue(commands[0].details, QStringLiteral("operation_id")), operationId);
  EXPECT_EQ(commands[1].level, AppLogLevel::info);
  EXPECT_EQ(commands[1].message, QStringLiteral("控制器报告操作结束"));
  EXPECT_EQ(textMapValue(commands[1].details, QStringLiteral("phase")), QStringLiteral("terminal"));
  EXPECT_EQ(textMapValue(commands[1].details, QStringLiteral("result")), QStringLiteral("SUCCEEDED"));
  EXPECT_EQ(textMapValue(commands[1].details, QStringLiteral("operation_id")), operationId);
  EXPECT_EQ(textMapValue(commands[1].details, QStringLiteral("session_id")), coordinator->session()->sessionId);

  runTask(coordinator->dispose());
  arms.disposeLinks();
  runTask(log.dispose());
}

}  // namespace
}  // namespace core
