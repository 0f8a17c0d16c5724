// The name request to the controller: its answers read without a socket, and the exchange
// against the simulated controller over loopback.

#include "core/services/discovery/robot_display_name_sync_service.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/io_errors.h"
#include "core/communication/robot_communicator.h"
#include "platform/async/durations.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"
#include "tests/support/sim_arms.h"

#include <QTcpServer>

#include <gtest/gtest.h>

namespace core {
namespace {

using platform::ordered_json;
using testing_support::runTask;

// The outcome as one text: "ok <name>", "<reason>: <message>", or "link: <type-free text>".
QString syncOutcome(const std::function<RobotDisplayNameSyncResult()>& run) {
  // Handlers are tried in order, so a refusal is matched by its own type before the general one.
  // Everything else counts as a failure of the link.
  try {
    // A cleared name gives "ok " with the blank at its end, which the expectations below keep.
    return QStringLiteral("ok ") + run().displayName;
  } catch (const RobotDisplayNameSyncException& error) {
    return error.reason() + ": " + error.message();
  } catch (const std::exception& error) {
    return QStringLiteral("link: ") + platform::errorText(error);
  }
}

// An acknowledgement counts only if its serial, name and status all fit the request: "updated" for
// a name, "cleared" for a blank one. The requested name is trimmed before the comparison, so " 左臂
// " fits "左臂". An error reply keeps its reason, in text form if need be (42 becomes "42"), and a
// missing or null one becomes "unknown".
TEST(RobotDisplayNameReplyTest, AnswersTable) {
  struct Case {
    const char* name;
    const char* reply;
    QString requested;
    QString result;
  } cases[] = {
      {"updated", R"({"type":"display_name_ack","sn":"SN-1","display_name":"左臂","status":"updated"})", " 左臂 ", "ok 左臂"},
      {"cleared", R"({"type":"display_name_ack","sn":"SN-1","display_name":"","status":"cleared"})", "  ", "ok "},
      {"updated for an empty name", R"({"type":"display_name_ack","sn":"SN-1","display_name":"","status":"updated"})", "",
       "invalid_ack: 设备名称回执与请求不一致"},
      {"cleared for a name", R"({"type":"display_name_ack","sn":"SN-1","display_name":"左臂","status":"cleared"})", "左臂",
       "invalid_ack: 设备名称回执与请求不一致"},
      {"another arm", R"({"type":"display_name_ack","sn":"SN-2","display_name":"左臂","status":"updated"})", "左臂",
       "invalid_ack: 设备名称回执与请求不一致"},
      {"another name", R"({"type":"display_name_ack","sn":"SN-1","display_name":"右臂","status":"updated"})", "左臂",
       "invalid_ack: 设备名称回执与请求不一致"},
      {"name not a string", R"({"type":"display_name_ack","sn":"SN-1","display_name":7,"status":"updated"})", "7",
       "invalid_ack: 设备名称回执与请求不一致"},
      {"no status", R"({"type":"display_name_ack","sn":"SN-1","display_name":"左臂"})", "左臂",
       "invalid_ack: 设备名称回执与请求不一致"},
      {"not supported", R"({"type":"error","reason":"unknown_message_type"})", "左臂",
       "unsupported_feature: 当前设备还不支持同步命名，请先升级设备"},
      {"unknown arm", R"({"type":"display_name_error","sn":"SN-1","reason":"invalid_sn"})", "左臂",
       "invalid_sn: 没有找到这台机械臂，请刷新后重试"},
      {"no serial", R"({"type":"display_name_error","reason":"missing_sn"})", "左臂", "missing_sn: 机械臂编号无效"},
      {"another reason of the controller's vocabulary", R"({"type":"display_name_error","reason":"invalid_display_name"})",
       "左臂", "invalid_display_name: 保存名称失败：控制器拒绝了这个名称（过长或含有控制字符），请修改后重试。"},
      {"a reason nobody knows", R"({"type":"display_name_error","reason":"name_locked"})", "左臂",
       "name_locked: 保存名称失败，请稍后重试"},
      {"a reason in its text form", R"({"type":"error","reason":42})", "左臂", "42: 保存名称失败，请稍后重试"},
      {"no reason", R"({"type":"error"})", "左臂", "unknown: 保存名称失败，请稍后重试"},
      {"null reason", R"({"type":"display_name_error","reason":null})", "左臂", "unknown: 保存名称失败，请稍后重试"},
  };
  for (const Case& c : cases) {
    const ordered_json reply = ordered_json::parse(c.reply);
    // The serial asked for is SN-1 in each row, so the reply naming SN-2 is the one for another
    // arm. The call sits in a lambda so that what it throws is caught inside syncOutcome.
    const QString got = syncOutcome([&] { return RobotDisplayNameSyncService::readReply(reply, c.requested, "SN-1"); });
    EXPECT_EQ(got.toStdString(), c.result.toStdString()) << c.name;
  }
}

// Runs the real service against a simulated controller with one arm. The simulator keeps the
// names, so a test can check both the answer the service gives and what the controller then lists.
class RobotDisplayNameSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    // The simulator has to start first, because its control port is known only once it runs and
    // the endpoints below need it.
    ASSERT_TRUE(start({.armCount = 1, .startRuntimes = false}, &error)) << error.toStdString();
    endpoints = std::make_unique<ScopedControllerEndpoints>(
        ControllerEndpoints{.controlPort = sim->controlPort(), .allowLoopbackControllers = true});
  }
  // Each call uses a new service and runs its task to the end, so the outcome is final when the
  // text is returned.
  QString request(const QString& name, const QString& serial) {
    RobotDisplayNameSyncService service;
    return syncOutcome([&] { return runTask(service.setDisplayName(name, "127.0.0.1", serial)); });
  }
  // The names the controller now lists.
  std::string listedNames() {
    // The frame is handed to the simulator directly, without a socket, so asking for the names
    // does not open a connection that clientsLeft would count. Without a display_names entry the
    // text is "{}".
    const auto replies = sim->handleFrame(-1, QByteArrayLiteral(R"({"type":"list_arms"})"));
    return ordered_json::parse(replies.at(0).toStdString()).value("display_names", ordered_json::object()).dump();
  }
  // Whether the controller still has a client on its control port.
  bool clientsLeft() {
    // The controller notices a closed connection a little later than the client closes it, so the
    // count gets up to two seconds to reach zero. True means a connection was still open after
    // that.
    return !testing_support::waitUntil([&] { return sim->controlConnectionCount() == 0; }, std::chrono::seconds(2));
  }

  // Held by pointer since it can be made only after the start. As a member of this class it is
  // destroyed before the SimArms base.
  std::unique_ptr<ScopedControllerEndpoints> endpoints;
};

TEST_F(RobotDisplayNameSimTest, UpdatedAndCleared) {
  const QString sn = serial(0);
  // Read before the first change: clearing a name has to bring back this default, not leave an
  // empty entry.
  const std::string defaults = listedNames();  // the controller's own default name
  EXPECT_EQ(request(" 包装工位 ", sn).toStdString(), "ok 包装工位");
  EXPECT_EQ(listedNames(), (ordered_json{{sn.toStdString(), "包装工位"}}.dump()));
  EXPECT_EQ(request("", sn).toStdString(), "ok ");
  EXPECT_EQ(listedNames(), defaults);
  // The service must let go of its connection after each request; the tests of refusals and
  // timeouts check the same.
  EXPECT_FALSE(clientsLeft());
}

TEST_F(RobotDisplayNameSimTest, RefusalsAndUnusableAnswers) {
  const QString sn = serial(0);
  EXPECT_EQ(request("左臂", "NOSUCHARM").toStdString(), "invalid_sn: 没有找到这台机械臂，请刷新后重试");

  // The request itself is handled as usual and only the answer is changed, giving the status
  // "cleared" for a name that is not blank.
  sim->rewriteReplies("set_display_name", [](ordered_json& reply) { reply["status"] = "cleared"; });
  EXPECT_EQ(request("左臂", sn).toStdString(), "invalid_ack: 设备名称回执与请求不一致");

  // An older controller that does not know the message.
  sim->rewriteReplies("set_display_name", [](ordered_json& reply) {
    // Replaces the whole reply, so that no field of the real acknowledgement remains.
    reply = ordered_json{{"type", "error"}, {"reason", "unknown_message_type"}, {"message_type", "set_display_name"}};
  });
  EXPECT_EQ(request("左臂", sn).toStdString(), "unsupported_feature: 当前设备还不支持同步命名，请先升级设备");
  EXPECT_FALSE(clientsLeft());
}

TEST_F(RobotDisplayNameSimTest, AnUnansweredRequestTimesOut) {
  // Shortens the request limit to 200 ms until the end of the test, so the missing answer is
  // noticed quickly.
  platform::ScopedDurationOverride limit{kRobotRequestTimeout, std::chrono::milliseconds(200)};
  sim->dropReplies("set_display_name");
  // A timeout is reported as a refusal with a reason of its own, not under the "link: " prefix.
  EXPECT_EQ(request("左臂", serial(0)).toStdString(), "timeout: 保存名称超时，请稍后重试");
  EXPECT_FALSE(clientsLeft());
}

TEST_F(RobotDisplayNameSimTest, ALinkThatFailsIsNotARefusal) {
  // Closed before the answer: the link's own error.
  sim->closeOnRequest("set_display_name");
  // The close raises an error of the connection, not a RobotDisplayNameSyncException, so callers
  // can tell a broken link from a controller that said no.
  EXPECT_EQ(request("左臂", serial(0)).toStdString(), "link: Robot connection closed before its response");

  // Nothing listens on the port: the opening's own error.
  QTcpServer unused;
  // Listening without a port number lets the system pick a free one; closing again leaves a port
  // number on which nothing answers.
  ASSERT_TRUE(unused.listen(QHostAddress::LocalHost));
  const quint16 closed = unused.serverPort();
  unused.close();
  // Takes the place of the fixture's endpoints for the rest of the test, so the request goes to
  // the closed port.
  ScopedControllerEndpoints nowhere(ControllerEndpoints{.controlPort = closed, .allowLoopbackControllers = true});
  const QString refused = request("左臂", serial(0));
  // Only the prefix is compared, since the rest is the text of the failed opening and not one of
  // the service's own messages.
  EXPECT_TRUE(refused.startsWith("link: ")) << refused.toStdString();
}

}  // namespace
}  // namespace core
